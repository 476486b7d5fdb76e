// The overlapped-file repair step: its statuses in this process (no rebuilt directory, a request
// of the wrong size with one), and the whole road through the test client and the test server
// on a populated volume whose files were cross-linked by hfsfixture damage: 'RebS', 'VIB1',
// 'BtrR', 'FxOv' answer 0, every file reads back the bytes it read before, and the volume no
// longer has blocks that two files share.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "DamageTool.h"
#include "OfflineVolume.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"
#include "BuildFindings.h"
#include "HfsFixtureTool.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "protocol/OverlapRepairStatusCodes.h"
#include "protocol/ServerStatusCodes.h"
#include "ServerTestSupport.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace {

using bwtest::ServerFixture;

// Zeroed codes would read as success, so a record that does not decode also fails the test, with
// the size it had.
RSError ErrorOf(const MessageBytes& data) {
  RSError error{};
  EXPECT_TRUE(DecodeRecord(data, &error)) << data.size();
  return error;
}

class RepairOverlappedFilesStepTest : public ServerFixture {};

TEST_F(RepairOverlappedFilesStepTest, WithoutARebuiltDirectoryTheStepFailsAtOnce) {
  SendOneWay(kMsgRebS, StartRequest());
  SendOneWay(kMsgFxOv, EncodeRecord(FixOverlapsRequest{}));
  ServerCommMessage result;
  ASSERT_TRUE(ServerCommWaitForMessage(link.get(), kMsgOvDn, 10, &result));
  const RSError error = ErrorOf(result.data);
  EXPECT_EQ(error.mPrivateErr, kOverlapRepairErr);
  EXPECT_EQ(error.mOSErr, kNoRebuiltDirectoryErr);
  // The log line has the private code first, then the OS code, the same pair as in 'OvDn'.
  EXPECT_NE(env.Find("Duplicate blocks error: 2175 2167 "), std::string::npos) << env.Log();
  SendOneWay(kMsgRebF);
}

TEST_F(RepairOverlappedFilesStepTest, ARequestOfTheWrongSizeWithARebuiltDirectoryIsAnsweredWithItsStatus) {
  SendOneWay(kMsgRebS, StartRequest());
  ASSERT_NE(server->mSessionPtr, nullptr);
  // An empty directory is enough: it carries the step past the check for a rebuilt directory, so
  // the size of the request decides the answer.
  server->mSessionPtr->TakeBuild(std::make_unique<RebuiltDirectory>(), std::make_unique<BuildFindings>(BuildFindings::Contents{}));
  const double start = env.clock.Now();
  SendOneWay(kMsgFxOv, MessageBytes(135, 0));
  ServerCommMessage result;
  ASSERT_TRUE(ServerCommWaitForMessage(link.get(), kMsgOvDn, 10, &result));
  const RSError error = ErrorOf(result.data);
  EXPECT_EQ(error.mPrivateErr, kRequestSizeErr);
  EXPECT_EQ(error.mOSErr, kRequestSizeErr);
  // With a directory present even the refused request takes the step's minimum time, at least 2
  // seconds on the fixture's clock. The start is therefore read before the request is sent.
  EXPECT_GE(result.arrival - start, 2.0);
  SendOneWay(kMsgRebF);
}

