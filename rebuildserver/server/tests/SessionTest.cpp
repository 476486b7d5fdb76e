// The rebuild session: creation and destruction, a second 'RebS', the conventions every
// step keeps (markers, payload size, minimum time, a result always sent), device names
// from requests, and 'RebF', 'QUIT' and 'RebS' arriving while a step runs.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <string>
#include <vector>

#include "LoopDevice.h"
#include "io/DiskDevice.h"
#include "protocol/ReplaceStatusCodes.h"
#include "protocol/ServerStatusCodes.h"
#include "protocol/ValidatorStatusCodes.h"
#include "ServerTestSupport.h"

namespace {

using bwtest::ServerFixture;

// Drives a server living in the test's own process through its message port, then checks what a
// request leaves behind: the session pointer, the globals, the log and the messages sent back.
// Client and server share one thread, so a request is handled when the run loop turns. SendOneWay
// turns it after sending, RequestStatus turns it while waiting for the reply, and a bare send
// without a reply leaves the message queued, which the tests of overlapping requests depend on. A
// step needs a session, so the tests send 'RebS' before it. The status is then read from results
// of two layouts, a bare status or a whole record.
class SessionTest : public ServerFixture {
 protected:
  // The status in a result: a 4-byte status, or the first field of the record's RSError.
  static int32_t ResultStatus(const ServerCommMessage& m, size_t errorOffset) {
    // The bare status is tried first, because a refused request may be answered with 4 bytes where
    // a record is usual. Otherwise all 12 bytes of the error must fit at errorOffset: in a 'VIB2'
    // record of 1204 bytes with offset 640, the status is bytes 640 to 643. A result too short for
    // that gives INT32_MIN, which no test expects.
    int32_t status = 0;
    if (DecodeStatus(m.data, &status)) return status;
    if (m.data.size() < errorOffset + 12) return INT32_MIN;
    return static_cast<int32_t>(LoadU32(&m.data[errorOffset]));
  }
};

TEST_F(SessionTest, RebSCreatesTheSessionAndRebFEndsIt) {
  StartRebuildRequest request{};
  request.mWasMounted = 1;
  request.mBootDiskLocked = 1;
  SetRecordText(request.mMountPoint, "/media/Data");
  SetRecordText(request.mKextFolder, "/Apps/Brindlewick.app/Contents/PlugIns/");
  SetRecordText(request.mAppBundlePath, "/Apps/Brindlewick.app");
  EXPECT_EQ(RequestStatus(kMsgRebS, EncodeRecord(request)), 0);
  RebuildProcessHandlerClass* session = server->mSessionPtr;
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(GetRebuildProcessHandler(), session);
  EXPECT_EQ(gCurrentProgressUpdater, reinterpret_cast<ProgressUpdaterClass*>(session->mProgress));
  EXPECT_EQ(session->mWasMounted, 1);
  EXPECT_EQ(session->mBootDiskLocked, 1);
  EXPECT_STREQ(session->mMountPoint, "/media/Data");
  EXPECT_STREQ(session->mAppBundlePath, "/Apps/Brindlewick.app");
  EXPECT_STREQ(gPreviewKextFolder, "/Apps/Brindlewick.app/Contents/PlugIns/");
  EXPECT_TRUE(gSpecialBootMedia);
  EXPECT_NE(env.Find("Special Boot Media: (1) 0 (2) 1"), std::string::npos);
  EXPECT_TRUE(gWatchIOSpeed);
  // The server runs in this process, so its change of priority shows on the test itself. The test
  // therefore needs the right to raise its priority, and must have been started at priority 0 for
  // the check after 'RebF' to hold.
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), -20);
  // No power manager here: the failure is logged and the session goes on without it.
  if (session->mPowerAssertion == 0) {
    EXPECT_NE(env.Find("Error communicating with IO Power Manager ("), std::string::npos);
  }

  SendOneWay(kMsgRebF);
  EXPECT_EQ(server->mSessionPtr, nullptr);
  // The globals must be cleared together with the session, or they would point to destroyed
  // objects.
  EXPECT_EQ(GetRebuildProcessHandler(), nullptr);
  EXPECT_EQ(gCurrentProgressUpdater, nullptr);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 0);
  // A 'RebF' without a session does nothing.
  SendOneWay(kMsgRebF);
  EXPECT_EQ(server->mSessionPtr, nullptr);

  // A short request is zero-filled; none at all is refused.
  EXPECT_EQ(RequestStatus(kMsgRebS, MessageBytes(200, 0)), 0);
  EXPECT_NE(server->mSessionPtr, nullptr);
  SendOneWay(kMsgRebF);
  // An empty payload is refused before a session is made, so the pointer stays null and no 'RebF'
  // is needed.
  EXPECT_EQ(RequestStatus(kMsgRebS, {}), kRequestSizeErr);
  EXPECT_EQ(server->mSessionPtr, nullptr);
}

