// The rebuild operation against a scripted server on the real ports, for what the real server
// never sends: each waiting state of the rebuild met by each outcome a server can bring there
// (the preview codes, a result of the wrong size, a code nobody knows, the server's death), and
// what the operation does with it: go on to its report and its end, or end with which result
// and error, whether it tells the server ('RebC' with the same codes) and whether the host
// hears that the server is gone. One table; each row is one rebuild from the start.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DriveInfoClass.h"
#include "HeadlessRebuildHost.h"
#include "HurriedRunLoopClock.h"
#include "PlixServerComm.h"
#include "RebuildOperationClass.h"
#include "RebuildThreadRun.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "ScriptedRebuildServer.h"
#include "SharedLogCapture.h"
#include "TempDir.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "protocol/ServerProtocol.h"

namespace {

using bwtest::ScriptedAction;
using bwtest::ScriptedMessage;
using bwtest::ScriptedRebuildServer;

// A name no device has: nothing on this machine is looked at, unmounted or mounted.
constexpr char kDevice[] = "nodisk7";
// A Pascal volume name: "Café ", a byte that is no UTF-8, and U+1F600.
constexpr uint8_t kVolumeName[] = {11, 'C', 'a', 'f', 0xC3, 0xA9, ' ', 0xFF, 0xF0, 0x9F, 0x98, 0x80};
constexpr char kPreviewDevice[] = "nodisk8";
const uint32_t kUnknownCode = FourCC("Zq?!");
constexpr double kClockFactor = bwtest::kMaximumServerClockFactor;

enum class Outcome {
  kCode,        // the state's answer carries `value` as its OS code
  kWrongSize,   // the state's result is `value` bytes long
  kUnknownCode, // a message of a code nobody knows (`value` bytes) comes before the result
  kDeath,       // the server dies on receiving the state's request
};

// The scripted server's answers of a rebuild that goes through: an HFS Plus volume, a directory
// built with hard links and overlapped files (so that both repairs run), a preview, a
// verification that allows replacing, and every later step done.
MessageBytes GoodAnswer(uint32_t request) {
  switch (request) {
    case kMsgVIB1: {
      VolumeInfoBlockResponse r{};
      StoreU16(r.mVolumeHeader + vhdr::kSignature, vhdr::kHFSPlusSignature);
      StoreU16(r.mVolumeHeader + vhdr::kVersion, 4);
      StoreU32(r.mVolumeHeader + vhdr::kFileCount, 40);
      StoreU32(r.mVolumeHeader + vhdr::kFolderCount, 9);
      StoreU32(r.mVolumeHeader + vhdr::kBlockSize, 4096);
      StoreU32(r.mVolumeHeader + vhdr::kTotalBlocks, 2048);
      SetRecordText(r.mDeviceName, kDevice);
      return EncodeRecord(r);
    }
    case kMsgBtrR: {
      RebuildBTreesResponse r{};
      r.mHasOverlappedFiles = 1;
      r.mDirHardLinkEntries = 2;
      return EncodeRecord(r);
    }
    case kMsgPrvD: {
      StartPreviewResponse r{};
      SetRecordText(r.mPreviewName, kPreviewDevice);
      return EncodeRecord(r);
    }
    case kMsgDrVy: {
      VerifyDirResponse r{};
      r.mNumVisibleItems = 49;
      r.mCanDoSafeCopy = 1;
      r.mCanReplaceDirectory = 1;
      return EncodeRecord(r);
    }
    default:
      return MessageBytes(kRSErrorSize, 0);  // 'PrvS', 'CpDD', 'OvDA', 'OvDn'
  }
}

// The result message of a one-way request, or 0 for a request answered by its reply.
uint32_t ResultCodeOf(uint32_t request) {
  switch (request) {
    case kMsgVIB1: return kMsgVIB2;
    case kMsgBtrR: return kMsgBtrD;
    case kMsgDrVy: return kMsgVyDn;
    case kMsgCpyD: return kMsgCpDD;
    case kMsgFxDA: return kMsgOvDA;
    case kMsgFxOv: return kMsgOvDn;
    default: return 0;
  }
}

struct Row {
  const char* name;
  uint32_t state;  // the request whose answer the row changes
  Outcome outcome;
  int32_t value;
  // What the operation does.
  bool reportShown;   // it went on to its report
  int32_t result;
  RebuildError error;
  bool logged;        // "Rebuild error (...)" with the error's codes (a code the rebuild knows)
  bool endSent;       // 'RebC' went out, carrying the code the rebuild ended with
  bool serverGone;    // the host was told the server disappeared
};

// The answer to `request` as the row changes it.
ScriptedAction Answer(const Row& row, uint32_t request) {
  ScriptedAction action;
  const uint32_t resultCode = ResultCodeOf(request);
  if (request == kMsgRebC) {
    action.send.push_back({kMsgROpF, MessageBytes(132, 0)});
    return action;
  }
  if (resultCode == 0 && request != kMsgPrvD && request != kMsgPrvS) return action;  // one way, nothing due
  MessageBytes answer = GoodAnswer(request);
  if (request == row.state) {
    switch (row.outcome) {
      case Outcome::kCode:
        // The OS code of the answer's leading error record.
        StoreU32(answer.data() + (request == kMsgVIB1 ? 644 : 4), static_cast<uint32_t>(row.value));
        break;
      case Outcome::kWrongSize:
        answer.resize(static_cast<size_t>(row.value));
        break;
      case Outcome::kUnknownCode:
        action.send.push_back({kUnknownCode, MessageBytes(static_cast<size_t>(row.value), 0x5A)});
        break;
      case Outcome::kDeath:
        action.die = true;
        return action;
    }
  }
  if (resultCode != 0) {
    action.send.push_back({resultCode, answer});
  } else {
    action.reply = answer;
  }
  return action;
}

struct RunOutcome {
  bool finished = false;
  int32_t result = -1;
  RebuildError error;
  bool endSent = false;
  size_t reports = 0;
  bool serverGone = false;
  std::vector<std::string> events;
  std::vector<ScriptedMessage> received;
  std::vector<std::string> logLines;
  double seconds = 0;
};

RunOutcome RunAgainstScript(const Row& row) {
  RunOutcome run;
  bwtest::TempDir dir;
  bwtest::SharedLogCapture log("ScriptedServerTest");
  setenv(kMessagePortRuntimeFolderVariable, (dir / "run").c_str(), 1);
  // Forked before any thread of this test starts.
  ScriptedRebuildServer server(dir, [&row](uint32_t code, const MessageBytes&) { return Answer(row, code); });
  EXPECT_TRUE(server.Ready()) << row.name;
  if (!server.Ready()) return run;

  // The waits' 4-second turns and 20-second looks for the server take 4 and 20 ms.
  bwtest::HurriedRunLoopClock clock(kClockFactor);
  SetRunLoopClock(&clock);
  HeadlessRebuildHost host;
  PlixServerComm link;
  ServerCommInit(&link, &host);
  EXPECT_EQ(ServerCommCreateLocalPort(&link), 0);
  ServerCommUseServerProcess(&link, server.Pid());
  EXPECT_EQ(ServerCommConnect(&link), 0) << row.name;
  DriveInfoClass drive;
  drive.SetBSDName(kDevice);
  drive.mBlockSize = 512;
  drive.mBlockCount = 16384;
  drive.mMaxReadBlockCount = drive.mMaxWriteBlockCount = 256;
  drive.mFlags = kDriveHFSPlus | kDriveHFSPlusStandalone;
  drive.SetVolumeName(kVolumeName);
  const double start = MonotonicSeconds();
  {
    RebuildOperationClass op(&host, &link, RebuildOpOptions{});
    host.SetOperation(&op);
    host.SetReportAnswer({false, true});
    host.SetDecisionSink(
        [&](uint32_t id, const std::vector<uint8_t>& refCon) { return op.PostStep(id, refCon.data(), refCon.size()); });
    // The server's messages arrive on this thread; after the end its 'ROpF' (or its death).
    double endSeen = 0;
    bwtest::RunRebuildOnItsThread(op, drive, {0.005, 30, 40}, [&](bool threadDone) {
      if (!threadDone) return true;
      if (endSeen == 0) endSeen = MonotonicSeconds();
      return !(host.OpFinished() || server.Ended() || MonotonicSeconds() - endSeen > 2);
    });
    run.seconds = MonotonicSeconds() - start;
    run.finished = op.Finished();
    run.result = op.Result();
    run.error = op.Error();
    run.endSent = op.EndSent();
    run.reports = host.ShownReports().size();
    for (const auto& notice : host.Notices()) run.serverGone |= notice.first == RebuildNotice::kServerDisappeared;
    host.SetOperation(nullptr);
  }
  ServerCommDispose(&link);
  SetRunLoopClock(nullptr);
  run.events = host.Events();
  run.received = server.Received();
  for (const std::string& line : log.Messages())
    if (line.find("an unknown code") != std::string::npos) run.logLines.push_back(line);
  unsetenv(kMessagePortRuntimeFolderVariable);
  return run;
}

size_t CountOf(const std::vector<ScriptedMessage>& received, uint32_t code) {
  size_t n = 0;
  for (const auto& m : received) n += m.code == code;
  return n;
}

bool Logged(const RunOutcome& run, const std::string& line) {
  for (const auto& e : run.events)
    if (e == "log: " + line) return true;
  return false;
}

}  // namespace

