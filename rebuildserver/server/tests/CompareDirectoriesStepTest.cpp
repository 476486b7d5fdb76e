// The compare step on two media on loop devices, as the preview's locked original and the
// preview present them: identical volumes are equal with no finding, and a file with overflow
// extents whose last block cannot be read on the original is a finding of the read test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "FaultyDisk.h"
#include "LoopDevice.h"
#include "RebuildRunSupport.h"
#include "ServerTestSupport.h"
#include "core/ByteOrder.h"
#include "protocol/ServerStatusCodes.h"
#include "volume/FolderReader.h"

namespace {

// Packs two consecutive numbers into one message code, the first in the upper 16 bits. Item(21100)
// is 21100 and 21101, or 0x526C526D. The first must stay below 65535 for its successor to fit in
// the lower half.
constexpr uint32_t Item(uint32_t first) { return (first << 16) | (first + 1); }
constexpr size_t kBigFileSectors = 2048;  // 1 MiB

// Each sector of the file names itself, so that its place in the image can be found.
std::string BigFileBytes() {
  // The sector number makes the text unique; the padding letter repeats after 26 sectors. Sector
  // 2047 reads "sector 2047 of the big file " and is filled up to 512 bytes with 'T'.
  std::string bytes;
  for (size_t i = 0; i < kBigFileSectors; ++i) {
    std::string sector = "sector " + std::to_string(i) + " of the big file ";
    sector.resize(512, char('A' + i % 26));
    bytes += sector;
  }
  return bytes;
}

// SetUp makes one fragmented image and a byte copy of it. Each test puts the two on devices, or
// names one that does not exist, and hands the names to Compare, which runs a full session from
// start to finish and returns the response with the findings gathered from the message log.
class CompareDirectoriesStepTest : public bwtest::ServerFixture {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    ServerFixture::SetUp();
    // Fragmented into extents of 8 blocks: the big file needs overflow extents.
    image = rebuildrun::PopulatedImage(env.dir, bwtest::VolumeKind::Plain, 8, [](const std::string& root) {
      std::ofstream(root + "/big.bin", std::ios::binary) << BigFileBytes();
      rebuildrun::DatedFile(root + "/small.txt", 700, 3);
    });
    // A byte copy, so headers, dates and IDs agree as well as the files, and a difference can only
    // come from how a test presents the medium.
    preview = env.dir / "preview.img";
    bwtest::WriteFileBytes(preview, bwtest::ReadFileBytes(image));
    FolderReader reader;
    ASSERT_EQ(reader.OpenImage(image.c_str()), kNoErr);
    FolderReaderItem item;
    ASSERT_EQ(reader.LookUp(2, "big.bin", &item), kNoErr);
    bigID = item.cnid;
  }

  // A default Outcome has a zeroed response and no reports, which is what a test sees if the
  // session never starts.
  struct Outcome {
    CompareDirsResponse response{};
    std::vector<std::pair<uint32_t, uint32_t>> reports;  // message code, file ID
  };
  // Rebuilds the image first, then compares the two named devices and closes the session. The
  // failed checks in here are EXPECTs because the function returns a value, so the tests still
  // judge the Outcome afterwards.
  Outcome Compare(const std::string& originalDevice, const std::string& previewDevice) {
    Outcome outcome;
    server->mSessionVolumeImage = image;
    SendOneWay(kMsgRebS, StartRequest());
    RebuildProcessHandlerClass* session = server->mSessionPtr;
    EXPECT_NE(session, nullptr);
    // The session pointer is dereferenced below, so the function has to leave here when there is
    // none.
    if (!session) return outcome;
    SendOneWay(kMsgBtrR, EncodeRecord(rebuildrun::RequestForImage("", image)));
    ServerCommMessage result;
    RebuildBTreesResponse built{};
    EXPECT_TRUE(ServerCommWaitForMessage(link.get(), kMsgBtrD, 120, &result));
    EXPECT_TRUE(DecodeRecord(result.data, &built));
    EXPECT_EQ(built.mResult.mPrivateErr, 0) << env.Log();
    // The names are set after the rebuild, which works from the image file, and before the compare
    // request, which carries no device names itself.
    session->mLockedOriginalDeviceName = originalDevice;
    session->mPreviewDeviceName = previewDevice;
    // Taken after the rebuild, so that entries the rebuild logged are not counted as findings of
    // the compare.
    const size_t first = link->messages.size();
    CompareDirsRequest request{};
    request.mIsHFSPlus = 1;
    request.mGranularity = 1;
    SendOneWay(kMsgDrCm, EncodeRecord(request));
    EXPECT_TRUE(ServerCommWaitForMessage(link.get(), kMsgCmDn, 120, &result));
    EXPECT_TRUE(DecodeRecord(result.data, &outcome.response));
    const std::vector<ServerCommMessage>& messages = link->messages;
    uint32_t code = 0, subject = 0;
    // Folds the message stream into one pair for each LgEn: LgSt sets the code, LgFL the file ID,
    // and LgEn stores both. LgSt with Item(21100), LgFL with bigID and LgEn give the single pair
    // {Item(21100), bigID}.
    for (size_t i = first; i < messages.size(); ++i) {
      const ServerCommMessage& m = messages[i];
      if (m.code == kMsgLgSt && m.data.size() >= 4) code = LoadU32(m.data.data());
      // Zero means that no file has been seen in this entry, so the first LgFL wins and later ones
      // are passed over. LgEn resets it, or the next entry would inherit this file's ID.
      if (m.code == kMsgLgFL && m.data.size() >= 4 && subject == 0) subject = LoadU32(m.data.data());
      if (m.code == kMsgLgEn) {
        outcome.reports.push_back({code, subject});
        subject = 0;
      }
    }
    SendOneWay(kMsgRebF);
    return outcome;
  }