TEST_F(SessionTest, ASecondRebSEndsTheFirstSessionFirst) {
  SendOneWay(kMsgRebS, StartRequest());
  RebuildProcessHandlerClass* firstSession = server->mSessionPtr;
  ASSERT_NE(firstSession, nullptr);
  // Set by hand so that the reset to 0 by the new session can be seen.
  server->mCancelRequested = 1;
  EXPECT_EQ(RequestStatus(kMsgRebS, StartRequest()), 0);
  // The new pointer is not compared with the first one, since a freed address may be used again.
  // The log line below shows that the old session was ended.
  ASSERT_NE(server->mSessionPtr, nullptr);
  EXPECT_EQ(GetRebuildProcessHandler(), server->mSessionPtr);
  EXPECT_EQ(server->mCancelRequested, 0);
  EXPECT_NE(env.Find("RebS while a session exists: ending the old session first."), std::string::npos);
  SendOneWay(kMsgRebF);
}

// One row of the table: a request of payloadSize zero bytes and the result it must bring.
// errorOffset matters for record results and is 0 for those of 4 bytes. waitsMinimum tells whether
// the result is held back until the minimum step time has passed.
struct StepCase {
  const char* what;
  uint32_t code;
  size_t payloadSize;
  uint32_t result;
  size_t resultSize;
  size_t errorOffset;
  int32_t status;
  const char* marker;   // X of "Start X" / "End X"
  bool waitsMinimum;
};

// Found by GoogleTest through the type's namespace; without it a failing row would be printed as
// raw bytes.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.what; }

class StepConventionTest : public SessionTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepConventionTest, EveryStepSendsItsResultWithItsMarkers) {
  const StepCase& c = GetParam();
  SendOneWay(kMsgRebS, StartRequest());
  // Searching from here on keeps log lines written before the step out of the marker checks.
  const size_t logStart = env.Log().size();
  const double start = env.clock.Now();
  ASSERT_EQ(ServerCommSendRequest(link.get(), c.code, MessageBytes(c.payloadSize, 0), nullptr), kMessagePortSuccess);
  ServerCommMessage result;
  ASSERT_TRUE(ServerCommWaitForMessage(link.get(), c.result, 60, &result));
  EXPECT_EQ(result.data.size(), c.resultSize);
  EXPECT_EQ(ResultStatus(result, c.errorOffset), c.status);
  // Times are taken from the manual clock that the fixture installed. A step that waits must
  // answer after at least 2 but under 3 seconds, so a wait made twice would fail as well.
  if (c.waitsMinimum) {
    EXPECT_GE(result.arrival - start, 2.0);
    EXPECT_LT(result.arrival - start, 3.0);
  } else {
    EXPECT_LT(result.arrival - start, 0.5);
  }
  // Turns the run loop once more, so that an End line written after the result was sent is also in
  // the log.
  ServerCommPump(0);
  const std::string log = env.Log().substr(logStart);
  // The line break is part of the search text because one marker can begin another: "Start DC"
  // alone would also match "Start DCP".
  size_t begin = log.find(std::string("Start ") + c.marker + "\n");
  size_t end = log.find(std::string("End ") + c.marker + "\n");
  // Both positions are checked on their own, because npos is the largest value and a missing End
  // line would pass the comparison of order.
  EXPECT_NE(begin, std::string::npos) << log;
  EXPECT_NE(end, std::string::npos) << log;
  EXPECT_LT(begin, end);
  SendOneWay(kMsgRebF);
}