// Fills a real volume to its last block, gives the session findings that name two files as
// overlapping, and asks for the repair. The step has to copy blocks to free space, finds none, and
// must leave the image byte for byte as it was.
TEST_F(RepairOverlappedFilesStepTest, AFullVolumeEndsTheStepWithTheDiskFullStatus) {
  std::string why;
  if (!bwtest::LoopDevice::Available(&why)) GTEST_SKIP() << bwtest::kSkipNeedsLoopDevices << ": " << why;
  const std::string root = env.dir / "tree";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  bwtest::WriteFileBytes(root + "/A", std::string(100000, 'a'));
  bwtest::WriteFileBytes(root + "/B", std::string(12288, 'b'));
  const std::string image = env.dir / "full.img";
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 8ull << 20, .name = "Full"});
  ASSERT_EQ(bwtest::RunHfsFixture({"populate", image, root}).exitCode, 0);
  bwtest::LoopDevice loop(image);
  uint32_t cnids[2] = {};
  {
    // The inner scope closes the test's own handle on the device before the server opens it.
    VolumeHandle handle;
    ASSERT_EQ(handle.OpenDevice(loop.Name().c_str()), kNoErr);
    OfflineVolumeClass volume;
    ASSERT_EQ(volume.Open(handle.Device()), kNoErr);
    for (int i = 0; i < 2; ++i) {
      uint8_t key[kBTreeMaxKeyBufferSize] = {};
      // A catalog key built by hand: the length 8 counts the 4-byte parent ID, the 2-byte name
      // length and one 2-byte character. Parent 2 is the root folder.
      StoreU16(key, 8);
      StoreU32(key + 2, 2);
      StoreU16(key + 6, 1);
      StoreU16(key + 8, uint16_t(i == 0 ? 'A' : 'B'));
      uint8_t record[kCatalogRecordBufferSize] = {};
      ASSERT_EQ(volume.Catalog()->SearchRecord(key, 0, nullptr, record, sizeof record, nullptr, nullptr, nullptr),
                kNoErr);
      cnids[i] = LoadU32(record + hfspluscat::kFileID);
    }
    // Asks for as many blocks as are free and marks them all as used. They belong to no file, so
    // the volume is full although A and B take up little of it.
    std::vector<BuilderExtent> all;
    ASSERT_EQ(volume.FindSpace(volume.CountFreeBlocks(), &all), kNoErr);
    ASSERT_EQ(volume.CommitAllocation(all), kNoErr);
    ASSERT_EQ(volume.Close(), kNoErr);
  }
  SendOneWay(kMsgRebS, StartRequest());
  RebuildProcessHandlerClass* session = server->mSessionPtr;
  ASSERT_NE(session, nullptr);
  BuildFindings::Contents findings;
  findings.hasOverlapMap = true;
  // Nothing was cross-linked on this volume; the pair exists only in these findings, with the two
  // CNIDs read from the catalog above.
  findings.overlapPairs = {{12288, cnids[0], cnids[1], 102400}};
  findings.overlapCNIDs = {cnids[0], cnids[1]};
  session->TakeBuild(std::make_unique<RebuiltDirectory>(), std::make_unique<BuildFindings>(std::move(findings)));
  // No 'BtrR' ran in this session, so the test opens the session's volume itself.
  session->mVolume.OpenDevice(loop.Name().c_str());
  FixOverlapsRequest request{};
  SetRecordText(request.mDeviceName, loop.Name().c_str());
  request.mMaxTransfer = 65536;
  // Read after the blocks were committed and the volume closed, so that any difference found later
  // comes from the step.
  const std::string imageBefore = bwtest::ReadFileBytes(image);
  SendOneWay(kMsgFxOv, EncodeRecord(request));
  ServerCommMessage result;
  ASSERT_TRUE(ServerCommWaitForMessage(link.get(), kMsgOvDn, 30, &result));
  const RSError error = ErrorOf(result.data);
  EXPECT_EQ(error.mPrivateErr, kOverlapDiskFullErr) << env.Log();
  // ENOSPC on Linux, passed on as the OS code, while the private code names the step's own
  // disk-full status.
  EXPECT_EQ(error.mOSErr, 28);
  EXPECT_NE(env.Find("Duplicate blocks error: 2174 28 "), std::string::npos) << env.Log();
  EXPECT_EQ(bwtest::ReadFileBytes(image), imageBefore);
  SendOneWay(kMsgRebF);
}

// Every user file's data fork by CNID, read with The Sleuth Kit.
std::map<uint64_t, std::string> FileContents(const std::string& device) {
  std::map<uint64_t, std::string> contents;
  // User items have CNIDs from 16 up; lower numbers belong to the volume's special files and
  // folders. Deleted entries are left out, since their blocks may hold anything.
  for (const bwtest::FlsEntry& e : bwtest::Fls(device))
    if (e.type == "r/r" && !e.deleted && e.inode >= 16) contents[e.inode] = bwtest::Icat(device, e.inode);
  return contents;
}

