// What the folder reader's sources share: the limits and names it goes by, the name and key
// helpers, the fork the last read went to and the reader's state. Only the folder reader's own
// sources include this.
#pragma once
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

namespace folderreader {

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

inline int64_t UnixTime(uint32_t hfsDate) { return int64_t(hfsDate) - int64_t(kHFSDateUnixOffset); }

// Finder info as its extended attribute shows it: the document ID, the date added and the
// write counter of the extended part are the system's own bookkeeping and read as zeros, and
// so do a symbolic link's type and creator, which only mark it as a link.
inline std::array<uint8_t, 32> ShownFinderInfo(const FolderReaderItem& item) {
  std::array<uint8_t, 32> shown{};
  std::memcpy(shown.data(), item.finderInfo, shown.size());
  if (item.kind == FolderReaderItemKind::Symlink) std::fill(shown.begin(), shown.begin() + 8, 0);
  std::fill(shown.begin() + 16, shown.begin() + 24, 0);
  std::fill(shown.begin() + 28, shown.end(), 0);
  return shown;
}

inline bool AllZero(const std::array<uint8_t, 32>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Whether a stored name holds a unit that is shown escaped.
inline bool NeedsEscape(const uint8_t* key) {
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

inline void AppendUTF8(uint32_t cp, std::string* out) {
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

inline void AppendEscape(uint16_t unit, std::string* out) {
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
inline bool NameUnits(std::string_view name, bool colonAsSlash, bool unescape, size_t maxUnits, std::u16string* units,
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
inline void MakePlusKey(uint32_t parent, const char16_t* name, size_t length, uint8_t* key) {
  StoreU16(key + hfskey::kPlusCatKeyLength, uint16_t(hfskey::kPlusCatKeyMinLength + 2 * length));
  StoreU32(key + hfskey::kPlusCatParentID, parent);
  StoreU16(key + hfskey::kPlusCatNameLength, uint16_t(length));
  for (size_t i = 0; i < length; ++i) StoreU16(key + hfskey::kPlusCatName + 2 * i, uint16_t(name[i]));
}

inline uint32_t KeyParent(const uint8_t* key, bool isHFSPlus) {
  return LoadU32(key + (isHFSPlus ? hfskey::kPlusCatParentID : hfskey::kHFSCatParentID));
}

// An attribute key {file, start block, name}.
inline void MakeAttributeKey(uint32_t fileID, uint32_t startBlock, const char16_t* name, size_t length, uint8_t* key) {
  StoreU16(key + hfskey::kAttrKeyLength, uint16_t(hfskey::kAttrKeyMinLength + 2 * length));
  StoreU16(key + hfskey::kAttrPad, 0);
  StoreU32(key + hfskey::kAttrFileID, fileID);
  StoreU32(key + hfskey::kAttrStartBlock, startBlock);
  StoreU16(key + hfskey::kAttrNameLength, uint16_t(length));
  for (size_t i = 0; i < length; ++i) StoreU16(key + hfskey::kAttrName + 2 * i, uint16_t(name[i]));
}

// Inflates a whole zlib stream into exactly want bytes: false for a damaged stream, one that
// ends early or one that holds more.
inline bool Inflate(const uint8_t* in, size_t inSize, uint8_t* out, size_t want) {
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
inline bool DecodeUnit(const uint8_t* in, size_t inSize, uint8_t* out, size_t want) {
  if (want == 0) return true;
  if (inSize == 0) return false;
  if ((in[0] & 0x0F) == 0x0F) {
    if (inSize - 1 < want) return false;
    std::memcpy(out, in + 1, want);
    return true;
  }
  return Inflate(in, inSize, out, want);
}

}  // namespace folderreader

using namespace folderreader;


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
