// The preview driver's command codec: encoding in either byte order, decoding with every
// check a command from another process must pass before the driver uses it.
#include "protocol/PreviewCommands.h"

#include <cstring>
#include <limits>

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr size_t kNameSizeLimit = 128;  // a kernel name with its NUL fits in 128 bytes

// Numbers of one command in its sender's order.
struct Order {
  // Relative to this host, not to a fixed order: true means the sender's order is the opposite of
  // ours.
  bool swapped;
  uint32_t U32(const uint8_t* p) const { return swapped ? SwapU32(LoadU32(p)) : LoadU32(p); }
  uint64_t U64(const uint8_t* p) const { return swapped ? SwapU64(LoadU64(p)) : LoadU64(p); }
  void Put32(uint8_t* p, uint32_t v) const { StoreU32(p, swapped ? SwapU32(v) : v); }
  void Put64(uint8_t* p, uint64_t v) const { StoreU64(p, swapped ? SwapU64(v) : v); }
};

Order OrderFor(PreviewByteOrder order) { return Order{order != HostPreviewByteOrder()}; }

// The length of the NUL-terminated text at from (inside [bytes, bytes + length)), or -1 when
// no NUL follows it inside the value.
long TerminatedLength(const uint8_t* bytes, size_t length, size_t from) {
  // Also covers a command that ends right where its text should begin, and keeps length - from
  // below from wrapping.
  if (from >= length) return -1;
  const void* nul = std::memchr(bytes + from, 0, length - from);
  if (!nul) return -1;
  return static_cast<const uint8_t*>(nul) - (bytes + from);
}

// The map's records from the byte at offset: checks the structure and the numbers of each
// record; kIOReturnSuccess with the records in *map.
PreviewResult DecodeMap(const uint8_t* bytes, size_t length, size_t offset, Order order,
                        std::vector<PreviewExtentRecord64>* map) {
  // Walk to the terminating record first, bounded by the value and by the record limit.
  size_t records = 0;
  // Stays false if the value ends before a record with a zero count, so an unterminated map is
  // refused instead of being cut at the last whole record.
  bool terminated = false;
  // The name's NUL was found inside the value, so offset is at most length, and at advances only
  // when a whole record remained. The subtraction therefore never wraps.
  for (size_t at = offset; length - at >= kPreviewExtentRecordSize; at += kPreviewExtentRecordSize) {
    if (LoadU64(bytes + at + kPreviewExtentCountOffset) == 0) {  // zero in either order
      terminated = true;
      break;
    }
    // The terminating record is not counted, so a map of exactly kPreviewMaxExtentRecords records
    // still passes.
    if (++records > kPreviewMaxExtentRecords) return kIOReturnError;
  }
  if (!terminated) return kIOReturnBadArgument;
  if (records == 0) return kIOReturnError;

  map->clear();
  map->reserve(records);
  // Each record must begin where the one before it ended, starting from sector 0. Records of 8 and
  // then 4 sectors must start at 0 and 8, which leaves nextSector at 12.
  uint64_t nextSector = 0;
  for (size_t i = 0; i < records; ++i) {
    const uint8_t* r = bytes + offset + i * kPreviewExtentRecordSize;
    PreviewExtentRecord64 record;
    record.startSector = order.U64(r + kPreviewExtentStartOffset);
    record.sectorCount = order.U64(r + kPreviewExtentCountOffset);
    record.source = order.U64(r + kPreviewExtentSourceOffset);
    if (record.startSector != nextSector) return kIOReturnBadArgument;  // gap, overlap or not from 0
    // Tested before the addition, so that end cannot wrap round to a small number and pass the
    // next check.
    if (record.sectorCount > kMaxU64 - record.startSector) return kIOReturnBadArgument;
    const uint64_t end = record.startSector + record.sectorCount;
    if (end > kMaxU64 / kPreviewSectorSize) return kIOReturnBadArgument;  // covers count x 512 too
    // Any source other than the two markers is a byte position, and the record's bytes counted
    // from it must not run past 64 bits. The markers are exempt because they are not positions.
    if (record.source != kPreviewSourceOriginal && record.source != kPreviewSourceZeros &&
        record.sectorCount * kPreviewSectorSize > kMaxU64 - record.source) {
      return kIOReturnBadArgument;
    }
    nextSector = end;
    map->push_back(record);
  }
  return kIOReturnSuccess;
}

