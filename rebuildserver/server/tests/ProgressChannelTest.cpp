// The progress and report channel, captured at the application's receiving port: 'Prog'
// batching, the one-per-second text messages, report entries, 'OStP' packing, and the
// I/O and memory monitors.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "protocol/ProgressMessages.h"
#include "RebuilderProgress.h"
#include "io/DiskDevice.h"
#include "protocol/ServerStatusCodes.h"
#include "ServerTestSupport.h"
#include "VMStatistics.h"
#include "VirtualMemory.h"

namespace {

using bwtest::ServerFixture;

// Each test runs against a live session: SetUp starts one through the server's own 'RebS' message,
// the test calls the progress functions or the session directly, and the checks read what arrived
// in link->messages from index first on. A test that looks at several episodes moves first forward
// before each one.
class ProgressChannelTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // The session has to be started before it is fetched: without one GetRebuildProcessHandler()
    // returns null, as the test that ends the session early shows.
    SendOneWay(kMsgRebS, StartRequest());
    session = GetRebuildProcessHandler();
    ASSERT_NE(session, nullptr);
    progress = GetServerProgressMonitor();
    ASSERT_NE(progress, nullptr);
    // Skips what the session start itself sent, so that a test sees only its own messages.
    first = link->messages.size();
  }
  void TearDown() override {
    // These settings are global and would leak into the next test. The two paths point at files in
    // this fixture's own folder.
    gWatchIOSpeed = false;
    SetHostVMStatPath(nullptr);
    SetHostMemoryStatisticsPath(nullptr);
    // The session ends as the application ends it, so that nothing of it outlives the test.
    if (link && server && server->mSessionPtr) SendOneWay(kMsgRebF);
    // The base teardown comes last because the 'RebF' above still needs link and server.
    ServerFixture::TearDown();
  }

  // The messages since the session began, after the run loop served the port.
  std::vector<ServerCommMessage> Captured() {
    // Pumping first matters: the range is copied only after pending messages had their chance to
    // arrive. Nothing is consumed, so repeated calls without new traffic return the same messages.
    ServerCommPump(0);
    return std::vector<ServerCommMessage>(link->messages.begin() + first, link->messages.end());
  }
  std::vector<std::string> Codes() {
    std::vector<std::string> codes;
    for (const auto& m : Captured()) codes.push_back(CodeToString(m.code));
    return codes;
  }
  // Keeps the first value of each 'Prog' message. Other codes are skipped, and a 'Prog' that can't
  // be decoded is dropped, so it shows up as a missing entry in the comparison.
  std::vector<uint32_t> ProgSteps() {
    std::vector<uint32_t> steps;
    for (const auto& m : Captured()) {
      uint32_t v = 0;
      if (m.code == kMsgProg && DecodeU32Value(m.data, 0, &v)) steps.push_back(v);
    }
    return steps;
  }

  // Borrowed from the server and never freed here. 'RebF' ends the session, so a test that sends
  // it must not use this pointer afterwards.
  RebuildProcessHandlerClass* session = nullptr;
  RebuilderProgressClass* progress = nullptr;
  // An index into link->messages, not a count of captured messages.
  size_t first = 0;
};

