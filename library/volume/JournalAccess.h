// JournalAccess: one volume's HFS Plus journal read straight from the raw device. It finds the
// journal info block through the volume header (an HFS wrapper included), reads and checks the
// journal header (on the volume or on another device found by its UUID), walks the
// transactions not yet replayed and serves the newest journal copy of a sector range. It also
// replays the transactions onto the disk, marks the journal empty, searches a damaged disk for
// its journal and scans the journal for the best copy of the volume header.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/ByteOrder.h"
#include "io/DiskDevice.h"
#include "hfs/JournalFormat.h"
#include "io/JournalOverlay.h"
#include "core/QFList.h"
#include "core/StatusCodes.h"
#include "volume/VolumeHeaderLocation.h"

// Journal statuses.
constexpr StatusCode kJournalChecksumErr = 8502;
constexpr StatusCode kJournalNotFoundErr = 8503;
constexpr StatusCode kJournalPartialErr = 8504;
// A transaction whose block list cannot be right (counts, sizes or offsets out of bounds)
// answers kOutOfRangeErrno.

// Largest block list header accepted (it is also held to half the journal).
constexpr uint32_t kMaxBlockListHeaderSize = 1 << 20;

constexpr size_t kJournalUUIDSize = 37;
constexpr size_t kMachineSerialTextSize = 64;

// One block of a transaction not yet replayed: where it belongs on the volume's device.
struct JournalBlockRun {
  uint64_t diskSector;          // 512-byte sector on the volume's device
  int32_t byteSize;
  uint64_t transactionOffset;   // journal offset of its transaction's block list header
};

// A journal on another device, registered for the process.
struct ExternalJournalEntry {
  char journalDevice[kBSDNameSize];
  char journalUUID[kJournalUUIDSize];
  char volumeDevice[kBSDNameSize];
};
// Created by the first JournalAccess or the first registration; kept for the process's life.
extern QFList* gExternalJournals;

class JournalAccess : public JournalOverlay {
 public:
  enum class JournaledState { NotChecked, Journaled, NotJournaled };
  enum class HeaderState { NotRead, Usable, NotUsable };

  explicit JournalAccess(const char* bsdName);
  // The journal of the volume on a device given (a volume handle's): every read and write
  // goes through copies of it, which share its error counters.
  explicit JournalAccess(const DiskDevice& device);
  ~JournalAccess() override;
  JournalAccess(const JournalAccess&) = delete;
  JournalAccess& operator=(const JournalAccess&) = delete;

  // Forgets everything but the device names and the device block size, then looks for the
  // journal again (with the given volume header in host order, or the one on the disk).
  void Reset(const VolumeInfoBlock* header);
  // Whether the volume is journaled; its journal info block (allocation block), that block's
  // sector on the device and the offset of an HFS Plus volume inside an HFS wrapper. With a
  // header (host order) the disk's own header is not read.
  bool GetJournalInfo(uint64_t* infoBlock, uint64_t* infoBlockSector, uint64_t* embeddedOffset,
                      const VolumeInfoBlock* header = nullptr);
  // Reads and checks the journal header once; later calls answer the kept result.
  bool ReadJournalHeader(bool* external);
  // The header is usable and start differs from end.
  bool HasTransactions();

  bool IsRangeInJournal(uint64_t diskSector, uint64_t sectorCount) override;
  // 0; kParamErr without a usable header, a block list, a buffer or a count; kJournalNotFoundErr no
  // copy of the whole range; kJournalPartialErr a copy shorter than asked; kJournalChecksumErr and
  // kOutOfRangeErrno for a block list that fails its checks; kMemFullErr; a read failure's status.
  StatusCode ReadFromJournal(uint64_t diskSector, uint64_t sectorCount, void* buffer) override;
  // Reads byteCount bytes of the journal's ring from offset on, continuing after the header
  // at the journal's end; *nextOffset (optional) gets the offset after them. kParamErr without a
  // journal header found or for a stretch that does not lie inside the ring.
  StatusCode ReadJournalBytes(uint64_t offset, uint64_t byteCount, void* buffer, uint64_t* nextOffset);
  // Walks the transactions not yet replayed, oldest first; with buildList it makes the block list
  // anew. With replay it writes each transaction's blocks to the volume's device and then records
  // in the journal header that the transaction was replayed, so that an interrupted replay never
  // applies a transaction twice (the block list is dropped and not built). 0; kParamErr without a
  // usable header, a mode or a device name; kJournalChecksumErr for a transaction that fails
  // its checksum and kOutOfRangeErrno for one whose block list cannot be right (the header is then not usable and the list is
  // dropped; the transactions replayed before it stay replayed); kMemFullErr; a read or write
  // failure's status.
  StatusCode WalkTransactions(bool buildList, bool replay);

