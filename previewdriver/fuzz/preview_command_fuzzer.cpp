// Fuzz target of the preview driver's command decoder. The input is one command value as a
// sender writes it. A command the decoder accepts must hold a map that is ascending and
// contiguous from sector 0 within its limits, and must encode back (in the order it came in)
// to a value that decodes to the same command.
#include <cstddef>
#include <cstdint>

#include "protocol/PreviewCommands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodedPreviewCommand decoded;
  if (DecodePreviewCommand(data, size, &decoded) != kIOReturnSuccess) return 0;
  if (decoded.kind != PreviewCommandKind::kStart) return 0;
  const PreviewStartCommand& start = decoded.start;
  if (start.map.empty() || start.map.size() > kPreviewMaxExtentRecords) __builtin_trap();
  uint64_t next = 0;
  for (const PreviewExtentRecord64& record : start.map) {
    if (record.startSector != next || record.sectorCount == 0) __builtin_trap();
    next = record.startSector + record.sectorCount;
    if (next < record.startSector || next > ~uint64_t(0) / kPreviewSectorSize) __builtin_trap();
  }
  PreviewByteOrder order = HostPreviewByteOrder();
  if (decoded.swapped) {
    order = order == PreviewByteOrder::kLittleEndian ? PreviewByteOrder::kBigEndian : PreviewByteOrder::kLittleEndian;
  }
  const std::vector<uint8_t> again = EncodePreviewStart(start, order);
  DecodedPreviewCommand redecoded;
  if (DecodePreviewCommand(again.data(), again.size(), &redecoded) != kIOReturnSuccess) __builtin_trap();
  if (!(redecoded.start == start) || redecoded.swapped != decoded.swapped) __builtin_trap();
  return 0;
}