TEST_F(ProgressChannelTest, ProgIsBatchedByTheAnnouncedTotal) {
  struct Case {
    const char* announce;  // "Phas", "PrSC" or "RsPg"
    uint32_t total;
    uint32_t steps;        // AddSteps(1) this many times
    std::vector<uint32_t> expected;
  };
  // The 'Phas' and 'RsPg' rows fit a batch of total / 100 in whole numbers, but at least 1: 50
  // gives batches of 1, 250 gives 2 (125 messages), 1000 gives 10 (100 messages). After 'PrSC' the
  // batch is the whole total, so 49 of 50 steps send nothing; with a total of 0 each step leaves
  // by itself.
  const std::vector<Case> cases = {
      {"Phas", 50, 50, std::vector<uint32_t>(50, 1)},
      {"PrSC", 50, 50, {50}},
      {"PrSC", 50, 49, {}},
      {"Phas", 1000, 1000, std::vector<uint32_t>(100, 10)},
      {"RsPg", 250, 250, std::vector<uint32_t>(125, 2)},
      {"PrSC", 0, 3, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.announce) + " " + std::to_string(c.total));
    first = link->messages.size();
    // The std::string makes == compare the text; two plain char pointers would compare addresses.
    if (c.announce == std::string("Phas")) ProgressBeginPhase(c.total, 2001, 4);
    if (c.announce == std::string("PrSC")) ProgressSetStepCount(c.total);
    if (c.announce == std::string("RsPg")) ProgressResetStepCount(c.total);
    for (uint32_t i = 0; i < c.steps; ++i) ProgressAddSteps(1);
    EXPECT_EQ(ProgSteps(), c.expected);
    // The phase is completed only after the check, so the empty list for 49 of 50 steps speaks for
    // the adding of steps alone.
    ProgressCompletePhase(0);
  }
  // A caller's second value travels behind the steps.
  first = link->messages.size();
  // This announcement sends a message of its own, which is why the check below looks at the last
  // message and not the first.
  ProgressSetStepCount(1);
  session->SendSteps(1, 33);
  auto messages = Captured();
  ASSERT_EQ(messages.back().code, kMsgProg);
  EXPECT_EQ(messages.back().data, EncodeU32Values({1, 33}));
}

TEST_F(ProgressChannelTest, TextMessagesLeaveAtMostOncePerSecond) {
  // Two operation strings in the same second: the second waits about a second.
  ProgressSetOperationString(2001, 1);
  ProgressSetOperationString(2001, 2);
  // 'Phas' is not delayed, but the next text message waits a second after it.
  ProgressBeginPhase(10, 2001, 3);
  ProgressSetDeterminate(1);
  // Completing a phase waits too, then clears the interval.
  ProgressCompletePhase(0);
  ProgressSetOperationString(2001, 4);
  auto messages = Captured();
  // The arrivals are expected at about 0, 1, 1, 2, 3 and 3 seconds. The ASSERT also protects the
  // fixed indexes used below.
  ASSERT_EQ(Codes(), std::vector<std::string>({"OStr", "OStr", "Phas", "PrBT", "PhsC", "OStr"}));
  // The gap in seconds between two arrivals. The bounds leave room around the nominal second, so a
  // slow machine doesn't fail the test.
  auto gap = [&](size_t a, size_t b) { return messages[b].arrival - messages[a].arrival; };
  EXPECT_GE(gap(0, 1), 0.5);
  EXPECT_LE(gap(0, 1), 1.3);
  EXPECT_LE(gap(1, 2), 0.2) << "'Phas' waits for nobody";
  EXPECT_GE(gap(2, 3), 0.5);
  EXPECT_GE(gap(3, 4), 0.5);
  EXPECT_LE(gap(4, 5), 0.2) << "after 'PhsC' the next text leaves at once";
  EXPECT_EQ(messages[3].data, EncodeU8Value(1));
  EXPECT_EQ(progress->mDeterminate, 1);
}

