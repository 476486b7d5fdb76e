// The measuring half of the Directory Optimization Index: for the mounted HFS, HFS Plus or HFSX
// volume of one device it reads the catalog B-tree from the device (never through the mounted
// file system), walks the catalog's node file in node-number order, samples leaf nodes at a
// stride that grows with the catalog, and counts the sampled records that lie in a leaf whose
// first key is greater than the first key of the next sampled leaf.
//
// Every sector comes through the device given: in the application, one that sends each read to
// the rebuild server. The catalog is read as hostile: every walk is bounded by the tree's node
// count and every length and offset is checked before use.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/StatusCodes.h"
#include "io/DiskDevice.h"

class BTreeAbstractClass;
class DiskFileIOClass;
class QFList;

// The calculator's statuses.
constexpr StatusCode kDOIUnexpectedErr = 2400;
constexpr StatusCode kDOINoMemoryErr = 2401;
constexpr StatusCode kDOIDamagedDirectoryErr = 2402;
constexpr StatusCode kDOIDiskMalfunctionErr = 2403;
constexpr StatusCode kDOINoLeafErr = 2404;
constexpr StatusCode kDOIVersionErr = 2405;
// Set by the manager, never by the calculator: the system restricts access to the disk.
constexpr StatusCode kDOIRestrictedErr = 2406;

// The sampling stride for a catalog of that many leaf records.
uint32_t DOISamplingStride(uint32_t leafRecords);

class DOICalculatorClass {
 public:
  // bsdName names the device (at most 127 bytes are kept); device carries its reads.
  DOICalculatorClass(const char* bsdName, const DiskDevice& device);
  ~DOICalculatorClass();
  DOICalculatorClass(const DOICalculatorClass&) = delete;
  DOICalculatorClass& operator=(const DOICalculatorClass&) = delete;

  // Runs the whole calculation on the calling thread. On success the three counts are
  // written (each output optional); a failure leaves what was written before it. 0; -128 when
  // cancelled; 2400-2405; a status of the mounted-format query, unchanged. Every other status
  // is written to the log before it is mapped.
  StatusCode Compute(uint32_t* outOfOrderCount, uint32_t* totalCount, uint32_t* allRecordsCount);

  // Any thread, any time: the calculation ends with -128 at its next node or while counting.
  void Cancel() { mCancel.store(true); }
  bool IsCancelled() const { return mCancel.load(); }

 private:
  StatusCode Run(uint32_t* outOfOrderCount, uint32_t* totalCount, uint32_t* allRecordsCount);
  StatusCode ReadVolumeHeader();
  StatusCode OpenCatalogFile(DiskFileIOClass* catalogFile);
  StatusCode SampleLeafNodes(BTreeAbstractClass* catalog);
  StatusCode CountSamples(uint32_t* outOfOrderCount, uint32_t* totalCount, uint32_t* allRecordsCount);
  // The device extent of an extent of allocation blocks.
  void ToDeviceExtent(uint32_t startBlock, uint32_t blockCount, uint64_t* startSector, uint64_t* sectors) const;

  char mBSDName[128] = {};
  DiskDevice mDevice;
  uint8_t* mVolumeHeader = nullptr;  // 512 bytes, host order
  bool mIsHFSPlus = false;
  bool mIsEmbedded = false;
  bool mIsCaseSensitive = false;
  std::atomic<bool> mCancel{false};
  uint32_t mWrapperFirstSector = 0;
  uint32_t mWrapperBlockSize = 0;
  uint32_t mLeafRecordCount = 0;
  uint16_t mEmbedStartBlock = 0;
  uint16_t mEmbedBlockCount = 0;
  QFList* mSamples = nullptr;
};
