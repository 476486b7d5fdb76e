// The resource map of a fork opened by a VolumeFileReader: its check, and single resources
// looked up by type and ID. Every multi-byte field of a resource fork is big-endian.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "core/ProgressUpdater.h"
#include "volume/VolumeFileReader.h"

namespace {

// Offsets inside the map: its copy of the header, then the type list and name list offsets.
constexpr size_t kMapTypeListOffset = 24;
constexpr size_t kMapNameListOffset = 26;
constexpr size_t kMapFixedSize = 28;
constexpr uint64_t kMapFirstOffset = 256;  // where a map that comes before the data starts
// A reference with this name offset has no name, so the check skips the name list for it.
constexpr uint32_t kNoName = 0xFFFF;

// The four words of a resource header, in host order.
struct ResourceHeader {
  uint32_t dataOffset = 0;
  uint32_t mapOffset = 0;
  uint32_t dataLength = 0;
  uint32_t mapLength = 0;
};

// The bytes are copied to an aligned buffer first because the swap works in place; the caller's
// bytes, which may be part of a loaded map, stay in disk order.
ResourceHeader HeaderFrom(const uint8_t* diskBytes) {
  alignas(4) uint8_t host[rsrc::kHeaderSize];
  std::memcpy(host, diskBytes, sizeof host);
  SwapResourceHeader(host, kSwapDiskToHost);
  return {LoadU32(host), LoadU32(host + 4), LoadU32(host + 8), LoadU32(host + 12)};
}

// A header against a fork of forkLength bytes: the data then the map, or the map first at
// offset 256 followed directly by the data (or with no data at all).
StatusCode CheckResourceHeader(const ResourceHeader& h, uint64_t forkLength) {
  // Widened to 64 bits so that the sum of two 32-bit fields cannot wrap and pass the tests below.
  const uint64_t d = h.dataOffset, m = h.mapOffset, dl = h.dataLength, ml = h.mapLength;
  // Both layouts need the first 256 bytes besides data and map: 100 bytes of data and a map of 50
  // need a fork of at least 406 bytes.
  if (forkLength < dl + ml + 256) return kResourceHeaderErr;
  // Data first: the map must begin exactly where the data ends. Data at 256 with 100 bytes puts
  // the map at 356, and a map of 50 bytes then ends at 406.
  if (d < m && d + dl == m) return m + ml > forkLength ? kResourceHeaderErr : kNoErr;
  if (d < m || m != kMapFirstOffset) return kResourceHeaderErr;
  // Map first: the data offset must equal 256 plus the map length. The end of the data needs no
  // test of its own, since the length test above already covers 256 + map + data.
  if (m + ml == d) return kNoErr;
  return dl == 0 ? kNoErr : kResourceHeaderErr;
}

struct TypeEntry {
  uint32_t type = 0;
  uint32_t count = 0;       // references of the type
  uint32_t listOffset = 0;  // from the type list offset
};

// The disk holds the count less one; it is widened before the 1 is added, so 0xFFFF gives 65536
// and not 0. The caller makes sure that the whole entry lies inside the map.
TypeEntry TypeEntryAt(const uint8_t* map, size_t at) {
  alignas(4) uint8_t entry[rsrc::kTypeEntrySize];
  std::memcpy(entry, map + at, sizeof entry);
  SwapResourceTypeEntry(entry, kSwapDiskToHost);
  return {LoadU32(entry), uint32_t(LoadU16(entry + 4)) + 1, LoadU16(entry + 6)};
}

struct RefEntry {
  int16_t id = 0;
  uint32_t nameOffset = 0;
  uint32_t dataOffset = 0;  // from the data offset, 24 bits
};

// The top byte of the last word holds attributes and is masked off: 0x20000100 gives the data
// offset 0x100. The caller checks that the entry lies inside the map.
RefEntry RefEntryAt(const uint8_t* map, size_t at) {
  alignas(4) uint8_t entry[rsrc::kRefEntrySize];
  std::memcpy(entry, map + at, sizeof entry);
  SwapResourceRefEntry(entry, kSwapDiskToHost);
  return {int16_t(LoadU16(entry + rsrc::kRefEntryIDOffset)), LoadU16(entry + rsrc::kRefEntryNameOffset),
          LoadU32(entry + rsrc::kRefEntryAttributesAndData) & 0x00FFFFFF};
}

// Yields to the run loop; -128 when cancellable and a cancel was asked for.
StatusCode IdleStep(bool cancellable) {
  ProgressIdle();
  return cancellable && ProgressIsCancelRequested() ? kUserCanceledErr : kNoErr;
}

}  // namespace