TEST_F(ProgressChannelTest, ReportEntriesAreWholeSequences) {
  // sizeof gives the full length only because kReportEndText is an array; for a pointer it would
  // give the pointer's size.
  const MessageBytes end(kReportEndText, kReportEndText + sizeof kReportEndText);
  ASSERT_EQ(end.size(), 18u);

  // With a second argument of 0 the entry has no 'LgES'; the call with 42 below gets one, between
  // 'LgDK' and 'LgEn'.
  session->ReportMessage(0x00050007, 0);
  EXPECT_EQ(Codes(), std::vector<std::string>({"LgSt", "LgDK", "LgEn"}));
  auto m = Captured();
  EXPECT_EQ(m[0].data, EncodeU32Values({0x00050007, 0}));
  EXPECT_EQ(m[1].data, EncodeU32Values({2}));
  EXPECT_EQ(m[2].data, end);

  first = link->messages.size();
  session->ReportMessage(0x00050008, 42);
  EXPECT_EQ(Codes(), std::vector<std::string>({"LgSt", "LgDK", "LgES", "LgEn"}));
  EXPECT_EQ(Captured()[2].data, EncodeU32Values({42}));

  // An entry built by hand: folders below 3 are the volume, texts keep their terminator.
  first = link->messages.size();
  session->SendReportStart(0x00090001, 3);
  // Folder 2 leaves as 'LgDK' and folder 16 as 'LgFD', though both go through the same call.
  session->SendReportFolderID(2);
  session->SendReportFolderID(16);
  session->SendReportFileID(99);
  session->SendReportPath("Users/a:b");
  session->SendReportDirName("Folder");
  // An empty name is still sent, as a single zero byte, and not left out.
  session->SendReportLinkName("");
  session->SendReportFileName("Ünïcode");
  session->SendReportEnd();
  m = Captured();
  EXPECT_EQ(Codes(), std::vector<std::string>({"LgSt", "LgDK", "LgFD", "LgFL", "LgP8", "LgD8", "LgL8", "LgF8", "LgEn"}));
  EXPECT_EQ(m[1].data, EncodeU32Values({2}));
  EXPECT_EQ(m[2].data, EncodeU32Values({16}));
  EXPECT_EQ(m[4].data, MessageBytes({'U', 's', 'e', 'r', 's', '/', 'a', ':', 'b', 0}));
  EXPECT_EQ(m[6].data, MessageBytes({0}));
  EXPECT_EQ(m[7].data.back(), 0);
}

TEST_F(ProgressChannelTest, OperationParametersArePackedAndCounted) {
  std::string tooLong(1024, 'x');
  std::string longest(1023, 'y');
  // Null entries and the text of 1024 characters are dropped, while the empty text and the one of
  // 1023 are kept. Of these nine values four remain, in their order.
  ProgressStringParams params{"first", nullptr, tooLong.c_str(), "", longest.c_str(), nullptr, nullptr, nullptr, "last"};
  ProgressSetOperationStringWithParams(2001, 9, params);
  auto m = Captured();
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(m[0].code, kMsgOStP);
  uint32_t list = 0, index = 0;
  std::vector<std::string> decoded;
  ASSERT_TRUE(DecodeOperationStringWithParams(m[0].data, &list, &index, &decoded));
  EXPECT_EQ(list, 2001u);
  EXPECT_EQ(index, 9u);
  EXPECT_EQ(decoded, std::vector<std::string>({"first", "", longest, "last"}));
  // A count that does not match the strings is caught by the reader.
  MessageBytes bad = m[0].data;
  // The count sits at byte 8, behind the list and the index of four bytes each. It goes from 4 to
  // 5 while the strings stay the same.
  StoreU32(&bad[8], 5);
  EXPECT_FALSE(DecodeOperationStringWithParams(bad, &list, &index, &decoded));
  bad.pop_back();
  EXPECT_FALSE(DecodeOperationStringWithParams(bad, &list, &index, &decoded));
}

