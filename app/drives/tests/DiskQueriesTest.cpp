// The disk and system queries: pure conversions and checksums, the path walk, and the media
// queries over real loop devices with every raw read going through the real (hurried) server.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>

#include "DiskQueries.h"
#include "LoopDevice.h"
#include "RealServerSuite.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "host/MediaRegistry.h"
#include "host/RegistryProperties.h"

namespace {

// ---------------------------------------------------------------------------------------
// Conversions and checksums.

TEST(DiskQueriesTime, UnixSecondsBecomeHFSSecondsAndZeroStaysZero) {
  // HFS counts from 1904 and Unix from 1970, 2082844800 seconds apart: 1000000000 + 2082844800 =
  // 3082844800. Zero is the exception: it is passed through and does not become 2082844800.
  const struct {
    uint32_t unix;
    uint32_t hfs;
  } cases[] = {{0, 0}, {1, 2082844801u}, {1000000000u, 3082844800u}};
  for (const auto& c : cases) EXPECT_EQ(UnixToHFSTime(c.unix), c.hfs) << c.unix;
}

TEST(DiskQueriesCRC, KnownValuesChainingAndTheLengthLimit) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(UpdateCRC32(0, abc, 3), 0x352441C2u);
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(UpdateCRC32(0, digits, 9), 0xCBF43926u);
  // The result for the first four bytes is the seed for the other five, so a caller can feed data
  // in pieces and still get the checksum of the whole.
  EXPECT_EQ(UpdateCRC32(UpdateCRC32(0, digits, 4), digits + 4, 5), 0xCBF43926u);

  // One byte more than the limit is allocated, so the 8193-byte call is refused for its length
  // while its memory is valid. The nonzero check on the 8192-byte sum shows that the later 0 is a
  // refusal and not this data's checksum.
  std::vector<uint8_t> block(8193);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  const uint32_t whole = UpdateCRC32(0, block.data(), 8192);
  EXPECT_NE(whole, 0u);
  EXPECT_EQ(UpdateCRC32(UpdateCRC32(0, block.data(), 4096), block.data() + 4096, 4096), whole);
  EXPECT_EQ(UpdateCRC32(0, block.data(), 8193), 0u);
  // Over the limit nothing is read, not even through a null pointer.
  EXPECT_EQ(UpdateCRC32(0, nullptr, 9000), 0u);
}

TEST(DiskQueriesCRC, AGPTHeaderChecksumMatchesTheOneSfdiskWrote) {
  if (!bwtest::HaveProgram("sfdisk")) GTEST_SKIP() << bwtest::kSkipNeedsProgram << ": sfdisk";
  bwtest::TempDir dir;
  const std::string image = dir / "gpt.img";
  bwtest::WriteFileBytes(image, std::string(4 << 20, '\0'));
  ASSERT_EQ(bwtest::RunCommand({"sfdisk", "-q", image}, "label: gpt\n,1M\n").exitCode, 0);
  const std::string bytes = bwtest::ReadFileBytes(image);
  const auto* header = reinterpret_cast<const uint8_t*>(bytes.data()) + 512;
  // The stored checksum is little-endian at offset 16 of the header. The top byte is widened to
  // unsigned before the shift by 24, because as an int a value of 0x80 or more would reach the
  // sign bit.
  const uint32_t stored = header[16] | header[17] << 8 | header[18] << 16 | static_cast<uint32_t>(header[19]) << 24;
  // The checksum is defined over the header with its own checksum field taken as zero, so running
  // UpdateCRC32 over the stored bytes as they are would not give this value.
  EXPECT_EQ(ComputeGPTHeaderCRC(header, 512), stored);
  // The header is left as it was.
  EXPECT_EQ(std::memcmp(header, bytes.data() + 512, 512), 0);

  std::vector<uint8_t> copy(header, header + 512);
  EXPECT_EQ(ComputeGPTHeaderCRC(nullptr, 512), 0u);
  EXPECT_EQ(ComputeGPTHeaderCRC(copy.data(), 91), 0u);
  // Here the buffer is a full 512 bytes and the header's own size field, at offsets 12 to 15, is
  // wrong instead: below the 92-byte minimum of a GPT header or past the end of the buffer. 513 is
  // written as 01 02 00 00.
  for (uint32_t badSize : {0u, 91u, 513u, 0xFFFFFFFFu}) {
    copy[12] = badSize & 0xFF;
    copy[13] = (badSize >> 8) & 0xFF;
    copy[14] = (badSize >> 16) & 0xFF;
    copy[15] = badSize >> 24;
    EXPECT_EQ(ComputeGPTHeaderCRC(copy.data(), 512), 0u) << badSize;
  }
}

