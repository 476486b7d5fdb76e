// JournalAccess operations that change or search the disk: replaying the transactions not yet
// replayed, marking the journal empty, searching a damaged disk for its journal (on the volume
// or on a registered journal device) and scanning the journal for the best volume header.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/ByteOrder.h"
#include "hfs/ExtentRecords.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "volume/JournalAccess.h"
#include "core/Log.h"
#include "core/ProgressUpdater.h"
#include "host/SystemVersion.h"
#include "hfs/VolumeSignatures.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint64_t kSearchRunBlocks = 2048;
constexpr uint64_t kFirstSearchBlock = 4;
constexpr uint64_t kSearchCancelPollBlocks = 10;
constexpr uint64_t kScanCancelPollBlocks = 100;
constexpr uint64_t kScanRunSectors = 128;
constexpr StatusCode kNoJournalFound = 2;
constexpr StatusCode kBadSectorErrno = 5;
constexpr uint32_t kEndianSwapped = 0x78563412;

uint32_t ToJournalOrder32(uint32_t value, bool swapped) { return swapped ? SwapU32(value) : value; }
uint64_t ToJournalOrder64(uint64_t value, bool swapped) { return swapped ? SwapU64(value) : value; }

// The magic and endian words of a journal header as the disk search accepts them: the current
// magic in this machine's order, or either magic in the other order. Sets *swapped.
bool IsSearchedJournalHeader(const uint8_t* block, bool* swapped) {
  const uint32_t magic = LoadU32(block + jnlhdr::kMagic);
  const uint32_t endian = LoadU32(block + jnlhdr::kEndian);
  if (magic == jnlhdr::kMagicJNLx && endian == jnlhdr::kEndianMark) {
    *swapped = false;
    return true;
  }
  const uint32_t reversed = SwapU32(magic);
  if ((reversed == jnlhdr::kMagicJNLx || reversed == jnlhdr::kMagicJHDR) && endian == kEndianSwapped) {
    *swapped = true;
    return true;
  }
  return false;
}

}  // namespace

// ---- replay ----

StatusCode JournalAccess::ReplayJournal() {
  bool external = false;
  if (!ReadJournalHeader(&external)) return kParamErr;
  return WalkTransactions(false, true);
}

// The block data follow the block list header in entry order; every entry's size is passed,
// written or not.
StatusCode JournalAccess::ReplayTransaction(DiskDevice& volume, uint64_t offset, const BlockListBuffer& list) {
  const uint64_t sectorsPerBlock = mHeaderSize / kSector;
  uint32_t largest = 0;
  for (uint32_t i = 1; i < list.blockCount; ++i) largest = std::max(largest, list.BlockSize(i));
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[std::max<uint32_t>(largest, kSector)]);
  if (!data) return kMemFullErr;
  uint64_t dataOffset = AdvanceOffset(offset, mBlockListHeaderSize);
  for (uint32_t i = 1; i < list.blockCount; ++i) {
    const uint64_t block = list.BlockNumber(i);
    const uint32_t size = list.BlockSize(i);
    if (block != jnlblist::kCancelledBlock && size % kSector == 0) {
      if (block > UINT64_MAX / sectorsPerBlock) return Corrupt("block number", block, UINT64_MAX / sectorsPerBlock);
      StatusCode status = ReadJournalBytes(dataOffset, size, data.get(), nullptr);
      if (status != kNoErr) return status;
      status = volume.WriteSectors(data.get(), block * sectorsPerBlock, size / kSector, nullptr, false);
      if (status != kNoErr) return status;
    }
    dataOffset = AdvanceOffset(dataOffset, size);
  }
  return kNoErr;
}

