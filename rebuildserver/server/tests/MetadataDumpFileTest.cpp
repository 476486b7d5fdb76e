// The metadata dump file on real volumes: which sections each kind of volume gets, data blocks
// equal to the disk's sectors, an unreadable sector replaced by a block naming it, and output
// paths that must not be followed or replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "FaultyDisk.h"
#include "JournalBuilder.h"
#include "MetadataDumpFile.h"
#include "volume/VolumeHandle.h"
#include "Subprocess.h"
#include "ValidatorTestSupport.h"
#include "hfs/HFSFormat.h"

namespace {

using bwtest::Copy;
using bwtest::VolumeKind;

// Passed to Dump as its buffer size in all the tests here. It is 16 sectors, so the unreadable
// sector 4 of the catalog test lies inside the first buffer's length, not on its edge.
constexpr uint32_t kBuffer = 8192;

// A label block as the dump writes it, made here from the text.
std::string LabelBlock(const std::string& text) {
  // The text is repeated until it fills a sector and the overhang is cut: "PartitionMap" has 12
  // characters, so 43 copies make 516 bytes and the last copy keeps only 8. An empty text would
  // loop forever.
  std::string block;
  while (block.size() < 512) block += text;
  return block.substr(0, 512);
}

// The dump's blocks; a block equal to a label block of one of the texts is shown as "[text]".
std::vector<std::string> Blocks(const std::string& path) {
  const std::string bytes = bwtest::ReadFileBytes(path);
  std::vector<std::string> blocks;
  // A partial block at the end is left out of the result, so the size check after the loop is what
  // reports it.
  for (size_t i = 0; i + 512 <= bytes.size(); i += 512) blocks.push_back(bytes.substr(i, 512));
  EXPECT_EQ(bytes.size() % 512, 0u);
  return blocks;
}

// Indexes of the blocks that are label blocks of a text beginning with one of the prefixes.
struct Label {
  size_t index;
  std::string text;
};
// Compares whole blocks, so a label that carries a sector number is found only if the text passed
// in has that same number and its trailing space. The outer loop runs over the blocks, which gives
// the labels in file order.
std::vector<Label> Labels(const std::vector<std::string>& blocks, const std::vector<std::string>& texts) {
  std::vector<Label> labels;
  for (size_t i = 0; i < blocks.size(); ++i)
    for (const std::string& t : texts)
      if (blocks[i] == LabelBlock(t)) labels.push_back({i, t});
  return labels;
}

std::string Sector(const std::string& image, uint64_t sector) { return bwtest::ReadImageBytes(image, sector * 512, 512); }

class MetadataDumpFileTest : public bwtest::ValidatorFixture {
 protected:
  // Opens the device afresh for each dump and gives the output the test process's own user and
  // group. The volume is declared before the dump object that is built on it, so it is destroyed
  // after it.
  StatusCode Dump(const std::string& device, uint32_t flags, const std::string& output) {
    VolumeHandle volume;
    volume.OpenDevice(device.c_str());
    DiskDumpClass dump(volume);
    return dump.Dump(flags, output.c_str(), kBuffer, getuid(), getgid());
  }
};

// An MBR disk image with the volume image in partition 1 (from sector 2048).
std::string PartitionedDisk(const std::string& volume, const std::string& path) {
  const std::string bytes = bwtest::ReadFileBytes(volume);
  std::string mbr(512, '\0');
  const uint32_t start = 2048, count = uint32_t(bytes.size() / 512);
  mbr[446 + 4] = char(0xAF);  // HFS
  // Both fields of the first partition entry are little-endian: start 2048 is 0x800 and is stored
  // as 00 08 00 00.
  for (int i = 0; i < 4; ++i) {
    mbr[446 + 8 + i] = char(start >> (8 * i));
    mbr[446 + 12 + i] = char(count >> (8 * i));
  }
  mbr[510] = char(0x55);
  mbr[511] = char(0xAA);
  // The boot record takes sector 0, so 2047 sectors of zeros put the volume's first byte at sector
  // 2048, as the entry says.
  bwtest::WriteFileBytes(path, mbr + std::string((start - 1) * 512, '\0') + bytes);
  return path;
}

TEST_F(MetadataDumpFileTest, SectionsFollowTheKindOfVolume) {
  // Includes texts that neither volume should produce, such as "EMPTYBTREE" and "ERROR". If one
  // turned up in the journaled dump, the number of labels found would no longer be five.
  const std::vector<std::string> texts = {"PartitionMap", "Didn't find root device. ", "BootBlocks",
                                          "HFSMasterDirectoryBlock", "HFSAlternateMasterDirectoryBlock",
                                          "HFS+VolumeHeader", "EMPTYBTREE", "ERROR"};
  {
    SCOPED_TRACE("journaled HFS Plus in a partition, flags 0x103D");
    const std::string volume = MakeImage(VolumeKind::Journaled, "journaled.img");
    const std::string disk = PartitionedDisk(volume, dir / "disk.img");
    bwtest::LoopOptions options;
    options.partitions = true;
    bwtest::LoopDevice loop(disk, options);
    const std::string partition = loop.PartitionName(1);
    const std::string output = dir / "journaled.dump";
    ASSERT_EQ(Dump(partition, 0x103D, output), 0);
    const std::vector<std::string> blocks = Blocks(output);
    const uint64_t sectors = bwtest::ReadFileBytes(volume).size() / 512;
    const bwtest::VolumeJournal vj = bwtest::FindVolumeJournal(volume);
    const uint64_t infoSector = vj.infoBlockOffset / 512;
    const uint64_t journalSector = vj.journalOffset / 512;
    std::vector<std::string> all = texts;
    // These labels name the sector their data came from, counted from the start of the partition
    // and not of the disk. They go to the end of the list in dump order, which is why the checks
    // below index back from its size.
    for (std::string t : {"HFS+AltVolumeHeader " + std::to_string(sectors - 2) + " ",
                          "JournalInfoBlock " + std::to_string(infoSector) + " ",
                          "JournalFile " + std::to_string(journalSector) + " "})
      all.push_back(t);
    const std::vector<Label> labels = Labels(blocks, all);
    // Must stop the test on failure, since the lines after it index labels 0 to 4.
    ASSERT_EQ(labels.size(), 5u);
    EXPECT_EQ(labels[0].text, "PartitionMap");
    EXPECT_EQ(labels[1].text, "HFS+VolumeHeader");
    EXPECT_EQ(labels[2].text, all[all.size() - 3]);
    EXPECT_EQ(labels[3].text, all[all.size() - 2]);
    EXPECT_EQ(labels[4].text, all[all.size() - 1]);
    // The partition map area is the whole disk's, the rest the partition's, as on the disk.
    EXPECT_EQ(labels[1].index, 21u);
    EXPECT_TRUE(blocks[1] == Sector(disk, 0));
    EXPECT_TRUE(blocks[20] == Sector(disk, 19));
    EXPECT_TRUE(blocks[22] == Sector(volume, 2));
    EXPECT_TRUE(blocks[24] == Sector(volume, sectors - 2));
    EXPECT_TRUE(blocks[26] == Sector(volume, infoSector));
    // The journal is the last section, so everything after its label has to be journal data, with
    // no sector missing or added.
    EXPECT_EQ(blocks.size() - labels[4].index - 1, vj.journalSize / 512);
    EXPECT_TRUE(blocks[labels[4].index + 1] == Sector(volume, journalSector));
    EXPECT_TRUE(blocks.back() == Sector(volume, journalSector + vj.journalSize / 512 - 1));
  }
  {
    SCOPED_TRACE("classic HFS on a whole device, flags 0x103D");
    const std::string image = MakeImage(VolumeKind::ClassicHFS, "classic.img");
    bwtest::LoopDevice loop(image);
    const std::string output = dir / "classic.dump";
    ASSERT_EQ(Dump(loop.Name(), 0x103D, output), 0);
    const std::vector<std::string> blocks = Blocks(output);
    const uint64_t sectors = bwtest::ReadFileBytes(image).size() / 512;
    // With no partition map to copy, the first label stands alone without data. The two directory
    // blocks then take a label and a sector each, and the same flags add nothing for a journal.
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_TRUE(blocks[0] == LabelBlock("Didn't find root device. "));
    EXPECT_TRUE(blocks[1] == LabelBlock("HFSMasterDirectoryBlock"));
    EXPECT_TRUE(blocks[2] == Sector(image, 2));
    EXPECT_TRUE(blocks[3] == LabelBlock("HFSAlternateMasterDirectoryBlock"));
    EXPECT_TRUE(blocks[4] == Sector(image, sectors - 2));
  }
}

TEST_F(MetadataDumpFileTest, AnUnreadableCatalogSectorIsNamedInItsPlace) {
  BW_REQUIRE_FAULTY_DISK();
  const std::string image = MakeImage(VolumeKind::Plain, "faulty.img");
  const uint64_t blockSize = bwtest::HeaderField(image, Copy::Primary, vhdr::kBlockSize, 4);
  // The first extent of a fork starts 16 bytes into the fork's data, after its logical size, clump
  // size and block count. Its start block times the block size is the catalog's byte offset in the
  // image.
  const uint64_t catalog = bwtest::HeaderField(image, Copy::Primary, vhdr::kCatalogFile + 16, 4) * blockSize;
  // Read from the image file itself, so it also holds the sector that fails on the faulty disk.
  // The 64 sectors cover dump blocks 1 to 64.
  const std::string before = bwtest::ReadImageBytes(image, catalog, 64 * 512);
  bwtest::FaultyDisk disk(image);
  disk.FailReads(catalog + 4 * 512, 512, -1);
  const std::string output = dir / "faulty.dump";
  // One unreadable sector does not make the dump fail: the status is still 0 and the sectors after
  // it are still copied.
  ASSERT_EQ(Dump(disk.Name(), dumpsection::kPlusCatalogTree, output), 0);
  const std::vector<std::string> blocks = Blocks(output);
  ASSERT_GT(blocks.size(), 6u);
  EXPECT_TRUE(blocks[0] == LabelBlock("HFS+CatalogTree"));
  for (size_t i = 1; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    // The label is block 0, so catalog sector 4 is dump block 5. The number in the error block
    // counts from the start of the section, not of the volume.
    if (i == 5) {
      EXPECT_TRUE(blocks[i] == LabelBlock("_IOERROR_4_"));
    } else {
      EXPECT_TRUE(blocks[i] == before.substr((i - 1) * 512, 512));
    }
  }
  // The catalog is cut after its last sector that holds data.
  EXPECT_NE(blocks.back(), std::string(512, '\0'));
}

TEST_F(MetadataDumpFileTest, TheOutputPathIsNeverFollowedOrReplacedUnlessARegularFile) {
  const std::string image = MakeImage(VolumeKind::Plain, "paths.img");
  bwtest::LoopDevice loop(image);
  const std::string victim = dir / "victim.txt";
  bwtest::WriteFileBytes(victim, "keep me");
  struct Target {
    const char* what;
    std::function<void(const std::string&)> plant;
    StatusCode status;
  };
  const Target targets[] = {
      {"a symbolic link", [&](const std::string& p) { ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0); },
       kDumpTargetRefusedErr},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, kDumpTargetRefusedErr},
      {"a folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, kDumpTargetRefusedErr},
      {"an old dump (a regular file)", [](const std::string& p) { bwtest::WriteFileBytes(p, "old"); }, 0},
      {"nothing", [](const std::string&) {}, 0},
  };
  int n = 0;
  for (const Target& t : targets) {
    SCOPED_TRACE(t.what);
    const std::string output = dir / ("out" + std::to_string(n++));
    t.plant(output);
    struct stat before {};
    // Uses lstat so that a symbolic link is described itself and not its target. When nothing was
    // planted the call fails and the struct stays zeroed, which does no harm because that case
    // never reads it.
    lstat(output.c_str(), &before);
    VolumeHandle volume;
    volume.OpenDevice(loop.Name().c_str());
    DiskDumpClass dump(volume);
    EXPECT_EQ(dump.Dump(dumpsection::kBootBlocks, output.c_str(), kBuffer, 65534, 65534), t.status);
    struct stat after {};
    ASSERT_EQ(lstat(output.c_str(), &after), 0);
    if (t.status != 0) {
      // The same inode and mode show that the refused object is still the one planted, not a new
      // one under its name.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
    } else {
      EXPECT_TRUE(S_ISREG(after.st_mode));
      // The mode and owner must hold for the old dump too, which was written by the test process
      // before the call, so they cannot simply be left as they were.
      EXPECT_EQ(after.st_mode & 0777, 0600u);
      EXPECT_EQ(after.st_uid, 65534u);
      EXPECT_EQ(after.st_gid, 65534u);
      // One label block and the two boot block sectors.
      EXPECT_EQ(after.st_size, 3 * 512);
    }
  }
  // The link pointed here, so unchanged contents show that nothing was written through it.
  EXPECT_EQ(bwtest::ReadFileBytes(victim), "keep me");
  VolumeHandle volume;
  volume.OpenDevice(loop.Name().c_str());
  DiskDumpClass none(volume);
  // Flags that select no section are refused before an output file is created.
  EXPECT_EQ(none.Dump(0, (dir / "none").c_str(), kBuffer, getuid(), getgid()), kInvalidArgumentErr);
  EXPECT_NE(access((dir / "none").c_str(), F_OK), 0);
}

