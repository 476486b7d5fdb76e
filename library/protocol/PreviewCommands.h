// The commands of the preview driver ('STRP' start a preview of one volume, 'STOP' stop it,
// 'TERM' end the driver) as the rebuild server sends them: their byte layouts, the encoder
// for both byte orders and the checked decoder the driver runs on every command, with the
// 32-bit results the sender gets back. Shared by the server side and the driver.
//
// A command is one packed byte string in the sender's byte order: a 32-bit code, then for
// 'STRP' the flags, the two patch offsets, the original's kernel name with its NUL and the
// extents map (48-byte records, ended by a record whose sector count is 0).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ByteOrder.h"

// Results answered to the sender, in the driver's own numbering.
using PreviewResult = uint32_t;
inline constexpr PreviewResult kIOReturnSuccess = 0;
inline constexpr PreviewResult kIOReturnError = 0xE00002BC;
inline constexpr PreviewResult kIOReturnNoMemory = 0xE00002BD;
inline constexpr PreviewResult kIOReturnBadArgument = 0xE00002C2;
inline constexpr PreviewResult kIOReturnLockedWrite = 0xE00002C4;
inline constexpr PreviewResult kIOReturnIOError = 0xE00002CA;
inline constexpr PreviewResult kIOReturnNoMedia = 0xE00002E4;

// Command codes, as a sender of the driver's byte order stores them.
inline constexpr uint32_t kPreviewStartCode = FourCC("STRP");
inline constexpr uint32_t kPreviewStopCode = FourCC("STOP");
inline constexpr uint32_t kPreviewTerminateCode = FourCC("TERM");

// `PreviewStartFlags` (other bits are ignored).
inline constexpr uint32_t kPreviewPublishPreview = 0x01;         // publish the preview media
inline constexpr uint32_t kPreviewPublishLockedOriginal = 0x02;  // also the locked original
inline constexpr uint32_t kPreviewIcon1 = 0x04;
inline constexpr uint32_t kPreviewIcon2 = 0x08;            // wins over kPreviewIcon1
inline constexpr uint32_t kPreviewPatchOrPreview = 0x10;   // preview reads: OR 0x40 at previewPatchOffset
inline constexpr uint32_t kPreviewPatchOrOriginal = 0x20;  // locked-original reads: OR 0x40 at originalPatchOffset
inline constexpr uint32_t kPreviewPatchAndPreview = 0x40;  // preview reads: then AND 0xFB at previewPatchOffset

// The byte patch: what the OR and the AND do to the patched byte.
inline constexpr uint8_t kPreviewPatchOrMask = 0x40;
inline constexpr uint8_t kPreviewPatchAndMask = 0xFB;

// Sources of an extent record: the original at the same sectors, zeros, or else the address
// of the extent's first byte in the memory of the process that sent 'STRP'.
inline constexpr uint64_t kPreviewSourceOriginal = 0;
inline constexpr uint64_t kPreviewSourceZeros = ~uint64_t(0);

inline constexpr uint64_t kPreviewSectorSize = 512;
// Records a map may hold before its terminating record.
inline constexpr size_t kPreviewMaxExtentRecords = 199999;

// Wire layout of 'STRP'.
inline constexpr size_t kPreviewStartFlagsOffset = 4;
inline constexpr size_t kPreviewStartPreviewPatchOffset = 8;
inline constexpr size_t kPreviewStartOriginalPatchOffset = 16;
inline constexpr size_t kPreviewStartNameOffset = 24;
// Wire layout of `PreviewExtentRecord64`; the three last fields belong to the driver (the
// sender writes 0) and carry nothing the decoder keeps.
inline constexpr size_t kPreviewExtentRecordSize = 48;
inline constexpr size_t kPreviewExtentStartOffset = 0;
inline constexpr size_t kPreviewExtentCountOffset = 8;
inline constexpr size_t kPreviewExtentSourceOffset = 16;
// Wire layout of 'STOP'.
inline constexpr size_t kPreviewStopNameOffset = 4;

