// Rebuild conditions: drive records and the controller's answers in, reason lines and the
// result out, as one table; the FileVault answers; the look-up by name; the file-system names.
#include <gtest/gtest.h>

#include <map>

#include "DriveList.h"
#include "RebuildConditions.h"

namespace {

// Stands in for the controller with plain fields, so a row can set any mix of answers without a
// running rebuild.
struct ScriptedController : RebuildConditionsHost {
  bool busy = false;
  bool rebuilding = false;
  bool imageRebuild = false;
  std::map<std::string, int32_t> results;
  bool isBusy() const override { return busy; }
  bool isRebuilding() const override { return rebuilding; }
  bool isRebuildingDiskImage() const override { return imageRebuild; }
  // No entry means that no result is known: the answer is false and *code is left alone. This
  // keeps "never rebuilt" apart from a stored 0, which stands for a successful rebuild.
  bool resultCodeOfDrive(const DriveInfoClass& drive, int32_t* code) const override {
    const auto it = results.find(drive.BSDName());
    if (it == results.end()) return false;
    *code = it->second;
    return true;
  }
  std::string appName() const override { return "Brindlewick"; }
};

// One flag bit by its number, as a 64-bit value because the rows go up to bit 44. B(8) is 256.
constexpr uint64_t B(unsigned n) { return uint64_t{1} << n; }
constexpr auto G = RebuildStatusColor::kReady;
constexpr auto R = RebuildStatusColor::kRed;

// One drive with the controller's answers, followed by what must come out: the lines in their
// exact order and the verdict. A result counts just when hasResult is set, since 0 is a result
// too.
struct Row {
  const char* what;
  uint64_t flags;
  uint32_t attributes;
  uint32_t blockSize;
  uint64_t blockCount;
  bool busy;
  bool rebuilding;
  bool hasResult;
  int32_t result;
  std::vector<RebuildStatus> lines;
  bool can;
};

// Several rows set more than one condition to pin down which of them wins; there the expected list
// has the line of the winner. Other rows show lines adding up, such as a lock reported after the
// main verdict.
TEST(RebuildConditions, DriveRecordsAndControllerAnswersGiveTheirLines) {
  const uint64_t hfsPlus = B(8) | B(9) | B(17);
  // The size limit for disks without HFS Plus. 4096 times tib / 4096 blocks is exactly 2^40 bytes
  // and refused, one block less is accepted. The row with 0x80000000 times 2^40 comes to 2^71,
  // whose low 64 bits are 0, so a plain 64-bit product would wrongly look small.
  const uint64_t tib = uint64_t{1} << 40;
  const std::vector<Row> rows = {
      {"damaged map wins over startup", B(18) | B(32), 0, 512, 100, false, false, false, 0,
       {{false, R, "Directory cannot be rebuilt, the partition map may be corrupt."}}, false},
      {"APFS before newer-OS", B(20) | B(12), 0, 512, 100, false, false, false, 0,
       {{false, R, "Directory cannot be rebuilt because the file system is a newer version."}}, false},
      {"APFS needs newer OS", B(23) | B(22), 0, 512, 100, false, false, false, 0,
       {{false, R, "Directory cannot be rebuilt, a newer version of OS X is required."}}, false},
      {"offline APFS", B(22) | B(13), 0, 512, 100, false, false, false, 0,
       {{false, R, "This is offline, unavailable Apple File System storage."}}, false},
      {"offline Core Storage", B(13), 0, 512, 100, false, false, false, 0,
       {{false, R, "This is an offline, unavailable Core Storage disk."}}, false},
      {"unsupported", B(14), 0, 512, 100, false, false, false, 0,
       {{false, R, "Directory cannot be rebuilt, the file system is unsupported."}}, false},
      {"startup", hfsPlus | B(32) | B(33), 0, 512, 100, false, false, false, 0,
       {{false, R, "Directory cannot be rebuilt because this is the startup disk."}}, false},
      {"holds the application", hfsPlus | B(33), 0, 512, 100, false, false, false, 0,
       {{false, R, "Directory cannot be rebuilt, Brindlewick resides on this disk."}}, false},
      {"restricted", hfsPlus | B(44), 0, 512, 100, false, false, false, 0,
       {{false, R, "Directory must be rebuilt from a Recovery disk because of macOS access security restrictions."}},
       false},
      {"hardware failure", hfsPlus | B(35), 0, 512, 100, false, false, false, 0,
       {{false, R, "Directory cannot be rebuilt due to disk hardware failure (-36, 802)."}}, false},
      {"external journal on a newer system goes on", hfsPlus | B(38), 0, 512, 100, false, false, false, 0,
       {{true, G, "Directory is ready to be rebuilt."}}, true},
      {"virtual memory, then the later steps", hfsPlus | B(36), 0, 512, 100, false, false, false, 0,
       {{false, R, "Directory cannot be rebuilt, this disk contains virtual memory."}}, false},
      {"cancelled last time", hfsPlus | B(36), 0, 512, 100, false, false, true, 2151,
       {{false, R, "Directory cannot be rebuilt, this disk contains virtual memory."},
        {true, G, "Rebuilding was canceled."}},
       true},
      {"rebuilt last time", hfsPlus, 0, 512, 100, false, false, true, 0,
       {{true, G, "Directory has been successfully rebuilt and replaced."}}, true},
      {"stopped by an error", hfsPlus, 0, 512, 100, false, false, true, -2403,
       {{true, G, "Rebuilding was stopped because of an error (-2403)."}}, true},
      {"result hidden while busy", hfsPlus, 0, 512, 100, true, true, true, 0,
       {{true, G, "Directory is currently being rebuilt."}}, true},
      {"no HFS Plus, exactly 2^40 bytes", B(17), 0, 4096, tib / 4096, false, false, false, 0,
       {{false, R, "Directory cannot be rebuilt, the size of this Standard Disk is unsupported."}}, false},
      {"no HFS Plus, one block less", B(17), 0, 4096, tib / 4096 - 1, false, false, false, 0,
       {{true, G, "Directory is ready to be rebuilt."}}, true},
      {"product beyond 64 bits", B(17), 0, 0x80000000u, uint64_t{1} << 40, false, false, false, 0,
       {{false, R, "Directory cannot be rebuilt, the size of this Standard Disk is unsupported."}}, false},
      {"HFS Plus over 2^40 bytes", hfsPlus, 0, 4096, tib, false, false, false, 0,
       {{true, G, "Directory is ready to be rebuilt."}}, true},
      {"locked and ready", hfsPlus | B(2), 0, 512, 100, false, false, false, 0,
       {{true, G, "Directory is ready to be rebuilt and previewed."},
        {true, G, "Directory cannot be replaced because this disk is locked."}},
       true},
      {"locked while an operation runs", hfsPlus | B(2), 0, 512, 100, true, false, false, 0,
       {{true, G, "Directory is ready to be rebuilt and previewed."}}, true},
      {"read-only attribute while rebuilding", hfsPlus, kDriveAttributeNotWritable, 512, 100, true, true, false, 0,
       {{true, G, "Directory is currently being rebuilt."}}, true},
      {"locked and not ready", hfsPlus | B(2) | B(36), 0, 512, 100, false, false, false, 0,
       {{false, R, "Directory cannot be rebuilt, this disk contains virtual memory."},
        {false, R, "Directory cannot be replaced because this disk is locked."}},
       false},
      {"not ready, not locked, busy", hfsPlus | B(34), 0, 512, 100, true, false, false, 0, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DriveInfoClass drive;
    ASSERT_TRUE(drive.SetBSDName("loop7p1"));
    drive.mFlags = row.flags;
    drive.mAttributes = row.attributes;
    drive.mBlockSize = row.blockSize;
    drive.mBlockCount = row.blockCount;
    // Set for every row, though the hardware failure row is the one whose line quotes -36. The
    // others prove that an error code alone, without flag bit 35, changes nothing.
    drive.mErrorCode = -36;
    drive.mErrorLine = kDriveLineMountedRead;
    ScriptedController host;
    host.busy = row.busy;
    host.rebuilding = row.rebuilding;
    if (row.hasResult) host.results["loop7p1"] = row.result;
    // A line left from an earlier call must be gone afterwards. The last row depends on it most,
    // because it expects no lines at all.
    std::vector<RebuildStatus> lines = {{true, G, "stale"}};
    EXPECT_EQ(CanRebuildDrive(host, &drive, &lines), row.can);
    EXPECT_EQ(lines, row.lines);
    // The list is optional: with a null pointer the verdict must be the same.
    EXPECT_EQ(CanRebuildDrive(host, &drive, nullptr), row.can);
  }
  ScriptedController host;
  std::vector<RebuildStatus> lines = {{true, G, "stale"}};
  // A null drive gives false and still empties the list.
  EXPECT_FALSE(CanRebuildDrive(host, nullptr, &lines));
  EXPECT_TRUE(lines.empty());
}

// For an image, being in use decides the verdict, while a running operation changes the text. In
// use and busy gives the text of a running rebuild with a false verdict; not in use and busy gives
// the same text with a true one.
TEST(RebuildConditions, FileVaultImagesAnswerByUseAndBusiness) {
  struct FvRow {
    bool inUse, busy, imageRebuild;
    RebuildStatus line;
    bool can;
  };
  const std::vector<FvRow> rows = {
      {true, false, false, {false, R, "FileVault cannot be rebuilt because it is currently in use."}, false},
      {true, false, true, {false, G, "Directory is currently being rebuilt."}, false},
      {true, true, false, {false, G, "Directory is currently being rebuilt."}, false},
      {false, false, false, {true, G, "FileVault is ready to be rebuilt."}, true},
      {false, true, false, {true, G, "Directory is currently being rebuilt."}, true},
  };
  for (const FvRow& row : rows) {
    FileVaultInfoClass image;
    image.mFlags = row.inUse ? kFileVaultInUse : 0;
    ScriptedController host;
    host.busy = row.busy;
    host.imageRebuild = row.imageRebuild;
    std::vector<RebuildStatus> lines;
    EXPECT_EQ(CanRebuildFileVault(host, &image, &lines), row.can);
    // Each of these rows yields exactly one line, unlike drives, which can have two or none.
    EXPECT_EQ(lines, std::vector<RebuildStatus>{row.line});
  }
  ScriptedController host;
  std::vector<RebuildStatus> lines;
  EXPECT_FALSE(CanRebuildFileVault(host, nullptr, &lines));
  EXPECT_TRUE(lines.empty());
}

// Appends the lowest byte first: the value 1 in four bytes becomes 01 00 00 00. The count must not
// pass 8, because a shift by 64 bits or more is undefined for this type.
void PutLE(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A 'BlFV' reply of one image in use whose identifier is the given text.
std::string OneImageInUse(const std::string& identifier) {
  // The fixed part takes 22 bytes: the number of images in 4, then flags in 4, a zero in 4, a zero
  // in 8 and the kind of image in 2. The texts follow in a set order with the identifier last.
  std::string out;
  PutLE(out, 1, 4);
  PutLE(out, kFileVaultInUse, 4);
  PutLE(out, 0, 4);
  PutLE(out, 0, 8);
  PutLE(out, kFileVaultSparseImage, 2);
  for (const std::string& t : {std::string("ann"), std::string("ann.sparseimage"), std::string("HD"),
                               std::string("/Users/ann"), std::string("/Users/ann/ann.sparseimage"), identifier}) {
    // Texts have a length in front and no terminator, so "ann" takes 4 + 3 = 7 bytes.
    PutLE(out, t.size(), 4);
    out += t;
  }
  return out;
}

// CanRebuild() gets just a name and finds the record in the lists that the process shares. The
// test first fills the FileVault list alone, then adds a drive of the same name and sees the
// answer change.
TEST(RebuildConditions, ANameIsLookedUpAsADriveBeforeAFileVaultImage) {
  const std::string both = OneImageInUse("File Vault 3");
  ASSERT_EQ(ParseFileVaultList(reinterpret_cast<const uint8_t*>(both.data()), both.size()), 0);
  ScriptedController host;
  std::vector<RebuildStatus> lines;
  // No drive has this name yet, so the look-up goes on to the images and reports the one in use.
  EXPECT_FALSE(CanRebuild(host, "File Vault 3", &lines));
  EXPECT_EQ(lines, (std::vector<RebuildStatus>{{false, R, "FileVault cannot be rebuilt because it is currently in use."}}));

  DriveInfoClass* drive = DriveInfoClass::InitAndAppend("Same name");
  // The drive takes the identifier of the image as its BSD name; the name given when it was
  // appended plays no part in the look-up.
  ASSERT_TRUE(drive->SetBSDName("File Vault 3"));
  drive->mFlags = B(8) | B(9);
  // The image is still listed and in use, so a true verdict can come from the drive alone.
  EXPECT_TRUE(CanRebuild(host, "File Vault 3", &lines));
  EXPECT_EQ(lines, (std::vector<RebuildStatus>{{true, G, "Directory is ready to be rebuilt."}}));

  lines = {{true, G, "stale"}};
  // A name found in neither list gives false and clears the lines, as a null name gives false too.
  EXPECT_FALSE(CanRebuild(host, "loop99", &lines));
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(CanRebuild(host, nullptr, &lines));
  // The drive list outlives the test, so the drive added here has to go before other tests look up
  // names.
  DisposeDriveList();
  ASSERT_EQ(ParseFileVaultList(nullptr, 0), 2);
}

// Rows with several bits show which is looked at first: 38 before 37, 16 before 11, 11 before 9
// and 9 before 8. Bits 10 and 21 add the case-sensitive wording to their file systems.
TEST(RebuildConditions, FileSystemNamesFollowTheFlagsInOrder) {
  const struct {
    uint64_t flags;
    const char* ownName;
    const char* expected;
  } rows[] = {
      {B(38) | B(10) | B(37), "", "Mac OS Extended (Case sensitive, External Journal)"},
      {B(38) | B(37), "", "Mac OS Extended (External Journal)"},
      {B(10) | B(37), "", "Mac OS Extended (Case sensitive, Journaled)"},
      {B(10), "", "Mac OS Extended (Case sensitive)"},
      {B(37) | B(9), "", "Mac OS Extended (Journaled)"},
      {B(16) | B(11), "", "Core Storage"},
      {B(11) | B(9), "", "Mac OS Extended (New format)"},
      {B(9) | B(8), "", "Mac OS Extended"},
      {B(8), "", "Mac OS Extended (Embedded)"},
      {B(21) | B(20), "", "Apple File System (Case sensitive)"},
      {B(20), "", "Apple File System"},
      {B(18), "ext4", "ext4"},
      {B(18), "", "Damaged Drive"},
      {0, "vfat", "vfat"},
      {0, "", "[unknown]"},
  };
  for (const auto& row : rows) {
    DriveInfoClass drive;
    drive.mFlags = row.flags;
    // The drive's own name matters for a damaged map and for no flags at all, where "ext4" and
    // "vfat" come back unchanged.
    ASSERT_TRUE(drive.SetFileSystemName(row.ownName));
    EXPECT_EQ(FileSystemString(drive), row.expected) << row.flags;
  }
}

}  // namespace