// The fork's header and a copy of its map in disk order. Both list offsets stay 0 when the map is
// shorter than its fixed part, so a user tests the map's size before relying on them.
struct VolumeFileReader::ResourceMapView {
  ResourceHeader header;
  std::vector<uint8_t> map;
  uint64_t typeList = 0;  // T
  uint64_t nameList = 0;  // N
};

StatusCode VolumeFileReader::ReadResourceMap(ResourceMapView* view) {
  uint8_t bytes[rsrc::kHeaderSize];
  StatusCode err = TransferForkBytes(true, 0, sizeof bytes, bytes);
  if (err != kNoErr) return err;
  view->header = HeaderFrom(bytes);
  const ResourceHeader& h = view->header;
  // Tested before the allocation, so a damaged map length can never ask for more memory than the
  // fork is long.
  if (uint64_t(h.mapOffset) + h.mapLength > mForkLength) return kResourceHeaderErr;
  try {
    view->map.assign(h.mapLength, 0);
  } catch (const std::bad_alloc&) {
    return kMemFullErr;
  }
  err = TransferForkBytes(true, h.mapOffset, h.mapLength, view->map.data());
  if (err != kNoErr) return err;
  if (view->map.size() >= kMapFixedSize) {
    view->typeList = LoadBE16(view->map.data() + kMapTypeListOffset);
    view->nameList = LoadBE16(view->map.data() + kMapNameListOffset);
  }
  return kNoErr;
}