// One record of the extents map: sectors [startSector, startSector + sectorCount) of the
// preview volume come from source.
struct PreviewExtentRecord64 {
  uint64_t startSector = 0;
  uint64_t sectorCount = 0;
  uint64_t source = kPreviewSourceOriginal;

  bool operator==(const PreviewExtentRecord64&) const = default;
};

// 'STRP': the map holds the records before the terminating one.
struct PreviewStartCommand {
  uint32_t flags = 0;
  uint64_t previewPatchOffset = 0;   // 0 = no patch
  uint64_t originalPatchOffset = 0;  // 0 = no patch
  std::string bsdName;
  std::vector<PreviewExtentRecord64> map;

  bool operator==(const PreviewStartCommand&) const = default;
};

// 'STOP'.
struct PreviewStopCommand {
  std::string bsdName;

  bool operator==(const PreviewStopCommand&) const = default;
};

// The byte order a sender writes its numbers in.
enum class PreviewByteOrder { kLittleEndian, kBigEndian };
// The driver's own byte order (that of this machine).
PreviewByteOrder HostPreviewByteOrder();

// The bytes of each command as a sender of that byte order writes them. A name is written
// as it stands, with a NUL after it; the map gets its terminating record and 0 in every
// driver field.
std::vector<uint8_t> EncodePreviewStart(const PreviewStartCommand& command, PreviewByteOrder order);
std::vector<uint8_t> EncodePreviewStop(const PreviewStopCommand& command, PreviewByteOrder order);
std::vector<uint8_t> EncodePreviewTerminate(PreviewByteOrder order);

// What a command asks for once decoded.
enum class PreviewCommandKind {
  kNothing,  // shorter than a code, or a 'STOP' without a name: done, nothing to do
  kStart,
  kStop,
  kTerminate,
};

struct DecodedPreviewCommand {
  PreviewCommandKind kind = PreviewCommandKind::kNothing;
  bool swapped = false;       // sent from the other byte order
  PreviewStartCommand start;  // kStart
  PreviewStopCommand stop;    // kStop
};

// Decodes and checks one command; *out is filled only when the result is kIOReturnSuccess.
//   fewer than 4 bytes, or 'STOP' of 4 bytes: success, kNothing
//   an unknown code: kIOReturnBadArgument
//   'TERM': success (bytes after the code are ignored)
//   'STOP': kIOReturnBadArgument when its name has no NUL inside the value or is no plain
//     kernel name (PreviewNameIsPlain)
//   'STRP', kIOReturnBadArgument: shorter than 24 bytes, a name without its NUL or not
//     plain, a map that ends without its terminating record, a record whose start + count,
//     count x 512, end sector x 512 or memory address + length overflow, records that are
//     not ascending and contiguous from sector 0
//   'STRP', kIOReturnError: an empty map, a map of more than kPreviewMaxExtentRecords
//     records, flags with neither kPreviewPublishPreview nor kPreviewPublishLockedOriginal
// Every number of a 'STRP' sent from the other byte order is turned to the driver's order
// first. Bytes after the terminating record are ignored. Checks that need the device or the
// sender (the device exists, the map fits it, memory is readable) are the driver's.
PreviewResult DecodePreviewCommand(const uint8_t* bytes, size_t length, DecodedPreviewCommand* out);

// Whether name can be a kernel block-device name: not empty, shorter than 128 bytes,
// printable ASCII without spaces, no '/', not "." or "..". Whether such a device exists is
// asked of the system separately.
bool PreviewNameIsPlain(const std::string& name);

// Sectors the map covers (the end of its last record); 0 for an empty map.
uint64_t PreviewMapSectors(const std::vector<PreviewExtentRecord64>& map);
// kIOReturnBadArgument when a decoded map runs past an original of originalBytes bytes;
// success otherwise.
PreviewResult CheckPreviewMapFitsOriginal(const PreviewStartCommand& command, uint64_t originalBytes);