TEST_F(ProgressChannelTest, ReadErrorsAreReportedOncePerRise) {
  // The session's volume: an image cut short after it was opened, so that every read of a
  // sector past the cut comes back short, one read error each.
  bwtest::TempDir dir;
  const std::string image = dir / "volume.img";
  bwtest::WriteFileBytes(image, std::string(64 * 512, '\0'));
  ASSERT_EQ(session->mVolume.OpenImage(image.c_str()), 0);
  // 64 sectors shrink to 8, so sector 32, which failReads asks for, existed when the image was
  // opened and is now past the end.
  std::filesystem::resize_file(image, 8 * 512);
  DiskDevice reader(session->mVolume.Device());
  auto failReads = [&](int count) {
    std::vector<char> buffer(512);
    for (int i = 0; i < count; ++i) ASSERT_NE(reader.ReadSectors(buffer.data(), 32, 1, nullptr, false), 0);
  };

  // Adding 0 steps runs the monitor checks without moving the progress.
  ProgressAddSteps(0);
  EXPECT_TRUE(Codes().empty());
  failReads(3);
  EXPECT_EQ(uint32_t(gReadErrorCount), 3u);  // the name reads the session handle's counter
  ProgressIdle();
  // No error came since the last report, so this check stays silent. The next report carries the
  // running total of 5, not the 2 new errors.
  ProgressAddSteps(0);
  failReads(2);
  ProgressIdle();
  auto m = Captured();
  ASSERT_EQ(Codes(), std::vector<std::string>({"IOPg", "IOPg"}));
  EXPECT_EQ(m[0].data, EncodeU32Values({3}));
  EXPECT_EQ(m[1].data, EncodeU32Values({5}));
}

TEST_F(ProgressChannelTest, ThrashingIsTwoBadChecksInARow) {
  uint32_t pageSize = 0;
  ASSERT_EQ(HostPageSize(&pageSize), 0);
  // Expressed in pages so that the cases hold for any page size: with pages of 4096 bytes, plenty
  // is 16384 kB and scarce is 400 kB.
  const uint64_t plentyKB = 4096ull * pageSize / 1024;
  const uint64_t scarceKB = 100ull * pageSize / 1024;
  struct Sample {
    uint64_t pageouts;
    uint64_t availableKB;
  };
  struct Case {
    const char* what;
    std::vector<Sample> samples;  // the first one is the first sample
    bool thrashing;
  };
  // The first sample is only the baseline. A rise of 500 pageouts counts as bad and one of 400
  // does not; scarce memory is bad even with no pageouts. A good check in between starts the count
  // again, as in 1000, 1500, 1500, 2000.
  const std::vector<Case> cases = {
      {"two jumps of 500", {{1000, plentyKB}, {1500, plentyKB}, {2000, plentyKB}}, true},
      {"one jump", {{1000, plentyKB}, {1500, plentyKB}, {1600, plentyKB}, {1700, plentyKB}}, false},
      {"jumps apart", {{1000, plentyKB}, {1500, plentyKB}, {1500, plentyKB}, {2000, plentyKB}}, false},
      {"jumps of 400", {{1000, plentyKB}, {1400, plentyKB}, {1800, plentyKB}}, false},
      {"scarce twice", {{0, plentyKB}, {0, scarceKB}, {0, scarceKB}}, true},
      {"scarce once", {{0, plentyKB}, {0, scarceKB}, {0, plentyKB}, {0, scarceKB}}, false},
  };
  const std::string vmstat = env.dir / "vmstat", meminfo = env.dir / "meminfo";
  SetHostVMStatPath(vmstat.c_str());
  SetHostMemoryStatisticsPath(meminfo.c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the reset a case would inherit the last sample and the thrashing state of the one
    // before. The watch is switched on again because a thrashing case leaves it off.
    progress->ResetMonitors();
    gWatchIOSpeed = true;
    first = link->messages.size();
    for (const auto& s : c.samples) {
      bwtest::WriteFileBytes(vmstat, "pswpout " + std::to_string(s.pageouts) + "\n");
      bwtest::WriteFileBytes(meminfo, "MemAvailable: " + std::to_string(s.availableKB) + " kB\n");
      ProgressIdle();
      // Checks between samples find nothing new: they are not due yet.
      ProgressAddSteps(0);
      // Makes the next sample due. The files are rewritten before the next check reads them.
      env.clock.Advance(kMemoryCheckInterval);
    }
    size_t vmpg = 0;
    for (const auto& m : Captured()) vmpg += m.code == kMsgVMPg;
    EXPECT_EQ(vmpg, c.thrashing ? 1u : 0u);
    EXPECT_EQ(progress->mThrashing != 0, c.thrashing);
    EXPECT_EQ(gWatchIOSpeed, !c.thrashing) << "thrashing switches the slow-I/O watch off";
  }
  // Once thrashing, the monitor is silent until a reset.
  progress->ResetMonitors();
  // Only vmstat is rewritten here; meminfo keeps the last value of the table, scarceKB.
  for (uint64_t pageouts : {1000, 1500, 2000}) {
    bwtest::WriteFileBytes(vmstat, "pswpout " + std::to_string(pageouts) + "\n");
    ProgressIdle();
    env.clock.Advance(kMemoryCheckInterval);
  }
  ASSERT_EQ(progress->mThrashing, 1);
  first = link->messages.size();
  for (int i = 0; i < 3; ++i) {
    // Writes 200000, 300000 and 400000, rises far beyond the 500 that counted as bad above, so
    // silence can't come from harmless samples.
    bwtest::WriteFileBytes(vmstat, "pswpout " + std::to_string(100000 * (i + 2)) + "\n");
    ProgressIdle();
    env.clock.Advance(kMemoryCheckInterval);
  }
  size_t vmpg = 0;
  for (const auto& m : Captured()) vmpg += m.code == kMsgVMPg;
  EXPECT_EQ(vmpg, 0u);
}