// Moves the header's start past a replayed transaction: the header block is read afresh, its
// start and checksum (over the whole device block) changed in the journal's own byte order and
// its first sector written back.
StatusCode JournalAccess::RecordReplayed(DiskDevice& journal, uint64_t nextOffset) {
  std::unique_ptr<uint8_t[]> header(new (std::nothrow) uint8_t[mDeviceBlockSize]);
  if (!header) return kMemFullErr;
  StatusCode status = journal.ReadSectors(header.get(), mJournalStartSector, mDeviceBlockSize / kSector, nullptr, false);
  if (status != kNoErr) return status;
  // The header must still be the one the walk started from before anything is written into it.
  const uint32_t endian = LoadU32(header.get() + jnlhdr::kEndian);
  if (ToJournalOrder32(LoadU32(header.get() + jnlhdr::kMagic), mByteSwapped) != mMagic ||
      endian != ToJournalOrder32(jnlhdr::kEndianMark, mByteSwapped))
    return Corrupt("journal header", mJournalStartSector, 0);
  StoreU64(header.get() + jnlhdr::kStart, ToJournalOrder64(nextOffset, mByteSwapped));
  StoreU32(header.get() + jnlhdr::kChecksum, 0);
  const uint32_t checksum = CalculateJournalChecksum(header.get(), mDeviceBlockSize);
  StoreU32(header.get() + jnlhdr::kChecksum, ToJournalOrder32(checksum, mByteSwapped));
  status = journal.WriteSectors(header.get(), mJournalStartSector, 1, nullptr, false);
  if (status != kNoErr) return status;
  mStart = nextOffset;
  mChecksum = checksum;
  return kNoErr;
}

// ---- emptying ----

StatusCode JournalAccess::MarkJournalEmpty(bool force) {
  // A journal that cannot be reached or read cannot be emptied: with force that is an error,
  // so that the caller switches journaling off instead of leaving transactions that would be
  // replayed over what it writes next.
  if (mJournalDevice[0] == '\0') return force ? kParamErr : kNoErr;
  bool external = false;
  if (!ReadJournalHeader(&external)) {
    if (!force || mJournaledState == JournaledState::NotJournaled) return kNoErr;
    return kParamErr;
  }
  const size_t checksumBytes = IsOS10_5OrLater() ? jnlhdr::kChecksumBytes : mDeviceBlockSize;
  std::unique_ptr<uint8_t[]> header(new (std::nothrow) uint8_t[mDeviceBlockSize]);
  if (!header) return kMemFullErr;
  DiskDevice journal(mJournalDevice);
  StatusCode status = journal.ReadSectors(header.get(), mJournalStartSector, mDeviceBlockSize / kSector, nullptr, false);
  if (status != kNoErr) return status;
  const uint64_t start = ToJournalOrder64(LoadU64(header.get() + jnlhdr::kStart), mByteSwapped);
  const uint64_t end = ToJournalOrder64(LoadU64(header.get() + jnlhdr::kEnd), mByteSwapped);
  const uint64_t size = ToJournalOrder64(LoadU64(header.get() + jnlhdr::kSize), mByteSwapped);
  const uint32_t headerSize = ToJournalOrder32(LoadU32(header.get() + jnlhdr::kHeaderSize), mByteSwapped);
  if (start == end && static_cast<int64_t>(start) >= 0 && start <= size) return kNoErr;

  const uint64_t empty =
      headerSize != 0 && headerSize < size && headerSize % kSector == 0 ? headerSize : mDeviceBlockSize;
  StoreU64(header.get() + jnlhdr::kStart, ToJournalOrder64(empty, mByteSwapped));
  StoreU64(header.get() + jnlhdr::kEnd, ToJournalOrder64(empty, mByteSwapped));
  // The word after the header size is cleared before the checksum is taken, so that a checksum
  // over the whole block still matches what is written.
  StoreU32(header.get() + jnlhdr::kSequence, 0);
  StoreU32(header.get() + jnlhdr::kChecksum, 0);
  const uint32_t checksum = CalculateJournalChecksum(header.get(), checksumBytes);
  StoreU32(header.get() + jnlhdr::kChecksum, ToJournalOrder32(checksum, mByteSwapped));
  status = journal.WriteSectors(header.get(), mJournalStartSector, 1, nullptr, false);
  if (status != kNoErr) return status;
  FreeBlockList();
  mStart = mEnd = empty;
  mChecksum = checksum;
  return kNoErr;
}

