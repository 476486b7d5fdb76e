// Partition map repair on loop devices of 512- and 4096-byte blocks, every sector through the
// real server: the protective MBR's bytes, the main GUID map rebuilt from its backup as sfdisk
// and blkid read it, backups that are not sound, and repairs refused because the blocks
// written would reach a partition.
#include <gtest/gtest.h>

#include "DiskQueries.h"
#include "DriveList.h"
#include "PartitionMapRepair.h"
#include "RealServerSuite.h"

namespace {

void Put32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}
void Put64(std::string& bytes, size_t at, uint64_t v) {
  Put32(bytes, at, static_cast<uint32_t>(v));
  Put32(bytes, at + 4, static_cast<uint32_t>(v >> 32));
}

struct Partition {
  uint64_t start;
  uint64_t end;
};

// A backup GUID map at the end of an image of blockCount blocks: its entry array `distance`
// blocks before the header.
struct BackupMap {
  uint32_t entryCount = 128;
  uint64_t distance = 0;  // 0: just the entries' blocks
  uint64_t firstUsable = 34;
  std::vector<Partition> partitions;
  bool badHeaderCRC = false;
};

void WriteBackupMap(std::string& image, uint32_t blockSize, const BackupMap& map) {
  const uint64_t blockCount = image.size() / blockSize;
  const uint64_t last = blockCount - 1;
  const uint64_t distance = map.distance != 0 ? map.distance : (size_t{map.entryCount} * 128 + blockSize - 1) / blockSize;
  const uint64_t entryLBA = last - distance;
  std::string entries(distance * blockSize, '\0');
  for (size_t i = 0; i < map.partitions.size(); ++i) {
    const size_t at = i * 128;
    for (int k = 0; k < 16; ++k) entries[at + k] = static_cast<char>(0x11 + k);       // type
    for (int k = 0; k < 16; ++k) entries[at + 16 + k] = static_cast<char>(i + 1 + k);  // unique
    Put64(entries, at + 32, map.partitions[i].start);
    Put64(entries, at + 40, map.partitions[i].end);
    entries[at + 56] = static_cast<char>('A' + i);
  }
  std::string header(blockSize, '\0');
  header.replace(0, 8, "EFI PART");
  Put32(header, 8, 0x00010000);
  Put32(header, 12, 92);
  Put64(header, 24, last);
  Put64(header, 32, 1);
  Put64(header, 40, map.firstUsable);
  Put64(header, 48, entryLBA - 1);
  Put64(header, 72, entryLBA);
  Put32(header, 80, map.entryCount);
  Put32(header, 84, 128);
  const size_t arrayBytes = std::min<size_t>(entries.size(), size_t{map.entryCount} * 128);
  Put32(header, 88, UpdateCRC32(0, reinterpret_cast<const uint8_t*>(entries.data()), std::min<size_t>(arrayBytes, 8192)));
  Put32(header, 16, UpdateCRC32(0, reinterpret_cast<const uint8_t*>(header.data()), 92) ^ (map.badHeaderCRC ? 1 : 0));
  image.replace(entryLBA * blockSize, entries.size(), entries);
  image.replace(last * blockSize, blockSize, header);
}

class PartitionMapRepairTest : public bwtest::RealServerSuite,
                               public ::testing::WithParamInterface<uint32_t> {
 protected:
  void TearDown() override { DisposeDriveList(); }

  // A record of the loop device as the drive list makes one for an unrecognised map.
  static DriveInfoClass* Record(const std::string& bsdName, uint64_t flags = kDriveDamagedMap) {
    DriveInfoClass* record = DriveInfoClass::InitAndAppend("[Unrecognizable Format]");
    EXPECT_TRUE(record->SetBSDName(bsdName));
    record->mFlags = flags;
    return record;
  }
  static bwtest::LoopOptions Options() { return {.sector4096 = GetParam() == 4096}; }
};

