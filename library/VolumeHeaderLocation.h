// Where the header of an HFS or HFS Plus volume lies on a device and how it is read into host
// byte order: the primary header at sector 2, the alternate at the second-to-last sector, and
// the search for an HFS Plus header from a volume offset (the volume inside an HFS wrapper).
// The functions keep no state; each opens the device afresh.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ByteOrder.h"
#include "StatusCodes.h"

constexpr size_t kVolumeInfoBlockSize = 512;
constexpr uint64_t kPrimaryHeaderSector = 2;

// Not an HFS master directory block where one was read, or no HFS Plus header found.
constexpr StatusCode kNoHFSHeaderErr = -60;

// One volume header sector: an HFS master directory block ('BD') or an HFS Plus or HFSX volume
// header ('H+', 'HX'), in host byte order after a read through these functions; any other
// signature means the sector holds no header, and its bytes are left as read.
struct VolumeInfoBlock {
  alignas(8) uint8_t bytes[kVolumeInfoBlockSize];
};

// The signature of a block read through these functions (host order).
inline uint16_t VolumeInfoSignature(const VolumeInfoBlock& block) { return LoadU16(block.bytes); }

// Read sector 2 (primary) or the device's sector count − 2 (alternate) into block; a given
// verify buffer (512 bytes) makes the read a verified one. 0 for a master directory block
// (in host order); -60 for anything else: an HFS Plus or HFSX header (in host order) or a
// sector without a known signature (as read); -50 without a block; the device's status when
// the read fails (the block zeroed) or, for the alternate, when the size cannot be learned
// (the block untouched).
StatusCode ReadPrimaryVolumeHeader(const char* bsdName, VolumeInfoBlock* block, void* verifyBuffer);
StatusCode ReadAlternateVolumeHeader(const char* bsdName, VolumeInfoBlock* block, void* verifyBuffer);

// Searches forward from sector volumeOffset + 2 for an HFS Plus or HFSX header, looking at no
// more than sectorLimit sectors: 0 with the header (host order) in block and its sector in
// *sectorOut (optional). A master directory block on the way is passed over, its sector
// remembered. -60 when nothing was found, -50 without a block or with a limit of 0, a read
// failure's status, -128 when a search of more than 512 sectors is cancelled.
StatusCode FindVolumeHeaderFrom(uint64_t volumeOffset, const char* bsdName, VolumeInfoBlock* block,
                                void* verifyBuffer, uint64_t* sectorOut, uint64_t sectorLimit);
