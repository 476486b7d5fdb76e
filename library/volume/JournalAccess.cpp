// JournalAccess: finding the journal through the volume header, checking the info block and
// the journal header, reading the journal's ring, walking its transactions into the block
// list and serving sectors from it; the process-wide list of external journals; the journal
// checksum and byte-order conversions.
#include "volume/JournalAccess.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "core/Log.h"
#include "host/MediaRegistry.h"
#include "core/ProgressUpdater.h"
#include "hfs/VolumeSignatures.h"

QFList* gExternalJournals = nullptr;

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kJournaledBit = 0x2000;
constexpr size_t kMinTextLength = 5;  // UUID and serial texts are longer than 4 characters

bool EnsureExternalJournalList() {
  if (!gExternalJournals) gExternalJournals = new (std::nothrow) QFList;
  return gExternalJournals != nullptr;
}

// A text field that ends inside its bytes: its length, or -1.
int64_t TextLength(const uint8_t* field, size_t size) {
  const void* nul = std::memchr(field, 0, size);
  return nul ? static_cast<const uint8_t*>(nul) - field : -1;
}

bool UsableText(const uint8_t* field, size_t size) {
  const int64_t length = TextLength(field, size);
  return length >= static_cast<int64_t>(kMinTextLength) && std::memcmp(field, "ZZZZ", 4) != 0;
}

bool ChecksumMatches(uint32_t stored, uint32_t computed) {
  return stored == computed || SwapU32(stored) == computed;
}

bool IsKnownMagic(uint32_t magic) { return magic == jnlhdr::kMagicJNLx || magic == jnlhdr::kMagicJHDR; }

}  // namespace

uint32_t CalculateJournalChecksum(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = (sum << 8) ^ (sum + p[i]);
  return ~sum;
}

// ---- construction and state ----

JournalAccess::JournalAccess(const char* bsdName) {
  EnsureExternalJournalList();
  if (!bsdName || strnlen(bsdName, kBSDNameSize) >= kBSDNameSize) return;
  uint64_t count = 0, blockSize = 0;
  if (GetDeviceGeometry(bsdName, &count, &blockSize) != kNoErr) return;
  // Header blocks are read in whole device blocks, which must be whole sectors.
  if (blockSize == 0 || blockSize % kSector != 0 || blockSize > kMaxBlockListHeaderSize) return;
  std::snprintf(mVolumeDevice, sizeof mVolumeDevice, "%s", bsdName);
  std::snprintf(mJournalDevice, sizeof mJournalDevice, "%s", bsdName);
  mDeviceBlockSize = static_cast<uint32_t>(blockSize);
}

JournalAccess::~JournalAccess() {
  ClearState();
}

void JournalAccess::FreeBlockList() {
  delete mBlockListPtr;
  mBlockListPtr = nullptr;
}

void JournalAccess::ClearState() {
  FreeBlockList();
  mHeaderFound = false;
  mJournaledState = JournaledState::NotChecked;
  mHeaderState = HeaderState::NotRead;
  mByteSwapped = false;
  mExternal = false;
  std::memset(mInfoBlock, 0, sizeof mInfoBlock);
  mEmbeddedOffset = mInfoBlockNumber = mInfoBlockSector = mJournalStartSector = 0;
  mMagic = mEndian = 0;
  mStart = mEnd = mSize = 0;
  mBlockListHeaderSize = mChecksum = mHeaderSize = 0;
  mVolumeBlockSize = mVolumeTotalBlocks = 0;
  std::memset(mExternalUUID, 0, sizeof mExternalUUID);
  std::memset(mMachineSerial, 0, sizeof mMachineSerial);
}

void JournalAccess::Reset(const VolumeInfoBlock* header) {
  ClearState();
  // An external journal's device is found again from the info block.
  std::snprintf(mJournalDevice, sizeof mJournalDevice, "%s", mVolumeDevice);
  uint64_t infoBlock = 0, infoSector = 0, embedded = 0;
  if (GetJournalInfo(&infoBlock, &infoSector, &embedded, header)) {
    bool external = false;
    ReadJournalHeader(&external);
  }
}