TEST(DiskQueriesGeometry, FinalSectorSearchScalesWithTheDeviceSize) {
  // The quotient is rounded down: 3907029168 / 262144 is 14904 with a remainder. The divisor
  // changes just above a threshold, so the count can fall as the device grows: 25600 sectors at
  // exactly 100 GiB, but 6401 when the device has 32768 sectors more.
  const struct {
    uint64_t sectors;
    uint64_t searched;
  } cases[] = {
      {3907029168ull, 14904},            // 2 TB: 1 TiB .. 4 TiB divides by 262,144
      {131072, 64},                      // 64 MiB: at least 64
      {40, 40},                          // never more than the device holds
      {209715200ull + 32768, 6401},      // over 100 GiB: 32,768
      {209715200ull, 25600},             // exactly 100 GiB: 8,192
      {(uint64_t{1} << 35) + 8, 32768},  // just over 16 TiB: 1,048,576
  };
  for (const auto& c : cases) EXPECT_EQ(FinalSectorSearchCount(c.sectors, 512), c.searched) << c.sectors;
}

TEST(DiskQueriesScheme, BothNamesOfTheApplePartitionMapGiveItsCode) {
  // Matching ignores case. "Apple_HFS" is the content of a partition and not of a whole map, so it
  // gives the unknown code, as do the empty string and null.
  const struct {
    const char* content;
    uint32_t scheme;
  } cases[] = {
      {"GUID_partition_scheme", kVolumeNamesSchemeGUID},
      {"guid_partition_scheme", kVolumeNamesSchemeGUID},
      {"Apple_partition_map", kVolumeNamesSchemeApple},
      {"Apple_partition_scheme", kVolumeNamesSchemeApple},
      {"FDisk_partition_scheme", kVolumeNamesSchemeFDisk},
      {"Apple_HFS", kVolumeNamesSchemeUnknown},
      {"", kVolumeNamesSchemeUnknown},
      {nullptr, kVolumeNamesSchemeUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(PartitionSchemeForContent(c.content), c.scheme) << (c.content ? c.content : "null");
  // The registry's own name for such a disk is one of them.
  EXPECT_EQ(PartitionSchemeForContent(ContentNameForScheme("mac").c_str()), kVolumeNamesSchemeApple);
}

TEST(DiskQueriesSystem, NoSafeBootAndFiveMemoryLines) {
  EXPECT_FALSE(IsSafeBoot());
  EXPECT_EQ(LogMemoryStatistics(), 0);
}

// ---------------------------------------------------------------------------------------
// The path walk.

class PathWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "a/b").c_str(), 0755), 0);
    bwtest::WriteFileBytes(dir / "a/b/file", "twelve bytes");
  }
  bwtest::TempDir dir;
};

TEST_F(PathWalkTest, AFileEndsTheWalkAndLaterComponentsAreNotLookedAt) {
  ItemFacts facts;
  // The empty component between the two slashes is skipped, and the walk stops at the file with
  // "c/d" unread. A plain stat of this path would fail with ENOTDIR.
  ASSERT_EQ(StatPathByComponents((dir / "a//b/file/c/d").c_str(), &facts), 0);
  EXPECT_TRUE(facts.isRegular);
  EXPECT_EQ(facts.size, 12u);
  ASSERT_EQ(StatPathByComponents((dir / "a/b/").c_str(), &facts), 0);
  EXPECT_TRUE(facts.isFolder);

  // The errno value comes back as the status itself. The second path fails because of one
  // component: 1024 characters are past the 255-byte limit on a file name.
  const struct {
    std::string path;
    StatusCode status;
  } failures[] = {
      {dir / "a/missing/file", ENOENT},
      {dir / "a/" + std::string(1024, 'x'), ENAMETOOLONG},
  };
  for (const auto& f : failures) EXPECT_EQ(StatPathByComponents(f.path.c_str(), &facts), f.status) << f.path;
  EXPECT_EQ(StatPathByComponents(nullptr, &facts), kParamErr);
  EXPECT_EQ(StatPathByComponents("/", nullptr), kParamErr);
}