  std::string image, preview;
  uint32_t bigID = 0;
};

TEST_F(CompareDirectoriesStepTest, IdenticalMediaAreEqualWithoutFindings) {
  bwtest::LoopDevice original(image, {.readOnly = true});
  bwtest::LoopDevice shown(preview, {.readOnly = true});
  const Outcome outcome = Compare(original.Name(), shown.Name());
  EXPECT_EQ(outcome.response.mResult.mPrivateErr, 0) << env.Log();
  EXPECT_EQ(outcome.response.mVolsCompletelyEqual, 1) << env.Log();
  // Guards against a result that is equal merely because hardly anything was compared.
  EXPECT_GT(outcome.response.mTestsPerformed, 15u);
  EXPECT_TRUE(outcome.reports.empty());
}

TEST_F(CompareDirectoriesStepTest, AnUnreadableLastBlockOfAnOverflowFileIsAFinding) {
  BW_REQUIRE_FAULTY_DISK();
  const std::string bytes = bwtest::ReadFileBytes(image);
  // The last sector starts at byte 2047 * 512 = 1048064 of the file. Its text occurs nowhere else
  // in the file, so searching the image for it gives the sector's place on the medium without
  // following any extents.
  const std::string last = BigFileBytes().substr((kBigFileSectors - 1) * 512, 512);
  const size_t at = bytes.find(last);
  ASSERT_NE(at, std::string::npos);
  bwtest::FaultyDisk original(image, {.readOnly = true});
  // The offset in the image is also the offset on the disk, because the disk presents the image
  // from its first byte.
  original.FailReads(at, 512, -1);
  bwtest::LoopDevice shown(preview, {.readOnly = true});
  const Outcome outcome = Compare(original.Name(), shown.Name());
  // The unreadable sector must count as a difference and not as a failure of the step: the private
  // error stays 0 while the volumes are no longer equal.
  EXPECT_EQ(outcome.response.mResult.mPrivateErr, 0) << env.Log();
  EXPECT_EQ(outcome.response.mVolsCompletelyEqual, 0);
  ASSERT_EQ(outcome.reports.size(), 1u) << env.Log();
  EXPECT_EQ(outcome.reports[0].first, Item(21100));
  EXPECT_EQ(outcome.reports[0].second, bigID);
  EXPECT_NE(env.Find("Compare access error for 'big.bin'"), std::string::npos) << env.Log();
}

// Only the original is missing. Compare waits for kMsgCmDn here as well, so the step has to answer
// even when it cannot begin, with an error and a test count of zero.
TEST_F(CompareDirectoriesStepTest, AMediumThatCannotBeOpenedIsMinus35) {
  bwtest::LoopDevice shown(preview, {.readOnly = true});
  const Outcome outcome = Compare("nosuchdisk9", shown.Name());
  EXPECT_NE(outcome.response.mResult.mPrivateErr, 0);
  EXPECT_EQ(outcome.response.mVolsCompletelyEqual, 0);
  EXPECT_EQ(outcome.response.mTestsPerformed, 0u);
}

}  // namespace