// ---- finding the journal ----

bool JournalAccess::GetJournalInfo(uint64_t* infoBlock, uint64_t* infoBlockSector, uint64_t* embeddedOffset,
                                   const VolumeInfoBlock* header) {
  auto report = [&]() {
    if (infoBlock) *infoBlock = mInfoBlockNumber;
    if (infoBlockSector) *infoBlockSector = mInfoBlockSector;
    if (embeddedOffset) *embeddedOffset = mEmbeddedOffset;
  };
  if (mJournaledState == JournaledState::Journaled) {
    report();
    return true;
  }
  if (mJournaledState == JournaledState::NotJournaled) return false;
  if (mVolumeDevice[0] == '\0') {
    WriteLogMessage("Error -50 checking for journal.\n");
    return false;
  }
  mJournaledState = JournaledState::NotJournaled;

  VolumeInfoBlock block;
  uint64_t embedded = 0;
  if (header) {
    block = *header;
  } else {
    StatusCode status = ReadAlternateVolumeHeader(mVolumeDevice, &block, nullptr);
    if (!IsHFSPlusFamilySignature(VolumeInfoSignature(block))) {
      status = ReadPrimaryVolumeHeader(mVolumeDevice, &block, nullptr);
      if (status == kNoErr && VolumeInfoSignature(block) == kSignatureHFS) {
        // An HFS wrapper: the HFS Plus volume inside it has its own headers.
        uint64_t sectors = 0;
        if (!EmbeddedVolumeExtent(block, &embedded, &sectors)) return false;
        status = FindVolumeHeaderFrom(embedded, mVolumeDevice, &block, nullptr, nullptr, 1);
        if (status != kNoErr && sectors >= 2 * kPrimaryHeaderSector)
          status = FindVolumeHeaderFrom(embedded + sectors - 2 * kPrimaryHeaderSector, mVolumeDevice, &block, nullptr,
                                        nullptr, 1);
      }
    }
    if (status != kNoErr && status != kNoHFSHeaderErr) {
      if (status == 5 || status == kIOErr)
        WriteLogMessage("Bad blocks prevented determination if disk %s is journaled or not.\n", mVolumeDevice);
      return false;
    }
  }

  if (!IsHFSPlusFamilySignature(VolumeInfoSignature(block))) return false;
  mVolumeBlockSize = LoadU32(block.bytes + vhdr::kBlockSize);
  mVolumeTotalBlocks = LoadU32(block.bytes + vhdr::kTotalBlocks);
  const uint32_t attributes = LoadU32(block.bytes + vhdr::kAttributes);
  const uint32_t journalInfoBlock = LoadU32(block.bytes + vhdr::kJournalInfoBlock);
  if (!(attributes & kJournaledBit) || journalInfoBlock == 0 || journalInfoBlock >= mVolumeTotalBlocks) return false;
  if (mVolumeBlockSize == 0 || mVolumeBlockSize % kSector != 0) return false;

  mJournaledState = JournaledState::Journaled;
  mEmbeddedOffset = embedded;
  mInfoBlockNumber = journalInfoBlock;
  mInfoBlockSector = embedded + uint64_t{journalInfoBlock} * (mVolumeBlockSize / kSector);
  report();
  return true;
}

// ---- the journal header ----

bool JournalAccess::ReadHeaderBlock(DiskDevice& device, uint64_t sector, uint8_t* block) {
  return device.ReadSectors(block, sector, mDeviceBlockSize / kSector, nullptr, false) == kNoErr;
}

bool JournalAccess::FailHeader(const char* message) {
  if (message) WriteLogMessage("%s", message);
  mHeaderState = HeaderState::NotUsable;
  return false;
}

