// Volume facts of drive records, read through the rebuild server.
#include "VolumeFacts.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DiskArbitration.h"
#include "DiskQueries.h"
#include "ExecutablePath.h"
#include "FileSystemFacts.h"
#include "FolderDescriptors.h"
#include "PlixServerComm.h"
#include "ServerDiskDevice.h"
#include "VolumeSpace.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "host/MediaRegistry.h"
#include "host/RegistryProperties.h"
#include "host/SystemVersion.h"
#include "io/DiskDevice.h"
#include "volume/JournalAccess.h"

namespace {

// Fills a drive record's flags, name, counts, sizes and dates from the mount table, volume
// headers, catalog tree, partition map and registry. Refresh tries the mounted facts first and
// reads an unmounted volume's structures when no mount was found. Header blocks are held in host
// order, while sectors and tree nodes read raw are big-endian and partition map data is
// little-endian, so a loader must match its source. ForkReader maps fork offsets to device sectors
// and SmallBTree searches on top of it. The record's unreadable marks carry over between steps and
// keep a failed header from being read again.
constexpr uint16_t kSigBD = 0x4244;  // 'BD'
constexpr uint16_t kSigHPlus = vhdr::kHFSPlusSignature;
constexpr uint16_t kSigHX = vhdr::kHFSXSignature;
constexpr uint16_t kSigRL = 0x524C;  // 'RL'
constexpr uint32_t kJournaledAttribute = 1u << 13;
constexpr uint32_t kRawReadTicks = 7200;
constexpr char kHFSPlusTypeGUID[] = "48465300-0000-11AA-AA11-00306543ECAC";
// The most extents a fork of the catalog is taken with, and the most extent records looked up.
constexpr size_t kMaxForkExtents = 4096;
// The largest fork read: its byte count and every offset in it stay far from overflowing.
constexpr uint64_t kMaxForkBytes = uint64_t{1} << 62;
// Levels a tree search descends at most; HFS Plus trees are never near this deep.
constexpr uint32_t kMaxTreeDepth = 32;
// Records a forward scan of the catalog's leaves looks at, at most.
constexpr uint32_t kMaxScannedRecords = 100000;

// Built byte by byte, so the pointer needs no alignment and the host's byte order does not matter.
// The bytes 00 00 01 00 load as the 32-bit value 0x00010000, the map revision tested below.
uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t LoadLE32(const uint8_t* p) { return uint32_t{LoadLE16(p)} | uint32_t{LoadLE16(p + 2)} << 16; }
uint64_t LoadLE64(const uint8_t* p) { return uint64_t{LoadLE32(p)} | uint64_t{LoadLE32(p + 4)} << 32; }

// Folds ASCII letters without asking the locale; bytes of multi-byte UTF-8 characters pass through
// unchanged. Callers convert from char through unsigned char so that such bytes do not arrive
// negative.
int LowerASCII(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool EqualNoCase(const std::string& a, const char* b) {
  // Equal lengths are settled first, so the loop can index both texts without passing either end.
  if (a.size() != strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerASCII(static_cast<unsigned char>(a[i])) != LowerASCII(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool IsHFSPlusSignature(uint16_t signature) { return signature == kSigHPlus || signature == kSigHX; }

// Tells a medium that failed to read from a header that is absent or invalid. The callers set a
// record's unreadable marks on this answer alone.
bool IsIOError(StatusCode status) { return status == kIOErr || status == kIOErrno; }

DiskDevice DeviceOf(const DriveInfoClass* record, const char* bsdName) {
  return ServerDiskDevice(GlobalServerComm(), bsdName, record);
}

// Zero needs its own test, because 0 & (0 - 1) is 0 and would pass for a power of two.
bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// UTF-16 units (read by unit) as UTF-8; a lone surrogate becomes U+FFFD.
std::string UTF8FromUnits(const std::function<uint16_t(size_t)>& unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = unit(i);
    // A high surrogate needs a following unit to pair with. The units D83D DE00 give 0x10000 +
    // 0xF400 + 0x200 = 0x1F600, written below as F0 9F 98 80. A high surrogate in last place falls
    // through to the lone surrogate case.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
      const uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else {
        // The unit after the broken pair is not consumed; the next turn of the loop encodes it by
        // itself.
        c = 0xFFFD;
      }
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A name as the record's Pascal volume name (cut on a character boundary to 255 bytes),
// which also becomes the display name. Nothing for an empty name.
void SetVolumeNameText(DriveInfoClass* record, const std::string& name) {
  // Returning here keeps the name the record already has, so a failed source does not wipe an
  // earlier one.
  if (name.empty()) return;
  uint8_t pascal[256] = {};
  // 255 is the most that the leading length byte can count, and it fills the 256-byte buffer
  // exactly.
  const size_t n = CutOnCharacterBoundary(name, 255);
  pascal[0] = static_cast<uint8_t>(n);
  memcpy(pascal + 1, name.data(), n);
  record->SetVolumeName(pascal);
}

// ---- A small read-only B-tree over a fork of the volume, every link and offset checked.

struct ForkExtent {
  // Start and length are in allocation blocks counted from the volume's start. They are held in 64
  // bits so that their products with the block size do not wrap.
  uint64_t start;
  uint64_t count;
};

// Presents a fork scattered over the volume as one run of bytes. An extent's place in the fork
// follows from the lengths of those before it, so extents must be added in fork order. The device
// is borrowed and must outlive the reader.
class ForkReader {
 public:
  ForkReader(DiskDevice* device, uint64_t volumeStart, uint32_t allocationBlockSize)
      : mDevice(device), mVolumeStart(volumeStart), mBlockSize(allocationBlockSize) {}

  // Appends an extent; false for an empty one, one past any possible block, or one that would
  // make the fork too large to count its bytes.
  bool Add(uint64_t start, uint64_t count) {
    if (count == 0 || mExtents.size() >= kMaxForkExtents || start > UINT32_MAX || count > UINT32_MAX) return false;
    // The zero test guards the division. With 4096-byte blocks the limit is 2^62 / 2^12 = 2^50
    // blocks, which keeps the byte count and the offsets in Read within 64 bits.
    if (mBlockSize == 0 || mBlocks + count > kMaxForkBytes / mBlockSize) return false;
    mExtents.push_back({start, count});
    mBlocks += count;
    return true;
  }
  // Up to eight extents of an HFS Plus extent record (host order when hostOrder, else
  // big-endian); the blocks they add.
  uint64_t AddRecord(const uint8_t* record, bool hostOrder) {
    uint64_t added = 0;
    for (size_t i = 0; i < hfsplusext::kExtentsPerRecord; ++i) {
      const uint8_t* e = record + i * hfsplusext::kDescriptorSize;
      const uint32_t start = hostOrder ? LoadU32(e) : LoadBE32(e);
      const uint32_t count = hostOrder ? LoadU32(e + 4) : LoadBE32(e + 4);
      // The first empty descriptor ends the record, and whatever follows it is ignored.
      if (count == 0) break;
      // A refused extent must end the record as well: skipping it would move the later extents to
      // wrong fork offsets.
      if (!Add(start, count)) break;
      added += count;
    }
    return added;
  }
  uint64_t Blocks() const { return mBlocks; }
  uint64_t Bytes() const { return mBlocks * mBlockSize; }

  // length bytes (whole sectors) from offset of the fork.
  StatusCode Read(uint64_t offset, uint32_t length, uint8_t* out) {
    // The device is read by 512-byte sector, so a part of a sector cannot be served.
    if (offset % 512 != 0 || length % 512 != 0) return kParamErr;
    uint64_t extentFirstByte = 0;
    for (const ForkExtent& e : mExtents) {
      if (length == 0) break;
      const uint64_t extentBytes = e.count * mBlockSize;
      // Extents that end at or before the offset are passed over. After a partial run the offset
      // equals this extent's end, so the subtraction below cannot go negative in the next one.
      if (offset < extentFirstByte + extentBytes) {
        const uint64_t within = offset - extentFirstByte;
        const uint64_t run = std::min<uint64_t>(length, extentBytes - within);
        // With 4096-byte blocks and extents {100, 2} and {300, 4}, reading 8192 bytes from offset
        // 4096 takes 4096 bytes from sector 808 and 4096 from sector 2400, both counted from the
        // volume's start.
        const uint64_t sector = mVolumeStart + (e.start * mBlockSize + within) / 512;
        const StatusCode status = mDevice->ReadSectors(out, sector, run / 512, nullptr, false);
        if (status != 0) return status;
        out += run;
        offset += run;
        length -= static_cast<uint32_t>(run);
      }
      extentFirstByte += extentBytes;
    }
    // Length left over means the request ran past the mapped extents. The output may then hold the
    // part that was read.
    return length == 0 ? kNoErr : kBTInvalidNodeErr;
  }

 private:
  DiskDevice* mDevice;
  uint64_t mVolumeStart;
  uint32_t mBlockSize;
  std::vector<ForkExtent> mExtents;
  uint64_t mBlocks = 0;
};

// Compares a record's key (key length field first) with the key searched for: below 0 when the
// record's key is smaller.
using KeyCompare = std::function<int(const uint8_t* key, size_t keyBytes)>;

// A cursor over a tree's leaf records that holds one node in memory. Open must succeed before
// Seek, and Seek before Next or the Current calls. The key and data pointers handed out point into
// mNode, so they are good until the next node is loaded.
class SmallBTree {
 public:
  explicit SmallBTree(ForkReader* fork) : mFork(fork) {}

  StatusCode Open() {
    // The node size is not known until the header is read. The smallest node is 512 bytes, so the
    // first sector of node 0 holds the fields needed in a tree of whatever node size.
    uint8_t header[512];
    StatusCode status = mFork->Read(0, sizeof header, header);
    if (status != 0) return status;
    mNodeSize = LoadBE16(header + bthdr::kNodeSize);
    mRoot = LoadBE32(header + bthdr::kRootNode);
    mTotalNodes = LoadBE32(header + bthdr::kTotalNodes);
    mMaxKeyLength = LoadBE16(header + bthdr::kMaxKeyLength);
    mAttributes = LoadBE32(header + bthdr::kAttributes);
    // Node sizes up to 32768 keep the offsets within a node in 16 bits, and powers of two keep
    // nodes on sector boundaries.
    if (mNodeSize < 512 || mNodeSize > 32768 || !IsPowerOfTwo(mNodeSize)) return kBTInvalidHeaderErr;
    // The nodes must fit in the extents mapped so far: 1000 nodes of 4096 bytes need 4096000
    // bytes. A fork whose extents could be mapped just in part is refused here when its tree
    // claims more.
    if (mTotalNodes == 0 || uint64_t{mTotalNodes} * mNodeSize > mFork->Bytes()) return kBTInvalidHeaderErr;
    // Node 0 is the header node, so a root of 0 means that the tree holds no records.
    if (mRoot == 0) return kBTEmptyTreeErr;
    if (mRoot >= mTotalNodes) return kBTInvalidHeaderErr;
    return kNoErr;
  }

  // Positions the cursor at the first leaf record whose key is not smaller than the one
  // searched for. kBTRecordNotFoundErr when no such record exists.
  StatusCode Seek(const KeyCompare& compare) {
    // The count of leaf steps starts over, so the limit in Next applies to the walk after this
    // search.
    mLeavesVisited = 0;
    uint32_t node = mRoot;
    for (uint32_t level = 0; level < kMaxTreeDepth; ++level) {
      StatusCode status = Load(node);
      if (status != 0) return status;
      const int8_t kind = static_cast<int8_t>(mNode[btnode::kKind]);
      if (kind == btnode::kLeafNode) {
        // A plain scan in key order; the first key not smaller than the target is the answer.
        for (mIndex = 0; mIndex < mCount; ++mIndex) {
          const uint8_t* key;
          size_t keyBytes;
          if (!Key(mIndex, &key, &keyBytes)) return kBTInvalidNodeErr;
          if (compare(key, keyBytes) >= 0) return kNoErr;
        }
        // The index led to this leaf by its last key not above the target, so when the whole leaf
        // is smaller the answer is the first record of the following one. Setting the index to the
        // count makes Next go there.
        mIndex = mCount;
        return Next();
      }
      if (kind != btnode::kIndexNode || mCount == 0) return kBTInvalidNodeErr;
      // The child to follow is the last one whose key is not above the target. With index keys for
      // parents 2, 10 and 40, a search for 12 takes the second. Child 0 stays chosen when even the
      // first key is larger, because the target may come before the first record.
      int chosen = 0;
      for (uint16_t i = 0; i < mCount; ++i) {
        const uint8_t* key;
        size_t keyBytes;
        if (!Key(i, &key, &keyBytes)) return kBTInvalidNodeErr;
        if (compare(key, keyBytes) <= 0) chosen = i;
        else break;
      }
      const uint8_t* data;
      size_t dataBytes;
      if (!Data(static_cast<uint16_t>(chosen), &data, &dataBytes) || dataBytes < 4) return kBTInvalidNodeErr;
      // The child's number comes from the disk unchecked; Load refuses it when it lies outside the
      // tree.
      node = LoadBE32(data);
    }
    // A descent this long means that index nodes point back at each other.
    return kBTInvalidNodeErr;
  }

  // The next leaf record, following the leaves' forward links (no more leaves after a Seek
  // than the tree has nodes).
  StatusCode Next() {
    if (mIndex < mCount) ++mIndex;
    // A loop and not a single step, so that leaves without records are passed over.
    while (mIndex >= mCount) {
      const uint32_t next = LoadBE32(mNode.data() + btnode::kFLink);
      if (next == 0) return kBTRecordNotFoundErr;
      // A damaged chain of forward links can form a ring. More steps than the tree has nodes
      // proves a repeat and ends the walk with an error.
      if (++mLeavesVisited > mTotalNodes) return kBTInvalidNodeErr;
      StatusCode status = Load(next);
      if (status != 0) return status;
      if (static_cast<int8_t>(mNode[btnode::kKind]) != btnode::kLeafNode) return kBTInvalidNodeErr;
      mIndex = 0;
    }
    return kNoErr;
  }

  bool CurrentKey(const uint8_t** key, size_t* keyBytes) const { return Key(mIndex, key, keyBytes); }
  bool CurrentData(const uint8_t** data, size_t* dataBytes) const { return Data(mIndex, data, dataBytes); }

 private:
  StatusCode Load(uint32_t node) {
    // Node 0 is the header and cannot be a child or a next leaf, so a link to it is damage.
    if (node == 0 || node >= mTotalNodes) return kBTInvalidNodeErr;
    // The buffer is overwritten here, which ends the life of key and data pointers taken from the
    // previous node.
    mNode.assign(mNodeSize, 0);
    StatusCode status = mFork->Read(uint64_t{node} * mNodeSize, mNodeSize, mNode.data());
    if (status != 0) return status;
    mCount = LoadBE16(mNode.data() + btnode::kNumRecords);
    // The node must have room for its descriptor and one 16-bit offset per record plus one for the
    // free space. Ten records need 22 bytes at the node's end. Bounds relies on this to stay
    // inside the buffer.
    if (btnode::kDescriptorSize + 2u * (mCount + 1u) > mNodeSize) return kBTInvalidNodeErr;
    mIndex = 0;
    return kNoErr;
  }
  // Record i's bytes: from its offset to the next record's offset (or the free space offset).
  bool Bounds(uint16_t i, size_t* start, size_t* end) const {
    if (i >= mCount) return false;
    // The offset table grows backwards from the node's end. In a 4096-byte node with 3 records it
    // begins at 4088; record 0 has its start at 4094 and its end, which is record 1's start, at
    // 4092.
    const size_t table = mNodeSize - 2u * (mCount + 1u);
    const size_t s = LoadBE16(mNode.data() + mNodeSize - 2u * (i + 1u));
    const size_t e = LoadBE16(mNode.data() + mNodeSize - 2u * (i + 2u));
    // A record must come after the descriptor, have at least one byte and end before the table. An
    // offset that breaks this makes the record unusable, not the read unsafe.
    if (s < btnode::kDescriptorSize || s >= e || e > table) return false;
    *start = s;
    *end = e;
    return true;
  }
  // The bytes a record's key takes: an index node of a tree without variable index keys
  // gives every key the longest length.
  size_t KeyArea(size_t keyLength) const {
    const bool index = static_cast<int8_t>(mNode[btnode::kKind]) == btnode::kIndexNode;
    // The padding counts here: a key of 10 bytes in a tree whose longest key is 516 still takes
    // 518 bytes of the index record, so the child's number is looked for behind that.
    if (index && (mAttributes & bthdr::kVariableIndexKeysMask) == 0) return 2u + mMaxKeyLength;
    return 2u + keyLength;
  }
  bool Key(uint16_t i, const uint8_t** key, size_t* keyBytes) const {
    size_t s, e;
    if (!Bounds(i, &s, &e) || e - s < 2) return false;
    // The key length does not count its own two bytes, so the key handed out is two bytes longer
    // than this value.
    const size_t length = LoadBE16(mNode.data() + s);
    if (s + 2 + length > e) return false;
    *key = mNode.data() + s;
    *keyBytes = 2 + length;
    return true;
  }
  bool Data(uint16_t i, const uint8_t** data, size_t* dataBytes) const {
    size_t s, e;
    if (!Bounds(i, &s, &e) || e - s < 2) return false;
    size_t area = KeyArea(LoadBE16(mNode.data() + s));
    // Record data begins at an even offset: a key area of 7 bytes is followed by a pad byte and
    // the data starts at 8.
    area += area & 1;
    if (s + area > e) return false;
    *data = mNode.data() + s + area;
    *dataBytes = e - s - area;
    return true;
  }

  ForkReader* mFork;
  std::vector<uint8_t> mNode;
  // mNodeSize and mTotalNodes bound the node reads, so they stay as Open checked them.
  // mLeavesVisited belongs to the current walk.
  uint32_t mNodeSize = 0, mRoot = 0, mTotalNodes = 0, mAttributes = 0, mLeavesVisited = 0;
  uint16_t mMaxKeyLength = 0, mCount = 0, mIndex = 0;
};

// Catalog keys: {u16 length, u32 parent, u16 name length, name}. The searches here use an empty
// name, which sorts before every other name of the same parent, whatever the key order.
KeyCompare ParentKeyCompare(uint32_t parent) {
  return [parent](const uint8_t* key, size_t keyBytes) -> int {
    // A key too short to hold a parent and a name length sorts below everything, so a search
    // passes over it.
    if (keyBytes < 8) return -1;
    const uint32_t p = LoadBE32(key + 2);
    if (p != parent) return p < parent ? -1 : 1;
    // The result is 0 for the empty name alone. A parent that has no such record leaves the cursor
    // on its first named record, or on a later parent when it has none, so callers compare the
    // parent again after a Seek.
    return LoadBE16(key + 6) == 0 ? 0 : 1;
  };
}

// The catalog key's name as UTF-8; false when its length does not fit the key.
bool CatalogKeyName(const uint8_t* key, size_t keyBytes, std::string* name) {
  if (keyBytes < 8) return false;
  const size_t units = LoadBE16(key + 6);
  // Two bytes per unit after the 8 bytes before the name: a five-unit name needs a key of 18
  // bytes.
  if (units > 255 || 8 + 2 * units > keyBytes) return false;
  *name = UTF8FromUnits([key](size_t i) { return LoadBE16(key + 8 + 2 * i); }, units);
  return true;
}

// For headers already in host order. The free bytes are multiplied in 64 bits, since 2000000 free
// blocks of 4096 bytes make 8192000000, more than 32 bits hold.
void SetCounts(DriveInfoClass* record, const VolumeInfoBlock& header) {
  record->mFileCount = LoadU32(header.bytes + vhdr::kFileCount);
  record->mFolderCount = LoadU32(header.bytes + vhdr::kFolderCount);
  record->mFreeBytes =
      static_cast<int64_t>(uint64_t{LoadU32(header.bytes + vhdr::kFreeBlocks)} * LoadU32(header.bytes + vhdr::kBlockSize));
}

// The same fields at the same offsets as SetCounts, for a sector straight from the device and
// therefore big-endian.
void SetCountsFromRawSector(DriveInfoClass* record, const uint8_t* sector) {
  record->mFileCount = LoadBE32(sector + vhdr::kFileCount);
  record->mFolderCount = LoadBE32(sector + vhdr::kFolderCount);
  record->mFreeBytes =
      static_cast<int64_t>(uint64_t{LoadBE32(sector + vhdr::kFreeBlocks)} * LoadBE32(sector + vhdr::kBlockSize));
}

// Bits 37 and 38 from the volume's journal.
void SetJournalFlags(DriveInfoClass* record, JournalAccess* journal) {
  uint64_t infoBlock = 0, infoSector = 0, embedded = 0;
  if (!journal->GetJournalInfo(&infoBlock, &infoSector, &embedded)) return;
  // Set as soon as the journal's place is known, even when its header then fails to read; just the
  // external flag depends on that header.
  record->mFlags |= kDriveJournaled;
  bool external = false;
  if (journal->ReadJournalHeader(&external) && external) record->mFlags |= kDriveExternalJournal;
}

bool MediumContent(const RegistryEntryRef& medium, char* content, size_t size) {
  return medium && GetMediaContent(medium, content, size) == 0;
}

bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

bool ContainsNoCase(const char* text, const char* part) {
  const size_t n = strlen(part);
  for (; *text; ++text) {
    size_t i = 0;
    // The text's terminator stops the comparison, so a part longer than the rest of the text fails
    // without reading past it.
    while (i < n && text[i] && LowerASCII(static_cast<unsigned char>(text[i])) == LowerASCII(static_cast<unsigned char>(part[i])))
      ++i;
    if (i == n) return true;
  }
  return false;
}

// The first mount of the device; false when it has none.
bool FindMount(const char* bsdName, MountTableEntry* mount) {
  std::vector<MountTableEntry> mounts;
  // A failed query and a device without mounts look alike here, and the caller treats both as
  // unmounted. With several mounts the first one speaks for the device.
  if (FindDeviceMounts(bsdName, &mounts) != 0 || mounts.empty()) return false;
  *mount = mounts.front();
  return true;
}

bool PathExists(const std::string& path) {
  ItemFacts facts;
  // Whatever keeps the facts from being read counts as absence.
  return ItemFactsAt(-1, path.c_str(), true, &facts) == 0;
}

// The catalog's extents: those of the header's fork data (host order), then those the
// extents tree holds for it. A record that adds no blocks (or a missing one) ends the search:
// the fork is then read as far as its extents reach.
StatusCode MapCatalogFork(DiskDevice* device, const VolumeInfoBlock* header, uint64_t volumeStart,
                          ForkReader* catalogFork) {
  // This block size sizes both fork readers; callers make sure beforehand that it is a power of
  // two of at least 512.
  const uint32_t blockSize = LoadU32(header->bytes + vhdr::kBlockSize);
  ForkReader extentsFork(device, volumeStart, blockSize);
  // The extents tree is read through the header's own extents alone, since it is the place where
  // further extents are looked up.
  extentsFork.AddRecord(header->bytes + vhdr::kExtentsFile + hfsplusfork::kExtents, true);
  catalogFork->AddRecord(header->bytes + vhdr::kCatalogFile + hfsplusfork::kExtents, true);
  const uint64_t catalogBlocks = LoadU32(header->bytes + vhdr::kCatalogFile + hfsplusfork::kTotalBlocks);

  // Overflow records are needed when the header's extents cover less than the fork. With 1000
  // blocks in total and 600 mapped, the search asks for the record starting at block 600; if that
  // adds 150, the next asks for 750.
  if (catalogFork->Blocks() < catalogBlocks) {
    SmallBTree extents(&extentsFork);
    StatusCode status = extents.Open();
    while (status == kNoErr && catalogFork->Blocks() < catalogBlocks) {
      // The key names the fork block at which a record's extents begin, which is the number of
      // blocks mapped so far. The copy keeps the search target fixed while the fork grows.
      const uint64_t startBlock = catalogFork->Blocks();
      status = extents.Seek([startBlock](const uint8_t* key, size_t keyBytes) -> int {
        // The order must be that of the tree, file first, then fork, then start block, or the
        // descent would choose wrong children.
        if (keyBytes < 12) return -1;
        const uint32_t fileID = LoadBE32(key + 4);
        if (fileID != hfsid::kCatalogFileID) return fileID < hfsid::kCatalogFileID ? -1 : 1;
        if (key[2] != 0) return 1;  // a resource fork sorts after the data fork
        const uint32_t start = LoadBE32(key + 8);
        return start < startBlock ? -1 : (start == startBlock ? 0 : 1);
      });
      if (status != kNoErr) break;
      const uint8_t* key;
      size_t keyBytes;
      const uint8_t* data;
      size_t dataBytes;
      // Seek also succeeds on the next larger key, so an exact match has to be checked. Taking
      // another file's extents would mix foreign blocks into the catalog.
      if (!extents.CurrentKey(&key, &keyBytes) || keyBytes < 12 || LoadBE32(key + 4) != hfsid::kCatalogFileID ||
          key[2] != 0 || LoadBE32(key + 8) != startBlock)
        break;
      if (!extents.CurrentData(&data, &dataBytes) || dataBytes < hfsplusext::kRecordSize) break;
      // Without new blocks the next search would find the same record again, without end.
      if (catalogFork->AddRecord(data, false) == 0) break;
    }
    // A missing overflow record is accepted and leaves the fork short; SmallBTree::Open then
    // judges whether the tree fits. Other failures are passed on.
    if (status != kNoErr && status != kBTRecordNotFoundErr) return status;
  }

  return kNoErr;
}

}  // namespace

void RecordExamineError(DriveInfoClass* record, StatusCode status, uint16_t line) {
  // The first error is the one kept: once the low 16 bits are set, later calls change nothing.
  // This lets an inner step report its own place before its caller reports the same failure more
  // broadly.
  if (!record || (record->mErrorCode & 0xFFFF) != 0) return;
  record->mFlags |= kDriveExamineError;
  record->mErrorCode = static_cast<int16_t>(status & 0xFFFF);
  if (record->mErrorLine == 0) record->mErrorLine = line;
}

// Totals the volume's own structures and then subtracts the tree nodes marked free to get the used
// part. A signature of another kind returns 0 with both results 0, which is why callers test the
// values as well as the status.
StatusCode ComputeDirectorySize(DriveInfoClass* record, const VolumeInfoBlock* header, uint64_t headerSector,
                                uint64_t blockCount, uint32_t blockSize, int64_t* total, int64_t* used) {
  if (!header || !total || !used || !record || record->BSDName().empty()) return kInvalidArgumentErr;
  *total = *used = 0;
  const uint16_t signature = VolumeInfoSignature(*header);
  if (signature == kSigBD) {
    const int64_t size = int64_t{LoadU32(header->bytes + mdb::kXTFlSize)} + LoadU32(header->bytes + mdb::kCTFlSize) +
                         LoadU16(header->bytes + mdb::kAlBlSt) / 512 + 1024;
    *total = *used = size;
    return kNoErr;
  }
  if (!IsHFSPlusSignature(signature)) return kNoErr;
  constexpr size_t kForks[] = {vhdr::kAllocationFile, vhdr::kExtentsFile, vhdr::kCatalogFile, vhdr::kAttributesFile};
  uint64_t sum = 1024;
  for (size_t fork : kForks) {
    const uint64_t size = LoadU64(header->bytes + fork + hfsplusfork::kLogicalSize);
    // Both terms are at most 2^62 before the addition, so the sum cannot wrap.
    if (size > (uint64_t{1} << 62) || sum > (uint64_t{1} << 62)) return kDirectoryTooLargeErr;
    sum += size;
  }
  // The structures may take at most half the device. For 1000000 blocks of 512 bytes that is
  // 256000000 bytes. A block size of 0 or an overflowing product gives 0, which refuses the
  // volume. Passing this test also means that the sum fits a signed 64-bit value.
  const uint64_t half = blockSize != 0 && blockCount <= UINT64_MAX / blockSize ? blockCount * blockSize / 2 : 0;
  if (sum > half) return kDirectoryTooLargeErr;
  *total = static_cast<int64_t>(sum);
  int64_t usedBytes = *total;
  const uint32_t allocationSize = LoadU32(header->bytes + vhdr::kBlockSize);
  // Without a usable position or block size the trees cannot be found, so the used size stays
  // equal to the total and the call still succeeds.
  if (headerSector < 2 || allocationSize < 512 || !IsPowerOfTwo(allocationSize)) {
    *used = usedBytes;
    return kNoErr;
  }
  // An HFS Plus header lies two sectors after its volume's start, and the extents count from that
  // start.
  const uint64_t volumeStart = headerSector - 2;
  DiskDevice device = DeviceOf(record, record->BSDName().c_str());
  StatusCode status = kNoErr;
  // The allocation file is a bitmap without nodes, so it has no free nodes to subtract.
  for (size_t fork : {vhdr::kExtentsFile, vhdr::kCatalogFile, vhdr::kAttributesFile}) {
    const uint64_t forkSize = LoadU64(header->bytes + fork + hfsplusfork::kLogicalSize);
    if (fork == vhdr::kAttributesFile && forkSize == 0) continue;
    // The first block of a tree's fork holds node 0 with the tree header. Block 100 of 4096 bytes
    // is sector 800 from the volume's start.
    const uint64_t startBlock = LoadU32(header->bytes + fork + hfsplusfork::kExtents + hfsplusext::kStartBlock);
    uint8_t node[512];
    status = device.ReadSectors(node, volumeStart + startBlock * (allocationSize / 512), 1, nullptr, false);
    if (status != 0) break;
    const uint32_t nodeSize = LoadBE16(node + bthdr::kNodeSize);
    // A tree with an implausible header is left at full size while the others are still examined.
    if (nodeSize < 512 || nodeSize > 32768 || !IsPowerOfTwo(nodeSize)) continue;
    const uint32_t totalNodes = LoadBE32(node + bthdr::kTotalNodes);
    const uint32_t freeNodes = LoadBE32(node + bthdr::kFreeNodes);
    // Free nodes are believed when the header's node count agrees with the fork's size: 8192000
    // bytes in 8192-byte nodes must be 1000 nodes. Fifty of them free then lower the used size by
    // 409600 bytes.
    if (forkSize / nodeSize == totalNodes && freeNodes < totalNodes) usedBytes -= int64_t{nodeSize} * freeNodes;
  }
  *used = usedBytes;
  // After a read error the used size covers just the trees seen so far; the returned status tells
  // the caller to drop it.
  return status;
}

StatusCode ReadCatalogVolumeName(DriveInfoClass* record, const VolumeInfoBlock* mainHeader,
                                 const VolumeInfoBlock* altHeader, bool mainFailed, bool altFailed,
                                 uint64_t volumeStart) {
  if (!record) return kParamErr;
  const VolumeInfoBlock* header = nullptr;
  if (mainHeader && !mainFailed) header = mainHeader;
  else if (altHeader && !altFailed) header = altHeader;
  if (!header || !IsHFSPlusSignature(VolumeInfoSignature(*header))) return kNoHFSHeaderErr;
  const uint32_t blockSize = LoadU32(header->bytes + vhdr::kBlockSize);
  // The division by 512 and the block arithmetic in the fork reader rest on this test.
  if (blockSize < 512 || !IsPowerOfTwo(blockSize)) return kNoHFSHeaderErr;

  DiskDevice device = DeviceOf(record, record->BSDName().c_str());
  ForkReader catalogFork(&device, volumeStart, blockSize);
  StatusCode status = MapCatalogFork(&device, header, volumeStart, &catalogFork);
  if (status != kNoErr) return status;
  SmallBTree catalog(&catalogFork);
  status = catalog.Open();
  if (status != kNoErr) return status;
  std::string volumeName;
  // The root folder is filed under kRootParentID, and the name in its key is the volume's name.
  // The search with an empty name stops at the first record of that parent.
  status = catalog.Seek(ParentKeyCompare(hfsid::kRootParentID));
  if (status == kNoErr) {
    const uint8_t* key;
    size_t keyBytes;
    if (catalog.CurrentKey(&key, &keyBytes) && keyBytes >= 8 && LoadBE32(key + 2) == hfsid::kRootParentID)
      CatalogKeyName(key, keyBytes, &volumeName);
  } else if (status != kBTRecordNotFoundErr) {
    // Not finding the record does not end the call yet: the scan below can still log a backup, and
    // the empty name is reported afterwards.
    return status;
  }

  // A Time Machine database at the root.
  if (catalog.Seek(ParentKeyCompare(hfsid::kRootFolderID)) == kNoErr) {
    for (uint32_t seen = 0; seen < kMaxScannedRecords; ++seen) {
      const uint8_t* key;
      size_t keyBytes;
      // Records with the same parent lie together in key order, so the first other parent ends the
      // root folder's contents. The folder's own nameless record comes first and simply fails the
      // name test.
      if (!catalog.CurrentKey(&key, &keyBytes) || keyBytes < 8 || LoadBE32(key + 2) != hfsid::kRootFolderID) break;
      std::string name;
      if (CatalogKeyName(key, keyBytes, &name) && EqualNoCase(name, "Backups.backupdb")) {
        WriteLogMessage("Unmounted volume '%s' contains a Time Machine backup.\n",
                        EscapeLogText(volumeName.substr(0, CutOnCharacterBoundary(volumeName, 544)).c_str()).c_str());
        break;
      }
      if (catalog.Next() != kNoErr) break;
    }
  }
  if (volumeName.empty()) return kNoSuchEntryErr;
  SetVolumeNameText(record, volumeName);
  return kNoErr;
}

// Tries the main partition map and then its backup, moving on when a map cannot be read, is
// malformed or gives the entry no name. The record must already carry its partition number. The
// final status is that of the last read, so it can be 0 without a name having been set.
StatusCode ReadGPTPartitionName(DriveInfoClass* record, const char* wholeDiskName) {
  if (!record || !wholeDiskName) return kParamErr;
  PlixServerComm* link = GlobalServerComm();
  if (!link) return kSCNotConnected;
  uint32_t blockSize = 0;
  uint64_t blockCount = 0;
  StatusCode status = GetDeviceBlockSizeAndCount(wholeDiskName, FindMediaForBSDName(wholeDiskName), &blockSize,
                                                 &blockCount);
  if (status != 0) return status;
  // Whole sectors per block are needed for the conversions below, and fewer than three blocks
  // leave no place for both headers beside the first block.
  if (blockSize < 512 || blockSize > 65536 || blockSize % 512 != 0 || blockCount < 3) return kParamErr;
  const std::string bsd = EscapeLogText(record->BSDName().c_str());
  std::vector<uint8_t> block(blockSize);
  for (int map = 0; map < 2; ++map) {
    const bool backup = map == 1;
    // The main header is in block 1 and the backup in the last block. The server is asked by
    // 512-byte sector, so with 4096-byte blocks the main header is at sector 8.
    const uint64_t headerBlock = backup ? blockCount - 1 : 1;
    status = ServerCommReadBlocks(link, wholeDiskName, headerBlock * (blockSize / 512), blockSize, block.data(), 0,
                                  kRawReadTicks);
    if (status != 0) {
      WriteLogMessage(backup ? "Error reading Backup GUID PM on disk '%s', error %ld.\n"
                             : "Error reading GUID PM on disk '%s', error %ld.\n",
                      bsd.c_str(), static_cast<long>(status));
      continue;
    }
    const uint32_t headerSize = LoadLE32(block.data() + 12);
    const uint64_t entryLBA = LoadLE64(block.data() + 72);
    const uint32_t entryCount = LoadLE32(block.data() + 80);
    const uint32_t entrySize = LoadLE32(block.data() + 84);
    if (memcmp(block.data(), "EFI PART", 8) != 0 || LoadLE32(block.data() + 8) != 0x00010000 || headerSize < 92 ||
        headerSize > blockSize || entrySize < 128 || entrySize > blockSize)
      continue;
    // Partition numbers count from 1 and must lie in the table. The limits of 256 entries of 256
    // bytes keep the table at 65536 bytes or less before a buffer is sized from disk data.
    if (entryCount > 256 || entrySize > 256 || record->mPartitionID < 1 ||
        uint32_t(record->mPartitionID) > entryCount)
      continue;
    const uint64_t bytes = uint64_t{entryCount} * entrySize;
    // Rounded up to whole blocks: 128 entries of 128 bytes are 16384 bytes, which is 32 blocks of
    // 512 or 4 of 4096.
    const uint64_t blocks = (bytes + blockSize - 1) / blockSize;
    // Compared by subtraction, because the table's start plus its length could wrap for a corrupt
    // start.
    if (entryLBA >= blockCount || blocks > blockCount - entryLBA) continue;
    std::vector<uint8_t> entries(blocks * blockSize);
    status = ServerCommReadBlocks(link, wholeDiskName, entryLBA * (blockSize / 512),
                                  static_cast<uint32_t>(entries.size()), entries.data(), 0, kRawReadTicks);
    if (status != 0) {
      WriteLogMessage(backup ? "Error reading Backup GUID PM on disk '%s', error %ld.\n"
                             : "Error reading GUID PM on disk '%s', error %ld.\n",
                      bsd.c_str(), static_cast<long>(status));
      continue;
    }
    // With 128-byte entries, partition 2 begins at byte 128 of the table.
    const uint8_t* entry = entries.data() + uint64_t(record->mPartitionID - 1) * entrySize;
    // The name field has 36 UTF-16 units and needs no terminator when full, so the count stops at
    // a zero or at 36.
    size_t units = 0;
    while (units < 36 && LoadLE16(entry + 56 + 2 * units) != 0) ++units;
    // An unnamed entry is not final; the backup map may still have a name.
    if (units == 0) continue;
    const std::string name = UTF8FromUnits([entry](size_t i) { return LoadLE16(entry + 56 + 2 * i); }, units);
    record->SetDisplayName(name);
    WriteLogMessage(backup ? "Retrieving name for disk '%s' from Backup GUID Partition Map entry %ld\n"
                           : "Retrieving name for disk '%s' from GUID Partition Map entry %ld\n",
                    bsd.c_str(), static_cast<long>(record->mPartitionID));
    // The read-only attribute is reported in the log and changes nothing in the record.
    const uint64_t attributes = LoadLE64(entry + 48);
    if (attributes & (uint64_t{1} << 60))
      WriteLogMessage("GUID Attrs for disk '%s' show partition is read-only (0x%16llX)\n", bsd.c_str(),
                      static_cast<unsigned long long>(attributes));
    return kNoErr;
  }
  WriteLogMessage("Unable to retrieve name from either GUID PM on disk '%s' for slice %ld.\n", bsd.c_str(),
                  static_cast<long>(record->mPartitionID));
  return status;
}

StatusCode ReadWholeDiskGPTName(DriveInfoClass* record) {
  if (!record) return kParamErr;
  RegistryEntryRef whole = FindWholeDiskEntry(record->BSDName().c_str());
  if (!whole) return kNoSuchEntryErr;
  char wholeName[kBSDNameSize] = {};
  StatusCode status = GetBSDName(whole, wholeName);
  if (status != 0) return status;
  std::string content;
  status = GetRegistryString(whole, 0, "Content", &content);
  if (status != 0) return status;
  // Under another partition scheme the call succeeds and leaves the name as it is. It serves as
  // the fallback when the catalog yields no volume name.
  if (content == "GUID_partition_scheme") status = ReadGPTPartitionName(record, wholeName);
  return status;
}

StatusCode ReadUnmountedVolumeFacts(DriveInfoClass* record, uint64_t blockCount, uint32_t blockSize) {
  if (!record) return kParamErr;
  // Records whose flags rule out reading the volume are left as they are, and that is no error.
  if (record->mFlags & kDriveSkipVolumeReadMask) return kNoErr;
  const char* bsdName = record->BSDName().c_str();
  DiskDevice device = DeviceOf(record, bsdName);
  VolumeInfoBlock main{}, alt{};
  // Both start as failed, so a header skipped because of an earlier unreadable mark counts as
  // failed below.
  StatusCode mainStatus = kIOErrno, altStatus = kIOErrno;
  if (!record->mMainHeaderUnreadable) {
    mainStatus = ReadPrimaryVolumeHeader(device, &main, nullptr);
    // The sector was read but holds no HFS header. That is a result and not a failure: the
    // signature test decides what it is.
    if (mainStatus == kNoHFSHeaderErr) mainStatus = kNoErr;
    if (IsIOError(mainStatus)) record->mMainHeaderUnreadable = 1;
    // Cleared so that leftovers of a failed read cannot pass for a signature.
    if (mainStatus != kNoErr) main = {};
  }
  if (!record->mAltHeaderUnreadable) {
    altStatus = ReadAlternateVolumeHeader(device, &alt, nullptr);
    if (altStatus == kNoHFSHeaderErr) altStatus = kNoErr;
    if (IsIOError(altStatus)) record->mAltHeaderUnreadable = 1;
    if (altStatus != kNoErr) alt = {};
  }
  const bool mainFailed = mainStatus != kNoErr, altFailed = altStatus != kNoErr;
  // One readable header is enough to go on. When both fail, the main header's status is the one
  // recorded.
  if (mainFailed && altFailed) {
    StatusCode code = mainStatus != 0 ? mainStatus : (altStatus != 0 ? altStatus : kIOErrno);
    RecordExamineError(record, code, kDriveLineNoHeader);
    return code;
  }

  const uint16_t mainSig = VolumeInfoSignature(main), altSig = VolumeInfoSignature(alt);
  JournalAccess journal(device);
  const VolumeInfoBlock* found = nullptr;
  uint64_t headerSector = 0;
  VolumeInfoBlock embedded{};
  // An HFS master directory block in either place leads here. It may describe a plain HFS volume
  // or a wrapper with an HFS Plus volume inside.
  if (mainSig == kSigBD || altSig == kSigBD) {
    const VolumeInfoBlock& named = mainSig == kSigBD ? main : alt;
    const uint8_t nameLength = named.bytes[mdb::kVN];
    // HFS names have 1 to 27 bytes. The copy takes the length byte too, which fills the 28-byte
    // buffer at most.
    if (nameLength >= 1 && nameLength <= 27) {
      uint8_t pascal[28] = {};
      memcpy(pascal, named.bytes + mdb::kVN, size_t{nameLength} + 1);
      record->SetVolumeName(pascal);
    }
    record->mCreationDate =
        mainSig == kSigBD ? LoadU32(main.bytes + mdb::kCrDate) : LoadU32(alt.bytes + mdb::kCrDate);
    // Counts come from the main block alone, while name and date can also come from the alternate.
    if (mainSig == kSigBD) {
      record->mFileCount = LoadU32(main.bytes + mdb::kFilCnt);
      record->mFolderCount = LoadU32(main.bytes + mdb::kDirCnt);
      record->mTotalBlocks = LoadU16(main.bytes + mdb::kNmAlBlks);
      record->mFreeBytes = static_cast<int64_t>(uint64_t{LoadU16(main.bytes + mdb::kFreeBks)} *
                                                LoadU32(main.bytes + mdb::kAlBlkSiz));
    }
    auto embeddedSig = [](const VolumeInfoBlock& b) {
      return VolumeInfoSignature(b) == kSigBD ? LoadU16(b.bytes + mdb::kEmbedSigWord) : uint16_t{0};
    };
    // The main block's embedded signature is used when it names an HFS Plus volume, else the
    // alternate's. Without one in either, the volume is plain HFS and complete at this point.
    const uint16_t inner = IsHFSPlusSignature(embeddedSig(main)) ? embeddedSig(main) : embeddedSig(alt);
    if (!IsHFSPlusSignature(inner)) {
      record->mFlags |= kDriveHFSStandard;
      return kNoErr;
    }
    record->SetFileSystemName("hfs");
    record->mFlags |= kDriveHFSPlus;
    if (inner == kSigHX) record->mFlags |= kDriveHFSX;
    SetJournalFlags(record, &journal);
    const VolumeInfoBlock& wrapper = altSig == kSigBD ? alt : main;
    const uint64_t sectorsPerBlock = LoadU32(wrapper.bytes + mdb::kAlBlkSiz) / 512;
    // Start of the embedded volume in device sectors. With 4096-byte wrapper blocks, a first block
    // at sector 10 and an extent starting at block 5, it is 10 + 5 * 8 = 50, and its header is at
    // sector 52.
    const uint64_t start = LoadU16(wrapper.bytes + mdb::kAlBlSt) +
                           uint64_t{LoadU16(wrapper.bytes + mdb::kEmbedExtent + hfsext::kStartBlock)} * sectorsPerBlock;
    const uint64_t span = uint64_t{LoadU16(wrapper.bytes + mdb::kEmbedExtent + hfsext::kBlockCount)} * sectorsPerBlock;
    const uint64_t deviceSectors = blockSize != 0 ? blockCount * (blockSize / 512) : 0;
    uint64_t sector = 0;
    bool read = false;
    if (!record->mEmbeddedHeaderUnreadable) {
      StatusCode s = FindVolumeHeaderFrom(start, device, &embedded, nullptr, &sector, 1);
      if (IsIOError(s)) record->mEmbeddedHeaderUnreadable = 1;
      read = s == kNoErr;
    }
    // The embedded volume's last header lies two sectors before its end. The length test keeps the
    // subtraction from wrapping, and the comparison keeps the read on the device.
    if (!read && !record->mEmbeddedAltHeaderUnreadable && span >= 2 && start + span - 2 < deviceSectors) {
      StatusCode s = FindNewestVolumeHeader(start + span - 2, 0, 0, device, &embedded, nullptr, nullptr, &sector);
      if (IsIOError(s)) record->mEmbeddedAltHeaderUnreadable = 1;
      read = s == kNoErr;
    }
    if (read) {
      // The inner volume counts its blocks from its own start, so that start goes along; with 0
      // the catalog would be looked for inside the wrapper.
      if (ReadCatalogVolumeName(record, &embedded, nullptr, false, true, start) != kNoErr) ReadWholeDiskGPTName(record);
      SetCounts(record, embedded);
      record->mTotalBlocks = LoadU32(embedded.bytes + vhdr::kTotalBlocks);
      found = &embedded;
      // The trees are found from the volume's start, wherever the header read lies.
      headerSector = start + 2;
    }
  } else if (IsHFSPlusSignature(mainSig) || IsHFSPlusSignature(altSig)) {
    record->mCreationDate = IsHFSPlusSignature(mainSig) ? LoadU32(main.bytes + vhdr::kCreateDate)
                                                        : LoadU32(alt.bytes + vhdr::kCreateDate);
    record->SetFileSystemName("hfs");
    record->mFlags |= kDriveHFSPlus | kDriveHFSPlusStandalone;
    if (mainSig == kSigHX || altSig == kSigHX) record->mFlags |= kDriveHFSX;
    SetJournalFlags(record, &journal);
    // A block size of 0 stands for an unusable header, so the counts below fall back from main to
    // alternate.
    const uint32_t mainBlock = IsHFSPlusSignature(mainSig) ? LoadU32(main.bytes + vhdr::kBlockSize) : 0;
    const uint32_t altBlock = IsHFSPlusSignature(altSig) ? LoadU32(alt.bytes + vhdr::kBlockSize) : 0;
    if (mainBlock != 0) {
      SetCounts(record, main);
      record->mTotalBlocks = LoadU32(main.bytes + vhdr::kTotalBlocks);
      found = &main;
      headerSector = 2;
    } else if (altBlock != 0) {
      SetCounts(record, alt);
      record->mTotalBlocks = LoadU32(alt.bytes + vhdr::kTotalBlocks);
      found = &alt;
      // The alternate header lies at the volume's end, but the volume (and its trees) starts
      // at the device's start.
      headerSector = 2;
    }
    // The signature and not the read status decides which header may be used, since a readable
    // sector of another kind would give meaningless extents. A volume without a wrapper starts at
    // sector 0.
    if (ReadCatalogVolumeName(record, &main, &alt, !IsHFSPlusSignature(mainSig), !IsHFSPlusSignature(altSig), 0) !=
        kNoErr)
      ReadWholeDiskGPTName(record);
  } else {
    ReadWholeDiskGPTName(record);
    record->mFlags |= kDriveHFSPlus | kDriveHFSPlusStandalone;
  }

  // -1 means not known. It remains when no header was found or the sizes could not be worked out.
  record->mDirectoryTotalBytes = record->mDirectoryUsedBytes = -1;
  if (found && headerSector >= 2) {
    int64_t total = 0, used = 0;
    if (ComputeDirectorySize(record, found, headerSector, blockCount, blockSize, &total, &used) == kNoErr &&
        total != 0 && used != 0) {
      record->mDirectoryTotalBytes = total;
      record->mDirectoryUsedBytes = used;
    }
  }
  return kNoErr;
}

// Sets flags and counts from the first header it can recognise: the main one, the alternate one,
// then sectors searched backwards from the device's end. Finding nothing is still a success, so
// callers have to look at the flags.
StatusCode ProbeVolumeSignature(const RegistryEntryRef& medium, DriveInfoClass* record, const char* bsdName) {
  if (!record || !bsdName) return kParamErr;
  uint32_t blockSize = 0;
  uint64_t blockCount = 0;
  StatusCode status = GetDeviceBlockSizeAndCount(bsdName, medium, &blockSize, &blockCount);
  if (status != 0) return status;
  PlixServerComm* link = GlobalServerComm();
  if (!link || blockSize == 0 || blockCount == 0) return kNoErr;
  if (blockSize < 512) blockSize = 512;
  DiskDevice device = DeviceOf(record, bsdName);
  // A readable header decides: true when it did.
  auto judge = [record](const VolumeInfoBlock& block, bool alternate) {
    const uint16_t signature = VolumeInfoSignature(block);
    if (signature == kSigBD) {
      const uint16_t inner = LoadU16(block.bytes + mdb::kEmbedSigWord);
      // An embedded 'RL' counts as HFS Plus in the main block and not in the alternate.
      if (inner == kSigHPlus || (!alternate && inner == kSigRL)) record->mFlags |= kDriveHFSPlus;
      else record->mFlags |= kDriveHFSStandard;
      return true;
    }
    if (IsHFSPlusSignature(signature)) {
      record->mFlags |= kDriveHFSPlus | kDriveHFSPlusStandalone;
      if (signature == kSigHX) record->mFlags |= kDriveHFSX;
      // Counts come along with the flags here, while a 'BD' block supplies flags alone.
      SetCounts(record, block);
      return true;
    }
    return false;
  };
  VolumeInfoBlock block{};
  if (!record->mMainHeaderUnreadable) {
    const StatusCode s = ReadPrimaryVolumeHeader(device, &block, nullptr);
    if (IsIOError(s)) record->mMainHeaderUnreadable = 1;
    else if ((s == kNoErr || s == kNoHFSHeaderErr) && judge(block, false)) return kNoErr;
  }
  if (!record->mAltHeaderUnreadable) {
    // Cleared so that what the main read left behind cannot be judged a second time as the
    // alternate.
    block = {};
    const StatusCode s = ReadAlternateVolumeHeader(device, &block, nullptr);
    if (IsIOError(s)) record->mAltHeaderUnreadable = 1;
    else if ((s == kNoErr || s == kNoHFSHeaderErr) && judge(block, true)) return kNoErr;
  }
  if (blockCount > UINT64_MAX / blockSize) return kNoErr;
  const uint64_t bytes = blockCount * blockSize;
  const uint64_t sectors = bytes / 512;
  // Below 25 GiB 25 sectors are searched, above that one for every 64 MiB: 100 GiB gives 1600
  // sectors, or 800 KiB. The next line caps this at the size of a tiny device.
  uint64_t n = bytes <= 0x63FFFFFFull ? 25 : bytes >> 26;
  if (n > sectors) n = sectors;
  uint8_t sector[512];
  for (uint64_t i = 0; i < n; ++i) {
    // An unreadable sector is skipped, so one bad spot near the end does not hide a header before
    // it.
    if (ServerCommReadBlocks(link, bsdName, sectors - 1 - i, 512, sector, 0, kRawReadTicks) != 0) continue;
    const uint16_t signature = LoadBE16(sector);
    if (IsHFSPlusSignature(signature)) {
      record->mFlags |= kDriveHFSPlus | kDriveHFSPlusStandalone;
      if (signature == kSigHX) record->mFlags |= kDriveHFSX;
      SetCountsFromRawSector(record, sector);
      break;
    }
    if (signature == kSigBD) {
      if (LoadBE16(sector + mdb::kEmbedSigWord) == kSigHPlus) {
        record->mFlags |= kDriveHFSPlus;
        break;
      }
      // A plain HFS block does not end the search; sectors nearer the start are still looked at
      // for an HFS Plus header.
      record->mFlags |= kDriveHFSStandard;
    }
  }
  return kNoErr;
}

// Gathers what the mount table, disk arbitration and the volume's header tell about a mounted
// device. Without a mount it returns 0 with mounted false, which sends Refresh on to the unmounted
// path. Once a mount is found, mounted stays true even when a later step fails.
StatusCode ReadMountedVolumeFacts(const RegistryEntryRef& medium, const char* bsdName, DriveInfoClass* record,
                                  bool* mounted) {
  if (!mounted || !record || !bsdName) return kParamErr;
  *mounted = false;
  MountTableEntry mount;
  if (!FindMount(bsdName, &mount)) return kNoErr;
  *mounted = true;
  record->mFlags &= ~kDriveNotMounted;
  record->mFlags |= kDriveMounted;

  StatusCode error = kNoErr;
  std::string name;
  const StatusCode nameStatus = CopyDiskArbName(bsdName, &name);
  const bool haveName = nameStatus == 0;
  if (haveName) SetVolumeNameText(record, name);
  else error = 1;
  if (mount.target == "/") {
    record->mFlags |= kDriveStartup;
    record->SetMountPath("/");
  } else {
    record->SetMountPath(mount.target);
  }
  if (!haveName) {
    char label[1024] = {};
    if (GetVolumeNameAtPath(mount.target.c_str(), label, sizeof label) == 0) {
      error = kNoErr;
      SetVolumeNameText(record, label);
    }
  }
  if (error == kNoErr) {
    record->SetFileSystemName(mount.fileSystemType);
    char content[512] = {};
    // 36 characters is the length of a GUID in text form; other content descriptions are not
    // copied. The 37th byte is the terminator.
    if (MediumContent(medium, content, sizeof content) && strlen(content) == 36)
      memcpy(record->mContentGUID, content, 37);
  }
  if (error != kNoErr) {
    RecordExamineError(record, error, kDriveLineMountedFacts);
  } else {
    // The volume's header, read through the server.
    DiskDevice device = DeviceOf(record, bsdName);
    VolumeInfoBlock header{};
    uint64_t primarySector = 0, alternateSector = 0;
    const StatusCode headerStatus = ReadVolumeHeaderAndLocations(device, &header, nullptr, &primarySector,
                                                                 &alternateSector);
    // A failed read yields signature 0, which matches neither HFS kind. The last branch tests the
    // status again, so an unreadable header is not mistaken for an unsupported file system.
    const uint16_t signature = headerStatus == kNoErr ? VolumeInfoSignature(header) : 0;
    if (signature == kSigBD) {
      record->mFlags |= kDriveHFSStandard;
    } else if (IsHFSPlusSignature(signature)) {
      record->mFlags |= kDriveHFSPlus;
      if (signature == kSigHX) record->mFlags |= kDriveHFSX;
      if (LoadU32(header.bytes + vhdr::kAttributes) & kJournaledAttribute) {
        record->mFlags |= kDriveJournaled;
        JournalAccess journal(device);
        bool external = false;
        if (journal.ReadJournalHeader(&external) && external) record->mFlags |= kDriveExternalJournal;
      }
      record->mCreationDate = LoadU32(header.bytes + vhdr::kCreateDate);
    } else if (headerStatus == kNoErr) {
      record->mFlags |= kDriveUnsupportedFS;
    }

    if (record->mFlags & kDriveHFSPlus) {
      // The flag may stem from an earlier pass over this record, so the header just read is
      // checked before its fields are used.
      if (IsHFSPlusSignature(signature)) {
        SetCounts(record, header);
        const uint32_t allocation = LoadU32(header.bytes + vhdr::kBlockSize);
        record->mTotalBlocks = LoadU32(header.bytes + vhdr::kTotalBlocks);
        uint64_t deviceSectors = 0;
        const StatusCode sizeStatus = GetDeviceSectorCountViaDriveList(record, bsdName, &deviceSectors);
        if (sizeStatus != 0) {
          WriteLogMessage("Error %ld getting volume size for mounted disk: %s\n", static_cast<long>(sizeStatus),
                          EscapeLogText(bsdName).c_str());
          error = sizeStatus;
        } else {
          const uint64_t volumeSectors = uint64_t{LoadU32(header.bytes + vhdr::kTotalBlocks)} * (allocation / 512);
          // A volume that fills its device is standalone, with less than two allocation blocks of
          // slack allowed. For 4096-byte blocks that is fewer than 16 sectors. A bigger difference
          // points to a wrapper, so the device is probed.
          if (deviceSectors >= volumeSectors && deviceSectors < volumeSectors + allocation / 256)
            record->mFlags |= kDriveHFSPlusStandalone;
          else
            ProbeVolumeSignature(medium, record, bsdName);
        }
      }
    } else {
      ProbeVolumeSignature(medium, record, bsdName);
    }

    if (error == kNoErr) {
      record->mDirectoryTotalBytes = record->mDirectoryUsedBytes = -1;
      if (headerStatus == kNoErr) {
        if (signature == kSigBD) record->mTotalBlocks = LoadU16(header.bytes + mdb::kNmAlBlks);
        uint64_t sectors = 0;
        int64_t total = 0, used = 0;
        // The device size is in sectors here, so the block size passed along is 512.
        if (GetDeviceSectorCountViaDriveList(record, bsdName, &sectors) == 0 &&
            ComputeDirectorySize(record, &header, primarySector, sectors, 512, &total, &used) == kNoErr && total != 0 &&
            used != 0) {
          record->mDirectoryTotalBytes = total;
          record->mDirectoryUsedBytes = used;
        }
      }
      const std::string program = GetExecutablePath();
      // The slash after the mount point makes the match end at a folder name: /Volumes/Data must
      // not claim a program in /Volumes/Data2. The root mount is left out because every absolute
      // path begins with it.
      if (!program.empty() && mount.target != "/" && program.compare(0, mount.target.size() + 1, mount.target + "/") == 0)
        record->mFlags |= kDriveHoldsApp;
    }
  }

  uint16_t major = 0, minor = 0, patch = 0;
  // Needs just the mounted path, so it is filled in even when an earlier step failed; the pending
  // error is returned after it.
  if (ReadVolumeSystemVersion(mount.target.c_str(), &major, &minor, &patch, nullptr)) {
    record->mHasSystemVersion = 1;
    record->mSystemVersionMajor = major;
    record->mSystemVersionMinor = minor;
    record->mSystemVersionBugFix = patch;
  }
  if (error != kNoErr) return error;
  if (PathExists(mount.target + "/Backups.backupdb")) {
    std::string display;
    record->CopyDisplayName(&display);
    WriteLogMessage("%s (%s) contains a Time Machine database\n", EscapeLogText(display.c_str()).c_str(),
                    EscapeLogText(bsdName).c_str());
  }
  return kNoErr;
}

namespace {

struct ForeignContent {
  // One known content description: compared in full, or as a beginning when prefix is set, then
  // giving the file system name shown and the flags added to the record.
  const char* text;
  bool prefix;
  const char* fileSystem;
  uint64_t flags;
};

// Searched from the top, and the first match wins. The comparison respects case, hence the three
// spellings of Windows, and a GUID has to be in capitals to match.
constexpr ForeignContent kForeignContents[] = {
    {"7C3457EF-0000-11AA-AA11-00306543ECAC", false, "Apple File System Container", kDriveAPFSContainer},
    {"41504653-0000-11AA-AA11-00306543ECAC", false, "Apple File System Volume", kDriveAPFSVolume},
    {"Apple_APFS", true, "Apple File System Container", kDriveAPFSContainer},
    {"53746F72-6167-11AA-AA11-00306543ECAC", false, "Core Storage", 0},
    {"Apple_ZFS_Filesystem", true, "ZFS File System", 0},
    {"Apple_UFS", true, "UFS/UNIX", 0},
    {"5265636F-7665-11AA-AA11-00306543ECAC", true, "Apple TV Recovery", 0},
    {"UNIX", true, "UNIX", 0},
    {"DOS", true, "MS-DOS/PC", 0},
    {"21686148-6449-6E6F-744E-656564454649", true, "BIOS Boot", 0},
    {"Windows", true, "Windows/PC", 0},
    {"windows", true, "Windows/PC", 0},
    {"WINDOWS", true, "Windows/PC", 0},
    {"AF9B60A0-1431-4F62-BC68-3311714A69AD", false, "Windows/PC", 0},
    {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", false, "Windows/PC", 0},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", false, "Windows/PC", 0},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", false, "Windows/PC", 0},
    {"BeOS", true, "BeOS", 0},
    {"Linux", true, "Linux", 0},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", false, "Linux", 0},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", false, "Linux", 0},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", false, "Linux", 0},
    {"OpenBSD", true, "UNIX", 0},
    {"FreeBSD", true, "FreeBSD UNIX", 0},
    {"516E7CB4-6ECF-11D6-8FF8-00022D09712B", false, "FreeBSD UNIX", 0},
    {"516E7CB5-6ECF-11D6-8FF8-00022D09712B", false, "FreeBSD UNIX", 0},
    {"516E7CB8-6ECF-11D6-8FF8-00022D09712B", false, "FreeBSD UNIX", 0},
    {"516E7CBA-6ECF-11D6-8FF8-00022D09712B", false, "FreeBSD UNIX", 0},
    {"NetBSD", true, "UNIX", 0},
    {"BSDI", true, "UNIX", 0},
    {"NeXT", true, "NeXT", 0},
    {"6A898CC3-1DD2-11B2-99A6-080020736631", false, "ZFS Slice", 0},
    {"426F6F74-0000-11AA-AA11-00306543ECAC", false, "Apple Boot", 0},
};

}  // namespace

// For media that are not HFS: mount facts when there is a mount, then a file system name from the
// medium's content description. The mount part is stored first, so a medium without a description
// still keeps its path and name while the status reports the failure.
StatusCode ReadForeignVolumeFacts(const RegistryEntryRef& medium, const char* bsdName, DriveInfoClass* record,
                                  bool* mounted) {
  if (!mounted || !record || !bsdName) return kParamErr;
  *mounted = false;
  MountTableEntry mount;
  if (FindMount(bsdName, &mount)) {
    record->mFlags &= ~kDriveNotMounted;
    record->mFlags |= kDriveMounted;
    std::string name;
    const bool haveName = CopyDiskArbName(bsdName, &name) == 0;
    if (haveName) SetVolumeNameText(record, name);
    if (mount.target == "/") {
      record->mFlags |= kDriveStartup;
      record->SetMountPath("/");
    } else {
      record->SetMountPath(mount.target);
      // The last part of the path serves for now: /Volumes/Data gives Data. A name found at the
      // mount path below replaces it.
      if (!haveName) SetVolumeNameText(record, mount.target.substr(mount.target.rfind('/') + 1));
    }
    record->SetFileSystemName(mount.fileSystemType);
    if (!haveName) {
      char label[1024] = {};
      if (GetVolumeNameAtPath(mount.target.c_str(), label, sizeof label) == 0) SetVolumeNameText(record, label);
    }
    *mounted = true;
  }
  char content[512] = {};
  StatusCode status = medium ? GetMediaContent(medium, content, sizeof content) : kNoSuchEntryErr;
  if (status != 0) {
    record->mFlags |= kDriveUnsupportedFS;
    return status;
  }
  const ForeignContent* match = nullptr;
  for (const ForeignContent& c : kForeignContents) {
    if (c.prefix ? StartsWith(content, c.text) : strcmp(content, c.text) == 0) {
      match = &c;
      break;
    }
  }
  if (match) {
    record->SetFileSystemName(match->fileSystem);
    record->mFlags |= match->flags;
  } else {
    record->mFlags |= kDriveUnsupportedFS;
  }
  // A mounted volume's size and free space as its file system tells them; nothing when it
  // cannot be asked. The record's block size stays the device's: its block count is in those
  // blocks, and every read of the device is placed by the two.
  if (!record->MountPath().empty()) {
    VolumeSpace space;
    // The limits keep the product of free blocks and block size within 64 bits and the counts
    // within signed fields. Values outside them leave the record's earlier figures untouched.
    if (GetVolumeSpace(record->MountPath().c_str(), &space) == 0 && space.blockSize != 0 &&
        space.blockSize <= UINT32_MAX && space.freeBlocks <= UINT64_MAX / space.blockSize &&
        space.totalBlocks <= INT64_MAX && space.fileNodes <= INT64_MAX) {
      record->mTotalBlocks = static_cast<int64_t>(space.totalBlocks);
      // A product that fits 64 unsigned bits can still exceed the signed field, so it is capped at
      // INT64_MAX.
      record->mFreeBytes = static_cast<int64_t>(std::min<uint64_t>(space.freeBlocks * space.blockSize, INT64_MAX));
      record->mFileCount = static_cast<int64_t>(space.fileNodes);
    }
  }
  return kNoErr;
}

// Reads the facts again into this record, without clearing flags first. A vanished medium is
// recorded as an error but returned as success. Other failures are both recorded and returned.
StatusCode DriveInfoClass::Refresh() {
  RegistryEntryRef medium = FindMediaForBSDName(mBSDName.c_str());
  if (!medium) {
    RecordExamineError(this, kNoMediumErr, kDriveLineRefreshNoMedium);
    return kNoErr;
  }
  bool mounted = false;
  StatusCode status = ReadMountedVolumeFacts(medium, mBSDName.c_str(), this, &mounted);
  if (status != kNoErr) {
    // Has no effect when ReadMountedVolumeFacts has already recorded an error; it catches those it
    // merely returned, such as a failed size query.
    RecordExamineError(this, status, kDriveLineRefreshFacts);
    return status;
  }
  // A mounted volume is complete here. What follows reads the device's headers and is meant for
  // volumes without a mount.
  if (mounted) return status;
  uint32_t blockSize = 0;
  uint64_t blockCount = 0;
  status = GetDeviceBlockSizeAndCount(mBSDName.c_str(), medium, &blockSize, &blockCount);
  if (status != kNoErr) {
    RecordExamineError(this, status, kDriveLineRefreshSize);
    return status;
  }
  return ReadUnmountedVolumeFacts(this, blockCount, blockSize);
}

StatusCode FindNameByCatalogID(const char* volumePath, uint32_t id, char* buffer, size_t size) {
  if (!volumePath || !buffer || size == 0) return kInvalidArgumentErr;
  // Emptied before the first step that can fail, so the caller finds a terminated text after each
  // later error.
  buffer[0] = '\0';
  FileSystemFacts facts;
  StatusCode status = GetFileSystemFacts(volumePath, &facts);
  if (status != 0) return status;
  // A source of /dev/sda1 gives sda1. One without a slash is not taken for a device and ends in
  // kNoSuchEntryErr.
  const size_t slash = facts.mountSource.rfind('/');
  const std::string bsdName = slash == std::string::npos ? std::string() : facts.mountSource.substr(slash + 1);
  std::vector<MountTableEntry> mounts;
  if (bsdName.empty() || FindDeviceMounts(bsdName.c_str(), &mounts) != 0 || mounts.empty()) return kNoSuchEntryErr;

  DiskDevice device = DeviceOf(nullptr, bsdName.c_str());
  VolumeInfoBlock header{};
  uint64_t primarySector = 0;
  status = ReadVolumeHeaderAndLocations(device, &header, nullptr, &primarySector, nullptr);
  if (status != kNoErr) return status;
  // The header's place fixes the volume's start two sectors before it, which also covers a volume
  // inside a wrapper. A place below 2 would make that subtraction wrap.
  if (!IsHFSPlusSignature(VolumeInfoSignature(header)) || primarySector < 2) return kNoSuchEntryErr;
  const uint32_t blockSize = LoadU32(header.bytes + vhdr::kBlockSize);
  if (blockSize < 512 || !IsPowerOfTwo(blockSize)) return kNoSuchEntryErr;
  ForkReader catalogFork(&device, primarySector - 2, blockSize);
  status = MapCatalogFork(&device, &header, primarySector - 2, &catalogFork);
  if (status != kNoErr) return status;
  SmallBTree catalog(&catalogFork);
  status = catalog.Open();
  if (status != kNoErr) return status;

  // The thread record's key is the ID with an empty name; its record names the item.
  status = catalog.Seek(ParentKeyCompare(id));
  if (status == kBTRecordNotFoundErr) return kNoSuchEntryErr;
  if (status != kNoErr) return status;
  const uint8_t* key;
  size_t keyBytes;
  const uint8_t* data;
  size_t dataBytes;
  // The search may stop at a later item when the ID does not exist, so the parent and the empty
  // name are both checked.
  if (!catalog.CurrentKey(&key, &keyBytes) || keyBytes < 8 || LoadBE32(key + 2) != id || LoadBE16(key + 6) != 0)
    return kNoSuchEntryErr;
  // The fixed part of a thread record takes 10 bytes: type, a reserved field, the parent's ID and
  // the name's length at offset 8.
  if (!catalog.CurrentData(&data, &dataBytes) || dataBytes < 10) return kBTInvalidNodeErr;
  const int16_t type = static_cast<int16_t>(LoadBE16(data));
  if (type != hfspluscat::kFolderThreadRecord && type != hfspluscat::kFileThreadRecord) return kNoSuchEntryErr;
  const size_t units = LoadBE16(data + 8);
  // The length comes from the disk and must fit the record: a name of 20 units needs 50 bytes.
  if (units == 0 || units > 255 || 10 + 2 * units > dataBytes) return kBTInvalidNodeErr;
  const std::string name = UTF8FromUnits([data](size_t i) { return LoadBE16(data + 10 + 2 * i); }, units);
  // One byte is kept for the terminator. A name too long for the buffer is shortened between
  // characters and still counts as found.
  const size_t n = CutOnCharacterBoundary(name, size - 1);
  memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
  return kNoErr;
}

bool ContentSaysHFS(const char* content) {
  // Takes names such as Apple_HFS or Apple_HFSX in whatever case, and the partition type GUID in
  // capitals. A null content gives false.
  return content && (ContainsNoCase(content, "hfs") || strcmp(content, kHFSPlusTypeGUID) == 0);
}
