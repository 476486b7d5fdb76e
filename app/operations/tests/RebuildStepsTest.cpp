// The rebuild operation's table of steps: which step follows which, what the verification
// and comparison outcomes do, the server's results and their sizes, the waits, and how an
// error ends the rebuild. Also the headless host's answers to alerts and report windows.
#include <gtest/gtest.h>

#include <algorithm>

#include "HeadlessRebuildHost.h"
#include "RebuildSteps.h"
#include "protocol/ServerProtocol.h"

// The volume check leads to the examination, the wrapper check or the report on a changed embedded
// header. The rows try the facts singly and in pairs to show which one outweighs another; the
// wrapper check's own successor is settled after the table.
TEST(RebuildSteps, TheStepAfterTheVolumeCheck) {
  struct Case {
    const char* name;
    VolumeCheckFacts facts;
    uint32_t next;
  };
  // Starts from default facts with an embedded volume and applies one row's change to them.
  // Without the embedded flag the rows go to the examination whether the check changed the volume
  // or not.
  auto embedded = [](auto change) {
    VolumeCheckFacts f;
    f.embedded = true;
    change(f);
    return f;
  };
  // For an embedded volume a locked drive, input/output errors or an ignored header lead to the
  // examination, the first two even if the header changed. After those a changed header goes to
  // its report, and being mounted at the start matters only if nothing changed: it then skips the
  // wrapper check.
  const std::vector<Case> cases = {
      {"plain volume goes straight to the examination", VolumeCheckFacts{}, kStepExamine},
      {"plain volume whose check changed it", [] { VolumeCheckFacts f; f.changed = true; return f; }(), kStepExamine},
      {"embedded, nothing found: wrapper check", embedded([](VolumeCheckFacts&) {}), kStepCheckWrapper},
      {"embedded, header changed: its report", embedded([](VolumeCheckFacts& f) { f.changed = true; }),
       kStepEmbeddedHeaderReport},
      {"locked drive never reaches the header report",
       embedded([](VolumeCheckFacts& f) { f.changed = true; f.notWritable = true; }), kStepExamine},
      {"locked drive never reaches the wrapper check", embedded([](VolumeCheckFacts& f) { f.notWritable = true; }),
       kStepExamine},
      {"mounted at the start skips the wrapper check",
       embedded([](VolumeCheckFacts& f) { f.volumeWasMounted = true; }), kStepExamine},
      {"mounted at the start still reports a changed header",
       embedded([](VolumeCheckFacts& f) { f.volumeWasMounted = true; f.changed = true; }),
       kStepEmbeddedHeaderReport},
      {"input/output errors", embedded([](VolumeCheckFacts& f) { f.changed = true; f.ioErrors = true; }),
       kStepExamine},
      {"an ignored header", embedded([](VolumeCheckFacts& f) { f.ignoreHeader = true; }), kStepExamine},
  };
  for (const Case& c : cases) EXPECT_EQ(NextAfterVolumeCheck(c.facts), c.next) << c.name;

  // The report needs the first two arguments true and the third false. The three lines after it
  // each flip one of them and land at the examination.
  EXPECT_EQ(NextAfterWrapperCheck(true, true, false), kStepWrapperReport);
  EXPECT_EQ(NextAfterWrapperCheck(true, false, false), kStepExamine);
  EXPECT_EQ(NextAfterWrapperCheck(true, true, true), kStepExamine);
  EXPECT_EQ(NextAfterWrapperCheck(false, true, false), kStepExamine);
}

