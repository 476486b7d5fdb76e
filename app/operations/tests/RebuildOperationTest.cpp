// The rebuild operation at its seam with the server link: results, progress and report
// entries handed over by the link's own callback, results of the wrong size ending the
// rebuild from the link's thread, step and decision messages checked before use, the cancel
// of a repair report, the step wait when the server is gone, and that the rebuild ends once.
#include <gtest/gtest.h>

#include <thread>

#include "DriveInfoClass.h"
#include "HeadlessRebuildHost.h"
#include "HurriedRunLoopClock.h"
#include "MessageLogClass.h"
#include "PlixServerComm.h"
#include "RebuildOperationClass.h"
#include "core/ByteOrder.h"
#include "protocol/ProgressMessages.h"

namespace {

// The wait's 20-second look for the server takes a fifth of a second.
constexpr double kClockFactor = 100;

// A link without a server, its callback reaching the operation through the headless host.
struct Seam {
  // Members are destroyed in reverse order, so the operation, which holds pointers to the host and
  // the link, has to stay declared after both. The clock comes first and so outlives them all.
  bwtest::HurriedRunLoopClock clock{kClockFactor};
  PlixServerComm link;
  HeadlessRebuildHost host;
  DriveInfoClass drive;
  RebuildOperationClass op{&host, &link, RebuildOpOptions{}};
  Seam() {
    // The hurried clock goes in before the link and the operation are used, so their waits are
    // timed by it.
    SetRunLoopClock(&clock);
    ServerCommInit(&link, &host);
    // The link's callback reaches the operation only through the host, so without this line a
    // delivered message would have no operation to go to.
    host.SetOperation(&op);
    // A name no device has: nothing on this machine is looked at or unmounted.
    drive.SetBSDName("nodisk9");
    // The operation is given the drive only once it has its name, which the error lines in the log
    // repeat ("for nodisk9").
    op.SetDrive(&drive);
  }
  // This body runs before any member is destroyed: the link is closed while host and operation
  // still exist, and the run loop lets go of the clock before the clock is gone.
  ~Seam() {
    ServerCommDispose(&link);
    SetRunLoopClock(nullptr);
  }
  // Runs on the caller's thread, so a test picks the thread a message arrives on. The callback
  // takes no link, so the target is whatever the constructor registered; keep one Seam alive at a
  // time.
  void Deliver(uint32_t code, const MessageBytes& data) { ServerCommCallback(code, data); }
  // Compares the whole event, so the line must be given with its final newline.
  bool Logged(const std::string& line) {
    for (const auto& e : host.Events())
      if (e == "log: " + line) return true;
    return false;
  }
};

// The fill byte lets a test tell two messages of the same size apart.
MessageBytes Bytes(size_t n, uint8_t fill = 0) { return MessageBytes(n, fill); }

// Copies the record's memory as it lies, so T must be trivially copyable.
template <typename T>
std::vector<uint8_t> AsBytes(const T& record) {
  std::vector<uint8_t> out(sizeof record);
  std::memcpy(out.data(), &record, sizeof record);
  return out;
}

}  // namespace

