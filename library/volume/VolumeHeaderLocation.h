// Where the header of an HFS or HFS Plus volume lies on a device, how it is read into host
// byte order and written back in disk order: the primary header at sector 2, the alternate at
// the second-to-last sector, the HFS Plus volume inside an HFS wrapper, the searches for a lost
// HFS Plus header, the weighing of two candidate headers, the allocation block size of a new
// volume and switching off a damaged journal. The functions keep no state; each opens the
// device afresh: a copy of the device given (a volume handle's, whose error counters it
// shares), or the device of a kernel name.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/ByteOrder.h"
#include "core/StatusCodes.h"

class DiskDevice;

constexpr size_t kVolumeInfoBlockSize = 512;
constexpr uint64_t kPrimaryHeaderSector = 2;
// "No first sector" for FindNewestVolumeHeader.
constexpr uint64_t kNoHeaderSector = ~uint64_t{0};

// Not an HFS master directory block where one was read, or no HFS Plus header found.
// A header that is not HFS Plus version 4 or HFSX version 5 (in the file reader's range).
constexpr StatusCode kVolumeVersionErr = 9010;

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
// (in host order); kNoHFSHeaderErr for anything else: an HFS Plus or HFSX header (in host order) or a
// sector without a known signature (as read); kParamErr without a block; the device's status when
// the read fails (the block zeroed) or, for the alternate, when the size cannot be learned
// (the block untouched).
StatusCode ReadPrimaryVolumeHeader(const char* bsdName, VolumeInfoBlock* block, void* verifyBuffer);
StatusCode ReadAlternateVolumeHeader(const char* bsdName, VolumeInfoBlock* block, void* verifyBuffer);

// Where the HFS Plus volume inside an HFS wrapper lies: for a master directory block in host
// order whose embedded signature is 'H+' or 'HX' (and whose allocation block size is at least
// a sector), its first sector (drAlBlSt + embedded start block x sectors per block) and its
// size in sectors. False for a plain HFS volume or any other block.
bool EmbeddedVolumeExtent(const VolumeInfoBlock& block, uint64_t* startSector, uint64_t* sectorCount);

// Searches forward from sector volumeOffset + 2 for an HFS Plus or HFSX header, looking at no
// more than sectorLimit sectors: 0 with the header (host order) in block and its sector in
// *sectorOut (optional). A master directory block on the way is passed over, its sector
// remembered. kNoHFSHeaderErr when nothing was found, kParamErr without a block or with a limit
// of 0, a read failure's status, kUserCanceledErr when a search of more than 512 sectors is
// cancelled.
StatusCode FindVolumeHeaderFrom(uint64_t volumeOffset, const char* bsdName, VolumeInfoBlock* block,
                                void* verifyBuffer, uint64_t* sectorOut, uint64_t sectorLimit);

// The allocation block size a new volume of sectorCount sectors of sectorSize bytes gets:
// 4096 below 2 TiB, 8192 below 8 TiB, then doubling with every doubling of the size up to
// 2^31. A zero argument or a size beyond the table logs and gives 4096.
uint32_t DefaultAllocationBlockSize(uint32_t sectorSize, uint64_t sectorCount);

// Writers of a header given in host order ('BD' as a master directory block, 'H+' and 'HX' as a
// volume header): the block is written in disk order (one sector, verified when a verify buffer is
// given) and the caller's block is left as it was. kInvalidArgumentErr and nothing written for any
// other signature; kParamErr without a block; otherwise the write's status.
StatusCode WriteVolumeHeaderAtSector(uint64_t sector, const char* bsdName, const VolumeInfoBlock* block,
                                     void* verifyBuffer);
// At sector volumeOffset + 2: the primary header of a volume that starts at volumeOffset.
StatusCode WriteVolumeHeaderAtOffset(uint64_t volumeOffset, const char* bsdName, const VolumeInfoBlock* block,
                                     void* verifyBuffer);
StatusCode WritePrimaryVolumeHeader(const char* bsdName, const VolumeInfoBlock* block, void* verifyBuffer);
// At the device's sector count - 2 (the sector count's status when it cannot be learned).
StatusCode WriteAlternateVolumeHeader(const char* bsdName, const VolumeInfoBlock* block, void* verifyBuffer);
// A primary header where its kind allows: a master directory block only at sector 2, an HFS
// Plus or HFSX header at any sector from 2 on; kParamErr elsewhere or without a block. A block of
// another signature is not written (0).
StatusCode WritePrimaryHeaderFor(uint64_t sector, const char* bsdName, const VolumeInfoBlock* block,
                                 void* verifyBuffer);