TEST_F(PathWalkTest, APathPastThePathLimitIsReachedWithoutMovingAnyThreadsWorkingFolder) {
  // Folders of 200-byte names, nested past PATH_MAX, made one level at a time.
  const std::string level(200, 'n');
  std::string relative;
  // Each level is made relative to a descriptor of its parent, because mkdir and open with the
  // full path would fail with ENAMETOOLONG once it passes PATH_MAX.
  int folder = open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (int depth = 0; depth < 25; ++depth) {
    ASSERT_EQ(mkdirat(folder, level.c_str(), 0755), 0);
    const int next = openat(folder, level.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(folder);
    ASSERT_GE(next, 0);
    folder = next;
    relative += "/" + level;
  }
  const int file = openat(folder, "deep", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "x", 1), 1);
  close(file);
  close(folder);
  const std::string path = dir.Path() + relative + "/deep";
  // The 25 levels of 201 characters give 5025, above Linux's PATH_MAX of 4096. On a shorter path
  // an ordinary stat would succeed and the test would prove nothing.
  ASSERT_GT(path.size(), static_cast<size_t>(PATH_MAX));

  char before[PATH_MAX];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> moved{0};
  // Threads share the working folder of their process, so a chdir elsewhere shows up in this
  // thread's getcwd. The watcher can catch a walk that moves away and back again, which the
  // comparison at the end of the test would miss.
  std::thread watcher([&] {
    char now[PATH_MAX];
    while (!stop.load())
      if (!getcwd(now, sizeof now) || strcmp(now, before) != 0) moved.fetch_add(1);
  });
  int found = 0;
  for (int i = 0; i < 20; ++i) {
    ItemFacts facts;
    // Successes are counted and not asserted, because returning from the test here would destroy a
    // std::thread that is still joinable, and that terminates the program.
    if (StatPathByComponents(path.c_str(), &facts) == 0 && facts.isRegular && facts.size == 1) ++found;
  }
  stop.store(true);
  watcher.join();
  EXPECT_EQ(found, 20);
  EXPECT_EQ(moved.load(), 0);
  char after[PATH_MAX];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(after, before);
}

// ---------------------------------------------------------------------------------------
// Media queries over loop devices, raw reads through the real server.