// The name is read first because its length decides where the map begins. The command is built in
// a local and moved to *start only after the last check, so a refused command leaves *start
// untouched.
PreviewResult DecodeStart(const uint8_t* bytes, size_t length, Order order, PreviewStartCommand* start) {
  // Guarantees that the flags and both patch offsets, which lie before the name, can be read
  // below.
  if (length < kPreviewStartNameOffset) return kIOReturnBadArgument;
  const long nameLength = TerminatedLength(bytes, length, kPreviewStartNameOffset);
  if (nameLength < 0) return kIOReturnBadArgument;
  std::string name(reinterpret_cast<const char*>(bytes + kPreviewStartNameOffset), size_t(nameLength));
  if (!PreviewNameIsPlain(name)) return kIOReturnBadArgument;

  PreviewStartCommand command;
  command.flags = order.U32(bytes + kPreviewStartFlagsOffset);
  command.previewPatchOffset = order.U64(bytes + kPreviewStartPreviewPatchOffset);
  command.originalPatchOffset = order.U64(bytes + kPreviewStartOriginalPatchOffset);
  command.bsdName = std::move(name);
  const PreviewResult mapResult =
      DecodeMap(bytes, length, kPreviewStartNameOffset + size_t(nameLength) + 1, order, &command.map);
  if (mapResult != kIOReturnSuccess) return mapResult;
  // At least one of the two publish flags must be set. This is tested last, so a bad map is
  // reported with its own result first.
  if ((command.flags & (kPreviewPublishPreview | kPreviewPublishLockedOriginal)) == 0) return kIOReturnError;
  *start = std::move(command);
  return kIOReturnSuccess;
}

}  // namespace

PreviewByteOrder HostPreviewByteOrder() {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return PreviewByteOrder::kBigEndian;
#else
  return PreviewByteOrder::kLittleEndian;
#endif
}

// Accepts 1 to 127 bytes of printable ASCII without spaces or slashes, and neither "." nor "..",
// so the name can only be a single path component.
bool PreviewNameIsPlain(const std::string& name) {
  if (name.empty() || name.size() >= kNameSizeLimit) return false;
  if (name == "." || name == "..") return false;
  for (char ch : name) {
    // Where char is signed, bytes from 0x80 up would be negative; the cast lets the 0x7F
    // comparison catch them.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c >= 0x7F || c == '/') return false;
  }
  return true;
}

// Checks nothing itself. A NUL inside the name or a zero sectorCount in the map would be taken by
// the decoder as the end of that part, so the caller must pass neither.
std::vector<uint8_t> EncodePreviewStart(const PreviewStartCommand& command, PreviewByteOrder byteOrder) {
  const Order order = OrderFor(byteOrder);
  const size_t nameEnd = kPreviewStartNameOffset + command.bsdName.size() + 1;
  // The zero fill supplies the name's NUL, and one record more than the map holds is allotted for
  // the terminator: a 5-character name takes 6 bytes, and 2 extents take 3 records.
  std::vector<uint8_t> bytes(nameEnd + kPreviewExtentRecordSize * (command.map.size() + 1), 0);
  order.Put32(bytes.data(), kPreviewStartCode);
  order.Put32(bytes.data() + kPreviewStartFlagsOffset, command.flags);
  order.Put64(bytes.data() + kPreviewStartPreviewPatchOffset, command.previewPatchOffset);
  order.Put64(bytes.data() + kPreviewStartOriginalPatchOffset, command.originalPatchOffset);
  std::memcpy(bytes.data() + kPreviewStartNameOffset, command.bsdName.data(), command.bsdName.size());
  for (size_t i = 0; i < command.map.size(); ++i) {
    uint8_t* r = bytes.data() + nameEnd + i * kPreviewExtentRecordSize;
    order.Put64(r + kPreviewExtentStartOffset, command.map[i].startSector);
    order.Put64(r + kPreviewExtentCountOffset, command.map[i].sectorCount);
    order.Put64(r + kPreviewExtentSourceOffset, command.map[i].source);
  }
  return bytes;  // the terminating record is all zeros already
}