TEST_F(MetadataDumpFileTest, AJournalOnAnotherDeviceIsCopiedNoFurtherThanThatDevice) {
  const std::string volume = MakeImage(VolumeKind::Journaled, "external.img");
  const std::string uuid = "6F1C3E42-6A0B-4C8D-9E2F-31A4B5C6D7E9";
  bwtest::MakeJournalInfoExternal(volume, uuid, "C02XYZ123456");
  // The journal's header claims 1 GiB; its device holds 1 MiB.
  bwtest::JournalSpec spec;
  // 1 MiB is 2048 sectors, exactly the size of the partition made below, while the edited header
  // claims 2097152 sectors.
  spec.size = 1 << 20;
  bwtest::JournalBuilder journal(spec);
  journal.headerEdit = [](const bwtest::JournalBuilder& j, std::string& h) { j.Put64(h, bwtest::jheader::kSize, 1ull << 30); };
  const std::string diskImage = dir / "journal-disk.img";
  constexpr uint64_t kStart = 2048, kSectors = 2048;
  // Leaves 2048 sectors free on each side of the partition, 6144 in all, because a GPT keeps one
  // copy of its table at the start of the disk and another at the end.
  bwtest::CreateSparseFile(diskImage, (kStart + kSectors + 2048) * 512);
  // The partition gets the same UUID that was written into the volume's journal info, which is
  // what ties the two devices together.
  const bwtest::CommandResult r = bwtest::RunCommand(
      {"sfdisk", "--quiet", diskImage},
      "label: gpt\nstart=2048, size=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=" + uuid + "\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Written after partitioning and before the loop device is attached, at the partition's first
  // byte, so the journal begins at sector 0 of the partition's device.
  bwtest::WriteImageBytes(diskImage, kStart * 512, journal.Bytes());
  bwtest::LoopOptions options;
  options.partitions = true;
  bwtest::LoopDevice disk(diskImage, options);
  const std::string journalDevice = disk.PartitionName(1);
  bwtest::LoopDevice loop(volume);
  const std::string output = dir / "external.dump";
  ASSERT_EQ(Dump(loop.Name(), dumpsection::kJournal, output), 0);
  const std::vector<std::string> blocks = Blocks(output);
  const bwtest::VolumeJournal vj = bwtest::FindVolumeJournal(volume);
  ASSERT_GE(blocks.size(), 3u);
  EXPECT_TRUE(blocks[0] == LabelBlock("JournalInfoBlock " + std::to_string(vj.infoBlockOffset / 512) + " "));
  EXPECT_TRUE(blocks[2] == LabelBlock("ExternalJournalFile " + journalDevice + " " + uuid + " "));
  // Three blocks come before the journal: the info label, the info sector and the external
  // journal's label. With the device's 2048 sectors that makes 2051, so a copy that followed the
  // header's size would fail here.
  ASSERT_EQ(blocks.size(), 3 + kSectors);
  const std::string copied = bwtest::ReadImageBytes(diskImage, kStart * 512, kSectors * 512);
  for (uint64_t i = 0; i < kSectors; ++i)
    ASSERT_TRUE(blocks[3 + i] == copied.substr(i * 512, 512)) << "journal sector " << i;
}

}  // namespace
