// The catalog of a volume as hfsfixture list shows it, and the fork extents of its files.
#include "CatalogListing.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "btree/LeafRecordWalk.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "names/TextEncodings.h"
#include "names/UTFConversion.h"
#include "volume/CatalogLookup.h"

namespace bwtest {

namespace {

// Finder types and creators of links.
constexpr uint32_t kHardLinkType = FourCC("hlnk");
constexpr uint32_t kHardLinkCreator = FourCC("hfs+");
constexpr uint32_t kSymlinkType = FourCC("slnk");
constexpr uint32_t kSymlinkCreator = FourCC("rhap");
constexpr uint32_t kDirLinkType = FourCC("fdrp");
constexpr uint32_t kDirLinkCreator = FourCC("MACS");

// count is in UTF-16 units while UnicodeToUTF8 takes bytes, hence count * 2. A unit gives at most
// 3 bytes of UTF-8, so a name of 255 units needs no more than 765 of the 1024 bytes. A name that
// does not convert throws, and nothing here catches it: it leaves ListCatalog as an exception, not
// as a status.
std::string UnitsToUTF8(const uint16_t* units, size_t count) {
  uint8_t utf8[1024];
  size_t written = 0;
  if (UnicodeToUTF8(units, count * 2, utf8, &written, sizeof utf8, u':', 0) != kNoErr)
    throw std::runtime_error("a name does not convert to UTF-8");
  return std::string(reinterpret_cast<const char*>(utf8), written);
}

std::string KeyName(const uint8_t* key, bool isHFSPlus) {
  if (isHFSPlus) {
    // The key is in host order. The stored length is capped both in the loop and in the call
    // below, so a damaged length can neither overrun units nor have unset units converted.
    const uint16_t length = LoadU16(key + hfskey::kPlusCatNameLength);
    uint16_t units[hfskey::kMaxHFSPlusNameLength];
    for (uint16_t i = 0; i < length && i < hfskey::kMaxHFSPlusNameLength; ++i)
      units[i] = LoadU16(key + hfskey::kPlusCatName + 2 * i);
    return UnitsToUTF8(units, std::min<uint16_t>(length, hfskey::kMaxHFSPlusNameLength));
  }
  // The converted name keeps the Pascal layout: unicode[0] is the length and the units start at
  // unicode[1]. That is why the array has 256 entries for at most 255 units.
  uint16_t unicode[256] = {};
  if (ConvertPascalToUnicode(key + hfskey::kHFSCatName, unicode) != kNoErr)
    throw std::runtime_error("an HFS name does not convert");
  return UnitsToUTF8(unicode + 1, unicode[0]);
}

// Returns either a literal or the text of *scratch, so scratch must outlive the use of the
// pointer. A hard link to inode 25 gives "hardlink:25".
const char* KindText(const CatalogItem& item, std::string* scratch) {
  switch (item.kind) {
    case ItemKind::Folder: return "dir";
    case ItemKind::File: return "file";
    case ItemKind::Symlink: return "symlink";
    case ItemKind::HardLink: *scratch = "hardlink:" + std::to_string(item.linkTarget); break;
    case ItemKind::DirLink: *scratch = "dirlink:" + std::to_string(item.linkTarget); break;
  }
  return scratch->c_str();
}

// Paths of folders, through the library's walk up the threads, without the volume's name.
class FolderPaths {
 public:
  // catalog and problems are borrowed and must outlive this object. PathOf appends to problems
  // while the listing is being made.
  FolderPaths(BTreeAbstractClass* catalog, bool isHFSPlus, std::vector<std::string>* problems)
      : mCatalog(catalog), mIsHFSPlus(isHFSPlus), mProblems(problems) {}

  // "/A/B/" for a folder; false when its chain of threads is broken.
  bool PathOf(uint32_t folderID, std::string* path) {
    // Each folder is looked up once and its result kept, failures included. A broken folder with a
    // hundred children therefore adds one line to problems, not a hundred.
    auto it = mPaths.find(folderID);
    if (it == mPaths.end()) {
      std::string full;
      const StatusCode err = GetUTF8PathOfCNID(mCatalog, nullptr, mIsHFSPlus, folderID, 0, &full);
      if (err != kNoErr) {
        mProblems->push_back("no path to folder " + std::to_string(folderID) + " (status " + std::to_string(err) +
                             ")");
        // An empty string stands for failure in mPaths. It cannot be mistaken for a path, since a
        // good one starts with '/'.
        full.clear();
      } else {
        // "Vol/A/B/" becomes "/A/B/", and the root folder's "Vol/" becomes "/".
        full = full.substr(full.find('/'));  // the volume's name goes
      }
      it = mPaths.emplace(folderID, full).first;
    }
    *path = it->second;
    return !path->empty();
  }