TEST_F(ProgressChannelTest, WithoutASessionNothingIsSentAndNothingIsCancelled) {
  SendOneWay(kMsgRebF);
  ASSERT_EQ(GetRebuildProcessHandler(), nullptr);
  RebuilderProgressClass lone;
  // The flag is set on the server, yet the monitor answers false because there is no session to
  // cancel. Likewise the 10 of 10 steps below would fill a batch if a session were there.
  server->mCancelRequested = 1;
  EXPECT_FALSE(lone.IsCancelRequested());
  lone.SetStepCount(10);
  lone.AddSteps(10);
  lone.SetOperationString(2001, 1);
  EXPECT_TRUE(Codes().empty());
}

TEST_F(ProgressChannelTest, ACancelIsSeenAtTheNextCheckAndMarksTheSession) {
  EXPECT_FALSE(ProgressIsCancelRequested());
  // The application's 'CNCL' is handled in the yield of the cancel check.
  env.clock.Advance(kYieldInterval + 1);
  ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgCNCL, {}, nullptr), kMessagePortSuccess);
  EXPECT_TRUE(ProgressIsCancelRequested());
  // The check does more than answer: it also leaves the cancel status in the session.
  EXPECT_EQ(session->mStatus, kStepCancelledErr);
}

TEST_F(ProgressChannelTest, AMissingApplicationPortIsLoggedAndNothingFails) {
  // From here on sends to the application fail. The calls still return 0, so a lost application
  // doesn't stop a rebuild; the log is the only trace.
  MessagePortInvalidate(session->mAppPort);
  EXPECT_EQ(session->SendStepCount(5), 0);
  EXPECT_EQ(session->SendReportStart(1, 0), 0);
  EXPECT_EQ(session->SendReportFileID(3), 0);
  session->SendStepDone(kMsgVIB2, EncodeStatus(0));
  EXPECT_NE(env.Find("Problem attempting to send step count message"), std::string::npos);
  EXPECT_NE(env.Find("Problem attempting to send start log message"), std::string::npos);
  // The search text ends at the bracket, so what the log puts inside it is left open. In the next
  // line the message code itself, 'VIB2', is part of the text.
  EXPECT_NE(env.Find("Problem attempting to send log data message. ["), std::string::npos);
  EXPECT_NE(env.Find("Problem attempting to send VIB2 complete message"), std::string::npos);
}

}  // namespace