// Works from the outside in: header, the map's header copy, type list, then every reference with
// its data length and name. Each stage relies on bounds the earlier ones proved, so their order
// matters.
StatusCode VolumeFileReader::CheckResourceMap(bool cancellable) {
  if (!IsForkOpen()) return kNoForkOpenErr;
  ProgressIdle();
  auto check = [&]() -> StatusCode {
    if (mForkKind != kDataForkKind && mForkKind != kResourceForkKind) return kParamErr;
    const uint64_t forkLength = mForkLength;
    // FindResource treats an empty fork the same way and finds nothing in it.
    if (forkLength == 0) return kNoErr;  // an empty resource fork
    if (forkLength <= rsrc::kHeaderSize) return kResourceHeaderErr;

    uint8_t bytes[rsrc::kHeaderSize];
    StatusCode err = TransferForkBytes(true, 0, sizeof bytes, bytes);
    if (err != kNoErr) return err;
    err = CheckResourceHeader(HeaderFrom(bytes), forkLength);
    if (err != kNoErr) return err;
    ResourceMapView view;
    err = ReadResourceMap(&view);
    if (err != kNoErr) return err;
    const ResourceHeader& h = view.header;
    const uint8_t* map = view.map.data();
    const uint64_t ml = view.map.size();

    if (ml < rsrc::kHeaderSize) return kResourceMapShortErr;
    // The map's copy of the header may be all zeros.
    const ResourceHeader copy = HeaderFrom(map);
    if ((copy.dataOffset | copy.mapOffset | copy.dataLength | copy.mapLength) != 0) {
      err = CheckResourceHeader(copy, forkLength);
      if (err != kNoErr) return err;
    }
    // The two list offsets must be there before they are read.
    if (ml < kMapFixedSize) return kResourceMapShortErr;
    const uint64_t t = view.typeList, n = view.nameList;
    if (ml < t || ml < n || ml < t + 2) return kResourceMapShortErr;
    // The addition is cut back to 16 bits, which turns 0xFFFF into 0; a stored 2 means three
    // types.
    const uint64_t types = uint16_t(LoadBE16(map + t) + 1);  // 0xFFFF: no types
    // Two bytes for the count and eight for each type: three types take 26 bytes.
    const uint64_t s = 8 * types + 2;  // the type list's size
    if (ml < t + s) return kResourceMapShortErr;
    // The reference lists fill the space between the type list and the name list, so that space
    // must be a whole number of entries.
    if (n < t + s || (n - (t + s)) % rsrc::kRefEntrySize != 0) return kResourceRefListErr;
    const uint64_t r = n - (t + s);  // the reference lists' size
    // The 30 is the fixed part of 28 bytes plus the count word.
    if (ml < 8 * types + 30) return kResourceMapShortErr;

    uint64_t references = 0;
    uint64_t previous = 0;
    for (uint64_t i = 0; i < types; ++i) {
      const uint64_t at = t + 2 + 8 * i;
      if (at + rsrc::kTypeEntrySize > ml) return kResourceMapShortErr;
      const TypeEntry entry = TypeEntryAt(map, at);
      const uint64_t offset = entry.listOffset;
      // List offsets must rise strictly, start no earlier than the end of the type list, fall on
      // an entry boundary and leave room for at least one entry.
      if ((i > 0 && offset <= previous) || offset < s || offset + rsrc::kRefEntrySize > s + r ||
          (offset - s) % rsrc::kRefEntrySize != 0)
        return kResourceRefListErr;
      // A type's own list must end inside the map, where the lookups walk it.
      if (t + offset + rsrc::kRefEntrySize * entry.count > ml) return kResourceMapShortErr;
      previous = offset;
      references += entry.count;
      err = IdleStep(cancellable);
      if (err != kNoErr) return err;
    }
    // The counts together must account for the whole reference area; the loop below relies on this
    // when it walks that area as one array.
    if (references * rsrc::kRefEntrySize != r) return kResourceCountErr;

    std::vector<ByteRange> ranges;
    try {
      // One slot per reference lets AddRangeCheckOverlap record every range. The name list offset
      // has 16 bits, so the number of references stays in the thousands.
      ranges.resize(references + 1);
    } catch (const std::bad_alloc&) {
      return kMemFullErr;
    }
    uint32_t rangeCount = 0;
    uint64_t expected = kMapFixedSize + s;
    for (uint64_t j = 0; j < references; ++j) {
      const uint64_t at = t + s + rsrc::kRefEntrySize * j;
      if (at + rsrc::kRefEntrySize > ml) return kResourceMapShortErr;
      const RefEntry ref = RefEntryAt(map, at);
      if (ref.dataOffset > h.dataLength) return kResourceDataOffsetErr;
      uint8_t lengthBytes[4];
      // Only the length word of each resource is read here, not its data.
      err = TransferForkBytes(true, uint64_t(h.dataOffset) + ref.dataOffset, sizeof lengthBytes, lengthBytes);
      if (err != kNoErr) return err;
      const uint64_t length = LoadBE32(lengthBytes);
      // The range includes the length word: a resource at offset 0 with 10 bytes of data takes 14
      // bytes.
      if (AddRangeCheckOverlap(ref.dataOffset, 4 + length, ranges.data(), &rangeCount, uint32_t(ranges.size())))
        return kResourceOverlapErr;
      if (ref.nameOffset != kNoName) {
        // The name's length byte must lie inside the map before the next line reads it.
        if (n + ref.nameOffset + 1 > ml) return kResourceMapShortErr;
        expected += uint64_t(map[n + ref.nameOffset]) + 1;
      }
      err = IdleStep(cancellable);
      if (err != kNoErr) return err;
    }
    return ml < expected ? kResourceMapShortErr : kNoErr;
  };
  const StatusCode status = check();
  // A cancel leaves the earlier verdict alone, so the next lookup checks again. Every other
  // failure, a read error included, marks the map invalid for this fork.
  if (status != kUserCanceledErr) {
    mResourceMapChecked = true;
    mResourceMapValid = status == kNoErr;
    mResourceMapStatus = status;
  }
  return status;
}