 private:
  BTreeAbstractClass* mCatalog;
  bool mIsHFSPlus;
  std::vector<std::string>* mProblems;
  std::map<uint32_t, std::string> mPaths;
};

// Appends a record's extents up to its first empty one.
void AppendExtents(const uint8_t* record, bool isHFSPlus, std::vector<ForkExtent>* out) {
  // A record has a fixed number of descriptors, 8 on HFS Plus and 3 on HFS, so the format alone
  // sets how far the loop may read.
  const size_t count = isHFSPlus ? hfsplusext::kExtentsPerRecord : hfsext::kExtentsPerRecord;
  for (size_t i = 0; i < count; ++i) {
    ForkExtent e;
    if (isHFSPlus) {
      const uint8_t* d = record + i * hfsplusext::kDescriptorSize;
      e = {LoadU32(d + hfsplusext::kStartBlock), LoadU32(d + hfsplusext::kBlockCount)};
    } else {
      const uint8_t* d = record + i * hfsext::kDescriptorSize;
      e = {LoadU16(d + hfsext::kStartBlock), LoadU16(d + hfsext::kBlockCount)};
    }
    // Descriptors after an empty one are ignored even if they are filled: block counts 5, 3, 0, 7
    // give two extents.
    if (e.count == 0) break;
    out->push_back(e);
  }
}

}  // namespace

// The item is built in a local and copied out at the end, so *item stays untouched when the result
// is false or a name conversion throws.
bool ItemFromRecord(const uint8_t* key, const uint8_t* record, uint16_t size, bool isHFSPlus, CatalogItem* item) {
  CatalogItem it;
  // The record type takes two bytes, so a shorter record cannot even be classified.
  if (size < 2) return false;
  if (isHFSPlus) {
    const int16_t type = int16_t(LoadU16(record));
    // A record may be longer than its fixed size, never shorter, because the fields below are read
    // at fixed offsets. Thread records match neither type and end in the false return.
    if (type == hfspluscat::kFolderRecord && size >= hfspluscat::kFolderRecordSize) {
      it.kind = ItemKind::Folder;
      it.cnid = LoadU32(record + hfspluscat::kFolderID);
    } else if (type == hfspluscat::kFileRecord && size >= hfspluscat::kFileRecordSize) {
      // kind keeps its default, File, unless one of the type and creator pairs below matches.
      it.cnid = LoadU32(record + hfspluscat::kFileID);
      it.dataSize = LoadU64(record + hfspluscat::kDataFork + hfsplusfork::kLogicalSize);
      it.rsrcSize = LoadU64(record + hfspluscat::kResourceFork + hfsplusfork::kLogicalSize);
      const uint32_t fileType = LoadU32(record + hfspluscat::kUserInfo + finderinfo::kFileType);
      const uint32_t creator = LoadU32(record + hfspluscat::kUserInfo + finderinfo::kFileCreator);
      // Type and creator must both match; a file with only one of them stays a plain file. The
      // special field is read as a target just for the two link kinds, since for other files it
      // can hold something else.
      if (fileType == kHardLinkType && creator == kHardLinkCreator) {
        it.kind = ItemKind::HardLink;
        it.linkTarget = LoadU32(record + hfspluscat::kSpecial);
      } else if (fileType == kDirLinkType && creator == kDirLinkCreator) {
        it.kind = ItemKind::DirLink;
        it.linkTarget = LoadU32(record + hfspluscat::kSpecial);
      } else if (fileType == kSymlinkType && creator == kSymlinkCreator) {
        // A symlink keeps linkTarget at 0. Its target is a path stored in the data fork, so
        // dataSize is the length of that path.
        it.kind = ItemKind::Symlink;
      }
    } else {
      return false;
    }
    it.parentID = LoadU32(key + hfskey::kPlusCatParentID);
  } else {
    // An HFS record yields only folders and files here; links are recognized on HFS Plus alone.
    // The 32-bit fork sizes widen into the item's 64-bit fields.
    const uint16_t type = LoadU16(record);
    if (type == hfscat::kFolderRecord && size >= hfscat::kFolderRecordSize) {
      it.kind = ItemKind::Folder;
      it.cnid = LoadU32(record + hfscat::kFolderID);
    } else if (type == hfscat::kFileRecord && size >= hfscat::kFileRecordSize) {
      it.cnid = LoadU32(record + hfscat::kFileNumber);
      it.dataSize = LoadU32(record + hfscat::kDataLogicalLength);
      it.rsrcSize = LoadU32(record + hfscat::kRsrcLogicalLength);
    } else {
      return false;
    }
    it.parentID = LoadU32(key + hfskey::kHFSCatParentID);
  }
  it.name = KeyName(key, isHFSPlus);
  *item = it;
  return true;
}

std::string EscapePath(const std::string& path) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: where char is signed, the bytes of a multi-byte UTF-8 character
  // would be negative, pass the c < 0x20 test and be escaped.
  for (unsigned char c : path) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      // A tab (0x09) becomes "\x09" and a newline "\x0a", so a name can neither add a column to a
      // listing line nor break it in two.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

bool UnescapePath(const std::string& text, std::string* path) {
  // Digits of either case are accepted, although EscapePath writes lowercase ones.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) >= 0 && hex(text[i + 3]) >= 0) {
      // "\x1f" gives 1 * 16 + 15 = 31. Advancing by 3 here and by 1 in the loop passes all four
      // characters. An escape cut short by the end of the text, such as "\x4", fails the bounds
      // test above and returns false with *path unchanged.
      out += char(hex(text[i + 2]) * 16 + hex(text[i + 3]));
      i += 3;
    } else {
      return false;
    }
  }
  *path = out;
  return true;
}

