// The folder reader over a volume's own trees.
#include "volume/FolderReader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "btree/BTreeFacts.h"
#include "btree/BTreeTypes.h"
#include "btree/LeafRecordWalk.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "hfs/BTreeStatus.h"
#include "hfs/ExtentRecords.h"
#include "hfs/HFSDates.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "hfs/HFSRecordSwap.h"
#include "hfs/HFSSwap.h"
#include "hfs/VolumeSignatures.h"
#include "names/KeyOrder.h"
#include "names/TextEncodings.h"
#include "volume/CatalogLookup.h"
#include "volume/DiskFileBTreeClass.h"
#include "volume/DiskFileIOClass.h"
#include "volume/SpecialFileIO.h"
#include "volume/VolumeFileReader.h"
#include "volume/VolumeHandle.h"
#include "volume/VolumeTrees.h"

namespace {

constexpr uint32_t kJournaledMask = 0x2000;        // volume attribute: the volume has a journal
constexpr uint16_t kHasFolderCountMask = 0x0010;  // folder record flag: folderCount is kept
constexpr uint32_t kFileHardLinkType = FourCC("hlnk");
constexpr uint32_t kFileHardLinkCreator = FourCC("hfs+");
constexpr uint32_t kDirLinkType = FourCC("fdrp");
constexpr uint32_t kDirLinkCreator = FourCC("MACS");
constexpr uint32_t kSymlinkType = FourCC("slnk");
constexpr uint32_t kSymlinkCreator = FourCC("rhap");
constexpr uint16_t kDefaultFolderMode = 040755;
constexpr uint16_t kDefaultFileMode = 0100644;
constexpr size_t kMaxSymlinkTarget = 1024;

// Names as stored in UTF-16.
const char16_t kFileLinkFolderName[] = u"\0\0\0\0HFS+ Private Data";
constexpr size_t kFileLinkFolderNameLength = 21;
const char16_t kDirLinkFolderName[] = u".HFS+ Private Directory Data\r";
constexpr size_t kDirLinkFolderNameLength = 29;
const char16_t kJournalName[] = u".journal";
const char16_t kJournalInfoName[] = u".journal_info_block";

// Extended attributes shown for parts of an item, and the one of compressed files.
constexpr char kFinderInfoName[] = "com.apple.FinderInfo";
constexpr char kResourceForkName[] = "com.apple.ResourceFork";
constexpr char kDecmpfsName[] = "com.apple.decmpfs";
// The most bytes of names a listing of attributes hands out (what one list can hold on Linux).
constexpr size_t kMaxAttributeListBytes = 65536;

// Compressed files: the attribute's header (little-endian {magic, type, u64 size}), its forms,
// and the blocks of the resource-fork form.
constexpr uint32_t kDecmpfsMagic = 0x636D7066;  // 'cmpf' read little-endian
constexpr size_t kDecmpfsHeaderSize = 16;
constexpr uint32_t kDecmpfsZlibInline = 3;
constexpr uint32_t kDecmpfsZlibResource = 4;
constexpr uint32_t kDecmpfsBlockSize = 65536;
constexpr uint32_t kCmpfResourceType = FourCC("cmpf");
// The most an attribute of a compressed file may hold, and the most an inline form may inflate to.
constexpr size_t kMaxDecmpfsAttribute = 1 << 20;
constexpr uint64_t kMaxInlineUncompressed = 16 << 20;
// A compressed block is never much larger than the block it inflates to.
constexpr uint32_t kMaxCompressedBlock = kDecmpfsBlockSize + 4096;

// Plain reads go through a bounce buffer of whole sectors at most this large at a time.
constexpr size_t kMaxBounceBytes = 1 << 20;
// Node buffers of the catalog's cache (at most 256 nodes of 32 KiB: 8 MiB; 2 MiB at 8 KiB nodes).
constexpr uint32_t kCatalogNodeBuffers = 256;
// How many items the log remembers having logged (the set is emptied when full).
constexpr size_t kMaxLoggedItems = 65536;

int64_t UnixTime(uint32_t hfsDate) { return int64_t(hfsDate) - int64_t(kHFSDateUnixOffset); }

// Finder info as its extended attribute shows it: the document ID, the date added and the
// write counter of the extended part are the system's own bookkeeping and read as zeros, and
// so do a symbolic link's type and creator, which only mark it as a link.
std::array<uint8_t, 32> ShownFinderInfo(const FolderReaderItem& item) {
  std::array<uint8_t, 32> shown{};
  std::memcpy(shown.data(), item.finderInfo, shown.size());
  if (item.kind == FolderReaderItemKind::Symlink) std::fill(shown.begin(), shown.begin() + 8, 0);
  std::fill(shown.begin() + 16, shown.begin() + 24, 0);
  std::fill(shown.begin() + 28, shown.end(), 0);
  return shown;
}

bool AllZero(const std::array<uint8_t, 32>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Whether a stored name holds a unit that is shown escaped.
bool NeedsEscape(const uint8_t* key) {
  const uint16_t length = std::min<uint16_t>(LoadU16(key + hfskey::kPlusCatNameLength), hfskey::kMaxHFSPlusNameLength);
  for (uint16_t i = 0; i < length; ++i) {
    const uint16_t u = LoadU16(key + hfskey::kPlusCatName + 2 * i);
    if (u == 0 || (u >= 0xDC00 && u <= 0xDFFF)) return true;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= length) return true;
      const uint16_t next = LoadU16(key + hfskey::kPlusCatName + 2 * (i + 1));
      if (next < 0xDC00 || next > 0xDFFF) return true;
      ++i;
    }
  }
  return false;
}

// A catalog key and record as the tree hands them out (host order).
struct CatalogRecord {
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
  alignas(4) uint8_t record[kCatalogRecordBufferSize] = {};
  uint16_t size = 0;
};

void AppendUTF8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(char(cp));
  } else if (cp < 0x800) {
    out->push_back(char(0xC0 | (cp >> 6)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(char(0xE0 | (cp >> 12)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(char(0xF0 | (cp >> 18)));
    out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  }
}

void AppendEscape(uint16_t unit, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  out->push_back('%');
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(unit >> shift) & 0xF]);
}

// UTF-16 units as UTF-8. With slashAsColon a '/' is shown as ':'. Units that have no place in a
// name (NUL, an unpaired surrogate) make the name an escaped one: those units and every '%'
// become "%XXXX".
template <typename Unit>
std::string ShowName(const Unit* units, size_t count, bool slashAsColon) {
  bool escape = false;
  for (size_t i = 0; i < count && !escape; ++i) {
    const uint16_t u = units[i];
    if (u == 0) {
      escape = true;
    } else if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) ++i;
      else escape = true;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      escape = true;
    }
  }
  std::string out;
  out.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
    const uint16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      AppendUTF8(0x10000 + ((uint32_t(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00), &out);
      ++i;
    } else if (u == 0 || (u >= 0xD800 && u <= 0xDFFF) || (escape && u == '%')) {
      AppendEscape(u, &out);
    } else if (slashAsColon && u == '/') {
      out.push_back(':');
    } else {
      AppendUTF8(u, &out);
    }
  }
  return out;
}