TEST(RebuildOperation, ResultsOfTheWrongSizeEndTheRebuildFromTheLinksThread) {
  // Lengths miss on both sides of the right size: 547 is one byte short of the 548 taken in the
  // next test, while 1000 is far from a near miss. The second error code tells which result was
  // wrong.
  struct Case {
    uint32_t code;
    size_t length;
    RebuildError error;
  } cases[] = {
      {kMsgVyDn, 547, {2150, 12154}}, {kMsgCmDn, 537, {2150, 12155}}, {kMsgCpDD, 1, {2150, 12156}},
      {kMsgOvDA, 523, {2150, 12157}}, {kMsgOvDn, 1000, {2150, 12158}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // A rebuild ends only once, so each case needs a fresh operation.
    Seam s;
    s.Deliver(c.code, Bytes(c.length));
    EXPECT_TRUE(s.op.Finished());
    EXPECT_EQ(s.op.Error(), c.error);
    EXPECT_EQ(s.op.Result(), 2150);
    // A result of the wrong size must not be stored, or a waiting step could take it for an
    // answer.
    EXPECT_FALSE(s.op.ResultArrived(c.code));
    EXPECT_TRUE(s.Logged("Rebuild error (2150, " + std::to_string(c.error.osErr) + ") for nodisk9.\n"));
  }
}

TEST(RebuildOperation, AResultIsTakenOnceAndASecondOneIsDropped) {
  Seam s;
  // Both sizes are right; only the fill, 7 or 9, shows which of the two was kept.
  s.Deliver(kMsgVyDn, Bytes(548, 7));
  s.Deliver(kMsgVyDn, Bytes(548, 9));
  ASSERT_TRUE(s.op.ResultArrived(kMsgVyDn));
  EXPECT_EQ(s.op.ResultBytes(kMsgVyDn), Bytes(548, 7));
  EXPECT_FALSE(s.op.Finished());
  EXPECT_TRUE(s.Logged("A second step result was dropped.\n"));
}

TEST(RebuildOperation, ProgressAndReportEntriesReachTheHostAndTheLog) {
  Seam s;
  s.Deliver(kMsgOStr, EncodeU32Values({2001, 17}));
  EXPECT_EQ(s.host.SecondaryText(), "Comparing directories\u2026");
  // The start, text and end messages together must add one record. The count is read first because
  // the log may already hold some, and before the end, after which there is no log to ask.
  const uint32_t before = uint32_t(s.op.MessageLog()->GetDatabase()->GetRecordCount());
  s.Deliver(kMsgLgSt, EncodeU32Values({0x30003001, 0}));
  s.Deliver(kMsgLgF8, EncodeTextValue("na\xFFme"));
  s.Deliver(kMsgLgEn, EncodeTextValue(kReportEndText));
  EXPECT_EQ(s.op.MessageLog()->GetDatabase()->GetRecordCount(), before + 1);
  // Once the rebuild ended nothing more is taken.
  s.op.EndWithResult(0);
  // The second value differs from the first message's, and the text must still stay as it was.
  s.Deliver(kMsgOStr, EncodeU32Values({2001, 21}));
  EXPECT_EQ(s.host.SecondaryText(), "Comparing directories\u2026");
  EXPECT_EQ(s.op.MessageLog(), nullptr);
}

TEST(RebuildOperation, StepAndDecisionMessagesAreCheckedBeforeUse) {
  // A record of the right size with a foreign tag gets past the size check and fails at the tag,
  // giving 1 instead of -50.
  HeaderRepairRefCon unknownTag{};
  unknownTag.tag = FourCC("Junk");
  struct Case {
    const char* name;
    uint32_t id;
    std::vector<uint8_t> data;
    RebuildError error;
  };
  // An unknown id or tag gives 1, data of the wrong size gives -50. The size is also held against
  // the tag: a directory tag on a repair-sized record is refused.
  const std::vector<Case> cases = {
      {"unknown id", FourCC("What"), {}, {2150, 1}},
      {"step record one byte short", kStepExamine, Bytes(87), {2150, -50}},
      {"step without its record", kStepReport, {}, {2150, -50}},
      {"refCon shorter than a repair refCon", kDecisionDoIt, Bytes(39), {2150, -50}},
      {"directory tag on a repair-sized refCon",
       kDecisionCancel, [] { HeaderRepairRefCon r{}; r.tag = kRefConDirectory; return AsBytes(r); }(), {2150, -50}},
      {"decision on an unknown tag", kDecisionDoIt, AsBytes(unknownTag), {2150, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seam s;
    // Posting only queues, so even a malformed step is accepted here; the check comes when the
    // steps are pumped, and a refused step still counts as one.
    ASSERT_TRUE(s.op.PostStep(c.id, c.data.data(), c.data.size()));
    EXPECT_EQ(s.op.PumpSteps(), 1u);
    EXPECT_TRUE(s.op.Finished());
    EXPECT_EQ(s.op.Error(), c.error);
  }
}

TEST(RebuildOperation, CancelEndsTheRebuildAndStopsAPreviewThatStands) {
  HeaderRepairRefCon wrap{};
  wrap.tag = kRefConWrapper;
  DirectoryRefCon directory{};
  directory.tag = kRefConDirectory;
  struct Case {
    const char* name;
    std::vector<uint8_t> refCon;
    bool previewStands;
    int32_t result;
    RebuildError error;
    bool browserQuit;
  };
  const std::vector<Case> cases = {
      {"repair report: the preview is not touched", AsBytes(wrap), true, 2151, {}, false},
      {"main report without a preview", AsBytes(directory), false, 2151, {}, true},
      // No server to stop it: the preview may still stand, which the user must hear of.
      {"main report whose preview cannot be stopped", AsBytes(directory), true, 2163, {2163, 22}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seam s;
    // Stands in for looking whether the preview's disk is there.
    s.host.SetPreviewDiskQuery([&] { return c.previewStands; });
    ASSERT_TRUE(s.op.PostStep(kDecisionCancel, c.refCon.data(), c.refCon.size()));
    ASSERT_TRUE(s.op.PostStep(kStepExamine, nullptr, 0));  // queued behind: never delivered
    // Two steps were queued but one ran: the cancel ended the rebuild, and the end emptied the
    // queue.
    EXPECT_EQ(s.op.PumpSteps(), 1u);
    EXPECT_TRUE(s.op.Finished());
    EXPECT_EQ(s.op.Result(), c.result);
    EXPECT_EQ(s.op.Error(), c.error);
    EXPECT_EQ(s.op.QueuedSteps(), 0u);
    // One copy is kept so that both iterators of a search belong to the same vector.
    const auto events = s.host.Events();
    EXPECT_NE(std::find(events.begin(), events.end(), "report closed"), events.end());
    EXPECT_EQ(std::find(events.begin(), events.end(), "preview browser quit") != events.end(), c.browserQuit);
  }
}

TEST(RebuildOperation, TheRebuildEndsOnceAndAServerThatIsGoneGetsNoEndRequest) {
  Seam s;
  // 2852 as the second code means the server is gone: the host is told and no end request is sent.
  // The first code, 2175, becomes the result.
  s.op.HandleError(2175, 2852);
  s.op.HandleError(2150, 1);  // too late: the first end stands
  s.op.EndWithResult(0);
  EXPECT_TRUE(s.op.Finished());
  EXPECT_EQ(s.op.Error(), (RebuildError{2175, 2852}));
  EXPECT_EQ(s.op.Result(), 2175);
  EXPECT_FALSE(s.op.EndSent());
  const auto notices = s.host.Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, RebuildNotice::kServerDisappeared);
}

TEST(RebuildOperation, AWaitEndsWhenTheServerIsGoneTheResultComesOrTheRebuildEnds) {
  {
    Seam s;  // no server at all
    // The callback sends the request and 0 means sent. The wait then looks for a server, finds
    // none and gives 2852.
    EXPECT_EQ(s.op.WaitForStepResult(kMsgFxOv, [] { return 0; }), 2852);
    EXPECT_TRUE(s.Logged("Rebuild server unexpectedly killed.\n"));
  }
  {
    Seam s;
    // A code other than 0 from the callback is returned as it is, with nothing waited for.
    EXPECT_EQ(s.op.WaitForStepResult(kMsgDrVy, [] { return 2855; }), 2855);  // not sent
  }
  {
    Seam s;
    std::thread linkThread;
    // The thread starts inside the send callback, so the result may come before the waiting begins
    // or during it; either must end the wait with 0.
    const int32_t code = s.op.WaitForStepResult(kMsgCpyD, [&] {
      linkThread = std::thread([&] { s.Deliver(kMsgCpDD, Bytes(524)); });
      return 0;
    });
    // Joined before the checks, so the delivery is complete and the thread no longer uses the Seam
    // when it goes away.
    linkThread.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(s.op.ResultArrived(kMsgCpDD));
  }
  {
    Seam s;
    std::thread linkThread;
    s.op.WaitForStepResult(kMsgDrCm, [&] {
      // The wrong size ends the rebuild from the other thread, and that end must also release the
      // wait.
      linkThread = std::thread([&] { s.Deliver(kMsgCmDn, Bytes(535)); });
      return 0;
    });
    linkThread.join();
    EXPECT_TRUE(s.op.Finished());
    EXPECT_EQ(s.op.Error(), (RebuildError{2150, 12155}));
  }
}

TEST(RebuildOperation, RepairReportsOfferTheRepairWithTheirRefCon) {
  struct Case {
    uint32_t step;
    uint32_t tag;
    std::vector<uint32_t> items;
  } cases[] = {
      {kStepEmbeddedHeaderReport, kRefConEmbeddedHeader, {7504, 7523}},
      {kStepWrapperReport, kRefConWrapper, {7505, 7524}},
  };
  for (const Case& c : cases) {
    Seam s;
    RebuildStepHeader header{};
    // A flag is set so that the last check can follow it from the step through the report into the
    // refCon.
    header.stepFlags = kStepFlagTrust2;
    ASSERT_TRUE(s.op.PostStep(c.step, &header, sizeof header));
    EXPECT_EQ(s.op.PumpSteps(), 1u);
    EXPECT_FALSE(s.op.Finished()) << s.op.Error().privateErr << " " << s.op.Error().osErr;  // waiting for the user
    const auto reports = s.host.ShownReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].reportType, 2u);
    EXPECT_EQ(reports[0].actionTitle, "Repair");
    EXPECT_FALSE(reports[0].previewShown);
    EXPECT_EQ(reports[0].summaryItems, c.items);
    // The size is asserted first because the copy below reads that many bytes.
    ASSERT_EQ(reports[0].refCon.size(), sizeof(HeaderRepairRefCon));
    HeaderRepairRefCon back;
    std::memcpy(&back, reports[0].refCon.data(), sizeof back);
    EXPECT_EQ(back.tag, c.tag);
    EXPECT_EQ(back.header.stepFlags, kStepFlagTrust2);
  }
}

TEST(RebuildOperation, TheWrapperIsTakenAsItIsWithOptionAndControlAndIsRebuiltOnlyAfterItsCheck) {
  {
    // Both keys held: no check is asked for and the examination follows.
    Seam s;
    s.host.SetModifierFlags(kModifierOption | kModifierControl);
    RebuildStepHeader header{};
    ASSERT_TRUE(s.op.PostStep(kStepCheckWrapper, &header, sizeof header));
    EXPECT_EQ(s.op.PumpSteps(), 1u);
    EXPECT_FALSE(s.op.Finished()) << s.op.Error().privateErr << " " << s.op.Error().osErr;
    // The examination was queued while the pump ran and is left for the next pump, which is why
    // the pump counted one step.
    EXPECT_EQ(s.op.QueuedSteps(), 1u);
    for (const std::string& e : s.host.Events()) EXPECT_EQ(e.find("validating wrapper"), std::string::npos) << e;
  }
  {
    // The user's word to rebuild a wrapper that was never checked ends the rebuild.
    Seam s;
    HeaderRepairRefCon refCon{};
    refCon.tag = kRefConWrapper;
    // Size and tag are both right here, so the refusal comes from the missing wrapper check, not
    // from the form of the message.
    ASSERT_TRUE(s.op.PostStep(kDecisionDoIt, &refCon, sizeof refCon));
    EXPECT_EQ(s.op.PumpSteps(), 1u);
    EXPECT_TRUE(s.op.Finished());
    EXPECT_EQ(s.op.Error(), (RebuildError{kRebuildErr, kParamErr}));
  }
}
