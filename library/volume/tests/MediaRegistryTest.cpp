// The media registry on real loop devices: a GUID-partitioned image made by sfdisk and
// attached with its partitions, typed property reads, look-ups by BSD name, partition UUID
// and disk image, and the classification of each partition by its type.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/DiskDevice.h"
#include "DiskTestSupport.h"
#include "LoopDevice.h"
#include "host/MediaRegistry.h"
#include "volume/PartitionContent.h"
#include "host/RegistryProperties.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

// A fresh partition UUID in upper case (tests running side by side must not share one).
std::string NewUUID() {
  // The kernel gives a new random UUID at every read of this file, 36 characters and a newline.
  // The cut at 36 drops the newline, which would otherwise break the line of the sfdisk script
  // that the UUID is put into.
  std::string uuid = ReadFileBytes("/proc/sys/kernel/random/uuid").substr(0, 36);
  // The tests compare this text byte for byte with what the registry reports, so its case matters.
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : uuid) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return uuid;
}

// A 32 MiB GPT disk: an HFS Plus partition (8192 sectors) with the given UUID and five
// others of 4096 sectors.
void MakeGPTImage(const std::string& path, const std::string& hfsPartitionUUID = NewUUID()) {
  // The file must hold all six partitions and both copies of the GPT. They start at sector 2048
  // and take 8192 + 5 * 4096 = 28672 sectors, so they end before sector 30720 of 65536.
  CreateSparseFile(path, 32ull << 20);
  // The first line alone gives a start; sfdisk places the others behind it in the order written.
  // The partition numbers 1 to 6 that the tests use therefore follow the order of these lines, and
  // a line put in between renumbers those after it.
  const std::string script =
      "label: gpt\n"
      "start=2048, size=8192, type=48465300-0000-11AA-AA11-00306543ECAC, uuid=" +
      hfsPartitionUUID +
      ", name=\"Mac\"\n"
      "size=4096, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
      "size=4096, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
      "size=4096, type=53746F72-6167-11AA-AA11-00306543ECAC\n"
      "size=4096, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
      "size=4096, type=4A6F7572-6E61-11AA-AA11-00306543ECAC\n";
  CommandResult r = RunCommand({"sfdisk", "--quiet", path}, script);
  // Throwing ends the calling test here, before it attaches an image that has no partition table.
  if (r.exitCode != 0) throw std::runtime_error("sfdisk failed: " + r.err);
}

// The path with its symbolic links resolved, as the image path in the registry is expected to be;
// a temporary directory may itself lie behind a link. If realpath fails, the path comes back as it
// was given.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX] = {};
  return realpath(path.c_str(), resolved) ? resolved : path;
}

// One flag for each output of ClassifyPartition. Equality takes in all seven, so a partition that
// sets a flag beyond the expected one fails too, and a default object means that no rule claimed
// the partition.
struct Classified {
  bool hfs = false, other = false, journal = false, csPartition = false, csVolume = false, apfs = false,
       apfsGUID = false;
  bool operator==(const Classified& o) const {
    return hfs == o.hfs && other == o.other && journal == o.journal && csPartition == o.csPartition &&
           csVolume == o.csVolume && apfs == o.apfs && apfsGUID == o.apfsGUID;
  }
};

// Looks the media up by name and collects the flags, which start out false. The checks are EXPECT
// and not ASSERT because ASSERT cannot be used in a function that returns a value; after a failed
// look-up the classification is therefore still called.
Classified Classify(const std::string& name) {
  Classified c;
  RegistryEntryRef entry = FindMediaForBSDName(name.c_str());
  EXPECT_TRUE(entry) << name;
  EXPECT_EQ(ClassifyPartition(entry, name.c_str(), &c.hfs, &c.other, &c.journal, &c.csPartition, &c.csVolume,
                              &c.apfs, &c.apfsGUID),
            0);
  return c;
}