// UTF-8 as UTF-16 units (':' taken back to '/' with colonAsSlash); with unescape, "%XXXX"
// stands for the unit it names. False for text that is not UTF-8 or more than maxUnits units.
bool NameUnits(std::string_view name, bool colonAsSlash, bool unescape, size_t maxUnits, std::u16string* units,
               bool* tooLong) {
  units->clear();
  *tooLong = false;
  size_t i = 0;
  while (i < name.size()) {
    const uint8_t c = uint8_t(name[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    if (unescape && c == '%' && i + 5 <= name.size()) {
      uint32_t v = 0;
      bool hex = true;
      for (size_t k = 1; k <= 4; ++k) {
        const char h = name[i + k];
        v <<= 4;
        if (h >= '0' && h <= '9') v |= uint32_t(h - '0');
        else if (h >= 'A' && h <= 'F') v |= uint32_t(h - 'A' + 10);
        else hex = false;
      }
      if (hex) {
        units->push_back(char16_t(v));
        i += 5;
        if (units->size() > maxUnits) return *tooLong = true, false;
        continue;
      }
    }
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      return false;
    }
    if (extra > 0 && i + extra >= name.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const uint8_t d = uint8_t(name[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
    if (cp >= 0x10000) {
      units->push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
      units->push_back(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else if (colonAsSlash && cp == ':') {
      units->push_back(u'/');
    } else {
      units->push_back(char16_t(cp));
    }
    if (units->size() > maxUnits) return *tooLong = true, false;
  }
  return true;
}

// An HFS Plus catalog key {parent, name}.
void MakePlusKey(uint32_t parent, const char16_t* name, size_t length, uint8_t* key) {
  StoreU16(key + hfskey::kPlusCatKeyLength, uint16_t(hfskey::kPlusCatKeyMinLength + 2 * length));
  StoreU32(key + hfskey::kPlusCatParentID, parent);
  StoreU16(key + hfskey::kPlusCatNameLength, uint16_t(length));
  for (size_t i = 0; i < length; ++i) StoreU16(key + hfskey::kPlusCatName + 2 * i, uint16_t(name[i]));
}

uint32_t KeyParent(const uint8_t* key, bool isHFSPlus) {
  return LoadU32(key + (isHFSPlus ? hfskey::kPlusCatParentID : hfskey::kHFSCatParentID));
}

// An attribute key {file, start block, name}.
void MakeAttributeKey(uint32_t fileID, uint32_t startBlock, const char16_t* name, size_t length, uint8_t* key) {
  StoreU16(key + hfskey::kAttrKeyLength, uint16_t(hfskey::kAttrKeyMinLength + 2 * length));
  StoreU16(key + hfskey::kAttrPad, 0);
  StoreU32(key + hfskey::kAttrFileID, fileID);
  StoreU32(key + hfskey::kAttrStartBlock, startBlock);
  StoreU16(key + hfskey::kAttrNameLength, uint16_t(length));
  for (size_t i = 0; i < length; ++i) StoreU16(key + hfskey::kAttrName + 2 * i, uint16_t(name[i]));
}

// Inflates a whole zlib stream into exactly want bytes: false for a damaged stream, one that
// ends early or one that holds more.
bool Inflate(const uint8_t* in, size_t inSize, uint8_t* out, size_t want) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = const_cast<Bytef*>(in);
  stream.avail_in = uInt(inSize);
  stream.next_out = out;
  stream.avail_out = uInt(want);
  int status = inflate(&stream, Z_FINISH);
  const bool whole = status == Z_STREAM_END && stream.total_out == want;
  inflateEnd(&stream);
  return whole;
}

// One compressed unit (an inline form or a block): stored as it is after a marker byte whose
// low four bits are all set, else a zlib stream. Exactly want bytes must come out.
bool DecodeUnit(const uint8_t* in, size_t inSize, uint8_t* out, size_t want) {
  if (want == 0) return true;
  if (inSize == 0) return false;
  if ((in[0] & 0x0F) == 0x0F) {
    if (inSize - 1 < want) return false;
    std::memcpy(out, in + 1, want);
    return true;
  }
  return Inflate(in, inSize, out, want);
}

}  // namespace

// The fork the last read went to.
struct OpenFork {
  uint32_t cnid = 0;
  FolderReaderFork kind = FolderReaderFork::Data;
  bool open = false;
  uint64_t length = 0;
  // Plain forks: the fork's extents.
  DiskFileIOClass file;
  // Compressed data forks.
  bool compressed = false;
  uint32_t form = 0;
  std::vector<uint8_t> inlineBytes;               // the inline form, inflated
  std::unique_ptr<VolumeFileReader> resourcePtr;  // the resource-fork form
  uint64_t tableOffset = 0;                       // where the block table lies in the resource fork
  uint32_t tableLength = 0;                       // the resource's length
  uint32_t blockCount = 0;
  int64_t cachedBlock = -1;
  std::vector<uint8_t> block;

  void Reset() {
    cnid = 0;
    open = false;
    length = 0;
    file.Close();
    compressed = false;
    form = 0;
    inlineBytes.clear();
    inlineBytes.shrink_to_fit();
    if (resourcePtr) resourcePtr->Close();
    resourcePtr.reset();
    tableOffset = 0;
    tableLength = 0;
    blockCount = 0;
    cachedBlock = -1;
  }
};

struct FolderReader::State {
  DiskDevice device;
  std::string label;  // the device's kernel name or the image's path, for the log
  VolumeTrees trees;
  DiskFileIOClass attributesFile;
  DiskFileBTreeClass attributesTree;
  bool hasAttributes = false;
  bool isHFSPlus = false;
  bool binaryNames = false;  // the catalog's names compare binary (HFSX)
  FolderReaderVolumeInfo info;
  VolumeGeometry geometry;
  uint32_t fileLinkFolder = 0;
  uint32_t dirLinkFolder = 0;
  uint32_t journalFile = 0;
  uint32_t journalInfoFile = 0;

  // Where the last listing stopped: the key of the last entry handed out (the listing resumes
  // after it at cursorPosition) and of the one before it (at cursorPosition - 1: a caller whose
  // answer was full when the last entry came asks for that entry again).
  uint32_t cursorFolder = 0;
  uint64_t cursorPosition = 0;
  alignas(4) uint8_t cursorKey[kBTreeMaxKeyBufferSize] = {};
  alignas(4) uint8_t previousKey[kBTreeMaxKeyBufferSize] = {};

  OpenFork fork;
  std::vector<uint8_t> bounce;
  std::unordered_set<uint32_t> logged;

  BTreeAbstractClass* Catalog() { return trees.Catalog(); }
  BTreeAbstractClass* Extents() { return trees.Extents(); }
  VolumeInfoBlock* Header() { return trees.Header(); }

  void LogOnce(uint32_t cnid, const char* what) {
    if (logged.size() >= kMaxLoggedItems) logged.clear();
    if (!logged.insert(cnid).second) return;
    WriteLogMessage("Folder reader: %s: item %u: %s\n", EscapeLogText(label.c_str()).c_str(), cnid, what);
  }

  // The record of a CNID through its thread, with its key.
  StatusCode FetchByID(uint32_t cnid, CatalogRecord* out) {
    if (cnid == 0) return kNoSuchEntryErr;
    StatusCode err = GetCatalogRecordByID(Catalog(), isHFSPlus, cnid, out->key, out->record, 0, &out->size);
    if (err == kBTRecordNotFoundErr) return kNoSuchEntryErr;
    if (err == kParamErr) return kFolderReaderDamagedErr;  // a thread of the wrong kind
    if (err != kNoErr) return err == kMemFullErr ? err : kFolderReaderDamagedErr;
    if (out->size > kCatalogRecordBufferSize) return kFolderReaderDamagedErr;
    return kNoErr;
  }

  // The record of an HFS Plus name in a folder.
  StatusCode FetchByName(uint32_t parent, const char16_t* name, size_t length, CatalogRecord* out) {
    if (length == 0 || length > hfskey::kMaxHFSPlusNameLength) return kNoSuchEntryErr;
    alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
    MakePlusKey(parent, name, length, key);
    StatusCode err = Catalog()->SearchRecord(key, 0, out->key, out->record, kCatalogRecordBufferSize, &out->size,
                                             nullptr, nullptr);
    if (err == kBTRecordNotFoundErr) return kNoSuchEntryErr;
    if (err != kNoErr) return kFolderReaderDamagedErr;
    if (out->size > kCatalogRecordBufferSize) return kFolderReaderDamagedErr;
    return kNoErr;
  }

  uint32_t FindRootItem(const char16_t* name, size_t length) {
    CatalogRecord found;
    if (FetchByName(hfsid::kRootFolderID, name, length, &found) != kNoErr || found.size < 12) return 0;
    return LoadU32(found.record + hfspluscat::kFolderID);  // the same place in file records
  }

  // The name a key holds, as shown.
  StatusCode KeyName(const uint8_t* key, std::string* name) {
    if (isHFSPlus) {
      const uint16_t keyLength = LoadU16(key + hfskey::kPlusCatKeyLength);
      const uint16_t length = LoadU16(key + hfskey::kPlusCatNameLength);
      if (length > hfskey::kMaxHFSPlusNameLength || keyLength < hfskey::kPlusCatKeyMinLength + 2u * length)
        return kFolderReaderDamagedErr;
      uint16_t units[hfskey::kMaxHFSPlusNameLength];
      for (uint16_t i = 0; i < length; ++i) units[i] = LoadU16(key + hfskey::kPlusCatName + 2 * i);
      *name = ShowName(units, length, true);
      return kNoErr;
    }
    uint8_t pascal[hfskey::kMaxHFSNameLength + 1] = {};
    const uint8_t* stored = key + hfskey::kHFSCatName;
    pascal[0] = std::min<uint8_t>(stored[0], hfskey::kMaxHFSNameLength);
    std::memcpy(pascal + 1, stored + 1, pascal[0]);
    uint16_t unicode[256] = {};
    if (ConvertPascalToUnicode(pascal, unicode) != kNoErr) {
      // Shown byte by byte as escapes rather than dropped.
      std::string shown;
      for (uint8_t i = 1; i <= pascal[0]; ++i) AppendEscape(pascal[i], &shown);
      *name = shown;
      return kNoErr;
    }
    *name = ShowName(unicode + 1, std::min<uint16_t>(unicode[0], 255), true);
    return kNoErr;
  }

  // Catalog keys in the volume's own order.
  int32_t CompareKeys(const uint8_t* a, const uint8_t* b) const {
    if (!isHFSPlus) return CompareHFSCatalogKeys(a, b);
    return binaryNames ? CompareBinaryCatalogKeys(a, b) : CompareCatalogKeys(a, b);
  }

  // The first record of a folder past a leaf its listing could not read, found from the other
  // side: the folder's records are walked back from its end (where the next CNID's thread would
  // be) through the leaves' backward links, down to the damage or to the record after, the
  // last one the listing handed out (or the folder's thread). kNoErr with the record in *out;
  // kNoSuchEntryErr when nothing of the folder can be read past the damage (also when the
  // search for its end leads into damage: what lies in the damaged leaf is lost, and what lies
  // past it is not the folder's). The walk is bounded by what the catalog's nodes can hold
  // (and the engine refuses a step that does not move down).
  StatusCode FirstRecordPastDamage(uint32_t folderCNID, const uint8_t* after, CatalogRecord* out) {
    if (folderCNID == UINT32_MAX) return kNoSuchEntryErr;
    alignas(4) uint8_t end[kBTreeMaxKeyBufferSize] = {};
    MakeThreadKey(folderCNID + 1, isHFSPlus, end);
    StatusCode err = Catalog()->SearchRecord(end, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
    if (err != kNoErr && err != kBTRecordNotFoundErr) return kNoSuchEntryErr;
    uint32_t totalNodes = 0, nodeSize = 0;
    GetBTreeTotalNodes(Catalog(), &totalNodes);
    GetBTreeNodeSize(Catalog(), &nodeSize);
    const uint64_t limit = uint64_t(totalNodes) * (nodeSize / 8);
    bool found = false;
    CatalogRecord rec;
    for (uint64_t steps = 0; steps < limit; ++steps) {
      if (Catalog()->GetRecord(-1, rec.key, rec.record, kCatalogRecordBufferSize, &rec.size, nullptr, nullptr) !=
          kNoErr)
        break;
      if (KeyParent(rec.key, isHFSPlus) != folderCNID || CompareKeys(rec.key, after) <= 0) break;
      std::memcpy(out->key, rec.key, sizeof out->key);
      std::memcpy(out->record, rec.record, sizeof out->record);
      out->size = rec.size;
      found = true;
    }
    return found ? kNoErr : kNoSuchEntryErr;
  }

  StatusCode BuildItem(const CatalogRecord& rec, bool resolveLinks, FolderReaderItem* item);
  StatusCode BuildPlusItem(const CatalogRecord& rec, FolderReaderItem* item);
  StatusCode BuildHFSItem(const CatalogRecord& rec, FolderReaderItem* item);
  StatusCode ResolveLink(const CatalogRecord& link, bool directory, uint32_t number, FolderReaderItem* item);
  StatusCode CompressedSize(uint32_t cnid, uint64_t* size, uint32_t* form);

  // Attributes.
  StatusCode FindAttribute(uint32_t cnid, const std::u16string& name, std::vector<uint8_t>* record);
  StatusCode ReadAttribute(uint32_t cnid, const std::u16string& name, size_t maxBytes, std::vector<uint8_t>* value,
                           uint64_t* fullSize);

  // Forks.
  StatusCode OpenItemFork(uint32_t cnid, FolderReaderFork kind);
  StatusCode MapPlainFork(const CatalogRecord& rec, FolderReaderFork kind);
  StatusCode ReadPlain(uint64_t offset, size_t length, uint8_t* buffer);
  StatusCode OpenCompressed(const CatalogRecord& rec);
  StatusCode ReadCompressed(uint64_t offset, size_t length, uint8_t* buffer);
  // The record an item's forks are read from: a file hard link's inode file for a link.
  StatusCode FetchForkRecord(uint32_t cnid, CatalogRecord* rec);
};

StatusCode FolderReader::State::BuildItem(const CatalogRecord& rec, bool resolveLinks, FolderReaderItem* item) {
  *item = FolderReaderItem{};
  item->parentCNID = KeyParent(rec.key, isHFSPlus);
  StatusCode err = KeyName(rec.key, &item->name);
  if (err != kNoErr) return err;
  err = isHFSPlus ? BuildPlusItem(rec, item) : BuildHFSItem(rec, item);
  if (err != kNoErr) return err;
  if (!isHFSPlus || !resolveLinks || item->kind != FolderReaderItemKind::File) return kNoErr;
  const uint32_t type = LoadBE32(item->finderInfo + finderinfo::kFileType);
  const uint32_t creator = LoadBE32(item->finderInfo + finderinfo::kFileCreator);
  const uint32_t number = LoadU32(rec.record + hfspluscat::kSpecial);
  if (type == kFileHardLinkType && creator == kFileHardLinkCreator && fileLinkFolder != 0)
    return ResolveLink(rec, false, number, item);
  if (type == kDirLinkType && creator == kDirLinkCreator && dirLinkFolder != 0)
    return ResolveLink(rec, true, number, item);
  return kNoErr;
}

StatusCode FolderReader::State::BuildPlusItem(const CatalogRecord& rec, FolderReaderItem* item) {
  const uint8_t* r = rec.record;
  if (rec.size < 2) return kFolderReaderDamagedErr;
  const int16_t type = int16_t(LoadU16(r + hfspluscat::kRecordType));
  bool folder = false;
  if (type == hfspluscat::kFolderRecord && rec.size >= hfspluscat::kFolderRecordSize) {
    folder = true;
  } else if (type != hfspluscat::kFileRecord || rec.size < hfspluscat::kFileRecordSize) {
    return kFolderReaderDamagedErr;
  }
  const uint32_t cnid = LoadU32(r + (folder ? hfspluscat::kFolderID : hfspluscat::kFileID));
  if (cnid < hfsid::kRootFolderID) return kFolderReaderDamagedErr;
  item->cnid = item->entryCNID = cnid;
  item->createTime = UnixTime(LoadU32(r + hfspluscat::kCreateDate));
  item->modifyTime = UnixTime(LoadU32(r + hfspluscat::kCreateDate + 4));
  item->changeTime = UnixTime(LoadU32(r + hfspluscat::kCreateDate + 8));
  item->accessTime = UnixTime(LoadU32(r + hfspluscat::kCreateDate + 12));
  item->backupTime = UnixTime(LoadU32(r + hfspluscat::kCreateDate + 16));
  item->textEncoding = LoadU32(r + hfspluscat::kTextEncoding);
  uint16_t mode = LoadU16(r + hfspluscat::kFileMode);
  item->flags = uint32_t(r[hfspluscat::kOwnerFlags]) | (uint32_t(r[hfspluscat::kAdminFlags]) << 16);
  if (mode == 0) {
    item->ownerID = 0;
    item->groupID = 0;
  } else {
    item->ownerID = LoadU32(r + hfspluscat::kOwnerID);
    item->groupID = LoadU32(r + hfspluscat::kGroupID);
  }
  std::memcpy(item->finderInfo, r + hfspluscat::kUserInfo, 32);
  SwapFinderInfo(item->finderInfo, !folder, kSwapHostToDisk);
  if (folder) {
    item->kind = FolderReaderItemKind::Folder;
    item->mode = mode == 0 ? kDefaultFolderMode : uint16_t(kFolderReaderModeFolder | (mode & 07777));
    item->valence = LoadU32(r + hfspluscat::kFolderValence);
    item->linkCount = 2;
    if ((LoadU16(r + hfspluscat::kFlags) & kHasFolderCountMask) != 0) {
      const uint32_t sub = LoadU32(r + hfspluscat::kFolderCount);
      item->linkCount = sub < UINT32_MAX - 2 ? sub + 2 : UINT32_MAX;
    }
    return kNoErr;
  }
  const HFSPlusForkData data = LoadHFSPlusForkData(r + hfspluscat::kDataFork);
  const HFSPlusForkData resource = LoadHFSPlusForkData(r + hfspluscat::kResourceFork);
  item->size = data.logicalSize;
  item->resourceSize = resource.logicalSize;
  item->allocatedBytes = (uint64_t(data.totalBlocks) + resource.totalBlocks) * geometry.blockSize;
  const uint32_t ftype = LoadBE32(item->finderInfo + finderinfo::kFileType);
  const uint32_t fcreator = LoadBE32(item->finderInfo + finderinfo::kFileCreator);
  const uint16_t typeBits = mode & kFolderReaderModeTypeMask;
  if (typeBits == kFolderReaderModeSymlink || (typeBits == 0 && ftype == kSymlinkType && fcreator == kSymlinkCreator)) {
    item->kind = FolderReaderItemKind::Symlink;
    item->mode = uint16_t(kFolderReaderModeSymlink | (mode == 0 ? 0755 : (mode & 07777)));
  } else if (typeBits == kFolderReaderModeFile || typeBits == 0) {
    item->kind = FolderReaderItemKind::File;
    item->mode = mode == 0 ? kDefaultFileMode : uint16_t(kFolderReaderModeFile | (mode & 07777));
  } else if (typeBits == kFolderReaderModeFolder) {
    // A file record that calls itself a folder: read as the file it is.
    item->kind = FolderReaderItemKind::File;
    item->mode = uint16_t(kFolderReaderModeFile | (mode & 07777));
  } else {
    item->kind = FolderReaderItemKind::Other;
    item->mode = mode;
  }
  // An inode file of hard links keeps its link count in the special word.
  item->linkCount = 1;
  if (fileLinkFolder != 0 && item->parentCNID == fileLinkFolder) {
    const uint32_t links = LoadU32(r + hfspluscat::kSpecial);
    item->linkCount = links == 0 ? 1 : links;
  }
  if ((item->flags & kFolderReaderCompressedFlag) != 0 && item->kind == FolderReaderItemKind::File) {
    uint32_t form = 0;
    StatusCode err = CompressedSize(cnid, &item->size, &form);
    if (err != kNoErr) return err;
    item->compressed = true;
    item->resourceSize = 0;
  }
  return kNoErr;
}

StatusCode FolderReader::State::BuildHFSItem(const CatalogRecord& rec, FolderReaderItem* item) {
  const uint8_t* r = rec.record;
  if (rec.size < 2) return kFolderReaderDamagedErr;
  const uint16_t type = LoadU16(r + hfscat::kRecordType);
  auto localTime = [](uint32_t date) { return UnixTime(LocalToUTCHFSDate(date)); };
  if (type == hfscat::kFolderRecord && rec.size >= hfscat::kFolderRecordSize) {
    const uint32_t cnid = LoadU32(r + hfscat::kFolderID);
    if (cnid < hfsid::kRootFolderID) return kFolderReaderDamagedErr;
    item->cnid = item->entryCNID = cnid;
    item->kind = FolderReaderItemKind::Folder;
    item->mode = kDefaultFolderMode;
    item->valence = LoadU16(r + hfscat::kFolderValence);
    item->linkCount = 2;
    item->createTime = localTime(LoadU32(r + hfscat::kFolderCreateDate));
    item->modifyTime = item->changeTime = item->accessTime = localTime(LoadU32(r + hfscat::kFolderCreateDate + 4));
    item->backupTime = localTime(LoadU32(r + hfscat::kFolderCreateDate + 8));
    std::memcpy(item->finderInfo, r + hfscat::kFolderUserInfo, 32);
    SwapFinderInfo(item->finderInfo, false, kSwapHostToDisk);
    return kNoErr;
  }
  if (type != hfscat::kFileRecord || rec.size < hfscat::kFileRecordSize) return kFolderReaderDamagedErr;
  const uint32_t cnid = LoadU32(r + hfscat::kFileNumber);
  if (cnid < hfsid::kRootFolderID) return kFolderReaderDamagedErr;
  item->cnid = item->entryCNID = cnid;
  item->kind = FolderReaderItemKind::File;
  item->mode = kDefaultFileMode;
  item->linkCount = 1;
  item->size = LoadU32(r + hfscat::kDataLogicalLength);
  item->resourceSize = LoadU32(r + hfscat::kRsrcLogicalLength);
  item->allocatedBytes = uint64_t(LoadU32(r + hfscat::kDataPhysicalLength)) + LoadU32(r + hfscat::kRsrcPhysicalLength);
  item->createTime = localTime(LoadU32(r + hfscat::kFileCreateDate));
  item->modifyTime = item->changeTime = item->accessTime = localTime(LoadU32(r + hfscat::kFileCreateDate + 4));
  item->backupTime = localTime(LoadU32(r + hfscat::kFileCreateDate + 8));
  std::memcpy(item->finderInfo, r + hfscat::kFileUserInfo, 16);
  std::memcpy(item->finderInfo + 16, r + hfscat::kFileFinderInfo, 16);
  SwapFinderInfo(item->finderInfo, true, kSwapHostToDisk);
  return kNoErr;
}

StatusCode FolderReader::State::ResolveLink(const CatalogRecord& link, bool directory, uint32_t number,
                                            FolderReaderItem* item) {
  char text[32];
  std::snprintf(text, sizeof text, directory ? "dir_%u" : "iNode%u", number);
  std::u16string name;
  for (const char* c = text; *c != 0; ++c) name.push_back(char16_t(*c));
  CatalogRecord target;
  StatusCode err = FetchByName(directory ? dirLinkFolder : fileLinkFolder, name.data(), name.size(), &target);
  if (err == kNoSuchEntryErr) return kFolderReaderDamagedErr;  // a link to nothing
  if (err != kNoErr) return err;
  FolderReaderItem resolved;
  err = BuildItem(target, false, &resolved);
  if (err != kNoErr) return err;
  const bool isFolder = resolved.kind == FolderReaderItemKind::Folder;
  if (isFolder != directory) return kFolderReaderDamagedErr;
  resolved.name = item->name;
  resolved.parentCNID = KeyParent(link.key, true);
  resolved.entryCNID = item->entryCNID;
  resolved.hardLink = true;
  *item = std::move(resolved);
  return kNoErr;
}

StatusCode FolderReader::State::CompressedSize(uint32_t cnid, uint64_t* size, uint32_t* form) {
  std::vector<uint8_t> header;
  uint64_t full = 0;
  static const std::u16string kName(u"com.apple.decmpfs");
  StatusCode err = ReadAttribute(cnid, kName, kDecmpfsHeaderSize, &header, &full);
  if (err == kNoSuchEntryErr || (err == kNoErr && header.size() < kDecmpfsHeaderSize)) {
    LogOnce(cnid, "compressed, without a valid compression attribute");
    return kFolderReaderDamagedErr;
  }
  if (err != kNoErr) return err;
  // The header is little-endian.
  const uint32_t magic = uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
                         uint32_t(header[3]) << 24;
  if (magic != kDecmpfsMagic) {
    LogOnce(cnid, "compression attribute without its signature");
    return kFolderReaderDamagedErr;
  }
  *form = uint32_t(header[4]) | uint32_t(header[5]) << 8 | uint32_t(header[6]) << 16 | uint32_t(header[7]) << 24;
  uint64_t s = 0;
  for (int i = 7; i >= 0; --i) s = (s << 8) | header[8 + i];
  if (s > uint64_t(INT64_MAX)) {
    LogOnce(cnid, "compressed size out of range");
    return kFolderReaderDamagedErr;
  }
  *size = s;
  return kNoErr;
}

StatusCode FolderReader::State::FindAttribute(uint32_t cnid, const std::u16string& name,
                                              std::vector<uint8_t>* record) {
  if (!hasAttributes) return kNoSuchEntryErr;
  if (name.empty() || name.size() > hfskey::kMaxAttrNameLength) return kNoSuchEntryErr;
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
  MakeAttributeKey(cnid, 0, name.data(), name.size(), key);
  alignas(4) uint8_t data[4096];
  uint16_t size = 0;
  StatusCode err = attributesTree.SearchRecord(key, 0, nullptr, data, sizeof data, &size, nullptr, nullptr);
  if (err == kBTRecordNotFoundErr) return kNoSuchEntryErr;
  if (err != kNoErr) return kFolderReaderDamagedErr;
  if (size > sizeof data) return kFolderReaderDamagedErr;
  record->assign(data, data + size);
  return kNoErr;
}

StatusCode FolderReader::State::ReadAttribute(uint32_t cnid, const std::u16string& name, size_t maxBytes,
                                              std::vector<uint8_t>* value, uint64_t* fullSize) {
  if (value) value->clear();
  if (fullSize) *fullSize = 0;
  std::vector<uint8_t> record;
  StatusCode err = FindAttribute(cnid, name, &record);
  if (err != kNoErr) return err;
  if (record.size() < 4) return kFolderReaderDamagedErr;
  const uint32_t type = LoadU32(record.data() + hfsplusattr::kRecordType);
  if (type == hfsplusattr::kInlineDataRecord) {
    if (record.size() < hfsplusattr::kInlineMinSize) return kFolderReaderDamagedErr;
    const uint32_t size = LoadU32(record.data() + hfsplusattr::kInlineSize);
    if (size > record.size() - hfsplusattr::kInlineData) return kFolderReaderDamagedErr;
    if (fullSize) *fullSize = size;
    if (value) {
      const size_t n = std::min<size_t>(size, maxBytes);
      value->assign(record.begin() + hfsplusattr::kInlineData, record.begin() + hfsplusattr::kInlineData + n);
    }
    return kNoErr;
  }
  if (type != hfsplusattr::kForkDataRecord || record.size() < hfsplusattr::kForkDataRecordSize)
    return kFolderReaderDamagedErr;
  const HFSPlusForkData fork = LoadHFSPlusForkData(record.data() + hfsplusattr::kForkData);
  if (fork.logicalSize > uint64_t(fork.totalBlocks) * geometry.blockSize) return kFolderReaderDamagedErr;
  if (fullSize) *fullSize = fork.logicalSize;
  if (value == nullptr || maxBytes == 0 || fork.logicalSize == 0) return kNoErr;
  // The fork's extents: the eight of the record, then overflow records of the attributes tree.
  DiskFileIOClass file;
  uint64_t mapped = 0;
  auto append = [&](const DiskExtent& extent, bool first) {
    return first && !file.IsOpen() ? file.Open(device, extent, false) : file.AppendExtent(extent);
  };
  ForkToMap map;
  map.fileID = cnid;
  map.extents = fork.extents;
  map.totalBlocks = fork.totalBlocks;
  err = MapForkExtents(Header(), trees.EmbeddedOffset(), map, nullptr, append, &mapped);
  if (err != kNoErr) return kFolderReaderDamagedErr;
  const uint64_t want = std::min<uint64_t>(fork.logicalSize, maxBytes);
  while (mapped * geometry.blockSize < want) {
    if (mapped > UINT32_MAX) return kFolderReaderDamagedErr;
    alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
    MakeAttributeKey(cnid, uint32_t(mapped), name.data(), name.size(), key);
    alignas(4) uint8_t data[hfsplusattr::kExtentsRecordSize];
    uint16_t size = 0;
    err = attributesTree.SearchRecord(key, 0, nullptr, data, sizeof data, &size, nullptr, nullptr);
    if (err != kNoErr || size < hfsplusattr::kExtentsRecordSize ||
        LoadU32(data + hfsplusattr::kRecordType) != hfsplusattr::kExtentsRecord)
      return kFolderReaderDamagedErr;
    const uint64_t before = mapped;
    for (size_t i = 0; i < hfsplusext::kExtentsPerRecord; ++i) {
      const uint8_t* e = data + hfsplusattr::kExtents + i * hfsplusext::kDescriptorSize;
      HFSPlusExtentDescriptor extent{LoadU32(e + hfsplusext::kStartBlock), LoadU32(e + hfsplusext::kBlockCount)};
      if (extent.blockCount == 0) break;
      if (uint64_t(extent.startBlock) + extent.blockCount > geometry.totalBlocks) return kFolderReaderDamagedErr;
      DiskExtent sectors;
      HFSPlusExtentToSectors(Header(), trees.EmbeddedOffset(), extent, &sectors);
      err = append(sectors, false);
      if (err != kNoErr) return err == kMemFullErr ? err : kFolderReaderDamagedErr;
      mapped += extent.blockCount;
    }
    if (mapped == before) return kFolderReaderDamagedErr;
  }
  const uint64_t sectors = (want + 511) / 512;
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(sectors * 512);
  } catch (const std::bad_alloc&) {
    return kMemFullErr;
  }
  err = file.ReadSectors(bytes.data(), nullptr, 0, sectors, false);
  if (err != kNoErr) return err == kFileExtentsErr ? kFolderReaderDamagedErr : err;
  bytes.resize(want);
  *value = std::move(bytes);
  return kNoErr;
}

StatusCode FolderReader::State::FetchForkRecord(uint32_t cnid, CatalogRecord* rec) {
  StatusCode err = FetchByID(cnid, rec);
  if (err != kNoErr) return err;
  FolderReaderItem item;
  err = BuildItem(*rec, false, &item);
  if (err != kNoErr) return err;
  if (item.cnid != cnid) return kFolderReaderDamagedErr;
  if (item.kind == FolderReaderItemKind::Folder) return kFolderReaderIsFolderErr;
  if (!isHFSPlus || fileLinkFolder == 0) return kNoErr;
  const uint32_t type = LoadBE32(item.finderInfo + finderinfo::kFileType);
  const uint32_t creator = LoadBE32(item.finderInfo + finderinfo::kFileCreator);
  if (type == kDirLinkType && creator == kDirLinkCreator && dirLinkFolder != 0) return kFolderReaderIsFolderErr;
  if (type != kFileHardLinkType || creator != kFileHardLinkCreator) return kNoErr;
  char text[32];
  std::snprintf(text, sizeof text, "iNode%u", LoadU32(rec->record + hfspluscat::kSpecial));
  std::u16string name;
  for (const char* c = text; *c != 0; ++c) name.push_back(char16_t(*c));
  err = FetchByName(fileLinkFolder, name.data(), name.size(), rec);
  return err == kNoSuchEntryErr ? kFolderReaderDamagedErr : err;
}

StatusCode FolderReader::State::MapPlainFork(const CatalogRecord& rec, FolderReaderFork kind) {
  const bool data = kind == FolderReaderFork::Data;
  ForkToMap map;
  map.forkType = data ? hfskey::kDataForkType : hfskey::kResourceForkType;
  uint64_t logical = 0;
  if (isHFSPlus) {
    const HFSPlusForkData fork =
        LoadHFSPlusForkData(rec.record + (data ? hfspluscat::kDataFork : hfspluscat::kResourceFork));
    map.fileID = LoadU32(rec.record + hfspluscat::kFileID);
    map.extents = fork.extents;
    map.totalBlocks = fork.totalBlocks;
    logical = fork.logicalSize;
  } else {
    map.fileID = LoadU32(rec.record + hfscat::kFileNumber);
    map.extents =
        HFSToHFSPlusExtentRecord(LoadHFSExtentRecord(rec.record + (data ? hfscat::kDataExtents : hfscat::kRsrcExtents)));
    map.totalBlocks =
        LoadU32(rec.record + (data ? hfscat::kDataPhysicalLength : hfscat::kRsrcPhysicalLength)) / geometry.blockSize;
    logical = LoadU32(rec.record + (data ? hfscat::kDataLogicalLength : hfscat::kRsrcLogicalLength));
  }
  fork.length = logical;
  if (logical == 0) return kNoErr;
  uint64_t mapped = 0;
  StatusCode err = MapForkExtents(
      Header(), trees.EmbeddedOffset(), map, Extents(),
      [&](const DiskExtent& extent, bool first) {
        return first ? fork.file.Open(device, extent, false) : fork.file.AppendExtent(extent);
      },
      &mapped);
  if (err != kNoErr) return err == kMemFullErr ? err : kFolderReaderDamagedErr;
  if (logical > mapped * geometry.blockSize) return kFolderReaderDamagedErr;
  return kNoErr;
}

StatusCode FolderReader::State::OpenCompressed(const CatalogRecord& rec) {
  const uint32_t cnid = LoadU32(rec.record + hfspluscat::kFileID);
  static const std::u16string kName(u"com.apple.decmpfs");
  std::vector<uint8_t> attribute;
  uint64_t full = 0;
  StatusCode err = ReadAttribute(cnid, kName, kMaxDecmpfsAttribute, &attribute, &full);
  if (err == kNoSuchEntryErr || (err == kNoErr && (attribute.size() < kDecmpfsHeaderSize || full > attribute.size()))) {
    LogOnce(cnid, "compression attribute missing or too large");
    return kFolderReaderDamagedErr;
  }
  if (err != kNoErr) return err;
  uint64_t size = 0;
  uint32_t form = 0;
  err = CompressedSize(cnid, &size, &form);
  if (err != kNoErr) return err;
  fork.compressed = true;
  fork.form = form;
  fork.length = size;
  if (form == kDecmpfsZlibInline) {
    if (size > kMaxInlineUncompressed) {
      LogOnce(cnid, "inline compressed data too large");
      return kFolderReaderDamagedErr;
    }
    try {
      fork.inlineBytes.resize(size);
    } catch (const std::bad_alloc&) {
      return kMemFullErr;
    }
    if (!DecodeUnit(attribute.data() + kDecmpfsHeaderSize, attribute.size() - kDecmpfsHeaderSize,
                    fork.inlineBytes.data(), size_t(size))) {
      LogOnce(cnid, "inline compressed data damaged");
      return kFolderReaderDamagedErr;
    }
    return kNoErr;
  }
  if (form != kDecmpfsZlibResource) {
    char what[64];
    std::snprintf(what, sizeof what, "compressed in form %u, which is not read", form);
    LogOnce(cnid, what);
    return kFolderReaderCompressionErr;
  }
  // The resource 'cmpf' 1 of the resource fork: a block count, a table of {offset, length}
  // (offsets from the count), the blocks.
  HFSUniStr255 name;
  name.length = std::min<uint16_t>(LoadU16(rec.key + hfskey::kPlusCatNameLength), 255);
  for (uint16_t i = 0; i < name.length; ++i) name.unicode[i] = LoadU16(rec.key + hfskey::kPlusCatName + 2 * i);
  fork.resourcePtr.reset(new (std::nothrow) VolumeFileReader);
  if (!fork.resourcePtr) return kMemFullErr;
  err = fork.resourcePtr->OpenByUnicodeName(&name, KeyParent(rec.key, true), device, 64 * 1024, Catalog(),
                                            Extents(), Header(), trees.EmbeddedOffset(), kResourceForkKind);
  uint64_t at = 0;
  uint32_t length = 0;
  if (err == kNoErr) err = fork.resourcePtr->GetResourcePlace(kCmpfResourceType, 1, &at, &length);
  uint8_t count[4] = {};
  if (err == kNoErr && length < 4) err = kFolderReaderDamagedErr;
  if (err == kNoErr) err = fork.resourcePtr->TransferForkBytes(true, at, 4, count);
  if (err != kNoErr) {
    LogOnce(cnid, "compressed data in the resource fork not found");
    return err == kMemFullErr ? err : kFolderReaderDamagedErr;
  }
  // Little-endian, like the rest of the form.
  const uint32_t n = uint32_t(count[0]) | uint32_t(count[1]) << 8 | uint32_t(count[2]) << 16 | uint32_t(count[3]) << 24;
  const uint64_t need = (size + kDecmpfsBlockSize - 1) / kDecmpfsBlockSize;
  if (n < need || uint64_t(n) > (uint64_t(length) - 4) / 8) {
    LogOnce(cnid, "compressed block table does not fit");
    return kFolderReaderDamagedErr;
  }
  fork.tableOffset = at;
  fork.tableLength = length;
  fork.blockCount = n;
  return kNoErr;
}

StatusCode FolderReader::State::OpenItemFork(uint32_t cnid, FolderReaderFork kind) {
  if (fork.open && fork.cnid == cnid && fork.kind == kind) return kNoErr;
  fork.Reset();
  CatalogRecord rec;
  StatusCode err = FetchForkRecord(cnid, &rec);
  if (err != kNoErr) return err;
  FolderReaderItem item;
  err = BuildItem(rec, false, &item);
  if (err != kNoErr) return err;
  if (item.compressed && kind == FolderReaderFork::Resource) {
    fork.length = 0;  // the resource fork of a compressed file holds the compressed data: not shown
  } else if (item.compressed) {
    err = OpenCompressed(rec);
  } else {
    err = MapPlainFork(rec, kind);
  }
  if (err != kNoErr) {
    fork.Reset();
    return err;
  }
  fork.cnid = cnid;
  fork.kind = kind;
  fork.open = true;
  return kNoErr;
}

StatusCode FolderReader::State::ReadPlain(uint64_t offset, size_t length, uint8_t* buffer) {
  while (length > 0) {
    const uint64_t firstSector = offset / 512;
    const size_t skip = size_t(offset % 512);
    const size_t piece = std::min(length, kMaxBounceBytes - skip);
    const uint64_t sectors = (skip + piece + 511) / 512;
    if (bounce.size() < sectors * 512) {
      try {
        bounce.resize(kMaxBounceBytes);
      } catch (const std::bad_alloc&) {
        return kMemFullErr;
      }
    }
    StatusCode err = fork.file.ReadSectors(bounce.data(), nullptr, firstSector, sectors, false);
    if (err != kNoErr) return err == kFileExtentsErr ? kFolderReaderDamagedErr : err;
    std::memcpy(buffer, bounce.data() + skip, piece);
    buffer += piece;
    offset += piece;
    length -= piece;
  }
  return kNoErr;
}

StatusCode FolderReader::State::ReadCompressed(uint64_t offset, size_t length, uint8_t* buffer) {
  if (fork.form == kDecmpfsZlibInline) {
    std::memcpy(buffer, fork.inlineBytes.data() + offset, length);
    return kNoErr;
  }
  while (length > 0) {
    const uint64_t index = offset / kDecmpfsBlockSize;
    const size_t within = size_t(offset % kDecmpfsBlockSize);
    const size_t want = size_t(std::min<uint64_t>(kDecmpfsBlockSize, fork.length - index * kDecmpfsBlockSize));
    if (fork.cachedBlock != int64_t(index)) {
      fork.cachedBlock = -1;
      uint8_t entry[8];
      StatusCode err = fork.resourcePtr->TransferForkBytes(true, fork.tableOffset + 4 + 8 * index, 8, entry);
      if (err != kNoErr) return kFolderReaderDamagedErr;
      const uint32_t at = uint32_t(entry[0]) | uint32_t(entry[1]) << 8 | uint32_t(entry[2]) << 16 |
                          uint32_t(entry[3]) << 24;
      const uint32_t size = uint32_t(entry[4]) | uint32_t(entry[5]) << 8 | uint32_t(entry[6]) << 16 |
                            uint32_t(entry[7]) << 24;
      if (size == 0 || size > kMaxCompressedBlock || at > fork.tableLength || size > fork.tableLength - at) {
        LogOnce(fork.cnid, "compressed block out of place");
        return kFolderReaderDamagedErr;
      }
      std::vector<uint8_t> packed;
      try {
        packed.resize(size);
        fork.block.resize(kDecmpfsBlockSize);
      } catch (const std::bad_alloc&) {
        return kMemFullErr;
      }
      err = fork.resourcePtr->TransferForkBytes(true, fork.tableOffset + at, size, packed.data());
      if (err != kNoErr) return kFolderReaderDamagedErr;
      if (!DecodeUnit(packed.data(), packed.size(), fork.block.data(), want)) {
        LogOnce(fork.cnid, "compressed block damaged");
        return kFolderReaderDamagedErr;
      }
      fork.cachedBlock = int64_t(index);
    }
    const size_t piece = std::min(length, want - within);
    std::memcpy(buffer, fork.block.data() + within, piece);
    buffer += piece;
    offset += piece;
    length -= piece;
  }
  return kNoErr;
}

FolderReader::FolderReader() = default;
FolderReader::~FolderReader() { Close(); }

StatusCode FolderReader::Open(const char* bsdName) {
  Close();
  if (bsdName == nullptr) return kParamErr;
  return OpenOn(DiskDevice(bsdName), bsdName);
}

StatusCode FolderReader::OpenThroughCache(const char* bsdName) {
  Close();
  if (bsdName == nullptr) return kParamErr;
  DiskDevice device;
  device.SetReadsThroughCache(true);
  device.Init(bsdName);
  return OpenOn(device, bsdName);
}

StatusCode FolderReader::OpenImage(const char* path) {
  Close();
  if (path == nullptr) return kParamErr;
  VolumeHandle handle;
  StatusCode err = handle.OpenImage(path);
  if (err != kNoErr) return err;
  return OpenOn(handle.Device(), path);
}

StatusCode FolderReader::OpenOn(const DiskDevice& device, const char* label) {
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (!state) return kMemFullErr;
  state->device = device;
  // The trees, the attributes file and every fork read hold copies of the device: they all
  // read through the one descriptor opened here, so that reading another fork opens nothing
  // (and, read through the cache, drops none of what the others have read).
  state->device.ShareReadsWithCopies();
  state->label = label;
  // A walk lists folders one after another, each listing starting with searches from the root:
  // enough buffers keep the catalog's index nodes cached across the leaves the walk reads.
  state->trees.SetCatalogNodeBuffers(kCatalogNodeBuffers);
  StatusCode err = state->trees.Open(state->device, VolumeKindWanted::Any);
  if (err != kNoErr) return err;
  state->isHFSPlus = state->trees.IsHFSPlus();
  err = GetVolumeGeometry(state->Header(), &state->geometry);
  if (err != kNoErr) return err;
  const uint8_t* h = state->Header()->bytes;
  FolderReaderVolumeInfo& info = state->info;
  info.blockSize = state->geometry.blockSize;
  info.totalBlocks = state->geometry.totalBlocks;
  info.freeBlocks = state->geometry.freeBlocks;
  if (state->isHFSPlus) {
    const uint16_t signature = VolumeInfoSignature(*state->Header());
    info.kind = state->trees.EmbeddedOffset() != 0 ? FolderReaderVolumeKind::WrappedHFSPlus
                : signature == kSignatureHFSX      ? FolderReaderVolumeKind::HFSX
                                                   : FolderReaderVolumeKind::HFSPlus;
    uint8_t compare = 0;
    state->Catalog()->GetKeyCompareType(&compare);
    info.caseSensitive = signature == kSignatureHFSX && compare == bthdr::kBinaryCompare;
    state->binaryNames = info.caseSensitive;
    info.journaled = (LoadU32(h + vhdr::kAttributes) & kJournaledMask) != 0;
    info.fileCount = LoadU32(h + vhdr::kFileCount);
    info.folderCount = LoadU32(h + vhdr::kFolderCount);
    // Dates of the header are local time for the creation date, UTC for the others.
    info.createTime = UnixTime(LocalToUTCHFSDate(LoadU32(h + vhdr::kCreateDate)));
    info.modifyTime = UnixTime(LoadU32(h + vhdr::kModifyDate));
    if (HasAttributesFile(state->Header())) {
      StatusCode a = OpenAttributesFileIO(state->Header(), state->trees.EmbeddedOffset(), state->device,
                                          state->Extents(), &state->attributesFile);
      if (a == kNoErr)
        a = OpenSpecialFileTree(&state->attributesFile, &state->attributesTree, hfsid::kAttributesFileID, true);
      state->hasAttributes = a == kNoErr;
      if (a != kNoErr) {
        WriteLogMessage("Folder reader: %s: the attributes tree cannot be read (%d); no extended attributes\n",
                        EscapeLogText(label).c_str(), int(a));
        state->attributesFile.Close();
      }
    }
    state->fileLinkFolder = state->FindRootItem(kFileLinkFolderName, kFileLinkFolderNameLength);
    state->dirLinkFolder = state->FindRootItem(kDirLinkFolderName, kDirLinkFolderNameLength);
    if (info.journaled) {
      state->journalFile = state->FindRootItem(kJournalName, 8);
      state->journalInfoFile = state->FindRootItem(kJournalInfoName, 19);
    }
  } else {
    info.kind = FolderReaderVolumeKind::HFS;
    info.fileCount = LoadU32(h + mdb::kFilCnt);
    info.folderCount = LoadU32(h + mdb::kDirCnt);
    info.createTime = UnixTime(LocalToUTCHFSDate(LoadU32(h + mdb::kCrDate)));
    info.modifyTime = UnixTime(LocalToUTCHFSDate(LoadU32(h + mdb::kLsMod)));
  }
  CatalogRecord root;
  if (state->FetchByID(hfsid::kRootFolderID, &root) == kNoErr) state->KeyName(root.key, &info.name);
  mStatePtr = std::move(state);
  return kNoErr;
}

StatusCode FolderReader::Close() {
  if (!mStatePtr) return kNoErr;
  mStatePtr->fork.Reset();
  StatusCode attributes = kNoErr;
  if (mStatePtr->hasAttributes) attributes = mStatePtr->attributesTree.Close();
  mStatePtr->attributesFile.Close();
  const StatusCode trees = mStatePtr->trees.Close();
  mStatePtr.reset();
  return trees != kNoErr ? trees : attributes;
}

bool FolderReader::IsOpen() const { return mStatePtr != nullptr; }

StatusCode FolderReader::GetVolumeInfo(FolderReaderVolumeInfo* info) {
  if (!mStatePtr || info == nullptr) return kParamErr;
  *info = mStatePtr->info;
  return kNoErr;
}

StatusCode FolderReader::GetItem(uint32_t cnid, FolderReaderItem* item) {
  if (!mStatePtr || item == nullptr) return kParamErr;
  State& s = *mStatePtr;
  CatalogRecord rec;
  StatusCode err = s.FetchByID(cnid, &rec);
  if (err == kNoErr) err = s.BuildItem(rec, true, item);
  if (err == kNoErr && item->entryCNID != cnid) err = kFolderReaderDamagedErr;
  if (err == kFolderReaderDamagedErr) s.LogOnce(cnid, "damaged catalog records");
  if (err != kNoErr) return err;
  item->hidden = item->parentCNID == hfsid::kRootFolderID && item->entryCNID != 0 &&
                 (item->entryCNID == s.fileLinkFolder || item->entryCNID == s.dirLinkFolder ||
                  item->entryCNID == s.journalFile || item->entryCNID == s.journalInfoFile);
  return kNoErr;
}

StatusCode FolderReader::ListFolder(uint32_t folderCNID, uint64_t position, bool includeHidden,
                                    const VisitEntryProc& visit) {
  if (!mStatePtr || !visit) return kParamErr;
  State& s = *mStatePtr;
  // A folder whose own thread or record is missing or damaged is still listed by the records
  // that name it as their parent; only what is known to be something else is refused.
  StatusCode folderStatus = kNoErr;
  {
    CatalogRecord rec;
    folderStatus = s.FetchByID(folderCNID, &rec);
    FolderReaderItem folder;
    if (folderStatus == kNoErr) folderStatus = s.BuildItem(rec, false, &folder);
    if (folderStatus == kMemFullErr) return folderStatus;
    if (folderStatus == kNoErr && folder.kind != FolderReaderItemKind::Folder) return kFolderReaderNotFolderErr;
    if (folderStatus == kFolderReaderDamagedErr) s.LogOnce(folderCNID, "folder record damaged; its items listed");
  }
  bool anyRecord = false;
  LeafRecordWalk walk(s.Catalog());
  CatalogRecord rec;
  uint64_t index = 0;
  StatusCode err = kBTRecordNotFoundErr;
  // The key of the record before the current one, once there is one.
  alignas(4) uint8_t before[kBTreeMaxKeyBufferSize];
  bool haveBefore = false;
  if (s.cursorFolder == folderCNID && position != 0 && s.cursorPosition != 0) {
    const uint8_t* resumeKey = s.cursorPosition == position       ? s.cursorKey
                               : s.cursorPosition - 1 == position ? s.previousKey
                                                                  : nullptr;
    if (resumeKey != nullptr) {
      std::memcpy(before, resumeKey, sizeof before);
      err = walk.StartAfter(before);
      if (err == kNoErr) {
        index = position;
        haveBefore = true;
      }
    }
  }
  // The folder's thread key: every record of the folder lies above it.
  alignas(4) uint8_t threadKey[kBTreeMaxKeyBufferSize] = {};
  MakeThreadKey(folderCNID, s.isHFSPlus, threadKey);
  // A record found past damage, handed out before the walk goes on after it.
  bool pending = false;
  if (index == 0) {
    err = walk.StartAfter(threadKey);
    if (err != kNoErr && err != kBTRecordNotFoundErr) {
      // The search for the folder's start leads into damage (the leaf of its thread): its
      // entries past that leaf are found from its end.
      if (s.FirstRecordPastDamage(folderCNID, threadKey, &rec) != kNoErr || walk.ResumeAfter(rec.key) != kNoErr)
        return kFolderReaderDamagedErr;
      s.LogOnce(folderCNID, "folder listing starts past a damaged node; the entries it held are missing");
      pending = true;
    }
  }
  while (true) {
    if (pending) {
      pending = false;
      err = kNoErr;
    } else {
      err = walk.Next(rec.key, rec.record, kCatalogRecordBufferSize, &rec.size);
    }
    if (err == kBTRecordNotFoundErr || (err == kNoErr && KeyParent(rec.key, s.isHFSPlus) != folderCNID))
      return anyRecord || folderStatus == kNoErr || index > 0 ? kNoErr : folderStatus;
    if (err != kNoErr) {
      // A leaf the walk cannot read (zeroed, overwritten, its link broken): the entries it held
      // are lost, but those past it are still found, from the folder's end, and the listing goes
      // on with them. It is the same whatever was read before: the same leaves are passed over.
      const StatusCode past = s.FirstRecordPastDamage(folderCNID, haveBefore ? before : threadKey, &rec);
      if (past == kNoSuchEntryErr) {
        s.LogOnce(folderCNID, "folder listing ends at a damaged node; the entries it held are missing");
        return kNoErr;
      }
      if (past != kNoErr || walk.ResumeAfter(rec.key) != kNoErr) {
        s.LogOnce(folderCNID, "folder listing ends at a damaged node");
        return kFolderReaderDamagedErr;
      }
      s.LogOnce(folderCNID, "folder listing passes over a damaged node; the entries it held are missing");
    }
    anyRecord = true;
    if (index++ < position) {
      std::memcpy(before, rec.key, sizeof before);
      haveBefore = true;
      continue;
    }
    if (haveBefore) std::memcpy(s.previousKey, before, sizeof s.previousKey);
    std::memcpy(before, rec.key, sizeof before);
    haveBefore = true;
    std::memcpy(s.cursorKey, rec.key, sizeof s.cursorKey);
    s.cursorFolder = folderCNID;
    s.cursorPosition = index;
    if (rec.size > kCatalogRecordBufferSize) rec.size = 0;  // read as damaged
    FolderReaderItem item;
    err = s.BuildItem(rec, true, &item);
    // Looking up a link moved the tree's position: the walk goes on after this record.
    if (item.hardLink || err != kNoErr) {
      StatusCode resumed = walk.ResumeAfter(s.cursorKey);
      if (resumed != kNoErr) return kFolderReaderDamagedErr;
    }
    if (err == kMemFullErr) return err;
    if (err != kNoErr) {
      const uint32_t cnid = rec.size >= 12 ? LoadU32(rec.record + (s.isHFSPlus ? hfspluscat::kFileID : 0)) : 0;
      FolderReaderItem damaged;
      damaged.parentCNID = folderCNID;
      if (s.KeyName(rec.key, &damaged.name) != kNoErr || damaged.name.empty()) {
        s.LogOnce(folderCNID, "folder holds a record whose name cannot be read");
        continue;
      }
      damaged.cnid = damaged.entryCNID = s.isHFSPlus ? cnid : 0;
      damaged.damaged = true;
      s.LogOnce(damaged.cnid != 0 ? damaged.cnid : folderCNID, "damaged catalog record");
      if (!visit(damaged, index)) return kNoErr;
      continue;
    }
    item.hidden = folderCNID == hfsid::kRootFolderID &&
                  (item.entryCNID == s.fileLinkFolder || item.entryCNID == s.dirLinkFolder ||
                   item.entryCNID == s.journalFile || item.entryCNID == s.journalInfoFile);
    if (item.hidden && !includeHidden) continue;
    if (!visit(item, index)) return kNoErr;
  }
}

StatusCode FolderReader::LookUp(uint32_t parentCNID, std::string_view name, FolderReaderItem* item) {
  if (!mStatePtr || item == nullptr) return kParamErr;
  State& s = *mStatePtr;
  if (name.empty()) return kNoSuchEntryErr;
  if (!s.isHFSPlus) {
    // HFS names: the folder's entries compared as shown, exactly, then without regard to ASCII case.
    if (name.size() > 4 * 255) return kNameTooLongErrno;
    StatusCode status = kNoSuchEntryErr;
    for (int pass = 0; pass < 2 && status == kNoSuchEntryErr; ++pass) {
      StatusCode err = ListFolder(parentCNID, 0, true, [&](const FolderReaderItem& entry, uint64_t) {
        const bool same = pass == 0 ? entry.name == name
                                    : entry.name.size() == name.size() &&
                                          std::equal(name.begin(), name.end(), entry.name.begin(), [](char a, char b) {
                                            return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b));
                                          });
        if (!same) return true;
        *item = entry;
        status = entry.damaged ? kFolderReaderDamagedErr : kNoErr;
        return false;
      });
      if (err != kNoErr && status == kNoSuchEntryErr) return err;
    }
    return status;
  }
  // A shown name never holds a '/' (a stored one is shown as ':').
  if (name.find('/') != std::string_view::npos) return kNoSuchEntryErr;
  std::u16string units;
  bool tooLong = false;
  CatalogRecord rec;
  StatusCode err = kNoSuchEntryErr;
  if (NameUnits(name, true, false, hfskey::kMaxHFSPlusNameLength, &units, &tooLong))
    err = s.FetchByName(parentCNID, units.data(), units.size(), &rec);
  bool escaped = false;
  if (err == kNoSuchEntryErr && name.find('%') != std::string_view::npos &&
      NameUnits(name, true, true, hfskey::kMaxHFSPlusNameLength, &units, &tooLong)) {
    err = s.FetchByName(parentCNID, units.data(), units.size(), &rec);
    escaped = true;
  }
  if (err == kNoSuchEntryErr && tooLong) return kNameTooLongErrno;
  if (err != kNoErr) return err;
  const int16_t type = rec.size >= 2 ? int16_t(LoadU16(rec.record)) : 0;
  if (type == hfspluscat::kFolderThreadRecord || type == hfspluscat::kFileThreadRecord) return kNoSuchEntryErr;
  err = s.BuildItem(rec, true, item);
  if (err == kFolderReaderDamagedErr) {
    uint32_t cnid = rec.size >= 12 ? LoadU32(rec.record + hfspluscat::kFileID) : 0;
    s.LogOnce(cnid != 0 ? cnid : parentCNID, "damaged catalog record");
  }
  if (err != kNoErr) return err;
  // An escape only stands for a unit that is shown escaped.
  if (escaped && !NeedsEscape(rec.key)) return kNoSuchEntryErr;
  item->hidden = parentCNID == hfsid::kRootFolderID &&
                 (item->entryCNID == s.fileLinkFolder || item->entryCNID == s.dirLinkFolder ||
                  item->entryCNID == s.journalFile || item->entryCNID == s.journalInfoFile);
  return kNoErr;
}

StatusCode FolderReader::GetPath(uint32_t cnid, std::string* path) {
  if (!mStatePtr || path == nullptr) return kParamErr;
  State& s = *mStatePtr;
  path->clear();
  std::vector<std::string> components;
  std::unordered_set<uint32_t> visited;
  uint64_t steps = 0;
  uint32_t totalNodes = 0, nodeSize = 0;
  GetBTreeTotalNodes(s.Catalog(), &totalNodes);
  GetBTreeNodeSize(s.Catalog(), &nodeSize);
  const uint64_t limit = uint64_t(totalNodes) * (nodeSize / 8 + 1);
  try {
    while (cnid != hfsid::kRootFolderID) {
      if (!visited.insert(cnid).second || ++steps > limit) {
        s.LogOnce(cnid, "the chain of threads leads back to itself");
        return kFolderReaderDamagedErr;
      }
      CatalogRecord rec;
      StatusCode err = s.FetchByID(cnid, &rec);
      if (err != kNoErr) return steps > 1 && err == kNoSuchEntryErr ? kFolderReaderDamagedErr : err;
      std::string name;
      err = s.KeyName(rec.key, &name);
      if (err != kNoErr) return err;
      const uint32_t parent = KeyParent(rec.key, s.isHFSPlus);
      if (parent < hfsid::kRootFolderID || name.empty()) return kFolderReaderDamagedErr;
      // A directory-link target is shown where its first link is, when it names one.
      uint32_t link = 0;
      if (parent == s.dirLinkFolder && parent != 0 && s.hasAttributes &&
          FirstLinkAttribute(true, &s.attributesTree, cnid, &link) == kNoErr && link != 0 && link != cnid) {
        cnid = link;
        continue;
      }
      components.push_back(std::move(name));
      cnid = parent;
    }
    if (components.empty()) {
      *path = "/";
      return kNoErr;
    }
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
      path->push_back('/');
      path->append(*it);
    }
  } catch (const std::bad_alloc&) {
    path->clear();
    return kMemFullErr;
  }
  return kNoErr;
}

StatusCode FolderReader::ReadSymlink(uint32_t cnid, std::string* target) {
  if (!mStatePtr || target == nullptr) return kParamErr;
  target->clear();
  FolderReaderItem item;
  StatusCode err = GetItem(cnid, &item);
  if (err != kNoErr) return err;
  if (item.kind != FolderReaderItemKind::Symlink) return kFolderReaderNotSymlinkErr;
  if (item.size > kMaxSymlinkTarget) {
    mStatePtr->LogOnce(cnid, "symbolic link target too long");
    return kFolderReaderDamagedErr;
  }
  std::string bytes(size_t(item.size), '\0');
  size_t got = 0;
  err = ReadFork(item.cnid, FolderReaderFork::Data, 0, bytes.size(), bytes.data(), &got);
  if (err != kNoErr) return err;
  if (got != bytes.size()) return kFolderReaderDamagedErr;
  *target = std::move(bytes);
  return kNoErr;
}

StatusCode FolderReader::ReadFork(uint32_t cnid, FolderReaderFork fork, uint64_t offset, size_t length,
                                  void* buffer, size_t* bytesRead) {
  if (!mStatePtr || bytesRead == nullptr || (buffer == nullptr && length > 0)) return kParamErr;
  State& s = *mStatePtr;
  *bytesRead = 0;
  StatusCode err = s.OpenItemFork(cnid, fork);
  if (err != kNoErr) {
    if (err == kFolderReaderDamagedErr) s.LogOnce(cnid, "fork cannot be read");
    return err;
  }
  if (offset >= s.fork.length || length == 0) return kNoErr;
  const size_t n = size_t(std::min<uint64_t>(length, s.fork.length - offset));
  err = s.fork.compressed ? s.ReadCompressed(offset, n, static_cast<uint8_t*>(buffer))
                          : s.ReadPlain(offset, n, static_cast<uint8_t*>(buffer));
  if (err != kNoErr) {
    if (err == kFolderReaderDamagedErr) s.LogOnce(cnid, "fork cannot be read");
    return err;
  }
  *bytesRead = n;
  return kNoErr;
}

StatusCode FolderReader::ListExtendedAttributes(uint32_t cnid, std::vector<std::string>* names) {
  if (!mStatePtr || names == nullptr) return kParamErr;
  State& s = *mStatePtr;
  names->clear();
  FolderReaderItem item;
  StatusCode err = GetItem(cnid, &item);
  if (err != kNoErr) return err;
  const uint32_t owner = item.cnid;  // a link's attributes are its inode's
  if (!AllZero(ShownFinderInfo(item))) names->push_back(kFinderInfoName);
  if (item.resourceSize > 0 && !item.compressed) names->push_back(kResourceForkName);
  if (!s.hasAttributes) return kNoErr;
  LeafRecordWalk walk(&s.attributesTree);
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
  MakeAttributeKey(owner, 0, nullptr, 0, key);
  err = walk.StartAfter(key);
  if (err != kNoErr && err != kBTRecordNotFoundErr) return kFolderReaderDamagedErr;
  size_t total = 0;
  alignas(4) uint8_t data[16];
  uint16_t size = 0;
  while (true) {
    err = walk.Next(key, data, sizeof data, &size);
    if (err == kBTRecordNotFoundErr) return kNoErr;
    if (err != kNoErr) {
      s.LogOnce(owner, "attributes cannot be listed");
      return kFolderReaderDamagedErr;
    }
    if (LoadU32(key + hfskey::kAttrFileID) != owner) return kNoErr;
    if (size < 4) continue;
    const uint32_t type = LoadU32(data);
    if (type != hfsplusattr::kInlineDataRecord && type != hfsplusattr::kForkDataRecord) continue;
    const uint16_t keyLength = LoadU16(key + hfskey::kAttrKeyLength);
    const uint16_t length = LoadU16(key + hfskey::kAttrNameLength);
    if (length == 0 || length > hfskey::kMaxAttrNameLength || keyLength < hfskey::kAttrKeyMinLength + 2u * length)
      continue;
    uint16_t units[hfskey::kMaxAttrNameLength];
    for (uint16_t i = 0; i < length; ++i) units[i] = LoadU16(key + hfskey::kAttrName + 2 * i);
    std::string name = ShowName(units, length, false);
    if (name == kDecmpfsName || name == kFinderInfoName || name == kResourceForkName) continue;
    total += name.size() + 1;
    if (total > kMaxAttributeListBytes) return kArgumentTooLongErrno;
    names->push_back(std::move(name));
  }
}

StatusCode FolderReader::GetExtendedAttribute(uint32_t cnid, std::string_view name, size_t maxBytes,
                                              std::vector<uint8_t>* value, uint64_t* fullSize) {
  if (!mStatePtr) return kParamErr;
  State& s = *mStatePtr;
  if (value) value->clear();
  if (fullSize) *fullSize = 0;
  FolderReaderItem item;
  StatusCode err = GetItem(cnid, &item);
  if (err != kNoErr) return err;
  if (name == kFinderInfoName) {
    const std::array<uint8_t, 32> shown = ShownFinderInfo(item);
    if (AllZero(shown)) return kNoSuchEntryErr;
    if (fullSize) *fullSize = shown.size();
    if (value) value->assign(shown.begin(), shown.begin() + std::min(maxBytes, shown.size()));
    return kNoErr;
  }
  if (name == kResourceForkName) {
    if (item.resourceSize == 0 || item.compressed || item.kind == FolderReaderItemKind::Folder)
      return kNoSuchEntryErr;
    if (fullSize) *fullSize = item.resourceSize;
    if (value == nullptr || maxBytes == 0) return kNoErr;
    const size_t want = size_t(std::min<uint64_t>(item.resourceSize, maxBytes));
    try {
      value->resize(want);
    } catch (const std::bad_alloc&) {
      return kMemFullErr;
    }
    size_t got = 0;
    err = ReadFork(item.cnid, FolderReaderFork::Resource, 0, want, value->data(), &got);
    value->resize(got);
    return err;
  }
  if (name == kDecmpfsName) return kNoSuchEntryErr;
  // The name as it stands, then with its escapes taken back.
  std::u16string units;
  bool tooLong = false;
  err = kNoSuchEntryErr;
  if (NameUnits(name, false, false, hfskey::kMaxAttrNameLength, &units, &tooLong))
    err = s.ReadAttribute(item.cnid, units, maxBytes, value, fullSize);
  if (err == kNoSuchEntryErr && name.find('%') != std::string_view::npos &&
      NameUnits(name, false, true, hfskey::kMaxAttrNameLength, &units, &tooLong) &&
      ShowName(units.data(), units.size(), false) == name)
    err = s.ReadAttribute(item.cnid, units, maxBytes, value, fullSize);
  if (err == kNoSuchEntryErr && tooLong) return kNameTooLongErrno;
  if (err == kFolderReaderDamagedErr) s.LogOnce(item.cnid, "damaged extended attribute");
  return err;
}