TEST(RebuildSteps, RecordsAreCheckedByTheirStepsSize) {
  struct Case {
    uint32_t id;
    std::optional<size_t> size;
  } cases[] = {
      {kStepGetVolumeInfo, sizeof(VolumeCheckStepRecord)}, {kStepEmbeddedHeaderReport, 32}, {kStepCheckWrapper, 32},
      {kStepWrapperReport, 32}, {kStepExamine, 88}, {kStepCompare, 88}, {kStepReport, 80},
      {kStepRepairs, std::nullopt}, {FourCC("zzzz"), std::nullopt},
  };
  // A step without a record size answers no value, and so does an unknown id, which keeps both
  // apart from a size of 0. The id is printed in hexadecimal because it is a four-character code.
  for (const Case& c : cases) EXPECT_EQ(StepRecordSize(c.id), c.size) << std::hex << c.id;

  struct RefCase {
    uint32_t tag;
    size_t length;
    bool fits;
  } refs[] = {
      {kRefConDirectory, 88, true}, {kRefConDirectory, 40, false}, {kRefConWrapper, 40, true},
      {kRefConEmbeddedHeader, 39, false}, {kRefConWrapper, 0, false},
  };
  // The length must match the tag exactly: 88 for the directory and 40 for the two header kinds.
  // One byte short fails, and so does an empty refCon or the other kind's length.
  for (const RefCase& r : refs) EXPECT_EQ(RefConLengthFits(r.tag, r.length), r.fits) << r.length;
  EXPECT_EQ(DoItActionFor(kRefConDirectory), DoItAction::kReplace);
  EXPECT_EQ(DoItActionFor(kRefConEmbeddedHeader), DoItAction::kRepairEmbeddedHeader);
  EXPECT_EQ(DoItActionFor(kRefConWrapper), DoItAction::kRebuildWrapper);
  // A tag that is not known gives no action at all, so there is no default that could start a
  // replacement.
  EXPECT_EQ(DoItActionFor(FourCC("Dir?")), std::nullopt);
}

// Two codes come in, and the outcome is either a flag with a logged line, after which the rebuild
// goes on, or an error that ends it. In these rows no outcome has both. {2304, 0} becomes the
// no-preview flag, and 2158 as the second code sets the severe flag even beside -35.
TEST(RebuildSteps, VerificationOutcomes) {
  struct Case {
    int32_t e, s;
    uint32_t flags;
    std::optional<RebuildError> error;
    bool logged;
  } cases[] = {
      {0, 0, 0, std::nullopt, false},
      {2304, 0, kStepFlagNoPreview, std::nullopt, true},
      {2306, 5, kStepFlagNoPreview, std::nullopt, true},
      {2312, 0, kStepFlagNoPreview, std::nullopt, true},
      {2317, 0, kStepFlagPreview2317, std::nullopt, true},
      {0, 2158, kStepFlagSevere, std::nullopt, true},
      {-35, 2158, kStepFlagSevere, std::nullopt, true},
      {2314, 0, 0, RebuildError{2314, 2160}, false},
      {2313, 7, 0, RebuildError{2313, 2313}, false},
      {2151, 0, 0, RebuildError{2151, 0}, false},
      {2151, 2158, 0, RebuildError{2158, 2151}, false},
  };
  for (const Case& c : cases) {
    // The error is not always the pair that came in. 2314 gets 2160 as its second code, 2313
    // repeats itself and drops the 7, and a cancel that arrives with 2158 is turned round into
    // {2158, 2151}.
    const VerifyOutcome o = ClassifyVerification(c.e, c.s);
    EXPECT_EQ(o.flagsToSet, c.flags) << c.e << "," << c.s;
    EXPECT_EQ(o.error, c.error) << c.e << "," << c.s;
    EXPECT_EQ(o.logged, c.logged) << c.e << "," << c.s;
  }
}

// The comparison is more lenient than the verification: of these rows only the cancel, 2151, ends
// the rebuild. 2317 sets no flag here although it sets one after the verification, and {2852,
// 2852} counts as severe damage without being an error.
TEST(RebuildSteps, ComparisonOutcomes) {
  struct Case {
    int32_t e, s;
    uint32_t flags;
    bool ends;
  } cases[] = {
      {0, 0, 0, false}, {2151, 0, 0, true}, {2303, 0, kStepFlagNoPreview, false},
      {2304, 0, kStepFlagNoPreview, false}, {2317, 0, 0, false}, {0, 2180, kStepFlagSevere, false},
      {2852, 2852, kStepFlagSevere, false},
  };
  for (const Case& c : cases) {
    const CompareOutcome o = ClassifyComparison(c.e, c.s);
    EXPECT_EQ(o.flagsToSet, c.flags) << c.e << "," << c.s;
    EXPECT_EQ(o.error.has_value(), c.ends) << c.e << "," << c.s;
  }
}