class RepairOverlappedFilesEndToEndTest : public bwtest::ServerProgramTest {
 protected:
  // 'RebS', 'VIB1', then, with a build, 'BtrR', and 'FxOv', 'RebF', 'QUIT'; the 'OvDn' error.
  RSError Run(const std::string& device, const std::string& image, bool build, bwtest::CommandResult* run) {
    struct stat st {};
    EXPECT_EQ(stat(image.c_str(), &st), 0);
    // Has to match the name given to MakeVolume. It is used only with a build, so the test without
    // one can leave its volume's name alone.
    const std::string name = "Populated";
    std::string units;
    // Two bytes per character, high byte first, which is right for ASCII names only. The braces
    // matter: they make a string of these two characters, where parentheses would take the zero as
    // a count.
    for (char c : name) units += std::string{'\0', c};
    const std::string vib2 = dir / "vib2.bin", ovdn = dir / "ovdn.bin";
    std::vector<std::string> args = bwtest::HurriedClient();
    // The saved 'VIB2' answer is used again within the same run: "@VIB2:0" fills the header of
    // 'BtrR', so 'VIB1' has to come before it.
    args.insert(args.end(), {"--save", "VIB2", vib2, "--save", "OvDn", ovdn, "RebS"});
    if (build)
      args.insert(args.end(), {"VIB1", "mDeviceName=" + device, "mGranularity=1", "BtrR", "mDeviceName=" + device,
                               "mVolumeSectors=" + std::to_string(st.st_size / 512), "mCacheBudget=1048576",
                               "mVolumeHeader=@VIB2:0",
                               "mVolumeNamePascal=hex:" + bwtest::HexText(std::string(1, char(name.size())) + name),
                               "mVolumeNameLength=" + std::to_string(name.size()),
                               "mVolumeNameUnits=hex:" + bwtest::HexText(units)});
    args.insert(args.end(), {"FxOv", "mDeviceName=" + device, "mMaxTransfer=65536", "RebF", "QUIT"});
    *run = bwtest::RunCommand(args, {}, 180);
    struct stat saved {};
    // No saved file means that no 'OvDn' arrived. The client's exit code is not judged here,
    // because a step that fails also changes it.
    if (stat(ovdn.c_str(), &saved) != 0) {
      ADD_FAILURE() << "the conversation ended before 'OvDn' came back (exit " << run->exitCode << "):\n" << run->out;
      return {};
    }
    const std::string record = bwtest::ReadFileBytes(ovdn);
    return ErrorOf(MessageBytes(record.begin(), record.end()));
  }
};

TEST_F(RepairOverlappedFilesEndToEndTest, WithoutARebuildTheServerAnswersThatThereIsNoDirectory) {
  bwtest::CommandResult run;
  const std::string image = dir / "empty.img";
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 8ull << 20});
  bwtest::LoopDevice loop(image);
  const RSError error = Run(loop.Name(), image, false, &run);
  EXPECT_EQ(error.mPrivateErr, kOverlapRepairErr) << run.out;
  EXPECT_EQ(error.mOSErr, kNoRebuiltDirectoryErr);
  // The client plays the conversation to its end after the failed step, so its exit code is the
  // only sign a script calling it would get.
  EXPECT_EQ(run.exitCode, 1) << "a failed step must not read as success";
}

TEST_F(RepairOverlappedFilesEndToEndTest, CrossLinkedFilesEachGetTheirOwnBlocksThroughTheServer) {
  const std::string root = dir / "tree";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  // Sizes run from 1500 to 9200 bytes, 3 to 18 blocks of 512. Each file's letters start at another
  // place in the alphabet, so at the same offset two files never hold the same byte.
  for (int i = 0; i < 12; ++i) {
    std::string bytes(1500 + size_t(i) * 700, '\0');
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = char('a' + (k * 7 + size_t(i)) % 26);
    bwtest::WriteFileBytes(root + "/file " + std::to_string(i), bytes);
  }
  const std::string image = dir / "populated.img";
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 16ull << 20, .blockSize = 512,
                             .name = "Populated"});
  ASSERT_EQ(bwtest::RunHfsFixture({"populate", image, root}).exitCode, 0);
  const bwtest::DamageReport damage = bwtest::DamageImage(image, "cross-linked-files");
  ASSERT_EQ(damage.exitCode, 0) << damage.err;
  bwtest::LoopDevice loop(image);
  const std::string device = "/dev/" + loop.Name();
  // Read after the damage, so these are the bytes each file shows while blocks are shared, not the
  // ones written at first. The repair has to keep exactly these when it gives every file blocks of
  // its own.
  const std::map<uint64_t, std::string> before = FileContents(device);
  ASSERT_EQ(before.size(), 12u);
  // Shows that the damage took hold; without it the final check for no "Overlapped" would pass on
  // a volume that never had any.
  EXPECT_NE(bwtest::Fsck(device).output.find("Overlapped"), std::string::npos);

  bwtest::CommandResult run;
  const RSError error = Run(loop.Name(), image, true, &run);
  EXPECT_EQ(error.mPrivateErr, 0) << run.out << run.err;
  EXPECT_EQ(error.mOSErr, 0);
  EXPECT_NE(run.err.find("Start ROL"), std::string::npos);
  EXPECT_NE(run.err.find("End ROL"), std::string::npos);
  const std::map<uint64_t, std::string> after = FileContents(device);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [cnid, bytes] : before) {
    // Stops the test before at(), which throws for a CNID that is gone.
    ASSERT_TRUE(after.count(cnid)) << cnid;
    // Compared inside EXPECT_TRUE so that a failure names the file and does not print thousands of
    // bytes.
    EXPECT_TRUE(after.at(cnid) == bytes) << "file " << cnid << " reads other bytes";
  }
  const bwtest::FsckVerdict fsck = bwtest::Fsck(device);
  EXPECT_EQ(fsck.output.find("Overlapped"), std::string::npos) << fsck.output;
}

}  // namespace