StatusCode ListCatalog(BTreeAbstractClass* catalog, bool isHFSPlus, CatalogListing* listing) {
  *listing = CatalogListing();
  // The work runs in two passes: the walk first gathers the items, and paths and link targets are
  // looked up in the same tree only after it has ended.
  std::vector<CatalogItem> items;
  LeafRecordWalk walk(catalog);
  alignas(4) uint8_t key[LeafRecordWalk::kKeyBufferSize];
  alignas(4) uint8_t record[kCatalogRecordBufferSize];
  uint16_t size = 0;
  StatusCode err = walk.First(key, record, sizeof record, &size);
  for (; err == kNoErr; err = walk.Next(key, record, sizeof record, &size)) {
    CatalogItem item;
    // The reported size is capped at the buffer's, so ItemFromRecord judges a record by bytes that
    // can be in the buffer.
    if (ItemFromRecord(key, record, std::min<uint16_t>(size, sizeof record), isHFSPlus, &item)) items.push_back(item);
  }
  // Running out of records is the normal end of the walk. Any other status returns before a line
  // or a problem has been added, so the listing is empty.
  if (err != kBTRecordNotFoundErr) return err;

  FolderPaths folders(catalog, isHFSPlus, &listing->problems);
  std::vector<std::pair<std::string, std::string>> lines;  // path, line
  lines.reserve(items.size());
  for (CatalogItem& item : items) {
    // A hard link shows the sizes of its inode.
    if (item.kind == ItemKind::HardLink) {
      alignas(4) uint8_t inodeKey[kBTreeMaxKeyBufferSize];
      alignas(4) uint8_t inode[kCatalogRecordBufferSize];
      uint16_t inodeSize = 0;
      CatalogItem target;
      // Only the sizes are taken from the inode; the line keeps the link's own CNID, name and
      // kind. If the inode is not found or is no file or folder record, the link's own sizes stay.
      if (GetCatalogRecordByID(catalog, isHFSPlus, item.linkTarget, inodeKey, inode, 0, &inodeSize) == kNoErr &&
          ItemFromRecord(inodeKey, inode, std::min<uint16_t>(inodeSize, sizeof inode), isHFSPlus, &target)) {
        item.dataSize = target.dataSize;
        item.rsrcSize = target.rsrcSize;
      }
    }
    std::string path;
    // The root folder has no parent folder to give it a path, and its name is the volume's, which
    // the listing leaves out.
    if (item.cnid == hfsid::kRootFolderID) {
      path = "/";
    } else if (folders.PathOf(item.parentID, &path)) {
      path += item.name;
    } else {
      path = "?" + std::to_string(item.parentID) + "/" + item.name;
      listing->unreachable = true;
    }
    std::string kind;
    const std::string escaped = EscapePath(path);
    std::string line = std::string(KindText(item, &kind)) + "\t" + std::to_string(item.cnid) + "\t" +
                       std::to_string(item.dataSize) + "\t" + std::to_string(item.rsrcSize) + "\t" + escaped;
    lines.emplace_back(escaped, std::move(line));
  }
  // Pairs compare by escaped path first and by the whole line second, so items with equal paths
  // still come out in a fixed order. std::string compares chars as unsigned bytes, which puts
  // non-ASCII names after ASCII ones.
  std::sort(lines.begin(), lines.end());
  listing->lines.reserve(lines.size());
  for (auto& entry : lines) listing->lines.push_back(std::move(entry.second));
  return kNoErr;
}