  // Replays the transactions not yet replayed: kParamErr when the header is not usable, else the
  // status of the walk in replay mode.
  StatusCode ReplayJournal();
  // Marks the journal empty (start = end = the header's end) in its header on the disk. A
  // header whose start already equals its end is not written. Without force a journal whose
  // header is not usable is left alone (0). With force such a journal cannot be emptied and the
  // answer is kParamErr, so that the caller switches journaling off; a volume that is not journaled
  // has nothing to empty (0). Otherwise the status of the header's read or write.
  StatusCode MarkJournalEmpty(bool force);
  // Searches the volume's device, block by block, for a journal header (or for the info block
  // of a registered journal on another device), then scans the journal found for the best
  // volume header (host order) into header. The volume's block size and total blocks weigh
  // the candidates. kParamErr for a missing argument or a device block size that is not whole
  // sectors; kMemFullErr without memory for the search; kUserCanceledErr when cancelled;
  // kNoSuchEntryErr when no journal was found; else the scan's status.
  StatusCode SearchDiskForJournal(uint32_t deviceBlockSize, uint64_t deviceBlockCount, uint32_t volumeBlockSize,
                                  uint32_t volumeTotalBlocks, VolumeInfoBlock* header);
  // Reads the journal's ring sector by sector for copies of the HFS Plus volume header and keeps
  // the best plausible one (host order). 0; kParamErr without an output; kNoSuchEntryErr without a
  // journal header; kJournalNotFoundErr when the journal holds no usable header; kUserCanceledErr
  // when cancelled; a failed last read's status.
  StatusCode ScanJournalForVolumeHeader(VolumeInfoBlock* header);

  bool IsHeaderFound() const { return mHeaderFound; }
  JournaledState GetJournaledState() const { return mJournaledState; }
  HeaderState GetHeaderState() const { return mHeaderState; }
  bool IsByteSwapped() const { return mByteSwapped; }
  bool IsExternal() const { return mExternal; }
  const char* VolumeDevice() const { return mVolumeDevice; }
  const char* JournalDevice() const { return mJournalDevice; }
  uint32_t DeviceBlockSize() const { return mDeviceBlockSize; }
  uint64_t EmbeddedOffset() const { return mEmbeddedOffset; }
  uint64_t InfoBlockNumber() const { return mInfoBlockNumber; }
  uint64_t InfoBlockSector() const { return mInfoBlockSector; }
  uint64_t JournalStartSector() const { return mJournalStartSector; }
  const uint8_t* InfoBlock() const { return mInfoBlock; }
  uint32_t Magic() const { return mMagic; }
  uint64_t Start() const { return mStart; }
  uint64_t End() const { return mEnd; }
  uint64_t Size() const { return mSize; }
  uint32_t BlockListHeaderSize() const { return mBlockListHeaderSize; }
  uint32_t HeaderChecksum() const { return mChecksum; }
  uint32_t HeaderSize() const { return mHeaderSize; }
  uint32_t VolumeBlockSize() const { return mVolumeBlockSize; }
  uint32_t VolumeTotalBlocks() const { return mVolumeTotalBlocks; }
  const char* ExternalJournalUUID() const { return mExternalUUID; }
  const char* MachineSerial() const { return mMachineSerial; }
  // The runs of the last block list built, newest first (null before one is built).
  const QFList* BlockList() const { return mBlockListPtr; }