TEST_P(PartitionMapRepairTest, ANewMBRWritesTheProtectiveEntryAndKeepsTheRestOfBlockZero) {
  const uint32_t blockSize = GetParam();
  const std::string path = Image("mbr.img", 4 << 20);
  std::string before(4 << 20, '\0');
  for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>(i * 31 + 7);
  bwtest::WriteFileBytes(path, before);
  bwtest::LoopDevice loop(path, Options());

  EXPECT_EQ(WriteNewMBR(*Record(loop.Name(), 0)), kInvalidArgumentErr);
  EXPECT_EQ(WriteNewMBR(*Record("loop-no-such-device")), kNoSuchEntryErr);
  EXPECT_EQ(bwtest::ReadFileBytes(path), before);

  ASSERT_EQ(WriteNewMBR(*Record(loop.Name())), 0);
  const std::string after = bwtest::ReadFileBytes(path);
  const uint64_t blocks = (4 << 20) / blockSize;
  std::string expected(512, '\0');
  const unsigned char entry[] = {0x00, 0xFE, 0xFF, 0xFF, 0xEE, 0xFE, 0xFF, 0xFF, 1, 0, 0, 0};
  expected.replace(446, sizeof entry, reinterpret_cast<const char*>(entry), sizeof entry);
  Put32(expected, 458, static_cast<uint32_t>(blocks - 1));
  expected[510] = '\x55';
  expected[511] = '\xAA';
  EXPECT_EQ(after.substr(0, 512), expected);
  EXPECT_EQ(after.substr(512), before.substr(512));
}

TEST_P(PartitionMapRepairTest, AZeroedMainMapIsRebuiltFromItsBackupAsSfdiskAndBlkidSeeIt) {
  const uint32_t blockSize = GetParam();
  const std::string path = Image("gpt.img", 16 << 20);
  bwtest::LoopDevice loop(path, Options());
  const std::string device = loop.Path();
  Run({"sfdisk", "-q", device}, "label: gpt\nsize=4M, name=\"First\"\nsize=2M, name=\"Second\"\nname=\"Third\"\n");
  const std::string dump = bwtest::RunCommand({"sfdisk", "--dump", device}).out;
  const std::string types = bwtest::RunCommand({"blkid", "-p", "-o", "export", device}).out;
  ASSERT_NE(dump.find("name=\"Third\""), std::string::npos) << dump;

  // The main map area: two blocks and the 16 KiB entry array.
  const size_t mainBytes = 2 * blockSize + (16384 + blockSize - 1) / blockSize * blockSize;
  std::string image = bwtest::ReadFileBytes(path);
  std::fill(image.begin(), image.begin() + mainBytes, '\0');
  bwtest::WriteFileBytes(path, image);
  const uint64_t blockCount = image.size() / blockSize;

  StatusCode status = -1;
  EXPECT_TRUE(IsMainGPTAreaBlank(loop.Name().c_str(), blockSize, &status));
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(IsMainGPTDamagedBackupValid(loop.Name().c_str(), blockSize, blockCount, &status));
  EXPECT_EQ(status, 0);
  DriveInfoClass* record = Record(loop.Name(), kDriveDamagedMap | kDriveGPTBackupValid);
  EXPECT_EQ(FindDriveNeedingGPTRepair(), record);
  EXPECT_EQ(RepairGPTFromBackup(*Record(loop.Name(), kDriveGPTBackupValid)), kInvalidArgumentErr);

  ASSERT_EQ(RepairGPTFromBackup(*record), 0);
  const std::string repaired = bwtest::ReadFileBytes(path);
  // 2 + n blocks written from block 0 (n = 32 with 512-byte blocks, 4 with 4096), nothing else.
  const size_t written = (2 + 16384 / blockSize) * blockSize;
  EXPECT_EQ(repaired.substr(written), image.substr(written));
  EXPECT_EQ(bwtest::RunCommand({"sfdisk", "--dump", device}).out, dump);
  EXPECT_EQ(bwtest::RunCommand({"blkid", "-p", "-o", "export", device}).out, types);
  EXPECT_TRUE(CheckGPTHeader(loop.Name().c_str(), 1, blockSize, blockCount, "Main", &status));
}