// Reads the map anew on each call and searches it in order. The offset returned is that of the
// resource's length word, not of its data; a missing resource is kNoErr with *found false.
StatusCode VolumeFileReader::FindResource(uint32_t type, int16_t id, bool* found, uint64_t* dataOffset) {
  *found = false;
  if (mForkLength == 0) return kNoErr;
  ResourceMapView view;
  StatusCode err = ReadResourceMap(&view);
  if (err != kNoErr) return err;
  const uint8_t* map = view.map.data();
  const uint64_t ml = view.map.size();
  const uint64_t t = view.typeList;
  // The map was just read again, so its bounds are tested here too and not taken from the earlier
  // check.
  if (ml < kMapFixedSize || t + 2 > ml) return kResourceMapShortErr;
  const uint64_t types = uint16_t(LoadBE16(map + t) + 1);  // 0xFFFF: no types
  for (uint64_t i = 0; i < types; ++i) {
    const uint64_t at = t + 2 + 8 * i;
    if (at + rsrc::kTypeEntrySize > ml) return kResourceMapShortErr;
    const TypeEntry entry = TypeEntryAt(map, at);
    if (entry.type != type) continue;
    for (uint64_t j = 0; j < entry.count; ++j) {
      const uint64_t refAt = t + entry.listOffset + rsrc::kRefEntrySize * j;
      if (refAt + rsrc::kRefEntrySize > ml) return kResourceMapShortErr;
      const RefEntry ref = RefEntryAt(map, refAt);
      if (ref.id != id) continue;
      *found = true;
      *dataOffset = uint64_t(view.header.dataOffset) + ref.dataOffset;
      return kNoErr;
    }
    // The search ends with the first entry of the wanted type, even if the ID is not in its list.
    return kNoErr;
  }
  return kNoErr;
}

StatusCode VolumeFileReader::GetResource(uint32_t type, int16_t id, std::vector<uint8_t>* data, uint32_t* length) {
  if (data) data->clear();
  if (length) *length = 0;
  if (!IsForkOpen()) return kNoForkOpenErr;
  if (!mResourceMapChecked) {
    StatusCode err = CheckResourceMap(false);
    if (err != kNoErr) return err;
  } else if (!mResourceMapValid) {
    return kResourceMapInvalidErr;
  }
  bool found = false;
  uint64_t at = 0;
  StatusCode err = FindResource(type, id, &found, &at);
  if (err != kNoErr || !found || (data == nullptr && length == nullptr)) return err;
  uint8_t lengthBytes[4];
  err = TransferForkBytes(true, at, sizeof lengthBytes, lengthBytes);
  if (err != kNoErr) return err;
  const uint32_t size = LoadBE32(lengthBytes);
  // The length comes from the disk, so it is held to the limit before any memory is asked for.
  if (size > kMaxResourceCopy) return kNoErr;
  // The data goes into a local vector first, so a failed read leaves the caller's vector empty.
  std::vector<uint8_t> copy;
  try {
    copy.resize(size);
  } catch (const std::bad_alloc&) {
    return kMemFullErr;
  }
  // An empty vector may have a null data pointer, which TransferForkBytes refuses with kParamErr.
  if (size > 0) {
    err = TransferForkBytes(true, at + 4, size, copy.data());
    if (err != kNoErr) return err;
  }
  if (data) *data = std::move(copy);
  if (length) *length = size;
  return kNoErr;
}

// Any failure, from a missing fork to a read error, is answered with false; GetResource tells the
// reasons apart.
bool VolumeFileReader::HasResource(uint32_t type, int16_t id) {
  if (!IsForkOpen()) return false;
  if (!mResourceMapChecked && CheckResourceMap(false) != kNoErr) return false;
  if (!mResourceMapValid) return false;
  bool found = false;
  uint64_t at = 0;
  return FindResource(type, id, &found, &at) == kNoErr && found;
}