// The info block's flags, device signature words and, for a journal on another device, its
// UUID and serial texts.
bool JournalAccess::CheckInfoBlock() {
  const uint32_t flags = LoadBE32(mInfoBlock + jnlinfo::kFlags);
  if ((flags & 0xFFFF) > jnlinfo::kHighestFlags) return false;
  for (size_t i = 0; i < jnlinfo::kDeviceSignatureWords; ++i) {
    const uint32_t word = LoadBE32(mInfoBlock + jnlinfo::kDeviceSignature + 4 * i);
    if (word != 0 && word != jnlinfo::kUnusedSignature) return false;
  }
  if (flags & jnlinfo::kJournalInFS) return true;
  const uint8_t* uuid = mInfoBlock + jnlinfo::kExternalUUID;
  const uint8_t* serial = mInfoBlock + jnlinfo::kMachineSerial;
  if (!UsableText(uuid, jnlinfo::kExternalUUIDSize) || !UsableText(serial, jnlinfo::kMachineSerialSize)) return false;
  std::snprintf(mExternalUUID, sizeof mExternalUUID, "%s", reinterpret_cast<const char*>(uuid));
  std::snprintf(mMachineSerial, sizeof mMachineSerial, "%s", reinterpret_cast<const char*>(serial));
  mExternal = true;
  return true;
}

bool JournalAccess::CheckHeaderBlock(const uint8_t* block) {
  const uint32_t magic = LoadU32(block + jnlhdr::kMagic);
  const uint32_t endian = LoadU32(block + jnlhdr::kEndian);
  if (IsKnownMagic(magic)) {
    if (endian != jnlhdr::kEndianMark) return FailHeader("Journal header has bad endian. (2)\n");
    mByteSwapped = false;
  } else if (IsKnownMagic(SwapU32(magic))) {
    if (endian != SwapU32(jnlhdr::kEndianMark)) return FailHeader("Journal header has bad endian.\n");
    mByteSwapped = true;
  } else {
    return FailHeader("Journal header missing magic. (2)\n");
  }
  mHeaderFound = true;

  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[mDeviceBlockSize]);
  if (!copy) return FailHeader(nullptr);
  std::memcpy(copy.get(), block, mDeviceBlockSize);
  const uint32_t stored = LoadU32(copy.get() + jnlhdr::kChecksum);
  StoreU32(copy.get() + jnlhdr::kChecksum, 0);
  if (!ChecksumMatches(stored, CalculateJournalChecksum(copy.get(), jnlhdr::kChecksumBytes)) &&
      !ChecksumMatches(stored, CalculateJournalChecksum(copy.get(), mDeviceBlockSize)))
    return FailHeader("Journal header checksum is bad.\n");

  std::memcpy(copy.get(), block, jnlhdr::kFieldsSize);
  SwapJournalHeader(copy.get(), mByteSwapped ? 0 : 2);
  mMagic = LoadU32(copy.get() + jnlhdr::kMagic);
  mEndian = LoadU32(copy.get() + jnlhdr::kEndian);
  mStart = LoadU64(copy.get() + jnlhdr::kStart);
  mEnd = LoadU64(copy.get() + jnlhdr::kEnd);
  mSize = LoadU64(copy.get() + jnlhdr::kSize);
  mBlockListHeaderSize = LoadU32(copy.get() + jnlhdr::kBlockListHeaderSize);
  mChecksum = LoadU32(copy.get() + jnlhdr::kChecksum);
  mHeaderSize = LoadU32(copy.get() + jnlhdr::kHeaderSize);

  // The ring runs from the header's end to the journal's end, in whole sectors; every offset
  // the walks take must lie inside it.
  if (mHeaderSize == 0 || mHeaderSize % kSector != 0 || mSize % kSector != 0 || mHeaderSize >= mSize)
    return FailHeader("Journal header size value is invalid.\n");
  if (mStart >= mSize || mEnd >= mSize || mStart < mHeaderSize || mEnd < mHeaderSize)
    return FailHeader("Journal header start or end is invalid.\n");
  if (mBlockListHeaderSize >= mSize || mBlockListHeaderSize < jnlblist::kChecksumBytes ||
      mBlockListHeaderSize > kMaxBlockListHeaderSize || mBlockListHeaderSize > mSize / 2)
    return FailHeader("Journal header block list header size value is invalid.\n");
  mHeaderState = HeaderState::Usable;
  return true;
}