constexpr char kHFSPlusType[] = "48465300-0000-11AA-AA11-00306543ECAC";
constexpr char kWindowsDataType[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr char kAPFSVolumeType[] = "41504653-0000-11AA-AA11-00306543ECAC";
constexpr char kAPFSContainerType[] = "7C3457EF-0000-11AA-AA11-00306543ECAC";

class DiskMediaTest : public bwtest::RealServerSuite {};

TEST_F(DiskMediaTest, AGUIDDiskAnswersItsVolumesNamesSchemeAndContent) {
  const std::string image = Image("gpt.img", 48 << 20);
  const std::string layout = std::string("label: gpt\n") + "size=16M, type=" + kHFSPlusType + ", name=\"Mac HD\"\n" +
                             "size=12M, type=" + kWindowsDataType + ", name=\"Windows data\"\n" +
                             "size=4M, type=" + kAPFSVolumeType + ", name=\"Data\"\n" +
                             "type=" + kAPFSContainerType + ", name=\"Container\"\n";
  Run({"sfdisk", "-q", image}, layout);
  bwtest::LoopDevice loop(image, {.partitions = true});
  const std::string disk = loop.Name();
  const std::string p1 = loop.PartitionName(1), p2 = loop.PartitionName(2), p3 = loop.PartitionName(3),
                    p4 = loop.PartitionName(4);
  // The first partition gets a label that differs from its partition name, the second a file
  // system without a label, and the third no file system, so the names below show which source was
  // used.
  Run({"mkfs.hfsplus", "-v", "Untitled Plus", "/dev/" + p1});
  Run({"mkfs.ext4", "-q", "-F", "/dev/" + p2});

  RegistryEntryRef whole = FindWholeDiskEntry(p1.c_str());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->KernelName(), disk);
  EXPECT_EQ(FindWholeDiskEntry(disk.c_str())->KernelName(), disk);
  EXPECT_FALSE(FindWholeDiskEntry("loop-none"));

  // The label first, else the partition's name, else none.
  const struct {
    std::string device;
    const char* name;
    StatusCode status;
  } names[] = {{p1, "Untitled Plus", 0}, {p2, "Windows data", 0}, {p3, "Data", 0}, {disk, "Unknown Name", kDiskArbNoNameErr},
               {"no/such", "Unknown Name", kDiskArbNoNameErr}};
  for (const auto& n : names) {
    std::string name;
    // The first partition has both names and answers "Untitled Plus", not "Mac HD". Where neither
    // exists the call reports an error but still fills the string with "Unknown Name".
    EXPECT_EQ(CopyDiskArbName(n.device.c_str(), &name), n.status) << n.device;
    EXPECT_EQ(name, n.name) << n.device;
  }

  std::vector<std::string> partitions;
  ASSERT_EQ(CopyPartitionBSDNames(whole, &partitions), 0);
  ASSERT_FALSE(partitions.empty());
  EXPECT_EQ(partitions[0], p1);
  EXPECT_EQ(std::count(partitions.begin(), partitions.end(), p2), 1);

  std::string joined;
  uint16_t count = 0;
  uint32_t scheme = 99;
  ASSERT_EQ(CopyDeviceVolumeNames(whole, ", ", "none", &joined, &count, &scheme), 0);
  EXPECT_EQ(scheme, kVolumeNamesSchemeGUID);
  EXPECT_EQ(count, partitions.size());
  // The names follow the order of the partitions, so the label of the first one opens the string
  // and the separator comes before the second.
  EXPECT_EQ(joined.rfind("Untitled Plus", 0), 0u) << joined;
  EXPECT_NE(joined.find(", Windows data"), std::string::npos) << joined;

  const struct {
    std::string device;
    bool apfs;
  } contents[] = {{p1, false}, {p3, true}, {p4, false}};
  for (const auto& c : contents) {
    // Starting from the opposite of the expected answer exposes a call that returns 0 without
    // setting the result.
    bool apfs = !c.apfs;
    EXPECT_EQ(IsAPFSVolumeMedia(FindMediaForBSDName(c.device.c_str()), &apfs), 0) << c.device;
    EXPECT_EQ(apfs, c.apfs) << c.device;
  }

  // The partition's unique GUID, as blkid reads it.
  char uuid[kMediaUUIDSize];
  ASSERT_EQ(CopyMediaUUIDForBSDName(p1.c_str(), uuid), 0);
  std::string expected = bwtest::RunCommand({"blkid", "-p", "-s", "PART_ENTRY_UUID", "-o", "value", "/dev/" + p1}).out;
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  // blkid prints the GUID in lower case, while the call answers in upper case. The cast to
  // unsigned char is needed because toupper on a negative char value is undefined.
  for (char& c : expected) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_STREQ(uuid, expected.c_str());
  EXPECT_EQ(CopyMediaUUIDForBSDName(std::string(200, 'x').c_str(), uuid), kInvalidArgumentErr);

  // A loop device: a virtual interface located at its backing file; neither ejectable nor external.
  std::string interconnect, location;
  ASSERT_EQ(GetProtocolCharacteristics(FindMediaForBSDName(p2.c_str()), kRegistrySearchAncestors, &interconnect,
                                       &location),
            0);
  EXPECT_EQ(interconnect, "Virtual Interface");
  EXPECT_EQ(location, std::filesystem::canonical(image).string());
  EXPECT_EQ(GetProtocolCharacteristics(nullptr, 0, &interconnect, &location), kInvalidArgumentErr);
  EXPECT_FALSE(IsEjectableOrExternal(nullptr, p1.c_str()));
  EXPECT_FALSE(IsStartupWholeDisk(whole));
  EXPECT_FALSE(IsStartupWholeDisk(nullptr));

  bool writable = false;
  EXPECT_EQ(GetMediaWritable(FindMediaForBSDName(p1.c_str()), &writable), 0);
  EXPECT_TRUE(writable);
  char pvUUID[kMediaUUIDSize];
  EXPECT_EQ(FindCoreStoragePhysicalVolumeUUID(p1.c_str(), pvUUID), kNoSuchEntryErr);

  uint32_t blockSize = 0;
  uint64_t blockCount = 0;
  ASSERT_EQ(GetDeviceBlockSizeAndCount(disk.c_str(), nullptr, &blockSize, &blockCount), 0);
  EXPECT_EQ(blockSize, 512u);
  EXPECT_EQ(blockCount, uint64_t{48 << 20} / 512);
  EXPECT_EQ(GetDeviceBlockSizeAndCount(nullptr, nullptr, &blockSize, &blockCount), kNoSuchEntryErr);
  // The disk carries a partition map: it is no unpartitioned HFS device, and its first
  // partition is one.
  EXPECT_FALSE(IsUnpartitionedHFSDevice(nullptr, disk.c_str()));
  EXPECT_TRUE(IsUnpartitionedHFSDevice(nullptr, p1.c_str()));
}

