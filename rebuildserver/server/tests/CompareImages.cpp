// Pairs of populated volume images and catalog record edits for the compare tests.
#include "CompareImages.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "HeaderEdits.h"
#include "HfsFixtureTool.h"
#include "VolumeImages.h"
#include "hfs/HFSFormat.h"

namespace comparetest {

namespace {

// One date for every file and folder in both trees, so that the time at which each was written
// does not show up as a difference.
constexpr time_t kFixedTime = 1600000000;

// Puts a zero byte before each character, so "ab" becomes 00 61 00 62. This is right for ASCII
// only.
std::string Utf16BE(const std::string& ascii) {
  std::string bytes;
  for (char c : ascii) bytes += std::string{'\0', c};
  return bytes;
}

// Sets access and modification time alike. With AT_SYMLINK_NOFOLLOW a symbolic link gets the date
// itself and its target is left alone.
void SetFixedTime(const std::string& path) {
  const timespec times[2] = {{kFixedTime, 0}, {kFixedTime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The places where the name lies as a catalog key's or thread's name: its length, then its
// units (big-endian).
std::vector<size_t> NamePlaces(const std::string& bytes, const std::string& name) {
  // The length is a big-endian u16 whose upper byte is fixed at 0, so names may have at most 255
  // units. "ab" is searched for as 00 02 00 61 00 62, anywhere in the image.
  std::string pattern;
  pattern += char(0);
  pattern += char(name.size());
  pattern += Utf16BE(name);
  std::vector<size_t> places;
  for (size_t at = bytes.find(pattern); at != std::string::npos; at = bytes.find(pattern, at + 1))
    places.push_back(at);
  return places;
}

uint16_t BE16(const std::string& bytes, size_t at) {
  // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended and spoiling the
  // upper half. The caller makes sure that at + 1 is inside the string.
  return uint16_t((uint8_t(bytes[at]) << 8) | uint8_t(bytes[at + 1]));
}

}  // namespace

// The date is set once the temporary stream has closed, since writing afterwards would move it
// again.
void FixedFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  SetFixedTime(path);
}

// No date is set here, because adding files to the folder would change it; FixTimes does that when
// the tree is complete.
void FixedFolder(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

// Works depth first and dates the folder itself last, after its listing has been read, since
// reading can move the access time. Names are collected and the directory closed before
// descending, so nesting holds no handles open. lstat keeps it from entering a folder through a
// symbolic link.
void FixTimes(const std::string& root) {
  if (DIR* dir = opendir(root.c_str())) {
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir))
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
    closedir(dir);
    for (const std::string& name : names) {
      struct stat st {};
      const std::string path = root + "/" + name;
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) FixTimes(path);
      else SetFixedTime(path);
    }
  }
  SetFixedTime(root);
}

// Both images start from the bytes of one empty volume, so they share whatever was set when it was
// made, and differ by what the two callbacks put in their trees. Each tree is filled, dated and
// then copied into its image, in that order, so that the image receives the fixed dates.
void MakePair(const bwtest::TempDir& dir, const std::function<void(const std::string&)>& fillA,
              const std::function<void(const std::string&)>& fillB, std::string* a, std::string* b) {
  const std::string empty = dir / "empty.img";
  bwtest::MakeVolume(empty, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 8ull << 20, .blockSize = 4096,
                             .name = "Compared"});
  const std::string bytes = bwtest::ReadFileBytes(empty);
  *a = dir / "a.img";
  *b = dir / "b.img";
  const std::pair<std::string, const std::function<void(const std::string&)>*> sides[] = {{*a, &fillA},
                                                                                         {*b, &fillB}};
  for (const auto& [image, fill] : sides) {
    bwtest::WriteFileBytes(image, bytes);
    const std::string root = image + ".tree";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    (*fill)(root);
    FixTimes(root);
    const bwtest::CommandResult populate = bwtest::RunHfsFixture({"populate", image, root});
    ASSERT_EQ(populate.exitCode, 0) << populate.err;
  }
  // The sides are populated one after the other, so their volume modification dates may differ.
  // The date of a is written into both header copies of b to take that difference away.
  const uint32_t modified = bwtest::HeaderField(*a, bwtest::Copy::Primary, vhdr::kModifyDate, 4);
  bwtest::SetHeaderField(*b, bwtest::Copy::Both, vhdr::kModifyDate, 4, modified);
}

// The stored length is not touched, so both names must have the same number of characters. The
// replacement starts 2 bytes in, just past the length. Records are not moved to suit the new
// name's sort order. The result counts every place changed, key and thread alike, and is 0 if the
// name is absent.
int RenameInCatalog(const std::string& image, const std::string& from, const std::string& to) {
  EXPECT_EQ(from.size(), to.size());
  std::string bytes = bwtest::ReadFileBytes(image);
  const std::vector<size_t> places = NamePlaces(bytes, from);
  const std::string replacement = Utf16BE(to);
  for (size_t at : places) bytes.replace(at + 2, replacement.size(), replacement);
  bwtest::WriteFileBytes(image, bytes);
  return int(places.size());
}

// Tells the file's or folder's own record from the other places where its name lies. For "a.txt"
// the key length must be 6 + 2 * 5 = 16, and the record starts 18 bytes after the key does.
// Returns the first match, or 0, which no real record can have because a key precedes it.
uint64_t RecordOffset(const std::string& image, const std::string& name) {
  const std::string bytes = bwtest::ReadFileBytes(image);
  for (size_t at : NamePlaces(bytes, name)) {
    // A leaf key: u16 key length, u32 parent, then the name.
    if (at < 6) continue;
    const size_t keyStart = at - 6;
    const uint16_t keyLength = BE16(bytes, keyStart);
    if (keyLength != 6 + 2 * name.size()) continue;
    const size_t record = keyStart + 2 + keyLength;
    if (record + 2 > bytes.size()) continue;
    const uint16_t type = BE16(bytes, record);
    // Types 1 and 2 are the folder and file records of HFS Plus; thread records have types 3 and 4
    // and are passed over.
    if (type == 1 || type == 2) return record;
  }
  return 0;
}

// Reads width bytes from the record's start plus offset, most significant first, so 00 00 01 02
// gives 258. The result holds at most 4 bytes.
uint32_t RecordField(const std::string& image, const std::string& name, size_t offset, int width) {
  const uint64_t record = RecordOffset(image, name);
  EXPECT_NE(record, 0u) << name;
  const std::string bytes = bwtest::ReadFileBytes(image);
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | uint8_t(bytes[record + offset + i]);
  return value;
}

void SetRecordField(const std::string& image, const std::string& name, size_t offset, int width, uint32_t value) {
  const uint64_t record = RecordOffset(image, name);
  ASSERT_NE(record, 0u) << name;
  std::string bytes = bwtest::ReadFileBytes(image);
  // Fills the field from its last byte backwards to store it big-endian: 0x1234 in a width of 2
  // becomes 12 34. Bits that do not fit in the width are dropped.
  for (int i = width - 1; i >= 0; --i) {
    bytes[record + offset + i] = char(value & 0xFF);
    value >>= 8;
  }
  bwtest::WriteFileBytes(image, bytes);
}

}  // namespace comparetest