std::vector<uint8_t> EncodePreviewStop(const PreviewStopCommand& command, PreviewByteOrder byteOrder) {
  std::vector<uint8_t> bytes(kPreviewStopNameOffset + command.bsdName.size() + 1, 0);
  OrderFor(byteOrder).Put32(bytes.data(), kPreviewStopCode);
  std::memcpy(bytes.data() + kPreviewStopNameOffset, command.bsdName.data(), command.bsdName.size());
  return bytes;
}

std::vector<uint8_t> EncodePreviewTerminate(PreviewByteOrder byteOrder) {
  std::vector<uint8_t> bytes(4, 0);
  OrderFor(byteOrder).Put32(bytes.data(), kPreviewTerminateCode);
  return bytes;
}

// Sets *out only on success, so after an error the caller still has its old contents. A null or
// under 4-byte command counts as success and yields a default-constructed result.
PreviewResult DecodePreviewCommand(const uint8_t* bytes, size_t length, DecodedPreviewCommand* out) {
  if (!out) return kIOReturnBadArgument;
  if (!bytes || length < 4) {
    *out = DecodedPreviewCommand{};
    return kIOReturnSuccess;
  }
  // Read in host order and compared with each code both ways round; the form that matches reveals
  // the sender's byte order, which DecodeStart then uses for the other numbers.
  const uint32_t code = LoadU32(bytes);
  DecodedPreviewCommand decoded;
  if (code == kPreviewStartCode || code == SwapU32(kPreviewStartCode)) {
    decoded.swapped = code != kPreviewStartCode;
    const PreviewResult result = DecodeStart(bytes, length, Order{decoded.swapped}, &decoded.start);
    if (result != kIOReturnSuccess) return result;
    decoded.kind = PreviewCommandKind::kStart;
  } else if (code == kPreviewStopCode || code == SwapU32(kPreviewStopCode)) {
    decoded.swapped = code != kPreviewStopCode;
    // A stop that ends before its name still succeeds, but kind keeps its default value instead of
    // kStop.
    if (length > kPreviewStopNameOffset) {
      const long nameLength = TerminatedLength(bytes, length, kPreviewStopNameOffset);
      if (nameLength < 0) return kIOReturnBadArgument;
      decoded.stop.bsdName.assign(reinterpret_cast<const char*>(bytes + kPreviewStopNameOffset), size_t(nameLength));
      if (!PreviewNameIsPlain(decoded.stop.bsdName)) return kIOReturnBadArgument;
      decoded.kind = PreviewCommandKind::kStop;
    }
  } else if (code == kPreviewTerminateCode || code == SwapU32(kPreviewTerminateCode)) {
    // Only the code matters here; bytes after it are not looked at.
    decoded.swapped = code != kPreviewTerminateCode;
    decoded.kind = PreviewCommandKind::kTerminate;
  } else {
    return kIOReturnBadArgument;
  }
  *out = std::move(decoded);
  return kIOReturnSuccess;
}

// The end of the last record is the total only because DecodeMap insists on records that run on
// from sector 0 without gaps. It has also ruled out overflow of this sum.
uint64_t PreviewMapSectors(const std::vector<PreviewExtentRecord64>& map) {
  return map.empty() ? 0 : map.back().startSector + map.back().sectorCount;
}

// The division drops a partial last sector: an original of 1000 bytes has 1 whole sector of 512,
// so a map of 2 sectors is refused.
PreviewResult CheckPreviewMapFitsOriginal(const PreviewStartCommand& command, uint64_t originalBytes) {
  return PreviewMapSectors(command.map) > originalBytes / kPreviewSectorSize ? kIOReturnBadArgument : kIOReturnSuccess;
}