// ---- searching the disk ----

bool JournalAccess::TakeJournalHeader(const uint8_t* block, uint32_t deviceBlockSize, bool checkSize) {
  bool swapped = false;
  if (!IsSearchedJournalHeader(block, &swapped)) return false;
  uint8_t fields[jnlhdr::kFieldsSize];
  std::memcpy(fields, block, sizeof fields);
  SwapJournalHeader(fields, swapped ? 0 : 2);
  const uint64_t size = LoadU64(fields + jnlhdr::kSize);
  if (checkSize && (size == 0 || size % deviceBlockSize != 0)) return false;
  FreeBlockList();
  mHeaderFound = true;
  mByteSwapped = swapped;
  mMagic = LoadU32(fields + jnlhdr::kMagic);
  mEndian = LoadU32(fields + jnlhdr::kEndian);
  mStart = LoadU64(fields + jnlhdr::kStart);
  mEnd = LoadU64(fields + jnlhdr::kEnd);
  mSize = size;
  mBlockListHeaderSize = LoadU32(fields + jnlhdr::kBlockListHeaderSize);
  mChecksum = LoadU32(fields + jnlhdr::kChecksum);
  mHeaderSize = LoadU32(fields + jnlhdr::kHeaderSize);
  return true;
}

bool JournalAccess::TakeExternalJournal(const uint8_t* block) {
  const uint32_t flags = LoadBE32(block + jnlinfo::kFlags);
  if (flags & ~(jnlinfo::kJournalOnOtherDevice | jnlinfo::kJournalNeedsInit)) return false;
  const uint8_t* uuid = block + jnlinfo::kExternalUUID;
  if (!std::isxdigit(uuid[0]) || !std::memchr(uuid, 0, jnlinfo::kExternalUUIDSize)) return false;
  const char* uuidText = reinterpret_cast<const char*>(uuid);
  const uint8_t* serial = block + jnlinfo::kMachineSerial;
  const int serialLength = static_cast<int>(strnlen(reinterpret_cast<const char*>(serial), jnlinfo::kMachineSerialSize));
  for (QFListNode* node = gExternalJournals ? gExternalJournals->Head() : nullptr; node; node = node->mNextPtr) {
    const auto* entry = static_cast<const ExternalJournalEntry*>(node->mItemPtr);
    if (std::strcmp(entry->journalUUID, uuidText) != 0) continue;
    uint8_t sector[kSector];
    DiskDevice device(entry->journalDevice);
    if (device.ReadSectors(sector, 0, 1, nullptr, false) != kNoErr) {
      WriteLogMessage("Disk sector 0 is bad on possible external journal disk %s. (JSC)\n", entry->journalDevice);
      continue;
    }
    if (!TakeJournalHeader(sector, mDeviceBlockSize, false)) continue;
    // The UUID and the serial number come from the disk: escaped, they cannot forge log lines.
    const std::string serialText(reinterpret_cast<const char*>(serial), static_cast<size_t>(serialLength));
    WriteLogMessage("External journal data found in search of disk %s; UUID: %s (%s), Serial number: %s\n",
                    mVolumeDevice, EscapeLogText(uuidText).c_str(), entry->journalDevice,
                    EscapeLogText(serialText.c_str()).c_str());
    std::snprintf(mJournalDevice, sizeof mJournalDevice, "%s", entry->journalDevice);
    std::snprintf(mExternalUUID, sizeof mExternalUUID, "%s", uuidText);
    std::snprintf(mMachineSerial, sizeof mMachineSerial, "%.*s", serialLength, reinterpret_cast<const char*>(serial));
    mJournalStartSector = 0;
    mExternal = true;
    return true;
  }
  return false;
}

