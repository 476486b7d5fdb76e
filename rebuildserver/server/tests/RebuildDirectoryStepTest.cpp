// The directory rebuild step in this process: how scavenging's and the builder's statuses, a
// cancel and a lack of memory become the two codes of 'BtrD'; the case rule's header bytes;
// a cancel during scavenging on a real volume; and a second 'BtrR' while preview media read
// the directory of the first.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/BuilderStatusCodes.h"
#include "BuildFindings.h"
#include "LoopDevice.h"
#include "RebuildCaseConversion.h"
#include "RebuildDirectoryStatus.h"
#include "RebuildRunSupport.h"
#include "ScavengeResults.h"
#include "ScavengerStatusCodes.h"
#include "protocol/ServerStatusCodes.h"
#include "ServerTestSupport.h"
#include "VolumeImages.h"
#include "hfs/HFSFormat.h"

namespace {

using bwtest::ServerFixture;

// The codes a run ends with: scavenging, an optional cancel after it, then (when scavenging
// left both codes 0) the build and an optional cancel after it.
struct MappingCase {
  // Printed with SCOPED_TRACE, so a failing row of the table can be told by its label.
  const char* what;
  StatusCode scavengeResult;
  // Scavenging's second code. When it is 0 the result stands in for it: in the "every node empty"
  // rows the private answer is 12172 with a private code of 0, but kScavNodeReadErr when that was
  // set.
  int32_t scavengePrivate;
  bool cancelAfterScavenging;
  StatusCode buildStatus;
  bool cancelAfterBuild;
  // The two codes expected from FinalRebuildCodes, which are also the order in which 'BtrD'
  // reports them.
  int32_t privateErr;
  int32_t osErr;
};

// Runs the code mapping alone, without a server or a device. Each row goes through ScavengeCodes,
// then at most one of ApplyCancel and ApplyBuildStatus, then FinalRebuildCodes. For "file records
// stopped", scavenging leaves 0 and 0, ApplyBuildStatus takes kBuilderFileRecordsStopped, and the
// final codes are 2189 as the private code with the builder's own status kept as the OS code. Lack
// of memory and a cancel differ from that: they put one code, 2154 or 2151, in both places.
TEST(RebuildDirectoryStatusTest, EveryOutcomeMapsToItsTwoCodes) {
  // ENOMEM (12) and kMemFullErr both count as lack of memory, whichever stage reports them, and
  // even when 12 stands only in the private code beside another result (3003). The same holds for
  // -128 beside 3002, which reads as a cancel.
  const MappingCase cases[] = {
      {"success", 0, 0, false, 0, false, 0, 0},
      {"every node empty", kScavAllNodesEmpty, 0, false, 0, false, 12172, 12172},
      {"every node empty, private code kept", kScavAllNodesEmpty, kScavNodeReadErr, false, 0, false, kScavNodeReadErr,
       12172},
      {"file records stopped", 0, 0, false, kBuilderFileRecordsStopped, false, 2189, kBuilderFileRecordsStopped},
      {"no special-file space", 0, 0, false, kBuilderNoSpecialFileSpace, false, 2157, kBuilderNoSpecialFileSpace},
      {"allocation file too small", 0, 0, false, kBuilderAllocationFileTooSmall, false, 2157,
       kBuilderAllocationFileTooSmall},
      {"scavenging out of memory", kMemFullErr, 0, false, 0, false, 2154, 2154},
      {"scavenging ENOMEM private", 3003, 12, false, 0, false, 2154, 2154},
      {"build out of memory", 0, 0, false, kMemFullErr, false, 2154, 2154},
      {"build ENOMEM", 0, 0, false, 12, false, 2154, 2154},
      {"cancel during scavenging", 0, 0, true, 0, false, 2151, 2151},
      {"cancel that stopped scavenging", kUserCanceledErr, 0, true, 0, false, 2151, 2151},
      {"cancel during the build", 0, 0, false, 0, true, 2151, 2151},
      {"cancel that stopped the build", 0, 0, false, kUserCanceledErr, true, 2151, 2151},
      {"-128 in the private code only", 3002, kUserCanceledErr, false, 0, false, 2151, 2151},
      {"a build stage not built yet", 0, 0, false, kBuilderStageNotAvailable, false, kStepNotAvailableErr,
       kBuilderStageNotAvailable},
      {"another build failure", 0, 0, false, kBuilderMalformedEntry, false, kBuilderMalformedEntry,
       kBuilderMalformedEntry},
      {"scavenging refused its input", kParamErr, 0, false, 0, false, kParamErr, kParamErr},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.what);
    RebuildDirectoryCodes codes = ScavengeCodes(c.scavengeResult, c.scavengePrivate);
    if (c.cancelAfterScavenging) {
      // The cancel is laid over whatever scavenging left, success or kUserCanceledErr, and the
      // build columns of the row are then not read.
      ApplyCancel(&codes);
    } else if (codes.result == 0 && codes.stageStatus == 0) {
      if (c.cancelAfterBuild) {
        // The raw build status goes in without ApplyBuildStatus, so the row shows that ApplyCancel
        // alone yields 2151 twice, over a build that ended with 0 as well as one that ended with
        // kUserCanceledErr.
        codes.result = c.buildStatus;
        ApplyCancel(&codes);
      } else {
        ApplyBuildStatus(c.buildStatus, &codes);
      }
    }
    // Starting at 1 makes the success row fail if FinalRebuildCodes left either output unwritten,
    // since that row expects 0.
    int32_t privateErr = 1, osErr = 1;
    FinalRebuildCodes(codes, &privateErr, &osErr);
    EXPECT_EQ(privateErr, c.privateErr);
    EXPECT_EQ(osErr, c.osErr);
    // Whatever failed, the private code says so.
    if (osErr != 0) {
      // This also guards the table: a new row that expected an OS error beside a private code of 0
      // would fail here even if the code agreed with it.
      EXPECT_NE(privateErr, 0);
    }
  }
}