TEST(RebuildOperationScriptedServer, EachWaitingStateMeetsEachOutcome) {
  const RebuildError none{};
  const Row rows[] = {
      // The volume information.
      {"volume check, result one byte short", kMsgVIB1, Outcome::kWrongSize, 1203, false, 12168, {12168, 3500}, true, true, false},
      {"volume check, unknown code first", kMsgVIB1, Outcome::kUnknownCode, 6001, true, 0, none, false, true, false},
      {"volume check, server dies", kMsgVIB1, Outcome::kDeath, 0, false, 2155, {2155, 2852}, true, false, true},
      // Building the directory.
      {"directory build, unknown code first", kMsgBtrR, Outcome::kUnknownCode, 6002, true, 0, none, false, true, false},
      {"directory build, server dies", kMsgBtrR, Outcome::kDeath, 0, false, 2852, {2150, 2852}, false, false, true},
      // The preview for the verification: without one the rebuild goes on unverified (2304);
      // one refused ends it (2313, 2314); one that stands in the way (2317) leaves no verified
      // directory that may replace the original.
      {"preview, 2304", kMsgPrvD, Outcome::kCode, 2304, true, 2151, none, false, true, false},
      {"preview, 2313", kMsgPrvD, Outcome::kCode, 2313, false, 2313, {2313, 2313}, true, true, false},
      {"preview, 2314", kMsgPrvD, Outcome::kCode, 2314, false, 2314, {2314, 2160}, true, true, false},
      {"preview, 2317", kMsgPrvD, Outcome::kCode, 2317, false, 2150, {2150, 2164}, true, true, false},
      {"preview, server dies", kMsgPrvD, Outcome::kDeath, 0, false, 2852, {2150, 2852}, false, false, true},
      {"preview stop, server dies", kMsgPrvS, Outcome::kDeath, 0, false, 2852, {2150, 2852}, false, false, true},
      // The verification.
      {"verification, 2304", kMsgDrVy, Outcome::kCode, 2304, true, 2151, none, false, true, false},
      {"verification, 2313", kMsgDrVy, Outcome::kCode, 2313, false, 2313, {2313, 2313}, true, true, false},
      {"verification, 2314", kMsgDrVy, Outcome::kCode, 2314, false, 2314, {2314, 2160}, true, true, false},
      {"verification, 2317", kMsgDrVy, Outcome::kCode, 2317, true, 0, none, false, true, false},
      {"verification, result one byte short", kMsgDrVy, Outcome::kWrongSize, 547, false, 2150, {2150, 12154}, true, true, false},
      {"verification, unknown code first", kMsgDrVy, Outcome::kUnknownCode, 6003, true, 0, none, false, true, false},
      {"verification, server dies", kMsgDrVy, Outcome::kDeath, 0, false, 2852, {2150, 2852}, false, false, true},
      // The replacement and the repairs after it.
      {"replacement, unknown code first", kMsgCpyD, Outcome::kUnknownCode, 6004, true, 0, none, false, true, false},
      {"replacement, server dies", kMsgCpyD, Outcome::kDeath, 0, true, 2852, {2150, 2852}, false, false, true},
      {"alias repair, server dies", kMsgFxDA, Outcome::kDeath, 0, true, 2191, {2191, 2852}, true, false, true},
      {"overlap repair, unknown code first", kMsgFxOv, Outcome::kUnknownCode, 6005, true, 0, none, false, true, false},
      {"overlap repair, server dies", kMsgFxOv, Outcome::kDeath, 0, true, 2175, {2175, 2852}, true, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RunOutcome run = RunAgainstScript(row);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.result, row.result);
    EXPECT_EQ(run.error, row.error) << run.error.privateErr << ", " << run.error.osErr;
    EXPECT_EQ(run.reports, row.reportShown ? 1u : 0u);
    EXPECT_EQ(run.serverGone, row.serverGone);
    EXPECT_EQ(run.endSent, row.endSent);
    // 'RebC' goes out once, with the codes the rebuild ended with; never to a server that died.
    EXPECT_EQ(CountOf(run.received, kMsgRebC), row.endSent ? 1u : 0u);
    for (const ScriptedMessage& m : run.received) {
      if (m.code != kMsgRebC) continue;
      ASSERT_EQ(m.data.size(), 652u);
      EXPECT_STREQ(reinterpret_cast<const char*>(m.data.data()), kDevice);
      EXPECT_EQ(static_cast<int32_t>(LoadU32(m.data.data() + 128)), row.result);
      // An error the rebuild knows goes with both its codes.
      if (row.logged) {
        EXPECT_EQ(static_cast<int32_t>(LoadU32(m.data.data() + 132)), row.error.osErr);
      }
    }
    // The directory's builder gets the volume's name as UTF-16 too: bytes that are not UTF-8
    // are kept as U+FFFD, a character beyond the first plane as its pair.
    for (const ScriptedMessage& m : run.received) {
      if (m.code != kMsgBtrR) continue;
      RebuildBTreesRequest request{};
      ASSERT_TRUE(DecodeRecord(m.data, &request));
      const std::u16string expected = u"Caf\u00e9 \uFFFD\U0001F600";
      ASSERT_EQ(request.mVolumeNameLength, expected.size());
      for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(LoadU16(request.mVolumeNameUnits + 2 * i), expected[i]) << i;
      EXPECT_EQ(std::memcmp(request.mVolumeNamePascal, kVolumeName, sizeof kVolumeName), 0);
    }
    // Errors the rebuild knows are logged with their codes and the device.
    const std::string errorLine = "Rebuild error (" + std::to_string(row.error.privateErr) + ", " +
                                  std::to_string(row.error.osErr) + ") for " + kDevice + ".\n";
    EXPECT_EQ(Logged(run, errorLine), row.logged);
    // A code nobody knows is dropped with one line saying so, and the rebuild goes on.
    if (row.outcome == Outcome::kUnknownCode) {
      ASSERT_EQ(run.logLines.size(), 1u);
      EXPECT_NE(run.logLines[0].find(" of " + std::to_string(row.value) + " bytes"), std::string::npos)
          << run.logLines[0];
    } else {
      EXPECT_TRUE(run.logLines.empty());
    }
    // A server killed in any step ends the rebuild within its 20-second look and a turn (here
    // 20 and 4 ms), with room for a loaded machine.
    EXPECT_LT(run.seconds, 10.0);
  }
}
