// Extent records and fork data of HFS and HFS Plus volumes in host order, the small operations
// every user of the allocation structures shares, their conversion from and to host-order
// buffers (a node or header after its swap) at the offsets of HFSFormat.h, and the quick
// plausibility test of a volume header built on its fork data.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

struct HFSPlusExtentDescriptor {
  uint32_t startBlock = 0;
  uint32_t blockCount = 0;
  bool operator==(const HFSPlusExtentDescriptor&) const = default;
};
using HFSPlusExtentRecord = std::array<HFSPlusExtentDescriptor, 8>;

struct HFSExtentDescriptor {
  uint16_t startBlock = 0;
  uint16_t blockCount = 0;
  bool operator==(const HFSExtentDescriptor&) const = default;
};
using HFSExtentRecord = std::array<HFSExtentDescriptor, 3>;

struct HFSPlusForkData {
  uint64_t logicalSize = 0;
  uint32_t clumpSize = 0;
  uint32_t totalBlocks = 0;
  HFSPlusExtentRecord extents{};
};

// Records (HFS Plus).
bool IsExtentRecordEmpty(const HFSPlusExtentRecord& extents);      // every start and count 0
bool ExtentRecordHasBlocks(const HFSPlusExtentRecord& extents);    // some extent has a count
uint64_t SumExtentBlocks(const HFSPlusExtentRecord& extents);
void ClearExtentRecord(HFSPlusExtentRecord& extents);
bool ExtentRecordsEqual(const HFSPlusExtentRecord& a, const HFSPlusExtentRecord& b);
// Copies the first n extents (at most 8); the rest of the destination stays as it is.
void CopyExtents(const HFSPlusExtentRecord& source, HFSPlusExtentRecord& destination, size_t n);

// Records (HFS).
bool IsHFSExtentRecordEmpty(const HFSExtentRecord& extents);
bool HFSExtentRecordHasBlocks(const HFSExtentRecord& extents);
uint32_t SumHFSExtentBlocks(const HFSExtentRecord& extents);
void ClearHFSExtentRecord(HFSExtentRecord& extents);
bool HFSExtentRecordsEqual(const HFSExtentRecord& a, const HFSExtentRecord& b);
void CopyHFSExtents(const HFSExtentRecord& source, HFSExtentRecord& destination, size_t n);

// Widens the 3 extents and zeroes extents 4 to 8.
HFSPlusExtentRecord HFSToHFSPlusExtentRecord(const HFSExtentRecord& extents);
// The low 16 bits of the first 3 extents' starts and counts.
HFSExtentRecord HFSPlusToHFSExtentRecord(const HFSPlusExtentRecord& extents);

// Fork data.
bool ForkDataEqual(const HFSPlusForkData& a, const HFSPlusForkData& b);
void ClearForkData(HFSPlusForkData& fork);
// Logical size, clump size, total blocks and the first n extents.
void CopyForkData(const HFSPlusForkData& source, HFSPlusForkData& destination, size_t n);

// A byte limit that holds nothing against the record's size: with it the record's bytes are
// never compared with the fork's. A byte limit of 0 is not this: 0 asks for the fork rule.
constexpr uint64_t kExtentRecordNoSizeLimit = ~uint64_t{0};

// Checks the first count extents (at most 8) of a record against a volume of totalBlocks
// blocks of blockSize bytes. With a non-zero byteLimit the record's bytes may not exceed it
// (kExtentRecordNoSizeLimit: no limit at all); with a byteLimit of 0, a record that ends inside
// the first count extents must hold exactly forkBytes, and one that does not end there at
// most forkBytes (the rest lies in overflow records).
bool IsValidExtentRecord(const HFSPlusExtentRecord& extents, size_t count, uint32_t totalBlocks,
                         uint32_t blockSize, uint64_t byteLimit, uint64_t forkBytes);
bool IsValidHFSExtentRecord(const HFSExtentRecord& extents, size_t count, uint32_t totalBlocks,
                            uint32_t blockSize, uint64_t byteLimit, uint64_t forkBytes);

// When a and b both have blocks and share some, overlap is the shared run, before the part of
// the lower-starting extent ahead of it and after the part of the higher-ending one behind it,
// and the result is true. Otherwise overlap is {0, 0}, before the extent with the lower start
// and after the one with the higher start (both b on a tie), and the result is false.
bool IntersectExtents(const HFSPlusExtentDescriptor& a, const HFSPlusExtentDescriptor& b,
                      HFSPlusExtentDescriptor* overlap, HFSPlusExtentDescriptor* before,
                      HFSPlusExtentDescriptor* after);

// Host-order buffers (nodes and headers after their swap to host order).
HFSPlusExtentRecord LoadHFSPlusExtentRecord(const void* p);
void StoreHFSPlusExtentRecord(void* p, const HFSPlusExtentRecord& extents);
HFSExtentRecord LoadHFSExtentRecord(const void* p);
void StoreHFSExtentRecord(void* p, const HFSExtentRecord& extents);
HFSPlusForkData LoadHFSPlusForkData(const void* p);
void StoreHFSPlusForkData(void* p, const HFSPlusForkData& fork);

// Quick plausibility test of an HFS Plus or HFSX volume header (512 bytes, host order):
// signature 'H+' or 'HX', a block size that is a non-zero multiple of 512, fewer free blocks
// than total blocks, and allocation, extents and catalog files each with a non-zero block
// count below the total.
bool IsPlausibleHFSPlusHeader(const void* header);