struct CaseRuleCase {
  const char* what;
  uint16_t signature;
  // Set apart from the signature, because the rule is told what scavenging found and does not have
  // to derive it from the header.
  uint8_t foundCaseSensitive;
  // The three values are, in order, the request bytes that the row names call 160, 167 and 168, so
  // {0, 1, 1} is 167 with 168 and {0, 1, 0} is 167 alone.
  CaseConversionOptions options;
  uint16_t signatureAfter;
  uint16_t versionAfter;
  uint8_t caseSensitiveAfter;
  uint8_t convertingAfter;
  const char* logLine;  // null: none of the two lines
};

// Each row starts from a header and a scavenging result and checks both after ApplyCaseConversion.
// Byte 167 alone on a case-insensitive volume turns HFS Plus version 4 into HFSX version 5, sets
// both result bytes to 1 and logs one line. On a volume that is already case sensitive the header
// stays as it was and nothing is logged, yet mConvertingCase still becomes 1.
TEST(RebuildCaseConversionTest, TheRequestBytesSetTheHeaderAndTheResults) {
  constexpr uint16_t kPlus = vhdr::kHFSPlusSignature, kX = vhdr::kHFSXSignature, kHFS = mdb::kHFSSignature;
  const char* kToInsensitive = "Determined to be case sensitive, but converting to case insensitive.";
  const char* kToSensitive = "Determined to be case insensitive, but converting to case sensitive.";
  const CaseRuleCase cases[] = {
      {"no option", kX, 1, {0, 0, 0}, kX, 5, 1, 0, nullptr},
      {"byte 160 on HFSX", kX, 1, {1, 0, 0}, kPlus, 4, 0, 1, nullptr},
      {"byte 160 wins over 167", kX, 1, {1, 1, 0}, kPlus, 4, 0, 1, nullptr},
      {"167+168 on a case-sensitive volume", kX, 1, {0, 1, 1}, kPlus, 4, 0, 1, kToInsensitive},
      {"167+168 on a case-insensitive volume", kPlus, 0, {0, 1, 1}, kPlus, 4, 0, 1, nullptr},
      {"167 on a case-insensitive volume", kPlus, 0, {0, 1, 0}, kX, 5, 1, 1, kToSensitive},
      {"167 on a case-sensitive volume", kX, 1, {0, 1, 0}, kX, 5, 1, 1, nullptr},
      {"HFS has no case rule to change", kHFS, 0, {1, 1, 0}, kHFS, 0, 0, 0, nullptr},
  };
  for (const CaseRuleCase& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::SharedLogCapture log{"BrindlewickRebuildServer"};
    uint8_t header[512] = {};
    StoreU16(header + vhdr::kSignature, c.signature);
    // The version must fit the signature: 5 for HFSX, 4 for HFS Plus. For HFS the field stays 0,
    // and the row expects 0 afterwards, so a version written into an HFS header would show.
    StoreU16(header + vhdr::kVersion, c.signature == kX ? 5 : c.signature == kPlus ? 4 : 0);
    ScavengeResults results;
    ClearScavengeResults(&results);
    results.mCaseSensitive = c.foundCaseSensitive;
    // The result is false for the HFS row alone. It does not tell whether something was converted:
    // the row without options returns true as well.
    EXPECT_EQ(ApplyCaseConversion(c.options, header, &results), c.signature != kHFS);
    EXPECT_EQ(LoadU16(header + vhdr::kSignature), c.signatureAfter);
    EXPECT_EQ(LoadU16(header + vhdr::kVersion), c.versionAfter);
    EXPECT_EQ(results.mCaseSensitive, c.caseSensitiveAfter);
    EXPECT_EQ(results.mConvertingCase, c.convertingAfter);
    const std::string text = log.Text();
    // This compares pointers, not text: logLine is null or one of the two pointers declared above,
    // so a row must use those names and not a new literal. Both lines are checked in each row,
    // which also catches a line logged where none belongs.
    EXPECT_EQ(text.find(kToInsensitive) != std::string::npos, c.logLine == kToInsensitive) << text;
    EXPECT_EQ(text.find(kToSensitive) != std::string::npos, c.logLine == kToSensitive) << text;
  }
}