TEST_F(DiskMediaTest, DirectLooksFindHFSWithoutAMapOnlyWhereOneLies) {
  // A 4 MiB HFS Plus volume, as made and with its primary header zeroed.
  const std::string plain = Image("plain.img", 4 << 20);
  Run({"mkfs.hfsplus", "-v", "Plain", plain});
  const std::string volume = bwtest::ReadFileBytes(plain);
  std::string noPrimary = volume;
  // The HFS Plus volume header is one 512-byte sector at offset 1024, with a copy 1024 bytes
  // before the end of the volume. Zeroing the first leaves the copy as the evidence to be found.
  std::fill(noPrimary.begin() + 1024, noPrimary.begin() + 1536, '\0');
  // Sector 1 says GUID partition table: never unpartitioned, whatever lies behind.
  std::string gptSignature = noPrimary;
  // The alternate header is still in these bytes, so without a check for this signature the answer
  // would be true, as it is for noPrimary. The same holds for the MBR variant below.
  gptSignature.replace(512, 8, "EFI PART");
  // An MBR signature in sector 0.
  std::string mbr = noPrimary;
  mbr[510] = '\x55';
  mbr[511] = '\xAA';
  // A smaller volume at the front of a device: its alternate header among the final sectors.
  const std::string smaller = noPrimary + std::string(16 << 10, '\0');
  // Further from the end than the search reaches.
  const std::string tooFar = noPrimary + std::string(1 << 20, '\0');

  // The alternate header starts two sectors before the end of the volume. With 16 KiB (32 sectors)
  // added it lies 34 sectors from the end of the device, inside the minimum search of 64. With 1
  // MiB (2048 sectors) added it lies 2050 away and is missed.
  const struct {
    const char* what;
    std::string bytes;
    bool hfs;
  } cases[] = {
      {"HFS Plus volume", volume, true},
      {"primary header zeroed", noPrimary, true},
      {"sector 1 says EFI PART", gptSignature, false},
      {"MBR signature", mbr, false},
      {"smaller volume", smaller, true},
      {"alternate beyond the searched sectors", tooFar, false},
      {"blank", std::string(2 << 20, '\0'), false},
  };
  for (const auto& c : cases) {
    const std::string path = *dir / "case.img";
    bwtest::WriteFileBytes(path, c.bytes);
    bwtest::LoopDevice loop(path);
    EXPECT_EQ(IsUnpartitionedHFSDevice(nullptr, loop.Name().c_str()), c.hfs) << c.what;
  }
  EXPECT_FALSE(IsUnpartitionedHFSDevice(nullptr, nullptr));
}