 private:
  // The block list header of one transaction, in host order.
  struct BlockListBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    bool ended = false;          // 0 blocks or 0 bytes used: the walk stops here
    uint32_t blockCount = 0;     // entries including entry 0
    uint32_t bytesUsed = 0;
    uint64_t BlockNumber(uint32_t i) const {
      return LoadU64(&bytes[jnlblist::kFirstEntry + i * jnlblist::kEntrySize + jnlblist::kEntryBlockNumber]);
    }
    uint32_t BlockSize(uint32_t i) const {
      return LoadU32(&bytes[jnlblist::kFirstEntry + i * jnlblist::kEntrySize + jnlblist::kEntryBlockSize]);
    }
  };

  void ClearState();
  void FreeBlockList();
  bool CheckInfoBlock();
  bool CheckHeaderBlock(const uint8_t* block);
  bool ReadHeaderBlock(DiskDevice& device, uint64_t sector, uint8_t* block);
  bool FailHeader(const char* message);
  uint64_t AdvanceOffset(uint64_t offset, uint64_t bytes) const;
  uint64_t RingDistance(uint64_t from, uint64_t to) const;
  StatusCode LoadBlockList(uint64_t offset, BlockListBuffer& list);
  StatusCode Corrupt(const char* what, uint64_t a, uint64_t b);
  // Replay: one transaction's blocks onto the volume's device, then its record in the header.
  StatusCode ReplayTransaction(DiskDevice& volume, uint64_t offset, const BlockListBuffer& list);
  StatusCode RecordReplayed(DiskDevice& journal, uint64_t nextOffset);
  // Search: whether a device block holds a journal header (its fields kept when it does).
  bool TakeJournalHeader(const uint8_t* block, uint32_t deviceBlockSize, bool checkSize);
  // Search: whether a device block is the info block of a registered journal on another
  // device whose header can be read (the journal is then taken from there).
  bool TakeExternalJournal(const uint8_t* block);

  bool mHeaderFound = false;
  JournaledState mJournaledState = JournaledState::NotChecked;
  HeaderState mHeaderState = HeaderState::NotRead;
  bool mByteSwapped = false;
  bool mExternal = false;
  // The journal lies on the device of that kernel name (an external journal).
  void UseJournalDevice(const char* bsdName);
  void UseVolumeAsJournalDevice();

  char mVolumeDevice[kBSDNameSize] = {};
  char mJournalDevice[kBSDNameSize] = {};
  DiskDevice mVolume;
  DiskDevice mJournal;
  uint8_t mInfoBlock[jnlinfo::kBlockSize] = {};
  uint32_t mDeviceBlockSize = 0;
  uint64_t mEmbeddedOffset = 0;
  uint64_t mInfoBlockNumber = 0;
  uint64_t mInfoBlockSector = 0;
  uint64_t mJournalStartSector = 0;
  uint32_t mMagic = 0;
  uint32_t mEndian = 0;
  uint64_t mStart = 0;
  uint64_t mEnd = 0;
  uint64_t mSize = 0;
  uint32_t mBlockListHeaderSize = 0;
  uint32_t mChecksum = 0;
  uint32_t mHeaderSize = 0;
  QFList* mBlockListPtr = nullptr;
  uint32_t mVolumeBlockSize = 0;
  uint32_t mVolumeTotalBlocks = 0;
  char mExternalUUID[kJournalUUIDSize] = {};
  char mMachineSerial[kMachineSerialTextSize] = {};
};

// Registers a journal on another device for the process: 0; kInvalidArgumentErr when the journal
// device or the UUID is missing or too long; kNoMemoryErrno without memory; the list's status. A
// pair already registered gets the volume device filled in when it had none.
StatusCode RegisterExternalJournal(const char* journalDevice, const char* journalUUID, const char* volumeDevice);
// Whether the UUID is registered for that journal device; an entry of the UUID on another
// device is stale and is removed.
bool IsExternalJournalRegistered(const char* journalDevice, const char* journalUUID);
// Removes and frees every registered journal (the list itself stays).
void ClearExternalJournals();

// Journal header fields between the writer's byte order and the other: directions 0 and 1
// swap, 2 and 3 leave the header as it is, others give kInvalidArgumentErr.
StatusCode SwapJournalHeader(void* header, int32_t direction);
// A block list header and its entries: direction 0 swaps (header words first, then the entries), 2
// only checks, others give kInvalidArgumentErr. kOutOfRangeErrno (logged) when the entries the
// header claims do not fit in bufferBytes.
StatusCode SwapBlockList(void* blockList, uint64_t bufferBytes, int32_t direction);