class RebuildDirectoryStepTest : public ServerFixture {
 protected:
  // Sends 'BtrR' and waits for its 'BtrD'. The checks are EXPECTs because an ASSERT cannot leave a
  // function that returns a value; without an answer the caller gets the zeroed response, and its
  // own checks for error codes fail too.
  RebuildBTreesResponse RunStep(const RebuildBTreesRequest& request) {
    SendOneWay(kMsgBtrR, EncodeRecord(request));
    ServerCommMessage result;
    RebuildBTreesResponse response{};
    EXPECT_TRUE(ServerCommWaitForMessage(link.get(), kMsgBtrD, 60, &result));
    EXPECT_TRUE(DecodeRecord(result.data, &response));
    return response;
  }
};

TEST_F(RebuildDirectoryStepTest, ACancelDuringScavengingAnswers2151AndLeavesNoBuilder) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  const std::string image = env.dir / "plain.img";
  bwtest::VolumeSpec spec;
  bwtest::MakeVolume(image, spec);
  bwtest::LoopDevice loop(image);
  SendOneWay(kMsgRebS, StartRequest());
  RebuildProcessHandlerClass* session = server->mSessionPtr;
  ASSERT_NE(session, nullptr);
  // Set before 'BtrR' is sent, so the cancel is already waiting when the step begins and the test
  // does not depend on how fast scavenging runs.
  server->mCancelRequested = 1;
  const RebuildBTreesResponse response = RunStep(rebuildrun::RequestForImage(loop.Name(), image));
  EXPECT_EQ(response.mResult.mPrivateErr, kStepCancelledErr);
  EXPECT_EQ(response.mResult.mOSErr, kStepCancelledErr);
  EXPECT_EQ(session->mRebuiltPtr, nullptr);
  EXPECT_EQ(session->mStatus, kStepCancelledErr);
  // A cancel during the build answers the same 2151, so the codes cannot tell the two apart. The
  // missing "Start RBD" line shows that the step ended before the builder.
  EXPECT_EQ(env.Find("Start RBD"), std::string::npos) << env.Log();
  SendOneWay(kMsgRebF);
}