TEST_P(PartitionMapRepairTest, BackupsThatAreNotSoundOrWouldOverwriteAPartitionAreRefused) {
  const uint32_t blockSize = GetParam();
  const uint64_t arrayBlocks = 16384 / blockSize;  // 128 entries of 128 bytes
  const uint64_t first = 2 + arrayBlocks;          // the first block after a main map
  const struct {
    const char* what;
    BackupMap map;
    bool valid;        // the backup passes the tests
    bool repairs;      // and the repair is made
  } cases[] = {
      {"standard", {.firstUsable = first, .partitions = {{first, first + 10}}}, true, true},
      {"96 entries", {.entryCount = 96, .firstUsable = first, .partitions = {{first, first + 10}}}, false, false},
      {"header CRC wrong", {.firstUsable = first, .partitions = {{first, first + 10}}, .badHeaderCRC = true}, false, false},
      {"no entries", {.firstUsable = first, .partitions = {}}, false, false},
      {"partitions out of order",
       {.firstUsable = first, .partitions = {{first + 20, first + 30}, {first, first + 10}}}, false, false},
      // The entry area is larger than the entries: the first usable block lies within the 2 + n
      // blocks the repair writes.
      {"first usable block inside the write",
       {.distance = arrayBlocks + 8, .firstUsable = arrayBlocks + 9, .partitions = {{first + 40, first + 50}}},
       true, false},
      // The first usable block lies beyond, but a partition starts inside the write.
      {"partition inside the write",
       {.distance = arrayBlocks + 8, .firstUsable = first + 8, .partitions = {{first + 2, first + 50}}}, true, false},
  };
  for (const auto& c : cases) {
    const std::string path = Image("backup.img", 8 << 20);
    std::string image(8 << 20, '\0');
    // What lies where the main map was: a partition's data the repair must not touch.
    for (size_t i = 512 * 2; i < 512 * 200; ++i) image[i] = static_cast<char>(0x5A);
    std::fill(image.begin(), image.begin() + 2 * blockSize + 16384, '\0');
    WriteBackupMap(image, blockSize, c.map);
    bwtest::WriteFileBytes(path, image);
    bwtest::LoopDevice loop(path, Options());
    const uint64_t blockCount = image.size() / blockSize;

    StatusCode status = -1;
    EXPECT_EQ(IsMainGPTDamagedBackupValid(loop.Name().c_str(), blockSize, blockCount, &status), c.valid) << c.what;
    EXPECT_EQ(status, 0) << c.what;
    const StatusCode repair = RepairGPTFromBackup(*Record(loop.Name()));
    if (c.repairs) {
      EXPECT_EQ(repair, 0) << c.what;
    } else {
      EXPECT_EQ(repair, kInvalidArgumentErr) << c.what;
      EXPECT_TRUE(bwtest::ReadFileBytes(path) == image) << c.what << ": the image changed";
    }
    DisposeDriveList();
  }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, PartitionMapRepairTest, ::testing::Values(512u, 4096u),
                         [](const auto& info) { return "Blocks" + std::to_string(info.param); });

TEST(ProtectiveMBR, TheSectorCountIsCappedForDisksOfMoreThan2To32Blocks) {
  const struct {
    uint64_t blocks;
    uint32_t count;
  } cases[] = {{1000, 999}, {uint64_t{1} << 32, 0xFFFFFFFFu}, {(uint64_t{1} << 32) + 1, 0xFFFFFFFFu}, {(uint64_t{1} << 33), 0xFFFFFFFFu}};
  for (const auto& c : cases) {
    uint8_t sector[512];
    BuildProtectiveMBR(c.blocks, sector);
    const uint32_t count = sector[458] | sector[459] << 8 | sector[460] << 16 | static_cast<uint32_t>(sector[461]) << 24;
    EXPECT_EQ(count, c.count) << c.blocks;
  }
}

}  // namespace