StatusCode JournalAccess::SearchDiskForJournal(uint32_t deviceBlockSize, uint64_t deviceBlockCount,
                                               uint32_t volumeBlockSize, uint32_t volumeTotalBlocks,
                                               VolumeInfoBlock* header) {
  if (volumeBlockSize == 0 || volumeTotalBlocks == 0 || !header) return kParamErr;
  if (mVolumeDevice[0] == '\0' || deviceBlockSize == 0 || deviceBlockSize % kSector != 0 ||
      deviceBlockSize > kMaxBlockListHeaderSize)
    return kParamErr;
  mVolumeBlockSize = volumeBlockSize;
  mVolumeTotalBlocks = volumeTotalBlocks;
  std::memset(header->bytes, 0, sizeof header->bytes);
  std::unique_ptr<uint8_t[]> run(new (std::nothrow) uint8_t[kSearchRunBlocks * deviceBlockSize]);
  std::unique_ptr<uint8_t[]> single(new (std::nothrow) uint8_t[deviceBlockSize]);
  if (!run || !single) return kMemFullErr;

  DiskDevice device(mVolumeDevice);
  const uint64_t perBlock = deviceBlockSize / kSector;
  const uint64_t end = deviceBlockCount >= 2 ? deviceBlockCount - 2 : 0;
  uint64_t examined = 0;
  bool found = false;
  // Looks at one block read: a journal header on this device, or the info block of one on
  // another; -128 when a cancel is asked for.
  auto examine = [&](const uint8_t* block, uint64_t number) -> StatusCode {
    ProgressIdle();
    if (TakeJournalHeader(block, deviceBlockSize, true)) {
      found = true;
      mExternal = false;
      std::snprintf(mJournalDevice, sizeof mJournalDevice, "%s", mVolumeDevice);
      mJournalStartSector = number * perBlock;
    } else if (gExternalJournals && gExternalJournals->Count() > 0 && TakeExternalJournal(block)) {
      found = true;
    }
    if (++examined % kSearchCancelPollBlocks == 0 && ProgressIsCancelRequested()) return kUserCanceledErr;
    return kNoErr;
  };

  StatusCode status = kNoErr;
  bool singleBlocks = false;
  uint64_t goodInARow = 0;
  for (uint64_t block = kFirstSearchBlock; block < end && !found && status == kNoErr;) {
    if (!singleBlocks) {
      const uint64_t count = std::min(kSearchRunBlocks, end - block);
      if (device.ReadSectors(run.get(), block * perBlock, count * perBlock, nullptr, false) != kNoErr) {
        // Somewhere in this run is a bad block: its blocks are read one at a time.
        singleBlocks = true;
        goodInARow = 0;
        continue;
      }
      for (uint64_t i = 0; i < count && !found && status == kNoErr; ++i)
        status = examine(run.get() + i * deviceBlockSize, block + i);
      block += count;
      continue;
    }
    const StatusCode read = device.ReadSectors(single.get(), block * perBlock, perBlock, nullptr, false);
    if (read == kBadSectorErrno || read == kIOErr) {
      WriteLogMessage("Disk sector %llu is bad. (JSC)\n", static_cast<unsigned long long>(block));
      goodInARow = 0;
      ++block;
      if (ProgressIsCancelRequested()) status = kUserCanceledErr;
      continue;
    }
    if (read != kNoErr) {
      status = read;
      break;
    }
    status = examine(single.get(), block);
    ++block;
    if (++goodInARow >= kSearchRunBlocks) singleBlocks = false;
  }
  if (status != kNoErr) return status;
  if (!found) return kNoJournalFound;
  WriteLogMessage("JF found at disk block %lld (%d) (%lld)\n", static_cast<long long>(mJournalStartSector),
                  mByteSwapped ? 1 : 0, static_cast<long long>(mSize));
  return ScanJournalForVolumeHeader(header);
}

// ---- scanning the journal for a volume header ----