TEST_F(RebuildDirectoryStepTest, ASecondBtrRWhilePreviewMediaExistIsRefused) {
  SendOneWay(kMsgRebS, StartRequest());
  RebuildProcessHandlerClass* session = server->mSessionPtr;
  ASSERT_NE(session, nullptr);
  // The directory of an earlier 'BtrR' that a preview reads.
  auto* rebuilt = new RebuiltDirectory();
  // The session owns both objects from here; rebuilt and findings are kept only to compare
  // addresses after the request.
  session->TakeBuild(std::unique_ptr<RebuiltDirectory>(rebuilt), std::make_unique<BuildFindings>(BuildFindings::Contents{}));
  const BuildFindings* findings = session->mFindingsPtr.get();
  session->mVolumeHeaderPtr = new uint8_t[512];
  // The request's header is zero but for its signature, so a refused request that had already
  // copied its header over this one would break the pattern checked below.
  memset(session->mVolumeHeaderPtr, 0xA5, 512);
  previews->mediaExist = true;

  RebuildBTreesRequest request{};
  SetRecordText(request.mDeviceName, "loop0");
  StoreU16(request.mVolumeHeader, vhdr::kHFSPlusSignature);
  const RebuildBTreesResponse response = RunStep(request);
  EXPECT_EQ(response.mResult.mPrivateErr, kInvalidArgumentErr);
  EXPECT_EQ(response.mResult.mOSErr, kInvalidArgumentErr);
  EXPECT_EQ(session->mFindingsPtr.get(), findings);
  EXPECT_EQ(session->mRebuiltPtr.get(), rebuilt);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(session->mVolumeHeaderPtr[i], 0xA5) << i;
  // The refusal shares kInvalidArgumentErr with other failures, such as the missing device further
  // down, so the log line is what proves the reason.
  EXPECT_NE(env.Find("BtrR refused: preview media read the directory rebuilt before."), std::string::npos);

  // Without preview media a new rebuild replaces the earlier directory (here it fails on a
  // device that does not hold the volume, and leaves none).
  previews->mediaExist = false;
  request = RebuildBTreesRequest{};
  SetRecordText(request.mDeviceName, "nosuchdevice9");
  const RebuildBTreesResponse second = RunStep(request);
  EXPECT_EQ(second.mResult.mPrivateErr, kInvalidArgumentErr);
  // The earlier directory and findings are gone even though the new rebuild failed, so the local
  // pointers to them must not be used from here on.
  EXPECT_EQ(session->mFindingsPtr, nullptr);
  EXPECT_EQ(session->mRepairsPtr, nullptr);
  EXPECT_EQ(session->mRebuiltPtr, nullptr);
  SendOneWay(kMsgRebF);
}

// Each round starts its own session, gives it a directory and a header, and ends it with 'RebF'.
// What differs is who owns the two afterwards: with preview media the session lets go of them
// without freeing them, otherwise it frees them itself.
TEST_F(RebuildDirectoryStepTest, RebFKeepsTheRebuiltDirectoryOnlyWhilePreviewMediaExist) {
  for (bool mediaExist : {true, false}) {
    SCOPED_TRACE(mediaExist ? "preview media" : "no preview media");
    SendOneWay(kMsgRebS, StartRequest());
    RebuildProcessHandlerClass* session = server->mSessionPtr;
    ASSERT_NE(session, nullptr);
    auto* header = new uint8_t[512];
    memset(header, 0x5A, 512);
    auto* rebuilt = new RebuiltDirectory();
    session->TakeBuild(std::unique_ptr<RebuiltDirectory>(rebuilt), std::make_unique<BuildFindings>(BuildFindings::Contents{}));
    session->mVolumeHeaderPtr = header;
    previews->mediaExist = mediaExist;
    SendOneWay(kMsgRebF);
    EXPECT_EQ(server->mSessionPtr, nullptr);
    if (mediaExist) {
      // Still allocated and intact for the preview (freed here only because the test ends).
      EXPECT_EQ(header[511], 0x5A);
      EXPECT_EQ(rebuilt->AllocationBitmap(), nullptr);  // still there to read
      delete rebuilt;
      delete[] header;
      previews->mediaExist = false;
    }
    // Without preview media the session freed them all (the address sanitizer build would see a
    // leak otherwise).
  }
}

}  // namespace