bool JournalAccess::ReadJournalHeader(bool* external) {
  if (mHeaderState != HeaderState::NotRead) {
    if (external) *external = mExternal;
    return mHeaderState == HeaderState::Usable;
  }
  const bool usable = [&]() {
    if (mInfoBlockSector == 0) {
      uint64_t block = 0, sector = 0, embedded = 0;
      if (!GetJournalInfo(&block, &sector, &embedded)) return FailHeader(nullptr);
    }
    DiskDevice volume(mVolumeDevice);
    uint64_t sectors = 0;
    if (volume.GetSectorCount(&sectors) != kNoErr || sectors < 3 || mInfoBlockSector > sectors - 3)
      return FailHeader(nullptr);
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[mDeviceBlockSize]);
    if (!block) return FailHeader(nullptr);
    if (!ReadHeaderBlock(volume, mInfoBlockSector, block.get())) return FailHeader(nullptr);
    std::memcpy(mInfoBlock, block.get(), jnlinfo::kBlockSize);
    if (!CheckInfoBlock()) return FailHeader(nullptr);

    if (mExternal) {
      char device[kBSDNameSize] = {};
      if (FindBSDNameForVolumeUUID(mExternalUUID, device) != kNoErr || device[0] == '\0') return FailHeader(nullptr);
      std::snprintf(mJournalDevice, sizeof mJournalDevice, "%s", device);
      mJournalStartSector = 0;
      DiskDevice journal(mJournalDevice);
      if (!ReadHeaderBlock(journal, 0, block.get())) return FailHeader(nullptr);
      const StatusCode status = RegisterExternalJournal(mJournalDevice, mExternalUUID, mVolumeDevice);
      if (status != kNoErr)
        WriteLogMessage("External journal list error: (%ld) (%s) (%s).\n", static_cast<long>(status), mJournalDevice,
                        mExternalUUID);
      WriteLogMessage("%s has external journal located on %s.\n", mVolumeDevice, mJournalDevice);
    } else {
      mJournalStartSector = LoadBE64(mInfoBlock + jnlinfo::kOffset) / kSector + mEmbeddedOffset;
      if (!ReadHeaderBlock(volume, mJournalStartSector, block.get())) return FailHeader(nullptr);
    }
    return CheckHeaderBlock(block.get());
  }();
  if (external) *external = mExternal;
  return usable;
}

bool JournalAccess::HasTransactions() {
  bool external = false;
  return ReadJournalHeader(&external) && mStart != mEnd;
}

// ---- the ring ----

uint64_t JournalAccess::AdvanceOffset(uint64_t offset, uint64_t bytes) const {
  uint64_t next = offset + bytes;
  if (next >= mSize) next = next - mSize + mHeaderSize;
  return next;
}

// Bytes from one ring offset forward to another (0 when they are equal).
uint64_t JournalAccess::RingDistance(uint64_t from, uint64_t to) const {
  return to >= from ? to - from : (mSize - from) + (to - mHeaderSize);
}