StatusCode JournalAccess::ScanJournalForVolumeHeader(VolumeInfoBlock* header) {
  if (!header) return kParamErr;
  if (!mHeaderFound) return kNoJournalFound;
  std::memset(header->bytes, 0, sizeof header->bytes);
  // A header found by a search whose sizes leave no ring cannot be read at all.
  if (mHeaderSize == 0 || mHeaderSize >= mSize) return kParamErr;
  // The ring is read up to its last whole sector, and never past the end of the journal's
  // device (the size of a journal found by a search is not otherwise checked).
  DiskDevice device(mJournalDevice);
  uint64_t deviceSectors = 0;
  if (device.GetSectorCount(&deviceSectors) != kNoErr) deviceSectors = 0;
  const uint64_t deviceBytesAfterStart =
      deviceSectors > mJournalStartSector ? (deviceSectors - mJournalStartSector) * kSector : 0;
  const uint64_t limit = std::min(mSize, deviceBytesAfterStart);

  // The ring is read in runs of sectors; a run that cannot be read is read again sector by
  // sector, so that an unreadable sector costs only itself.
  std::unique_ptr<uint8_t[]> run(new (std::nothrow) uint8_t[kScanRunSectors * kSector]);
  if (!run) return kMemFullErr;
  VolumeInfoBlock candidate;
  bool kept = false, replaced = false;
  uint64_t keptOffset = 0;
  StatusCode status = kNoErr;
  uint64_t count = 0;
  // Looks at one sector of the ring: -128 when a cancel is asked for.
  auto examine = [&](const uint8_t* sector, uint64_t offset) -> StatusCode {
    ProgressIdle();
    if (++count % kScanCancelPollBlocks == 0 && ProgressIsCancelRequested()) return kUserCanceledErr;
    std::memcpy(candidate.bytes, sector, kSector);
    if (!IsHFSPlusFamilySignature(LoadBE16(candidate.bytes))) {
      if (!mByteSwapped && IsHFSPlusFamilySignature(LoadU16(candidate.bytes)))
        WriteLogMessage("Unsupported: Contents of Journal File transactions, directory data, is in little endian "
                        "format.\n");
      return kNoErr;
    }
    if (SwapVolumeHeader(candidate.bytes, kSwapDiskToHost) != kNoErr || !IsPlausibleHFSPlusHeader(candidate.bytes))
      return kNoErr;
    if (!kept) {
      *header = candidate;
      kept = true;
      keptOffset = offset;
    } else if (CompareVolumeHeaderCandidates(*header, candidate, mVolumeTotalBlocks, mVolumeBlockSize) == 2) {
      *header = candidate;
      replaced = true;
      keptOffset = offset;
    }
    return kNoErr;
  };
  for (uint64_t offset = std::max<uint64_t>(mDeviceBlockSize, mHeaderSize); offset + kSector <= limit;) {
    const uint64_t sectors = std::min<uint64_t>(kScanRunSectors, (limit - offset) / kSector);
    if (ReadJournalBytes(offset, sectors * kSector, run.get(), nullptr) == kNoErr) {
      status = kNoErr;
      for (uint64_t i = 0; i < sectors; ++i) {
        const StatusCode examined = examine(run.get() + i * kSector, offset + i * kSector);
        if (examined != kNoErr) return examined;
      }
    } else {
      for (uint64_t i = 0; i < sectors; ++i) {
        status = ReadJournalBytes(offset + i * kSector, kSector, run.get(), nullptr);
        if (status != kNoErr) continue;
        const StatusCode examined = examine(run.get(), offset + i * kSector);
        if (examined != kNoErr) return examined;
      }
    }
    offset += sectors * kSector;
  }
  if (replaced)
    WriteLogMessage("Scavenged VH found in disk block %lld.\n",
                    static_cast<long long>(mJournalStartSector + keptOffset / kSector + 1));
  if (status != kNoErr) return status;
  return IsHFSPlusFamilySignature(VolumeInfoSignature(*header)) ? kNoErr : kJournalNotFoundErr;
}