TEST(RebuildSteps, WhatFollowsTheExamination) {
  struct Case {
    const char* name;
    ExamineFacts facts;
    ExamineChoice::Next next;
    uint32_t record;
  };
  // The rows vary a mounted volume with nothing wrong, the one state that leads straight to a
  // comparison.
  ExamineFacts mounted;
  mounted.volumeWasMounted = true;
  auto with = [&](auto change) {
    ExamineFacts f = mounted;
    change(f);
    return f;
  };
  // Going to the report leaves one of two records, or none. 0x21432144 says that the comparison
  // was skipped for a reason, 0x213C213D is the silent form, used for the held control key, the
  // unmounted disk image and the sparse bundle on an old system. No preview leaves 0, so no
  // record. The sparse bundle needs both of its facts to be set; alone it is still compared.
  const std::vector<Case> cases = {
      {"mounted and sound: compare", mounted, ExamineChoice::kCompare, 0},
      {"replace without asking", with([](ExamineFacts& f) { f.replaceWithoutAsking = true; }),
       ExamineChoice::kReplace, 0},
      {"control held: silently not compared", with([](ExamineFacts& f) { f.controlHeld = true; }),
       ExamineChoice::kReport, 0x213C213D},
      {"not mounted: skipped for a reason", with([](ExamineFacts& f) { f.volumeWasMounted = false; }),
       ExamineChoice::kReport, 0x21432144},
      {"not mounted disk image", with([](ExamineFacts& f) { f.volumeWasMounted = false; f.diskImageRebuild = true; }),
       ExamineChoice::kReport, 0x213C213D},
      {"input/output errors", with([](ExamineFacts& f) { f.stepFlags = kStepFlagIOErrors; }), ExamineChoice::kReport,
       0x21432144},
      {"no preview: no record", with([](ExamineFacts& f) { f.stepFlags = kStepFlagNoPreview; }),
       ExamineChoice::kReport, 0},
      {"hard-link loops", with([](ExamineFacts& f) { f.hardLinkLoops = true; }), ExamineChoice::kReport, 0x21432144},
      {"old system, sparse bundle",
       with([](ExamineFacts& f) { f.sparseBundle = true; f.osTooOldForSparseBundle = true; }),
       ExamineChoice::kReport, 0x213C213D},
      {"sparse bundle on a newer system", with([](ExamineFacts& f) { f.sparseBundle = true; }),
       ExamineChoice::kCompare, 0},
  };
  for (const Case& c : cases) {
    const ExamineChoice choice = ChooseAfterExamine(c.facts);
    EXPECT_EQ(choice.next, c.next) << c.name;
    EXPECT_EQ(choice.reportRecord, c.record) << c.name;
  }
  // Loops choose the same record as other reasons for skipping, so this separate mark is what
  // tells them apart.
  EXPECT_TRUE(ChooseAfterExamine(with([](ExamineFacts& f) { f.hardLinkLoops = true; })).loggedLoops);
}