TEST_F(DiskMediaTest, ADOSBootSectorNeedsTheJumpAPrintableNameAndTheSignature) {
  std::string sector(4096, '\0');
  // Bytes 0 to 2 are an x86 short jump and a NOP, bytes 3 to 10 the name, and bytes 510 and 511
  // the signature.
  const std::string sound = [] {
    std::string s(512, '\0');
    s[0] = '\xEB';
    s[1] = '\x3C';
    s[2] = '\x90';
    s.replace(3, 8, "MSDOS5.0");
    s[510] = '\x55';
    s[511] = '\xAA';
    return s;
  }();
  // Changes one byte in a copy of the sound sector, so a refused case has a single cause. Offset 5
  // is the third character of the name, offset 511 the second byte of the signature.
  auto with = [&](size_t at, char value) {
    std::string s = sound;
    s[at] = value;
    return s;
  };
  const struct {
    const char* what;
    std::string first;
    bool dos;
  } cases[] = {
      {"short jump", sound, true},
      {"near jump", with(0, '\xE9'), true},
      {"no jump", with(0, '\x00'), false},
      {"control character in the name", with(5, '\x01'), false},
      {"no signature", with(511, '\x00'), false},
  };
  for (const auto& c : cases) {
    // The signature stays at byte 510 whatever the sector size, so on the 4096-byte device it lies
    // inside the first sector and not at its end. The 1 MiB file is a multiple of both sizes.
    for (bool sector4096 : {false, true}) {
      const std::string path = *dir / "dos.img";
      bwtest::WriteFileBytes(path, c.first + std::string((1 << 20) - c.first.size(), '\0'));
      bwtest::LoopDevice loop(path, {.sector4096 = sector4096});
      bool dos = !c.dos;
      std::string name;
      ASSERT_EQ(IsDOSBootSector(loop.Name().c_str(), &dos, &name), 0) << c.what;
      EXPECT_EQ(dos, c.dos) << c.what << (sector4096 ? " (4096)" : " (512)");
      EXPECT_EQ(name, c.dos ? "DOS" : "") << c.what;
    }
  }
  // Preset to true, so the check below shows that a refused call still clears the result.
  bool dos = true;
  EXPECT_EQ(IsDOSBootSector(nullptr, &dos, nullptr), kInvalidArgumentErr);
  EXPECT_FALSE(dos);
}

TEST_F(DiskMediaTest, MountPointsAndVolumeNamesOfAMountedVolume) {
  const std::string image = Image("ext4.img", 8 << 20);
  Run({"mkfs.ext4", "-q", "-F", "-L", "Linux Volume", image});
  bwtest::LoopDevice loop(image);
  const std::string mountPoint = *dir / "mnt";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  Run({"mount", "-t", "ext4", loop.Path(), mountPoint});
  // Declared after the loop device and so destroyed before it: the file system is unmounted while
  // its device still exists, also when an ASSERT returns early.
  struct Unmount {
    std::string path;
    ~Unmount() { bwtest::RunCommand({"umount", path}); }
  } unmount{mountPoint};

  std::string text;
  ASSERT_EQ(CopyMountPointString(loop.Name().c_str(), &text), 0);
  EXPECT_EQ(text, mountPoint);
  // A mount point that does not fit is refused and not cut short, since a shortened path would
  // name a different folder.
  char small[4];
  EXPECT_EQ(GetMountPointForBSDName(loop.Name().c_str(), small, sizeof small), kInvalidArgumentErr);

  char name[64];
  ASSERT_EQ(GetVolumeNameAtPath(mountPoint.c_str(), name, sizeof name), 0);
  EXPECT_STREQ(name, "Linux Volume");
  // A size of 6 leaves room for five characters and the terminating null, so the name is cut to
  // "Linux" and the status is still 0, unlike the mount point above.
  ASSERT_EQ(GetVolumeNameAtPath(mountPoint.c_str(), name, 6), 0);
  EXPECT_STREQ(name, "Linux");
  EXPECT_EQ(GetVolumeNameAtPath(nullptr, name, sizeof name), kParamErr);
  EXPECT_EQ(GetVolumeNameAtPath((mountPoint + "/missing").c_str(), name, sizeof name), ENOENT);
}

}  // namespace