// Sizes come in pairs around the limit: 159 bytes of 'VIB1' are too short, while 160 zero bytes
// are long enough and fail later, on the empty device name. The layout of a refusal depends on the
// step: a short 'VIB1' brings a bare status, a short 'BtrR' the full 1296 bytes with the error at
// 520. 'FxDA' gives the same status for 132 and for 5 bytes, as the lacking directory is what gets
// reported.
INSTANTIATE_TEST_SUITE_P(
    Table, StepConventionTest,
    ::testing::Values(
        StepCase{"VIB1 short", kMsgVIB1, 159, kMsgVIB2, 4, 0, kRequestSizeErr, "VV", true},
        StepCase{"VIB1 without a device", kMsgVIB1, 160, kMsgVIB2, 1204, 640, kNoDeviceNameErr, "VV", false},
        StepCase{"Wrp1 short", kMsgWrp1, 815, kMsgWrp2, 4, 0, kRequestSizeErr, "WV", false},
        StepCase{"Wrp1 without a device", kMsgWrp1, 816, kMsgWrp2, 656, 128, kParamErr, "WV", false},
        StepCase{"Wrp3 short", kMsgWrp3, 127, kMsgWrp4, 4, 0, kRequestSizeErr, "WR", true},
        StepCase{"Wrp3 without Wrp1", kMsgWrp3, 128, kMsgWrp4, 4, 0, kNoWrapperStateErr, "WR", true},
        StepCase{"BtrR short", kMsgBtrR, 1451, kMsgBtrD, 1296, 520, kRequestSizeErr, "RD", true},
        StepCase{"BtrR without a device", kMsgBtrR, 1452, kMsgBtrD, 1296, 520, kInvalidArgumentErr, "RD", true},
        StepCase{"DrVy short", kMsgDrVy, 195, kMsgVyDn, 548, 0, kRequestSizeErr, "DV", true},
        StepCase{"DrVy without a preview", kMsgDrVy, 196, kMsgVyDn, 548, 0, kNoCountsErr, "DV", true},
        StepCase{"DrCm short", kMsgDrCm, 3, kMsgCmDn, 536, 0, kNoCompareSubjectErr, "DC", false},
        StepCase{"DrCm without a preview", kMsgDrCm, 8, kMsgCmDn, 536, 0, kNoCompareSubjectErr, "DC", false},
        StepCase{"CpyD short", kMsgCpyD, 147, kMsgCpDD, 524, 0, kRequestSizeErr, "DCP", true},
        StepCase{"CpyD without a rebuilt directory", kMsgCpyD, 148, kMsgCpDD, 524, 0, kReplaceSafeCopyErr, "DCP",
                 false},
        StepCase{"FxOv without a rebuilt directory", kMsgFxOv, 0, kMsgOvDn, 524, 0, 2175, "ROL", false},
        StepCase{"FxDA without a rebuilt directory", kMsgFxDA, 132, kMsgOvDA, 524, 0, 2191, "RDA", false},
        StepCase{"FxDA short without a rebuilt directory", kMsgFxDA, 5, kMsgOvDA, 524, 0, 2191, "RDA", false}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return bwtest::TestNameOf(info.param.what); });

TEST_F(SessionTest, StepsThatAnswerDirectlyAnswerWithoutWaiting) {
  SendOneWay(kMsgRebS, StartRequest());
  EXPECT_EQ(RequestStatus(kMsgPrvD, MessageBytes(143)), kRequestSizeErr);
  // A preview of no device (not the session's) is refused; without a preview 'PrvS' succeeds.
  EXPECT_EQ(RequestStatus(kMsgPrvD, MessageBytes(144)), kInvalidArgumentErr);
  MessageBytes reply;
  // The reply is an RSError record, not a 4-byte status, so RequestStatus could not decode it.
  ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgPrvS, {}, &reply), kMessagePortSuccess);
  RSError error{};
  ASSERT_TRUE(DecodeRecord(reply, &error));
  EXPECT_EQ(error.mPrivateErr, 0);
  EXPECT_EQ(error.mOSErr, 0);
  // EncodeStatus serves here to build a 4-byte payload holding the CNID. All three refusals share
  // one status, so the code alone does not tell a wrong length from a lacking directory.
  for (uint32_t code : {kMsgFCaT, kMsgBthC, kMsgCtPP}) {
    EXPECT_EQ(RequestStatus(code, EncodeStatus(0)), kRequestSizeErr) << "CNID 0";
    EXPECT_EQ(RequestStatus(code, MessageBytes(5)), kRequestSizeErr);
    EXPECT_EQ(RequestStatus(code, EncodeStatus(16)), kRequestSizeErr) << "no rebuilt directory";
  }
  // 'RebC' of a session that changed nothing mounts nothing and says so.
  SendOneWay(kMsgRebC, MessageBytes(652));
  // The answer to 'RebC' is a message of its own, not a reply, and has to be waited for.
  ServerCommMessage finished;
  ASSERT_TRUE(ServerCommWaitForMessage(link.get(), kMsgROpF, 5, &finished));
  RebuildFinishedMessage message{};
  ASSERT_TRUE(DecodeRecord(finished.data, &message));
  EXPECT_EQ(message.mMountFailed, 0);
  EXPECT_EQ(message.mPreviewMediaExist, 0);
  EXPECT_EQ(message.mJournalNotRestored, 0);
  SendOneWay(kMsgRebF);
}