StatusCode JournalAccess::ReadJournalBytes(uint64_t offset, uint64_t byteCount, void* buffer, uint64_t* nextOffset) {
  if (!mHeaderFound || mJournalDevice[0] == '\0' || !buffer) return kParamErr;
  if (mHeaderSize == 0 || mHeaderSize >= mSize || offset < mHeaderSize || offset >= mSize ||
      byteCount > mSize - mHeaderSize)
    return kParamErr;
  if (byteCount == 0) {
    if (nextOffset) *nextOffset = offset;
    return kNoErr;
  }
  const uint64_t lead = offset % kSector;
  const uint64_t firstSector = offset / kSector;
  const uint64_t sectors = (lead + byteCount + kSector - 1) / kSector;
  const uint64_t ringFirst = mHeaderSize / kSector;
  const uint64_t ringEnd = mSize / kSector;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const bool direct = lead == 0 && byteCount % kSector == 0;
  std::unique_ptr<uint8_t[]> temporary;
  if (!direct) {
    temporary.reset(new (std::nothrow) uint8_t[sectors * kSector]);
    if (!temporary) return kMemFullErr;
  }
  uint8_t* into = direct ? out : temporary.get();
  DiskDevice device(mJournalDevice);
  StatusCode status = kNoErr;
  if (firstSector + sectors <= ringEnd) {
    status = device.ReadSectors(into, mJournalStartSector + firstSector, sectors, nullptr, false);
  } else {
    uint64_t sector = firstSector;
    for (uint64_t i = 0; i < sectors && status == kNoErr; ++i, ++sector) {
      if (sector >= ringEnd) sector = ringFirst;
      status = device.ReadSectors(into + i * kSector, mJournalStartSector + sector, 1, nullptr, false);
    }
  }
  if (status != kNoErr) return status;
  if (!direct) std::memcpy(out, into + lead, byteCount);
  if (nextOffset) *nextOffset = AdvanceOffset(offset, byteCount);
  return kNoErr;
}

// ---- transactions ----