// An alternate header: a master directory block always at the device's second-to-last sector,
// an HFS Plus or HFSX header at the given sector. Another signature: 0, nothing written; no
// block: kParamErr.
StatusCode WriteAlternateHeaderFor(uint64_t sector, const char* bsdName, const VolumeInfoBlock* block,
                                   void* verifyBuffer);

// Reads the volume's own header (host order) and where its two copies lie (outputs optional): the
// primary at sector 2 and the alternate at the sector count - 2, or, for an HFS wrapper around an
// HFS Plus volume, the inner volume's header and copies. 0 with the header; kNoHFSHeaderErr when the wrapper's
// inner header is not where the wrapper places it; kParamErr without a block; a device status. Any
// other signature at sector 2 is answered with 0 and left for the caller to judge. On a nonzero
// status the block is zeroed.
StatusCode ReadVolumeHeaderAndLocations(const char* bsdName, VolumeInfoBlock* block, void* verifyBuffer,
                                        uint64_t* primarySector, uint64_t* alternateSector);

// Takes the HFS Plus header at firstSector when there is one (kNoHeaderSector: none); else, with a
// scratch block, scans scanCount sectors downward from scanStart and keeps the most recently
// modified header, a plausible one winning over one that is not. 0 with the header in block and its
// sector in *sectorOut; kNoHFSHeaderErr when none was found; kParamErr without a block;
// kUserCanceledErr when a scan of more than 512 sectors is cancelled. Unreadable sectors are passed
// over.
StatusCode FindNewestVolumeHeader(uint64_t firstSector, uint64_t scanStart, uint64_t scanCount, const char* bsdName,
                                  VolumeInfoBlock* block, void* verifyBuffer, VolumeInfoBlock* scratch,
                                  uint64_t* sectorOut);

// Weighs two HFS Plus headers (host order) against a volume of totalBlocks blocks of blockSize
// bytes: 1 when a is the better one, 2 when b is, 0 on a tie; the extent map's status when the
// map for a cannot be set up.
StatusCode CompareVolumeHeaderCandidates(const VolumeInfoBlock& a, const VolumeInfoBlock& b, uint64_t totalBlocks,
                                         uint32_t blockSize);

// Rewrites the volume's primary header so that the volume no longer claims a journal (last
// mounted by '10.0', not journaled, consistent, unmounted, no journal info block). The status
// of the write; the read's status, or kNoHFSHeaderErr when the volume has no HFS Plus header, and nothing
// written.
StatusCode DisableDamagedJournal(const char* bsdName);

// The same on a device given (a copy of it is opened; it shares the given device's error counters).
StatusCode ReadPrimaryVolumeHeader(const DiskDevice& device, VolumeInfoBlock* block, void* verifyBuffer);
StatusCode ReadAlternateVolumeHeader(const DiskDevice& device, VolumeInfoBlock* block, void* verifyBuffer);
StatusCode FindVolumeHeaderFrom(uint64_t volumeOffset, const DiskDevice& device, VolumeInfoBlock* block,
                                void* verifyBuffer, uint64_t* sectorOut, uint64_t sectorLimit);
StatusCode WriteVolumeHeaderAtSector(uint64_t sector, const DiskDevice& device, const VolumeInfoBlock* block,
                                     void* verifyBuffer);
StatusCode WriteVolumeHeaderAtOffset(uint64_t volumeOffset, const DiskDevice& device, const VolumeInfoBlock* block,
                                     void* verifyBuffer);
StatusCode WritePrimaryVolumeHeader(const DiskDevice& device, const VolumeInfoBlock* block, void* verifyBuffer);
StatusCode WriteAlternateVolumeHeader(const DiskDevice& device, const VolumeInfoBlock* block, void* verifyBuffer);
StatusCode WritePrimaryHeaderFor(uint64_t sector, const DiskDevice& device, const VolumeInfoBlock* block,
                                 void* verifyBuffer);
StatusCode WriteAlternateHeaderFor(uint64_t sector, const DiskDevice& device, const VolumeInfoBlock* block,
                                   void* verifyBuffer);
StatusCode ReadVolumeHeaderAndLocations(const DiskDevice& device, VolumeInfoBlock* block, void* verifyBuffer,
                                        uint64_t* primarySector, uint64_t* alternateSector);
StatusCode FindNewestVolumeHeader(uint64_t firstSector, uint64_t scanStart, uint64_t scanCount, const DiskDevice& device,
                                  VolumeInfoBlock* block, void* verifyBuffer, VolumeInfoBlock* scratch,
                                  uint64_t* sectorOut);
StatusCode DisableDamagedJournal(const DiskDevice& device);