// A result must have its exact size: 548 is taken while 547 and 549 are both refused. The first
// code is 2150 in each refusal, and the second, from 12154 to 12158, tells which message was at
// fault. A code that is no result at all is refused with 1, whatever its length.
TEST(RebuildSteps, ServerResultsOfTheWrongSizeEndTheRebuild) {
  struct Case {
    uint32_t code;
    size_t length;
    std::optional<RebuildError> error;
  } cases[] = {
      {kMsgVyDn, 548, std::nullopt}, {kMsgVyDn, 547, RebuildError{2150, 12154}},
      {kMsgVyDn, 549, RebuildError{2150, 12154}}, {kMsgCmDn, 536, std::nullopt},
      {kMsgCmDn, 0, RebuildError{2150, 12155}}, {kMsgCpDD, 523, RebuildError{2150, 12156}},
      {kMsgOvDA, 525, RebuildError{2150, 12157}}, {kMsgOvDn, 524, std::nullopt},
      {kMsgOvDn, 1, RebuildError{2150, 12158}}, {FourCC("XXXX"), 524, RebuildError{2150, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckResultMessage(c.code, c.length), c.error) << c.length;
}

// Copying stands out from the other four requests: it cancels with 2192 where they use 2151, and
// its grace of 360 is far longer than their 6 or 15.
TEST(RebuildSteps, EachWaitCancelsWithItsOwnCode) {
  struct Case {
    uint32_t request, result;
    int32_t cancelCode;
    double grace;
  } cases[] = {
      {kMsgDrVy, kMsgVyDn, 2151, 15}, {kMsgDrCm, kMsgCmDn, 2151, 6}, {kMsgCpyD, kMsgCpDD, 2192, 360},
      {kMsgFxDA, kMsgOvDA, 2151, 15}, {kMsgFxOv, kMsgOvDn, 2151, 15},
  };
  for (const Case& c : cases) {
    const StepWait* w = StepWaitFor(c.request);
    // Ends the test on a request without a wait, before the pointer is used.
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->result, c.result);
    EXPECT_EQ(w->cancelCode, c.cancelCode);
    EXPECT_EQ(w->graceTotal, c.grace);
  }
  // The table is keyed by request, so looking up a result code finds nothing.
  EXPECT_EQ(StepWaitFor(kMsgVyDn), nullptr);
}

// Three things are told apart: the codes sent on, the pair kept as the error, and the result. A
// listed code is kept as it came. An unlisted one is kept under 2150, beside the system code if
// there is one and beside itself if not: {9999, 5} is kept as {2150, 5}, {4242, 0} as {2150,
// 4242}. The result stays 9999 or 4242.
TEST(RebuildSteps, HowAnErrorEndsTheRebuild) {
  struct Case {
    const char* name;
    RebuildError e;
    bool serverGone, setsError;
    RebuildError kept;
    bool logs;
    int32_t result;
  } cases[] = {
      {"server gone in a listed step", {2175, 2852}, true, true, {2175, 2852}, true, 2175},
      {"server gone at the session start", {2852, 32}, true, true, {2150, 2852}, false, 2852},
      {"server gone in a wait", {2852, 2852}, true, true, {2150, 2852}, false, 2852},
      {"cancel", {2151, 0}, false, false, {}, false, 2151},
      {"cancel as the system's code", {0, -128}, false, false, {}, false, 2151},
      {"cancel during the verification", {2158, 2151}, false, false, {}, false, 2158},
      {"listed code", {2153, 2153}, false, true, {2153, 2153}, true, 2153},
      {"unlisted code keeps the system code", {9999, 5}, false, true, {2150, 5}, false, 9999},
      {"unlisted code alone", {4242, 0}, false, true, {2150, 4242}, false, 4242},
      {"wrong-size result", {2150, 12154}, false, true, {2150, 12154}, true, 2150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A cancel sets no error and logs no line, whether it comes as 2151, as the system's -128 or
    // behind 2158. With the server gone, 2852 displaces another system code: {2852, 32} is kept as
    // {2150, 2852}.
    const EndDecision d = DecideEnd(c.e, 0);
    EXPECT_EQ(d.serverGone, c.serverGone);
    EXPECT_EQ(d.setsError, c.setsError);
    // The rows that set no error leave the kept pair blank, so comparing it there would say
    // nothing.
    if (c.setsError) {
      EXPECT_EQ(d.kept, c.kept);
    }
    EXPECT_EQ(d.logsLine, c.logs);
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.sent, c.e);  // 'RebC' carries the codes as they came
  }
  EXPECT_EQ(RebuildErrorLine({2150, -50}, "loop3"), "Rebuild error (2150, -50) for loop3.\n");
}

// The host plays the user. Its plan holds two choices, preview first and replace, and the
// decisions must come in the order a person would make them: preview, stop the preview, then
// replace. Where replacing is not offered, the plan to replace turns into a cancel.
TEST(HeadlessRebuildHost, AnswersAlertsFromItsTableAndReportsFromItsPlan) {
  struct Case {
    const char* name;
    HeadlessRebuildHost::ReportAnswer answer;
    bool actionEnabled;
    std::vector<uint32_t> decisions;
  } cases[] = {
      {"replace", {false, true}, true, {kDecisionDoIt}},
      {"examine only", {false, false}, true, {kDecisionCancel}},
      {"preview, then replace", {true, true}, true, {kDecisionPreview, kDecisionStopPreview, kDecisionDoIt}},
      {"replace not offered", {false, true}, false, {kDecisionCancel}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessRebuildHost host;
    std::vector<uint32_t> decisions;
    std::vector<std::vector<uint8_t>> refCons;
    // Stands in for the operation that receives decisions. Returning true tells the host that the
    // decision was taken; the end of this test tries the other answer.
    host.SetDecisionSink([&](uint32_t id, const std::vector<uint8_t>& refCon) {
      decisions.push_back(id);
      refCons.push_back(refCon);
      return true;
    });
    host.SetReportAnswer(c.answer);
    RebuildReportContents contents;
    contents.reportType = 1;
    contents.actionEnabled = c.actionEnabled;
    if (!c.actionEnabled) contents.replaceRefusal = "the volume cannot be written";
    // Both are switched on for every row, so whether a preview takes place depends on the plan
    // alone.
    contents.previewShown = contents.previewEnabled = true;
    contents.refCon = {1, 2, 3};
    host.OpenReportWindow(contents);
    EXPECT_EQ(decisions, c.decisions);
    // A refused Replace is told to whoever follows the run, in words.
    const auto told = host.Events();
    // The refusal must be told exactly once where Replace is not offered, and not at all
    // elsewhere.
    EXPECT_EQ(std::count(told.begin(), told.end(), "replace refused: the volume cannot be written"),
              c.actionEnabled ? 0 : 1);
    // Each decision has to carry the window's refCon unchanged, the preview ones included.
    for (const auto& r : refCons) EXPECT_EQ(r, contents.refCon);
    // Shown again after a declined confirmation: the user's plan is not replayed for ever.
    decisions.clear();
    // The plan is used up by the first window. The second answers with a single cancel on every
    // row; were the plan repeated, a declined replacement would open and answer the window without
    // end.
    host.OpenReportWindow(contents);
    EXPECT_EQ(decisions, std::vector<uint32_t>{kDecisionCancel});
  }
  HeadlessRebuildHost host;
  host.SetAlertAnswer(2508, 1000);
  host.SetAlertAnswer(2516, 1001);
  EXPECT_EQ(host.ShowNumberedAlert(2508, {}), 1000);
  EXPECT_EQ(host.ShowNumberedAlert(2516, {"a"}), 1001);
  // No answer was set for 2533, so this is the host's default.
  EXPECT_EQ(host.ShowNumberedAlert(2533, {}), 1000);
  host.SetDecisionSink([](uint32_t, const std::vector<uint8_t>&) { return false; });
  // The sink now refuses the decision, and the host has to report that as an event instead of
  // dropping it silently.
  host.OpenReportWindow({});
  const auto events = host.Events();
  EXPECT_EQ(events.back(), "report answer not posted");
}

// The name must be a single folder directly under the mount point, so an empty name, the two dot
// names and names with a slash give no path.
TEST(RebuildSteps, RescueFolderNamesFromTheServerNameOnlyAFolderOnTheVolume) {
  struct Case {
    const char* name;
    std::string field;
    std::optional<std::string> path;
  } cases[] = {
      {"plain name", "Rescued Items", "/mnt/v/Rescued Items"},
      {"empty", "", std::nullopt},
      {"parent", "..", std::nullopt},
      {"itself", ".", std::nullopt},
      {"a path", "../../etc", std::nullopt},
      {"a folder inside", "a/b", std::nullopt},
      {"unterminated field", std::string(96, 'x'), "/mnt/v/" + std::string(96, 'x')},
  };
  for (const Case& c : cases) {
    // The field is a fixed 96 bytes, cleared first so that a shorter name ends in a NUL. The
    // 96-character row fills it completely and leaves no terminator, so reading must stop at the
    // given size.
    std::vector<char> field(96, '\0');
    std::memcpy(field.data(), c.field.data(), std::min<size_t>(c.field.size(), 96));
    EXPECT_EQ(RescueFolderPath("/mnt/v", field.data(), field.size()), c.path) << c.name;
  }
  // Without a mount point there is no path either, even for a good name; otherwise the result
  // would start at the root. The 8 counts the terminator of "Rescued".
  EXPECT_EQ(RescueFolderPath("", "Rescued", 8), std::nullopt);
}