TEST_F(SessionTest, DeviceNamesFromRequestsMustBePlainBlockDeviceNames) {
  struct Case {
    std::string name;
    bool usable;
  };
  std::vector<Case> cases = {
      {"", false},           {".", false},         {"..", false},       {"../sda", false},
      {"loop0/../sda", false}, {"null", false},    {"nosuchdevice9", false},
  };
  // Declared outside the branch so that the device stays attached until the test ends, after
  // 'RebF' has closed the session that took it.
  std::unique_ptr<bwtest::LoopDevice> loop;
  std::string why;
  if (bwtest::LoopDevice::Available(&why)) {
    bwtest::CreateSparseFile(env.dir / "disk.img", 1 << 20);
    loop = std::make_unique<bwtest::LoopDevice>(env.dir / "disk.img");
    cases.push_back({loop->Name(), true});
  } else {
    // Lack of loop devices fails the test instead of skipping it, but the names that must be
    // refused are still tried.
    ADD_FAILURE() << "loop devices are needed for a real block device: " << why;
  }
  SendOneWay(kMsgRebS, StartRequest());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    if (c.name.size() >= 128) continue;
    VolumeInfoBlockRequest request{};
    SetRecordText(request.mDeviceName, c.name.c_str());
    request.mGranularity = 1;
    SendOneWay(kMsgVIB1, EncodeRecord(request));
    ServerCommMessage result;
    ASSERT_TRUE(ServerCommWaitForMessage(link.get(), kMsgVIB2, 10, &result));
    VolumeInfoBlockResponse response{};
    ASSERT_TRUE(DecodeRecord(result.data, &response));
    if (c.name.empty()) {
      EXPECT_EQ(response.mResult.mPrivateErr, kNoDeviceNameErr);
      EXPECT_EQ(response.mResult.mOSErr, kNoDeviceNameOSErr);
    } else if (!c.usable) {
      EXPECT_EQ(response.mResult.mPrivateErr, kInvalidArgumentErr);
      // One session serves all the cases, so a refused name must not be left behind as its device.
      EXPECT_STRNE(server->mSessionPtr->mVolume.DeviceName(), c.name.c_str());
    } else {
      // An empty disk: taken as the session's device, and no header found on it.
      EXPECT_EQ(response.mResult.mPrivateErr, kNoJournalHeaderErr);
      EXPECT_STREQ(server->mSessionPtr->mVolume.DeviceName(), c.name.c_str());
      EXPECT_STREQ(response.mDeviceName, c.name.c_str());
    }
  }
  SendOneWay(kMsgRebF);
}

TEST_F(SessionTest, RebFDuringAStepWaitsForTheStepToEnd) {
  SendOneWay(kMsgRebS, StartRequest());
  // A short 'VIB1' turns the run loop for two seconds before it answers; the 'RebF' that
  // follows it is handled inside that turn.
  ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgVIB1, MessageBytes(10), nullptr), kMessagePortSuccess);
  // Sent without turning the run loop in between, so both messages are queued before the step
  // starts.
  ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgRebF, {}, nullptr), kMessagePortSuccess);
  ServerCommMessage result;
  ASSERT_TRUE(ServerCommWaitForMessage(link.get(), kMsgVIB2, 10, &result));
  // The waiting 'RebF' must not change the step's own result.
  EXPECT_EQ(result.data, EncodeStatus(kRequestSizeErr));
  ServerCommPump(0);
  EXPECT_EQ(server->mSessionPtr, nullptr);
  size_t deferred = env.Find("RebF arrived while a step is running");
  size_t ended = env.Find("End VV");
  size_t after = env.Find("Ending the session after the step that was running.");
  ASSERT_NE(deferred, std::string::npos);
  ASSERT_NE(after, std::string::npos);
  // The order must be deferral, end of the step, end of the session. A missing "End VV" needs no
  // check of its own: npos would fail the second comparison.
  EXPECT_LT(deferred, ended);
  EXPECT_LT(ended, after);
}

TEST_F(SessionTest, QuitAndRebSDuringAStepAreRefused) {
  SendOneWay(kMsgRebS, StartRequest());
  RebuildProcessHandlerClass* session = server->mSessionPtr;
  ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgVIB1, MessageBytes(10), nullptr), kMessagePortSuccess);
  // The step runs on this thread inside the wait for this reply, so it is over when the call
  // returns. That is why the 'RebS' below needs a second 'VIB1' to collide with.
  EXPECT_EQ(RequestStatus(kMsgQUIT), kBusyErr);
  EXPECT_EQ(server->mQuitRequested, 0);
  EXPECT_EQ(server->mSessionPtr, session);
  ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgVIB1, MessageBytes(10), nullptr), kMessagePortSuccess);
  EXPECT_EQ(RequestStatus(kMsgRebS, StartRequest()), kBusyErr);
  EXPECT_EQ(server->mSessionPtr, session);
  // After the step, both are served.
  EXPECT_EQ(RequestStatus(kMsgQUIT), 0);
  // 'QUIT' ends an open session itself, without a 'RebF' before it.
  EXPECT_EQ(server->mSessionPtr, nullptr);
  EXPECT_EQ(server->mQuitRequested, 1);
}

}  // namespace