TEST(MediaRegistry, PartitionsOfAGUIDDiskAreClassifiedByTheirTypes) {
  BW_REQUIRE_LOOP_DEVICES();
  // Set up before any classification, because the messages checked after the loop are written
  // while the loop runs.
  SharedLogCapture log;
  TempDir dir;
  MakeGPTImage(dir / "gpt.img");
  LoopOptions options;
  options.partitions = true;
  // Declared after the directory, so it is destroyed first, while the image it is attached to
  // still exists.
  LoopDevice loop(dir / "gpt.img", options);

  struct Case {
    int partition;
    const char* content;
    Classified expected;
  };
  Classified hfs, other, none, coreStorage, journal;
  hfs.hfs = true;
  other.other = true;
  coreStorage.csPartition = true;
  journal.journal = true;
  // The numbers and types repeat the script in MakeGPTImage line by line; change the two together.
  const Case cases[] = {
      {1, "48465300-0000-11AA-AA11-00306543ECAC", hfs},
      {2, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", other},
      {3, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", none},
      {4, "53746F72-6167-11AA-AA11-00306543ECAC", coreStorage},
      {5, "0FC63DAF-8483-4772-8E79-3D69D8477DE4", none},
      {6, "4A6F7572-6E61-11AA-AA11-00306543ECAC", journal},
  };
  for (const auto& c : cases) {
    const std::string name = loop.PartitionName(c.partition);
    SCOPED_TRACE(name);
    RegistryEntryRef entry = FindMediaForBSDName(name.c_str());
    ASSERT_TRUE(entry);
    char content[128] = {};
    EXPECT_EQ(GetMediaContent(entry, content, sizeof content), 0);
    EXPECT_STREQ(content, c.content);
    EXPECT_TRUE(Classify(name) == c.expected);
  }
  EXPECT_TRUE(LogHas(log, "Core Storage Partition: " + loop.PartitionName(4) +
                           " (53746F72-6167-11AA-AA11-00306543ECAC)"))
      << log.Text();
  EXPECT_TRUE(LogHas(log, "HFS+ External Journal Partition: " + loop.PartitionName(6) + "*")) << log.Text();

  // Without the other-file-system output only the first rules are tried.
  bool canHoldHFS = true;
  // The flag starts as true, so finding it false shows that the call wrote it. Partition 2 is the
  // one that sets the other-file-system flag when that output is passed, and here the call must
  // still succeed with that output null.
  EXPECT_EQ(ClassifyPartition(FindMediaForBSDName(loop.PartitionName(2).c_str()), loop.PartitionName(2).c_str(),
                              &canHoldHFS, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_FALSE(canHoldHFS);

  // The whole disk names its partition scheme and holds no HFS volume itself.
  RegistryEntryRef whole = FindMediaForBSDName(loop.Name().c_str());
  ASSERT_TRUE(whole);
  char content[128] = {};
  EXPECT_EQ(GetMediaContent(whole, content, sizeof content), 0);
  EXPECT_STREQ(content, "GUID_partition_scheme");
  EXPECT_TRUE(Classify(loop.Name()) == Classified{});
}

TEST(MediaRegistry, TypedPropertiesOfAPartitionAndItsDisk) {
  BW_REQUIRE_LOOP_DEVICES();
  TempDir dir;
  const std::string uuid = NewUUID();
  MakeGPTImage(dir / "gpt.img", uuid);
  LoopOptions options;
  options.partitions = true;
  LoopDevice loop(dir / "gpt.img", options);
  const std::string name = loop.PartitionName(1);
  RegistryEntryRef part = FindMediaForBSDName(name.c_str());
  RegistryEntryRef whole = FindMediaForBSDName(loop.Name().c_str());
  ASSERT_TRUE(part);
  ASSERT_TRUE(whole);

  uint64_t number = 0;
  // The width asked for must be the published one; whether the value would fit does not count. The
  // size is 8192 * 512 = 4194304 and would fit in 32 bits, yet the 32-bit read fails, as does the
  // 8-bit read of partition ID 1 further down.
  EXPECT_EQ(GetRegistryNumber(part, 0, "Size", kRegistryNumber64, &number), 0);
  EXPECT_EQ(number, 8192u * 512);
  EXPECT_EQ(GetRegistryNumber(part, 0, "Size", kRegistryNumber32, &number), 34);  // published as 64 bits
  EXPECT_EQ(GetRegistryNumber(part, 0, "Size", 5, &number), 22);
  EXPECT_EQ(GetRegistryNumber(part, 0, "Partition ID", kRegistryNumber32, &number), 0);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(GetRegistryNumber(part, 0, "Partition ID", kRegistryNumber8, &number), 34);

  std::string text;
  // A key that exists with another type and a key that does not exist give different errors, so
  // callers can tell them apart.
  EXPECT_EQ(GetRegistryString(part, 0, "Size", &text), kInvalidArgumentErr);
  EXPECT_EQ(GetRegistryString(part, 0, "No Such Key", &text), kPropertyMissingErr);
  EXPECT_EQ(GetRegistryString(part, 0, "UUID", &text), 0);
  EXPECT_EQ(text, uuid);
  // A whole disk's children are searched without the parents option.
  EXPECT_EQ(GetRegistryString(whole, kRegistrySearchRecursively, "UUID", &text), 0);
  EXPECT_EQ(text, uuid);

  // The image path sits on the disk, above the partition.
  std::vector<uint8_t> data;
  EXPECT_EQ(GetRegistryData(part, 0, "image-path", &data), kPropertyMissingErr);
  EXPECT_EQ(GetRegistryData(part, kRegistrySearchAncestors, "image-path", &data), 0);
  // The whole vector is compared, so the published bytes must carry no terminating NUL.
  EXPECT_EQ(std::string(data.begin(), data.end()), RealPath(dir / "gpt.img"));
  EXPECT_EQ(GetRegistryDataString(part, kRegistrySearchAncestors, "image-path", &text), 0);
  EXPECT_EQ(text, RealPath(dir / "gpt.img"));

  bool matches = false;
  // The name in upper case, such as LOOP0P1 for loop0p1: a match shows that strings are compared
  // without regard to case.
  RegistryValue upper = RegistryValue::String(std::string(name.begin(), name.end()));
  for (char& c : upper.string) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(RegistryPropertyMatches(part, 0, "BSD Name", RegistryType::String, &upper, &matches), 0);
  EXPECT_TRUE(matches);
  // A missing property is no error but simply no match. The flag still holds true from the call
  // before, so the call has to write it.
  EXPECT_EQ(RegistryPropertyMatches(part, 0, "No Such Key", RegistryType::String, &upper, &matches), 0);
  EXPECT_FALSE(matches);
  EXPECT_EQ(RegistryPropertyMatches(part, 0, "Size", RegistryType::Number, nullptr, &matches), 0);
  EXPECT_TRUE(matches);  // no value: any property of the type
  RegistryValue size = RegistryValue::Number(8192u * 512, 8);
  // The value is the right one and the call still fails: a number can be tested for its presence,
  // with a null value as above, but not compared.
  EXPECT_EQ(RegistryPropertyMatches(part, 0, "Size", RegistryType::Number, &size, &matches), kInvalidArgumentErr);
  EXPECT_EQ(RegistryPropertyMatches(part, 0, "Size", RegistryType::String, &upper, &matches), kInvalidArgumentErr);

  char small[4] = {};
  // A partition name such as loop0p1 needs 8 bytes with its NUL. A buffer that is too small is an
  // error, not a shortened name.
  EXPECT_EQ(GetRegistryCString(part, 0, "BSD Name", small, sizeof small, RegistryTextEncoding::MacRoman), kInvalidArgumentErr);
  char bsd[kBSDNameSize] = {};
  EXPECT_EQ(GetBSDName(part, bsd), 0);
  EXPECT_EQ(std::string(bsd), name);

  bool leaf = false;
  int32_t id = 0;
  EXPECT_EQ(GetLeafAndPartitionID(part, &leaf, &id), 0);
  EXPECT_TRUE(leaf);
  EXPECT_EQ(id, 1);
  // The variables still hold true and 1 from the partition, so both must be written again; -1
  // stands for media without a partition ID.
  EXPECT_EQ(GetLeafAndPartitionID(whole, &leaf, &id), 0);
  EXPECT_FALSE(leaf);
  EXPECT_EQ(id, -1);
  bool coreStorage = true;
  uint32_t volumes = 7;
  EXPECT_EQ(GetCoreStorageInfo(part, &coreStorage, &volumes), 0);
  EXPECT_FALSE(coreStorage);
  EXPECT_EQ(GetCoreStorageInfo(part, nullptr, nullptr), kInvalidArgumentErr);

  uint64_t blockCount = 0, blockSize = 0;
  // The device itself must agree with the registry: 8192 blocks of 512 bytes are the 4194304 bytes
  // of the Size property.
  EXPECT_EQ(GetDeviceGeometry(name.c_str(), &blockCount, &blockSize), 0);
  EXPECT_EQ(blockCount, 8192u);
  EXPECT_EQ(blockSize, 512u);
  // The name is not taken as a path: a directory part in front of an existing device's name makes
  // the look-up fail.
  EXPECT_EQ(GetDeviceGeometry(("../" + name).c_str(), &blockCount, &blockSize), kNoSuchEntryErr);
}

TEST(MediaRegistry, FindsMediaByPartitionUUIDAndByDiskImage) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  // Unlike the other registry tests, this one also formats a volume, so it needs the volume tools
  // as well as loop devices.
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string uuid = NewUUID();
  MakeGPTImage(dir / "gpt.img", uuid);
  LoopOptions options;
  options.partitions = true;
  LoopDevice gpt(dir / "gpt.img", options);
  MakeVolume(dir / "plain.img", VolumeSpec{});
  LoopDevice plain(dir / "plain.img");
  ASSERT_EQ(symlink((dir / "gpt.img").c_str(), (dir / "link.img").c_str()), 0);

  char name[kBSDNameSize] = {};
  EXPECT_EQ(FindBSDNameForVolumeUUID(uuid.c_str(), name), 0);
  EXPECT_EQ(std::string(name), gpt.PartitionName(1));
  std::string lower(uuid);
  // UUIDs are looked up without regard to case, unlike the content GUIDs in the table of the last
  // test.
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(FindBSDNameForVolumeUUID(lower.c_str(), name), 0);
  EXPECT_EQ(std::string(name), gpt.PartitionName(1));
  EXPECT_EQ(FindBSDNameForVolumeUUID("00000000-1111-2222-3333-444444444444", name), kNoSuchEntryErr);

  // The leaf media of an image that can hold HFS: the HFS partition of the GUID disk, the
  // whole device of an unpartitioned volume.
  EXPECT_EQ(FindBSDNameForDiskImage((dir / "gpt.img").c_str(), name), 0);
  EXPECT_EQ(std::string(name), gpt.PartitionName(1));
  // The device was attached through the real path, so the look-up has to resolve the link to find
  // it.
  EXPECT_EQ(FindBSDNameForDiskImage((dir / "link.img").c_str(), name), 0);
  EXPECT_EQ(std::string(name), gpt.PartitionName(1));
  EXPECT_EQ(FindBSDNameForDiskImage((dir / "plain.img").c_str(), name), 0);
  EXPECT_EQ(std::string(name), plain.Name());
  // This file exists but is attached to no device, so nothing may be found for it.
  WriteFileBytes(dir / "other.img", std::string(4096, '\0'));
  EXPECT_EQ(FindBSDNameForDiskImage((dir / "other.img").c_str(), name), kNoSuchEntryErr);
  // The buffer held the name of the plain volume's device until now; a failed look-up must empty
  // it so that no caller goes on with an old name.
  EXPECT_STREQ(name, "");
}

// A content name and the rule number expected for it, first with the rules for other file systems
// and then without them.
struct ContentCase {
  const char* content;
  int withOthers;
  int firstRulesOnly;
};

TEST(PartitionContent, EachContentNameFallsUnderItsRule) {
  // Rules 1 to 8 give the same number both ways. Numbers from 9 up need the second argument to be
  // true and turn into 0 without it: Linux_Swap gives 9 and then 0, Apple_HFS gives 1 both times.
  // A name that no rule knows gives 17, or 0 when the first rules alone are tried.
  const ContentCase cases[] = {
      {"Apple_HFS", 1, 1},
      {"Apple_HFSX", 1, 1},
      {"48465300-0000-11AA-AA11-00306543ECAC", 2, 2},
      {"48465300-0000-11aa-aa11-00306543ecac", 17, 0},  // GUIDs are published in upper case
      {"Apple_Boot_SoftRAID_Volume_1", 3, 3},
      {"41504653-0000-11AA-AA11-00306543ECAC", 4, 4},
      {"7C3457EF-0000-11AA-AA11-00306543ECAC", 5, 5},
      {"Apple_APFS_Recovery", 6, 6},
      {"Apple_Boot", 7, 7},
      {"FDisk_partition_scheme", 7, 7},
      {"00000000-0000-0000-0000-000000000000", 7, 7},
      {"", 8, 8},
      {"Linux_Swap", 9, 0},
      {"Windows_NTFS", 9, 0},
      {"DOS_FAT_32", 9, 0},
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 9, 0},
      {"21686148-6449-6E6F-744E-656564454649", 10, 0},
      {"5265636F-7665-11AA-AA11-00306543ECAC", 11, 0},
      {"6A898CC3-1DD2-11B2-99A6-080020736631", 12, 0},
      {"52414944-5F4F-11AA-AA11-00306543ECAC", 13, 0},
      // The malformed journal GUID of the table matches nothing, even spelled out verbatim.
      {"6A4A6F7572-6E61-11AA-AA11-00306543ECAC", 17, 0},
      {"4A6F7572-6E61-11AA-AA11-00306543ECAC", 15, 0},
      {"53746F72-6167-11AA-AA11-00306543ECAC", 16, 0},
      {"GUID_partition_scheme", 17, 0},
      {"0x42", 17, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(ClassifyPartitionContent(c.content, true), c.withOthers);
    EXPECT_EQ(ClassifyPartitionContent(c.content, false), c.firstRulesOnly);
  }
}

}  // namespace
}  // namespace bwtest