StatusCode ListForkExtents(BTreeAbstractClass* catalog, BTreeAbstractClass* extents, bool isHFSPlus,
                           std::map<uint32_t, FileForkExtents>* forks) {
  forks->clear();
  alignas(4) uint8_t key[LeafRecordWalk::kKeyBufferSize];
  alignas(4) uint8_t record[kCatalogRecordBufferSize];
  uint16_t size = 0;

  LeafRecordWalk files(catalog);
  StatusCode err = files.First(key, record, sizeof record, &size);
  for (; err == kNoErr; err = files.Next(key, record, sizeof record, &size)) {
    const uint16_t length = std::min<uint16_t>(size, sizeof record);
    FileForkExtents file;
    uint32_t cnid = 0;
    if (isHFSPlus && int16_t(LoadU16(record)) == hfspluscat::kFileRecord && length >= hfspluscat::kFileRecordSize) {
      cnid = LoadU32(record + hfspluscat::kFileID);
      AppendExtents(record + hfspluscat::kDataFork + hfsplusfork::kExtents, true, &file.data);
      AppendExtents(record + hfspluscat::kResourceFork + hfsplusfork::kExtents, true, &file.resource);
    } else if (!isHFSPlus && LoadU16(record) == hfscat::kFileRecord && length >= hfscat::kFileRecordSize) {
      cnid = LoadU32(record + hfscat::kFileNumber);
      AppendExtents(record + hfscat::kDataExtents, false, &file.data);
      AppendExtents(record + hfscat::kRsrcExtents, false, &file.resource);
    } else {
      // Folders, threads and file records that are too short get no entry in forks.
      continue;
    }
    file.hasRecord = true;
    (*forks)[cnid] = std::move(file);
  }
  if (err != kBTRecordNotFoundErr) return err;

  // Overflow records by file, fork and start block, then appended in that order.
  std::map<std::tuple<uint32_t, uint8_t, uint32_t>, std::vector<ForkExtent>> overflow;
  // Sized for the larger HFS Plus record; an HFS record of three short descriptors fits as well.
  alignas(4) uint8_t data[hfsplusext::kRecordSize];
  LeafRecordWalk records(extents);
  err = records.First(key, data, sizeof data, &size);
  for (; err == kNoErr; err = records.Next(key, data, sizeof data, &size)) {
    uint32_t fileID = 0, start = 0;
    uint8_t forkType = 0;
    if (isHFSPlus) {
      // A record shorter than its format's full set of descriptors is skipped, because
      // AppendExtents could otherwise read bytes left from the record before.
      if (size < hfsplusext::kRecordSize) continue;
      forkType = key[hfskey::kPlusExtForkType];
      fileID = LoadU32(key + hfskey::kPlusExtFileID);
      start = LoadU32(key + hfskey::kPlusExtStartBlock);
    } else {
      if (size < hfsext::kRecordSize) continue;
      forkType = key[hfskey::kHFSExtForkType];
      fileID = LoadU32(key + hfskey::kHFSExtFileID);
      start = LoadU16(key + hfskey::kHFSExtStartBlock);
    }
    if (fileID < 16) continue;  // the special files and the bad-block file
    // The entry is made even if the record's first extent is empty, so such a file ID still
    // appears in forks. Two records with the same key add to one list.
    std::vector<ForkExtent>& out = overflow[{fileID, forkType, start}];
    AppendExtents(data, isHFSPlus, &out);
  }
  if (err != kBTRecordNotFoundErr) return err;
  for (const auto& [where, list] : overflow) {
    const auto& [fileID, forkType, start] = where;
    // For an ID without a file record this creates an entry whose hasRecord stays false. If the
    // file record covers 20 blocks, overflow records starting at 20 and 36 are appended in that
    // order. A fork type other than the resource fork's counts as data.
    FileForkExtents& file = (*forks)[fileID];
    std::vector<ForkExtent>& fork = forkType == hfskey::kResourceForkType ? file.resource : file.data;
    fork.insert(fork.end(), list.begin(), list.end());
  }
  return kNoErr;
}

}  // namespace bwtest