StatusCode JournalAccess::Corrupt(const char* what, uint64_t a, uint64_t b) {
  WriteLogMessage("Journal file data corrupt, %s out of bounds. (%llu) (%llu)\n", what,
                  static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  mHeaderState = HeaderState::NotUsable;
  return kJournalCorruptErr;
}

// Reads and checks the block list header of the transaction at offset, leaving it in host
// order: its checksum, its entry count against its size, its byte count against what is left
// of the journal before its end, and every entry's size against the byte count.
StatusCode JournalAccess::LoadBlockList(uint64_t offset, BlockListBuffer& list) {
  if (offset < mHeaderSize || offset >= mSize) return Corrupt("transaction offset", offset, mSize);
  list.ended = false;
  list.bytes.reset(new (std::nothrow) uint8_t[mBlockListHeaderSize]);
  if (!list.bytes) return kMemFullErr;
  uint8_t* bytes = list.bytes.get();
  StatusCode status = ReadJournalBytes(offset, mBlockListHeaderSize, bytes, nullptr);
  if (status != kNoErr) return status;
  if (LoadU16(bytes + jnlblist::kNumBlocks) == 0 || LoadU32(bytes + jnlblist::kBytesUsed) == 0) {
    list.ended = true;
    return kNoErr;
  }

  uint8_t summed[jnlblist::kChecksumBytes];
  std::memcpy(summed, bytes, sizeof summed);
  const uint32_t stored = LoadU32(summed + jnlblist::kChecksum);
  StoreU32(summed + jnlblist::kChecksum, 0);
  if (!ChecksumMatches(stored, CalculateJournalChecksum(summed, sizeof summed))) {
    WriteLogMessage("Journal transaction that has not been replayed failed to checksum.\n");
    mHeaderState = HeaderState::NotUsable;
    return kJournalChecksumErr;
  }
  // The entry count is held to the buffer whichever order the journal was written in.
  status = SwapBlockList(bytes, mBlockListHeaderSize, mByteSwapped ? 0 : 2);
  if (status != kNoErr) {
    mHeaderState = HeaderState::NotUsable;
    return status;
  }
  list.blockCount = LoadU16(bytes + jnlblist::kNumBlocks);
  list.bytesUsed = LoadU32(bytes + jnlblist::kBytesUsed);
  if (list.bytesUsed < mBlockListHeaderSize || list.bytesUsed > RingDistance(offset, mEnd))
    return Corrupt("transaction size", list.bytesUsed, RingDistance(offset, mEnd));
  uint64_t data = mBlockListHeaderSize;
  for (uint32_t i = 1; i < list.blockCount; ++i) {
    const int32_t size = static_cast<int32_t>(list.BlockSize(i));
    if (size <= 0 || static_cast<uint64_t>(size) > list.bytesUsed - data)
      return Corrupt("block size", static_cast<uint64_t>(static_cast<uint32_t>(size)), list.bytesUsed - data);
    data += static_cast<uint64_t>(size);
  }
  return kNoErr;
}

StatusCode JournalAccess::WalkTransactions(bool buildList, bool replay) {
  bool external = false;
  if (!ReadJournalHeader(&external) || (!buildList && !replay)) return kParamErr;
  FreeBlockList();
  // A replay writes the blocks to the volume's device and the progress to the journal header;
  // it builds no list (the journal is empty afterwards).
  std::unique_ptr<DiskDevice> volume, journal;
  if (replay) {
    if (mVolumeDevice[0] == '\0' || mJournalDevice[0] == '\0') return kParamErr;
    volume.reset(new (std::nothrow) DiskDevice(mVolumeDevice));
    journal.reset(new (std::nothrow) DiskDevice(mJournalDevice));
    if (!volume || !journal) return kMemFullErr;
  } else {
    mBlockListPtr = new (std::nothrow) QFList;
    if (!mBlockListPtr) return kMemFullErr;
    mBlockListPtr->EnablePool(true, false, 0);
  }

  const uint64_t sectorsPerBlock = mHeaderSize / kSector;
  const uint64_t maxTransactions = (mSize - mHeaderSize) / mBlockListHeaderSize + 1;
  uint64_t offset = mStart == mSize ? mHeaderSize : mStart;
  StatusCode status = kNoErr;
  BlockListBuffer list;
  for (uint64_t walked = 0; offset != mEnd && status == kNoErr; ++walked) {
    if (walked >= maxTransactions) {
      status = Corrupt("transaction count", walked, maxTransactions);
      break;
    }
    ProgressIdle();
    status = LoadBlockList(offset, list);
    if (status != kNoErr || list.ended) break;
    if (replay) {
      const uint64_t next = AdvanceOffset(offset, list.bytesUsed);
      status = ReplayTransaction(*volume, offset, list);
      if (status == kNoErr) status = RecordReplayed(*journal, next);
      offset = next;
      continue;
    }
    for (uint32_t i = 1; i < list.blockCount && status == kNoErr; ++i) {
      const uint64_t block = list.BlockNumber(i);
      const uint32_t size = list.BlockSize(i);
      if (block == jnlblist::kCancelledBlock || size % kSector != 0) continue;
      if (block > UINT64_MAX / sectorsPerBlock) {
        status = Corrupt("block number", block, UINT64_MAX / sectorsPerBlock);
        break;
      }
      auto* run = static_cast<JournalBlockRun*>(mBlockListPtr->PoolAlloc(sizeof(JournalBlockRun), true));
      if (!run) {
        status = kMemFullErr;
        break;
      }
      run->diskSector = block * sectorsPerBlock;
      run->byteSize = static_cast<int32_t>(size);
      run->transactionOffset = offset;
      status = mBlockListPtr->InsertFirst(run);
    }
    offset = AdvanceOffset(offset, list.bytesUsed);
  }
  // A list that stops short of the journal's end would serve older copies of blocks that later
  // transactions changed: it is dropped.
  if (status != kNoErr) FreeBlockList();
  return status;
}

// ---- the overlay ----

namespace {

bool Covers(const JournalBlockRun& run, uint64_t sector, uint64_t count) {
  if (run.byteSize <= 0) return false;
  const uint64_t runSectors = static_cast<uint64_t>(run.byteSize) / kSector;
  return run.diskSector <= sector && sector - run.diskSector <= runSectors && count <= runSectors - (sector - run.diskSector);
}

}  // namespace

bool JournalAccess::IsRangeInJournal(uint64_t diskSector, uint64_t sectorCount) {
  if (sectorCount == 0 || !HasTransactions()) return false;
  if (!mBlockListPtr && WalkTransactions(true, false) != kNoErr) return false;
  if (!mBlockListPtr) return false;
  for (QFListNode* node = mBlockListPtr->Head(); node; node = node->mNextPtr)
    if (Covers(*static_cast<const JournalBlockRun*>(node->mItemPtr), diskSector, sectorCount)) return true;
  return false;
}

StatusCode JournalAccess::ReadFromJournal(uint64_t diskSector, uint64_t sectorCount, void* buffer) {
  if (mHeaderState != HeaderState::Usable || !mBlockListPtr || !buffer || sectorCount == 0) return kParamErr;
  const JournalBlockRun* run = nullptr;
  for (QFListNode* node = mBlockListPtr->Head(); node && !run; node = node->mNextPtr) {
    const auto* candidate = static_cast<const JournalBlockRun*>(node->mItemPtr);
    if (Covers(*candidate, diskSector, sectorCount)) run = candidate;
  }
  if (!run) return kJournalNotFoundErr;
  if (sectorCount > UINT64_MAX / kSector || static_cast<uint64_t>(run->byteSize) < sectorCount * kSector)
    return kJournalPartialErr;

  BlockListBuffer list;
  StatusCode status = LoadBlockList(run->transactionOffset, list);
  if (status != kNoErr) return status;
  if (list.ended) return kJournalNotFoundErr;
  // The block's data lies after the block list header and the data of the entries before it;
  // of two entries for the same block the later one is the newer.
  const uint64_t sectorsPerBlock = mHeaderSize / kSector;
  uint64_t dataOffset = 0;
  bool found = false;
  uint64_t passed = 0;
  for (uint32_t i = 1; i < list.blockCount; ++i) {
    const uint64_t block = list.BlockNumber(i);
    const uint32_t size = list.BlockSize(i);
    if (block != jnlblist::kCancelledBlock && size % kSector == 0 && block <= UINT64_MAX / sectorsPerBlock &&
        block * sectorsPerBlock == run->diskSector && size == static_cast<uint32_t>(run->byteSize)) {
      dataOffset = passed;
      found = true;
    }
    passed += size;
  }
  if (!found) return kJournalNotFoundErr;
  const uint64_t within = mBlockListHeaderSize + dataOffset + (diskSector - run->diskSector) * kSector;
  return ReadJournalBytes(AdvanceOffset(run->transactionOffset, within), sectorCount * kSector, buffer, nullptr);
}

std::unique_ptr<JournalOverlay> OpenJournalOverlay(const char* bsdName) {
  std::unique_ptr<JournalAccess> journal(new (std::nothrow) JournalAccess(bsdName));
  if (!journal) return nullptr;
  bool external = false;
  if (!journal->ReadJournalHeader(&external) || !journal->HasTransactions()) return nullptr;
  return journal;
}

// ---- external journals ----

StatusCode RegisterExternalJournal(const char* journalDevice, const char* journalUUID, const char* volumeDevice) {
  if (!journalDevice || !journalUUID || journalDevice[0] == '\0' || journalUUID[0] == '\0' ||
      strnlen(journalDevice, kBSDNameSize) >= kBSDNameSize || strnlen(journalUUID, kJournalUUIDSize) >= kJournalUUIDSize ||
      (volumeDevice && strnlen(volumeDevice, kBSDNameSize) >= kBSDNameSize))
    return kInvalidArgumentErr;
  if (!EnsureExternalJournalList()) return kNoMemoryErrno;
  if (IsExternalJournalRegistered(journalDevice, journalUUID)) {
    for (QFListNode* node = gExternalJournals->Head(); node; node = node->mNextPtr) {
      auto* entry = static_cast<ExternalJournalEntry*>(node->mItemPtr);
      if (std::strcmp(entry->journalUUID, journalUUID) == 0 && std::strcmp(entry->journalDevice, journalDevice) == 0) {
        if (entry->volumeDevice[0] == '\0' && volumeDevice)
          std::snprintf(entry->volumeDevice, sizeof entry->volumeDevice, "%s", volumeDevice);
        return kNoErr;
      }
    }
  }
  auto* entry = new (std::nothrow) ExternalJournalEntry{};
  if (!entry) return kNoMemoryErrno;
  std::snprintf(entry->journalDevice, sizeof entry->journalDevice, "%s", journalDevice);
  std::snprintf(entry->journalUUID, sizeof entry->journalUUID, "%s", journalUUID);
  if (volumeDevice) std::snprintf(entry->volumeDevice, sizeof entry->volumeDevice, "%s", volumeDevice);
  const StatusCode status = gExternalJournals->Append(entry);
  if (status != kNoErr) delete entry;
  return status;
}

bool IsExternalJournalRegistered(const char* journalDevice, const char* journalUUID) {
  if (!gExternalJournals || !journalDevice || !journalUUID) return false;
  for (QFListNode* node = gExternalJournals->Head(); node; node = node->mNextPtr) {
    auto* entry = static_cast<ExternalJournalEntry*>(node->mItemPtr);
    if (std::strcmp(entry->journalUUID, journalUUID) != 0) continue;
    if (std::strcmp(entry->journalDevice, journalDevice) == 0) return true;
    gExternalJournals->RemoveItem(entry);
    delete entry;
    return false;
  }
  return false;
}

// ---- byte order ----

StatusCode SwapJournalHeader(void* header, int32_t direction) {
  if (direction == 2 || direction == 3) return kNoErr;
  if (direction != 0 && direction != 1) return kInvalidArgumentErr;
  uint8_t* p = static_cast<uint8_t*>(header);
  StoreU32(p + jnlhdr::kMagic, SwapU32(LoadU32(p + jnlhdr::kMagic)));
  StoreU32(p + jnlhdr::kEndian, SwapU32(LoadU32(p + jnlhdr::kEndian)));
  for (size_t offset : {jnlhdr::kStart, jnlhdr::kEnd, jnlhdr::kSize}) StoreU64(p + offset, SwapU64(LoadU64(p + offset)));
  for (size_t offset : {jnlhdr::kBlockListHeaderSize, jnlhdr::kChecksum, jnlhdr::kHeaderSize, jnlhdr::kSequence})
    StoreU32(p + offset, SwapU32(LoadU32(p + offset)));
  return kNoErr;
}

StatusCode SwapBlockList(void* blockList, uint64_t bufferBytes, int32_t direction) {
  if (direction != 0 && direction != 2) return kInvalidArgumentErr;
  uint8_t* p = static_cast<uint8_t*>(blockList);
  if (bufferBytes < jnlblist::kHeaderFieldsSize) {
    WriteLogMessage("Journal file data corrupt, transaction count out of bounds. (%d) (%lld)\n", 0,
                    static_cast<long long>(bufferBytes));
    return kJournalCorruptErr;
  }
  if (direction == 0) {
    StoreU16(p + jnlblist::kMaxBlocks, SwapU16(LoadU16(p + jnlblist::kMaxBlocks)));
    StoreU16(p + jnlblist::kNumBlocks, SwapU16(LoadU16(p + jnlblist::kNumBlocks)));
    for (size_t offset : {jnlblist::kBytesUsed, jnlblist::kChecksum, jnlblist::kFlags})
      StoreU32(p + offset, SwapU32(LoadU32(p + offset)));
  }
  const uint32_t blocks = LoadU16(p + jnlblist::kNumBlocks);
  if (jnlblist::kHeaderFieldsSize + uint64_t{blocks} * jnlblist::kEntrySize > bufferBytes) {
    WriteLogMessage("Journal file data corrupt, transaction count out of bounds. (%d) (%lld)\n", static_cast<int>(blocks),
                    static_cast<long long>(bufferBytes));
    return kJournalCorruptErr;
  }
  if (direction == 0) {
    for (uint32_t i = 0; i < blocks; ++i) {
      uint8_t* entry = p + jnlblist::kFirstEntry + i * jnlblist::kEntrySize;
      StoreU64(entry + jnlblist::kEntryBlockNumber, SwapU64(LoadU64(entry + jnlblist::kEntryBlockNumber)));
      StoreU32(entry + jnlblist::kEntryBlockSize, SwapU32(LoadU32(entry + jnlblist::kEntryBlockSize)));
      StoreU32(entry + jnlblist::kEntryNext, SwapU32(LoadU32(entry + jnlblist::kEntryNext)));
    }
  }
  return kNoErr;
}
