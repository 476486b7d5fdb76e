// JournalAccess: finding the journal through the volume header, checking the info block and
// the journal header, reading the journal's ring, walking its transactions into the block
// list and serving sectors from it; the process-wide list of external journals; the journal
// checksum and byte-order conversions; and the operations that change or search the disk:
// replaying the transactions not yet replayed, marking the journal empty, searching a damaged
// disk for its journal (on the volume or on a registered journal device) and scanning the
// journal for the best volume header.
#include "volume/JournalAccess.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "core/Log.h"
#include "host/MediaRegistry.h"
#include "core/ProgressUpdater.h"
#include "hfs/VolumeSignatures.h"
#include "hfs/ExtentRecords.h"
#include "hfs/HFSSwap.h"
#include "host/SystemVersion.h"

// Locates a volume's journal and reads its pending transactions. GetJournalInfo finds the info
// block, ReadJournalHeader checks it and the header, and the start, end and sizes kept there drive
// the ring arithmetic that later steps share. WalkTransactions then either lists the journaled
// blocks for IsRangeInJournal and ReadFromJournal or writes them to the volume. Findings are
// cached, failures included, until ClearState or Reset. SearchDiskForJournal instead fills the
// same fields from a header met on the disk and goes on to the scan for a volume header. External
// journals are remembered in one list shared by all instances.
QFList* gExternalJournals = nullptr;

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kJournaledBit = 0x2000;
constexpr size_t kMinTextLength = 5;  // UUID and serial texts are longer than 4 characters

// The list is made on first need; false means there was no memory for it, and registration then
// fails while the searches treat a missing list as empty.
bool EnsureExternalJournalList() {
  if (!gExternalJournals) gExternalJournals = new (std::nothrow) QFList;
  return gExternalJournals != nullptr;
}

// A text field that ends inside its bytes: its length, or -1.
int64_t TextLength(const uint8_t* field, size_t size) {
  const void* nul = std::memchr(field, 0, size);
  return nul ? static_cast<const uint8_t*>(nul) - field : -1;
}

// A text without a terminator has length -1 and fails the same test as a short one, so the
// comparison with four bytes runs only when at least five are there.
bool UsableText(const uint8_t* field, size_t size) {
  const int64_t length = TextLength(field, size);
  return length >= static_cast<int64_t>(kMinTextLength) && std::memcmp(field, "ZZZZ", 4) != 0;
}

// The stored word is compared before its byte order is settled, so both orders are accepted: a
// stored 0x78563412 matches a computed 0x12345678.
bool ChecksumMatches(uint32_t stored, uint32_t computed) {
  return stored == computed || SwapU32(stored) == computed;
}

bool IsKnownMagic(uint32_t magic) { return magic == jnlhdr::kMagicJNLx || magic == jnlhdr::kMagicJHDR; }

}  // namespace

// The checksum field must be 0 while this runs. The bytes 01 02 take the sum through 0x1 to 0x103,
// which is returned inverted as 0xFFFFFEFC; no bytes at all give 0xFFFFFFFF.
uint32_t CalculateJournalChecksum(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = (sum << 8) ^ (sum + p[i]);
  return ~sum;
}

// ---- construction and state ----

JournalAccess::JournalAccess(const char* bsdName) {
  EnsureExternalJournalList();
  // A return from here leaves the devices unset; GetJournalInfo later turns away an object whose
  // volume device name is empty.
  if (!bsdName || strnlen(bsdName, kBSDNameSize) >= kBSDNameSize) return;
  uint64_t count = 0, blockSize = 0;
  if (GetDeviceGeometry(bsdName, &count, &blockSize) != kNoErr) return;
  // Header blocks are read in whole device blocks, which must be whole sectors.
  if (blockSize == 0 || blockSize % kSector != 0 || blockSize > kMaxBlockListHeaderSize) return;
  std::snprintf(mVolumeDevice, sizeof mVolumeDevice, "%s", bsdName);
  std::snprintf(mJournalDevice, sizeof mJournalDevice, "%s", bsdName);
  mVolume.Init(bsdName);
  // The journal is taken to be on the volume's own device until the info block says otherwise.
  mJournal = mVolume;
  mDeviceBlockSize = static_cast<uint32_t>(blockSize);
}

JournalAccess::JournalAccess(const DiskDevice& device) {
  EnsureExternalJournalList();
  const uint64_t blockSize = device.NativeBlockSize();
  if (blockSize == 0 || blockSize % kSector != 0 || blockSize > kMaxBlockListHeaderSize) return;
  // The log names an image file by its path, cut to the room a device name has.
  const char* label = device.IsImageFile() ? device.ImagePath() : device.BSDName();
  if (label[0] == '\0') return;
  std::snprintf(mVolumeDevice, sizeof mVolumeDevice, "%s", label);
  std::snprintf(mJournalDevice, sizeof mJournalDevice, "%s", label);
  // Access goes through the copied device and not through the label, which may be a shortened
  // path.
  mVolume = device;
  mJournal = mVolume;
  mDeviceBlockSize = static_cast<uint32_t>(blockSize);
}

// Points journal reads at another device, with its error counts shared with the volume's so that
// both add to the same totals.
void JournalAccess::UseJournalDevice(const char* bsdName) {
  std::snprintf(mJournalDevice, sizeof mJournalDevice, "%s", bsdName);
  mJournal.Init(bsdName);
  mJournal.ShareErrorCounts(mVolume);
}

void JournalAccess::UseVolumeAsJournalDevice() {
  std::snprintf(mJournalDevice, sizeof mJournalDevice, "%s", mVolumeDevice);
  mJournal = mVolume;
}

JournalAccess::~JournalAccess() {
  ClearState();
}

void JournalAccess::FreeBlockList() {
  delete mBlockListPtr;
  mBlockListPtr = nullptr;
}

// Forgets everything learned from the disk but keeps the devices, so the journal can be looked up
// anew. The journal device may still be an external one afterwards, which is why Reset also calls
// UseVolumeAsJournalDevice.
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

// Starts over, optionally from a header the caller already holds. The results of both lookups are
// left in the members, where later calls find them.
void JournalAccess::Reset(const VolumeInfoBlock* header) {
  ClearState();
  // An external journal's device is found again from the info block.
  UseVolumeAsJournalDevice();
  uint64_t infoBlock = 0, infoSector = 0, embedded = 0;
  if (GetJournalInfo(&infoBlock, &infoSector, &embedded, header)) {
    bool external = false;
    ReadJournalHeader(&external);
  }
}

// ---- finding the journal ----

bool JournalAccess::GetJournalInfo(uint64_t* infoBlock, uint64_t* infoBlockSector, uint64_t* embeddedOffset,
                                   const VolumeInfoBlock* header) {
  // Any of the output pointers may be null.
  auto report = [&]() {
    if (infoBlock) *infoBlock = mInfoBlockNumber;
    if (infoBlockSector) *infoBlockSector = mInfoBlockSector;
    if (embeddedOffset) *embeddedOffset = mEmbeddedOffset;
  };
  // The answer is worked out once. A header passed in on a later call has no effect until the
  // state is cleared.
  if (mJournaledState == JournaledState::Journaled) {
    report();
    return true;
  }
  if (mJournaledState == JournaledState::NotJournaled) return false;
  if (mVolumeDevice[0] == '\0') {
    WriteLogMessage("Error -50 checking for journal.\n");
    return false;
  }
  // Set to the negative answer first, so every early return below leaves it standing; only the
  // full run to the end changes it.
  mJournaledState = JournaledState::NotJournaled;

  VolumeInfoBlock block;
  uint64_t embedded = 0;
  if (header) {
    block = *header;
  } else {
    // The alternate header is tried first and the primary one when the alternate has no HFS Plus
    // signature.
    StatusCode status = ReadAlternateVolumeHeader(mVolume, &block, nullptr);
    if (!IsHFSPlusFamilySignature(VolumeInfoSignature(block))) {
      status = ReadPrimaryVolumeHeader(mVolume, &block, nullptr);
      if (status == kNoErr && VolumeInfoSignature(block) == kSignatureHFS) {
        // An HFS wrapper: the HFS Plus volume inside it has its own headers.
        uint64_t sectors = 0;
        if (!EmbeddedVolumeExtent(block, &embedded, &sectors)) return false;
        status = FindVolumeHeaderFrom(embedded, mVolume, &block, nullptr, nullptr, 1);
        // The second try looks near the end of the embedded volume. The size is tested first,
        // because a smaller extent would put the start before the embedded volume.
        if (status != kNoErr && sectors >= 2 * kPrimaryHeaderSector)
          status = FindVolumeHeaderFrom(embedded + sectors - 2 * kPrimaryHeaderSector, mVolume, &block, nullptr,
                                        nullptr, 1);
      }
    }
    // Finding no header is not a read failure: it goes on to the signature test, which answers
    // quietly.
    if (status != kNoErr && status != kNoHFSHeaderErr) {
      if (status == kIOErrno || status == kIOErr)
        WriteLogMessage("Bad blocks prevented determination if disk %s is journaled or not.\n", mVolumeDevice);
      return false;
    }
  }

  if (!IsHFSPlusFamilySignature(VolumeInfoSignature(block))) return false;
  mVolumeBlockSize = LoadU32(block.bytes + vhdr::kBlockSize);
  mVolumeTotalBlocks = LoadU32(block.bytes + vhdr::kTotalBlocks);
  const uint32_t attributes = LoadU32(block.bytes + vhdr::kAttributes);
  const uint32_t journalInfoBlock = LoadU32(block.bytes + vhdr::kJournalInfoBlock);
  // The journaled bit alone is not enough; the info block must also have a number inside the
  // volume, and 0 means there is none.
  if (!(attributes & kJournaledBit) || journalInfoBlock == 0 || journalInfoBlock >= mVolumeTotalBlocks) return false;
  // The division into sectors below needs a block size that is a whole number of sectors.
  if (mVolumeBlockSize == 0 || mVolumeBlockSize % kSector != 0) return false;

  mJournaledState = JournaledState::Journaled;
  mEmbeddedOffset = embedded;
  mInfoBlockNumber = journalInfoBlock;
  // Block 20 on a plain volume with 4096-byte blocks is sector 160. The embedded offset is already
  // in sectors, and the product is taken in 64 bits.
  mInfoBlockSector = embedded + uint64_t{journalInfoBlock} * (mVolumeBlockSize / kSector);
  report();
  return true;
}

// ---- the journal header ----

bool JournalAccess::ReadHeaderBlock(DiskDevice& device, uint64_t sector, uint8_t* block) {
  // A whole device block is read, so the buffer must hold mDeviceBlockSize bytes.
  return device.ReadSectors(block, sector, mDeviceBlockSize / kSector, nullptr, false) == kNoErr;
}

// Makes the failure last: later calls of ReadJournalHeader answer false without reading again. A
// null message fails quietly, and the false returned lets callers fail in one statement.
bool JournalAccess::FailHeader(const char* message) {
  if (message) WriteLogMessage("%s", message);
  mHeaderState = HeaderState::NotUsable;
  return false;
}

// The info block's flags, device signature words and, for a journal on another device, its
// UUID and serial texts.
bool JournalAccess::CheckInfoBlock() {
  // The info block is big-endian whatever the order of the journal itself, hence the fixed-order
  // loads.
  const uint32_t flags = LoadBE32(mInfoBlock + jnlinfo::kFlags);
  if ((flags & 0xFFFF) > jnlinfo::kHighestFlags) return false;
  for (size_t i = 0; i < jnlinfo::kDeviceSignatureWords; ++i) {
    // A word that is neither 0 nor the unused mark would name a device by signature, which is not
    // supported here.
    const uint32_t word = LoadBE32(mInfoBlock + jnlinfo::kDeviceSignature + 4 * i);
    if (word != 0 && word != jnlinfo::kUnusedSignature) return false;
  }
  // The identity texts matter only for a journal on another device, so a journal inside the file
  // system passes without them.
  if (flags & jnlinfo::kJournalInFS) return true;
  const uint8_t* uuid = mInfoBlock + jnlinfo::kExternalUUID;
  const uint8_t* serial = mInfoBlock + jnlinfo::kMachineSerial;
  if (!UsableText(uuid, jnlinfo::kExternalUUIDSize) || !UsableText(serial, jnlinfo::kMachineSerialSize)) return false;
  std::snprintf(mExternalUUID, sizeof mExternalUUID, "%s", reinterpret_cast<const char*>(uuid));
  std::snprintf(mMachineSerial, sizeof mMachineSerial, "%s", reinterpret_cast<const char*>(serial));
  // Set after both texts have passed, so mExternal implies that they were copied.
  mExternal = true;
  return true;
}

// The order of steps matters: the magic tells the byte order, the checksum is taken over the bytes
// as they are on disk, and only then are the fields converted and their ranges checked.
bool JournalAccess::CheckHeaderBlock(const uint8_t* block) {
  const uint32_t magic = LoadU32(block + jnlhdr::kMagic);
  const uint32_t endian = LoadU32(block + jnlhdr::kEndian);
  if (IsKnownMagic(magic)) {
    // The endian word must agree with the order the magic showed; a header with one swapped and
    // the other not is refused.
    if (endian != jnlhdr::kEndianMark) return FailHeader("Journal header has bad endian. (2)\n");
    mByteSwapped = false;
  } else if (IsKnownMagic(SwapU32(magic))) {
    if (endian != SwapU32(jnlhdr::kEndianMark)) return FailHeader("Journal header has bad endian.\n");
    mByteSwapped = true;
  } else {
    return FailHeader("Journal header missing magic. (2)\n");
  }
  // Set as soon as the signature is recognised, before checksum and sizes are checked. It does not
  // mean that the journal can be walked; mHeaderState tells that.
  mHeaderFound = true;

  // Works on a copy, because the checksum field has to be zeroed and the fields converted while
  // the caller's block stays as read.
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[mDeviceBlockSize]);
  if (!copy) return FailHeader(nullptr);
  std::memcpy(copy.get(), block, mDeviceBlockSize);
  const uint32_t stored = LoadU32(copy.get() + jnlhdr::kChecksum);
  StoreU32(copy.get() + jnlhdr::kChecksum, 0);
  // The checksum may cover the header bytes alone or the whole device block. Both are accepted,
  // and both are written in this code: MarkJournalEmpty chooses between them and RecordReplayed
  // uses the block.
  if (!ChecksumMatches(stored, CalculateJournalChecksum(copy.get(), jnlhdr::kChecksumBytes)) &&
      !ChecksumMatches(stored, CalculateJournalChecksum(copy.get(), mDeviceBlockSize)))
    return FailHeader("Journal header checksum is bad.\n");

  // Copied a second time to bring back the checksum that was zeroed above.
  std::memcpy(copy.get(), block, jnlhdr::kFieldsSize);
  // Direction 0 swaps the fields and 2 leaves them, so the members end up in host order either
  // way.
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
  // With a header of 512 bytes and a journal of 8192, valid offsets run from 512 to 8191.
  if (mStart >= mSize || mEnd >= mSize || mStart < mHeaderSize || mEnd < mHeaderSize)
    return FailHeader("Journal header start or end is invalid.\n");
  // LoadBlockList copies kChecksumBytes out of a buffer of this size, so it must not be smaller;
  // the upper limits bound that buffer's allocation.
  if (mBlockListHeaderSize >= mSize || mBlockListHeaderSize < jnlblist::kChecksumBytes ||
      mBlockListHeaderSize > kMaxBlockListHeaderSize || mBlockListHeaderSize > mSize / 2)
    return FailHeader("Journal header block list header size value is invalid.\n");
  mHeaderState = HeaderState::Usable;
  return true;
}

// Reads the info block and the header once and remembers the outcome. The work sits in a lambda so
// that external is set on every way out, failures included.
bool JournalAccess::ReadJournalHeader(bool* external) {
  if (mHeaderState != HeaderState::NotRead) {
    if (external) *external = mExternal;
    return mHeaderState == HeaderState::Usable;
  }
  const bool usable = [&]() {
    // Sector 0 means that the info block has not been located yet.
    if (mInfoBlockSector == 0) {
      uint64_t block = 0, sector = 0, embedded = 0;
      if (!GetJournalInfo(&block, &sector, &embedded)) return FailHeader(nullptr);
    }
    DiskDevice volume(mVolume);
    uint64_t sectors = 0;
    // Fewer than 3 sectors are ruled out first, so that the subtraction cannot wrap.
    if (volume.GetSectorCount(&sectors) != kNoErr || sectors < 3 || mInfoBlockSector > sectors - 3)
      return FailHeader(nullptr);
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[mDeviceBlockSize]);
    if (!block) return FailHeader(nullptr);
    if (!ReadHeaderBlock(volume, mInfoBlockSector, block.get())) return FailHeader(nullptr);
    std::memcpy(mInfoBlock, block.get(), jnlinfo::kBlockSize);
    if (!CheckInfoBlock()) return FailHeader(nullptr);

    if (mExternal) {
      // The UUID leads to whichever device currently carries it. On such a device the journal
      // header is at sector 0.
      char device[kBSDNameSize] = {};
      if (FindBSDNameForVolumeUUID(mExternalUUID, device) != kNoErr || device[0] == '\0') return FailHeader(nullptr);
      UseJournalDevice(device);
      mJournalStartSector = 0;
      DiskDevice journal(mJournal);
      if (!ReadHeaderBlock(journal, 0, block.get())) return FailHeader(nullptr);
      // Registered so that a later search of a damaged disk can recognise this journal by its
      // UUID. A failure here is logged and does not stop the journal from being used.
      const StatusCode status = RegisterExternalJournal(mJournalDevice, mExternalUUID, mVolumeDevice);
      if (status != kNoErr)
        WriteLogMessage("External journal list error: (%ld) (%s) (%s).\n", static_cast<long>(status), mJournalDevice,
                        mExternalUUID);
      WriteLogMessage("%s has external journal located on %s.\n", mVolumeDevice, mJournalDevice);
    } else {
      // The offset is in bytes from the start of the volume, so 0x100000 is sector 2048, moved on
      // by the sectors in front of an embedded volume.
      mJournalStartSector = LoadBE64(mInfoBlock + jnlinfo::kOffset) / kSector + mEmbeddedOffset;
      if (!ReadHeaderBlock(volume, mJournalStartSector, block.get())) return FailHeader(nullptr);
    }
    return CheckHeaderBlock(block.get());
  }();
  if (external) *external = mExternal;
  return usable;
}

// Equal start and end mean an empty journal, so the ring can never be seen as full through these
// two offsets.
bool JournalAccess::HasTransactions() {
  bool external = false;
  return ReadJournalHeader(&external) && mStart != mEnd;
}

// ---- the ring ----

uint64_t JournalAccess::AdvanceOffset(uint64_t offset, uint64_t bytes) const {
  // Wraps to just after the header, not to 0: with a header of 512 and a size of 8192, 400 bytes
  // on from 8000 is 720. One wrap is handled, so bytes must not exceed the ring's length.
  uint64_t next = offset + bytes;
  if (next >= mSize) next = next - mSize + mHeaderSize;
  return next;
}

// Bytes from one ring offset forward to another (0 when they are equal).
uint64_t JournalAccess::RingDistance(uint64_t from, uint64_t to) const {
  // The reverse of AdvanceOffset: from 8000 to 720 in the same journal is 192 bytes to the end
  // plus 208 after the header, or 400.
  return to >= from ? to - from : (mSize - from) + (to - mHeaderSize);
}

// Reads bytes that may run over the ring's end and start, returning them in one piece. It moves
// nothing in the journal; nextOffset, when wanted, receives the offset after the bytes read.
StatusCode JournalAccess::ReadJournalBytes(uint64_t offset, uint64_t byteCount, void* buffer, uint64_t* nextOffset) {
  if (!mHeaderFound || mJournalDevice[0] == '\0' || !buffer) return kParamErr;
  // No more than one full turn can be asked for, since further bytes would repeat the first ones.
  if (mHeaderSize == 0 || mHeaderSize >= mSize || offset < mHeaderSize || offset >= mSize ||
      byteCount > mSize - mHeaderSize)
    return kParamErr;
  if (byteCount == 0) {
    if (nextOffset) *nextOffset = offset;
    return kNoErr;
  }
  const uint64_t lead = offset % kSector;
  const uint64_t firstSector = offset / kSector;
  // At offset 1000 for 100 bytes, lead is 488 and 2 sectors are read.
  const uint64_t sectors = (lead + byteCount + kSector - 1) / kSector;
  const uint64_t ringFirst = mHeaderSize / kSector;
  const uint64_t ringEnd = mSize / kSector;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  // A range aligned at both ends goes straight into the caller's buffer; any other goes through a
  // temporary one that holds the surrounding sectors.
  const bool direct = lead == 0 && byteCount % kSector == 0;
  std::unique_ptr<uint8_t[]> temporary;
  if (!direct) {
    temporary.reset(new (std::nothrow) uint8_t[sectors * kSector]);
    if (!temporary) return kMemFullErr;
  }
  uint8_t* into = direct ? out : temporary.get();
  DiskDevice device(mJournal);
  StatusCode status = kNoErr;
  // A range that does not cross the ring's end is a single read.
  if (firstSector + sectors <= ringEnd) {
    status = device.ReadSectors(into, mJournalStartSector + firstSector, sectors, nullptr, false);
  } else {
    uint64_t sector = firstSector;
    // Across the end it goes sector by sector, jumping to the first sector after the header. This
    // relies on the header and journal sizes being whole sectors.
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
  // Also closes the journal for further use: with the header marked not usable, ReadJournalHeader
  // and everything that starts with it refuse until the state is cleared.
  WriteLogMessage("Journal file data corrupt, %s out of bounds. (%llu) (%llu)\n", what,
                  static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  mHeaderState = HeaderState::NotUsable;
  return kOutOfRangeErrno;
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
  // An empty block list ends the walk without an error. Zero reads the same in both byte orders,
  // so the test can come before the conversion.
  if (LoadU16(bytes + jnlblist::kNumBlocks) == 0 || LoadU32(bytes + jnlblist::kBytesUsed) == 0) {
    list.ended = true;
    return kNoErr;
  }

  // The checksum covers only the first part of the header. It is taken on a copy with its own
  // field zeroed and before the conversion, since it was made over the bytes in journal order.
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
  // bytesUsed counts the header as well as the data, so it cannot be less than the header, and a
  // transaction may not reach beyond the journal's end offset.
  if (list.bytesUsed < mBlockListHeaderSize || list.bytesUsed > RingDistance(offset, mEnd))
    return Corrupt("transaction size", list.bytesUsed, RingDistance(offset, mEnd));
  uint64_t data = mBlockListHeaderSize;
  // Entry 0 describes no block, so every loop over entries starts at 1. The count was checked
  // against the buffer by SwapBlockList, which keeps these reads inside it.
  for (uint32_t i = 1; i < list.blockCount; ++i) {
    // Read as signed, so that sizes of 0x80000000 and above are refused together with 0.
    const int32_t size = static_cast<int32_t>(list.BlockSize(i));
    // data never passes bytesUsed, as each step was checked against the rest, so the subtraction
    // does not wrap.
    if (size <= 0 || static_cast<uint64_t>(size) > list.bytesUsed - data)
      return Corrupt("block size", static_cast<uint64_t>(static_cast<uint32_t>(size)), list.bytesUsed - data);
    data += static_cast<uint64_t>(size);
  }
  return kNoErr;
}

// Walks from the start offset to the end offset, either listing the blocks of every transaction or
// writing them to the volume; replay takes precedence if both are asked for. A list from an
// earlier walk is dropped in either case.
StatusCode JournalAccess::WalkTransactions(bool buildList, bool replay) {
  bool external = false;
  if (!ReadJournalHeader(&external) || (!buildList && !replay)) return kParamErr;
  FreeBlockList();
  // A replay writes the blocks to the volume's device and the progress to the journal header;
  // it builds no list (the journal is empty afterwards).
  std::unique_ptr<DiskDevice> volume, journal;
  if (replay) {
    if (mVolumeDevice[0] == '\0' || mJournalDevice[0] == '\0') return kParamErr;
    volume.reset(new (std::nothrow) DiskDevice(mVolume));
    journal.reset(new (std::nothrow) DiskDevice(mJournal));
    if (!volume || !journal) return kMemFullErr;
  } else {
    mBlockListPtr = new (std::nothrow) QFList;
    if (!mBlockListPtr) return kMemFullErr;
    mBlockListPtr->EnablePool(true, false, 0);
  }

  // Block numbers count in units of the journal header's size: with a header of 4096 bytes, block
  // 10 is sector 80.
  const uint64_t sectorsPerBlock = mHeaderSize / kSector;
  // Each transaction takes at least one block list header, so a ring of 1 MiB with headers of 4096
  // bytes holds at most 256. Going past the limit, 257 here, means that the offsets run in a
  // circle and miss the end.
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
      // The start moves only after the blocks have been written. If the process stops in between,
      // the same transaction is replayed again with the same result, whereas the other order would
      // lose it.
      if (status == kNoErr) status = RecordReplayed(*journal, next);
      offset = next;
      continue;
    }
    for (uint32_t i = 1; i < list.blockCount && status == kNoErr; ++i) {
      const uint64_t block = list.BlockNumber(i);
      const uint32_t size = list.BlockSize(i);
      // Cancelled blocks and blocks that are not whole sectors are left out of the list, just as
      // the replay leaves them unwritten.
      if (block == jnlblist::kCancelledBlock || size % kSector != 0) continue;
      // Checked before the multiplication, which could otherwise wrap to a sector near the start
      // of the disk.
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
      // Inserted at the head, so the newest copy of a block comes first and the lookups can stop
      // at the first match.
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

// True when one run holds the whole range. A run of 8 sectors at sector 100 covers 4 sectors from
// 104 but not 5. The sums are written as subtractions so that large sector numbers cannot wrap.
bool Covers(const JournalBlockRun& run, uint64_t sector, uint64_t count) {
  if (run.byteSize <= 0) return false;
  const uint64_t runSectors = static_cast<uint64_t>(run.byteSize) / kSector;
  return run.diskSector <= sector && sector - run.diskSector <= runSectors && count <= runSectors - (sector - run.diskSector);
}

}  // namespace

// Builds the block list on the first question that needs it. A range that a run covers in part, or
// that is spread over two runs, counts as not in the journal.
bool JournalAccess::IsRangeInJournal(uint64_t diskSector, uint64_t sectorCount) {
  if (sectorCount == 0 || !HasTransactions()) return false;
  // A journal that cannot be walked to its end answers false, since a partial list is never kept.
  if (!mBlockListPtr && WalkTransactions(true, false) != kNoErr) return false;
  if (!mBlockListPtr) return false;
  for (QFListNode* node = mBlockListPtr->Head(); node; node = node->mNextPtr)
    if (Covers(*static_cast<const JournalBlockRun*>(node->mItemPtr), diskSector, sectorCount)) return true;
  return false;
}

// Depends on the block list that IsRangeInJournal builds, and refuses without it.
StatusCode JournalAccess::ReadFromJournal(uint64_t diskSector, uint64_t sectorCount, void* buffer) {
  if (mHeaderState != HeaderState::Usable || !mBlockListPtr || !buffer || sectorCount == 0) return kParamErr;
  const JournalBlockRun* run = nullptr;
  // Searches from the head as IsRangeInJournal does, so both settle on the same, newest run.
  for (QFListNode* node = mBlockListPtr->Head(); node && !run; node = node->mNextPtr) {
    const auto* candidate = static_cast<const JournalBlockRun*>(node->mItemPtr);
    if (Covers(*candidate, diskSector, sectorCount)) run = candidate;
  }
  if (!run) return kJournalNotFoundErr;
  if (sectorCount > UINT64_MAX / kSector || static_cast<uint64_t>(run->byteSize) < sectorCount * kSector)
    return kJournalPartialErr;

  BlockListBuffer list;
  // A run remembers only where its transaction starts, so the block list is read and checked again
  // to work out where the data lies.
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
    // The match needs both the sector and the size, and goes on to the end so that the last such
    // entry wins.
    if (block != jnlblist::kCancelledBlock && size % kSector == 0 && block <= UINT64_MAX / sectorsPerBlock &&
        block * sectorsPerBlock == run->diskSector && size == static_cast<uint32_t>(run->byteSize)) {
      dataOffset = passed;
      found = true;
    }
    passed += size;
  }
  if (!found) return kJournalNotFoundErr;
  // With a block list header of 4096 bytes, two earlier blocks of 4096 and a read starting 3
  // sectors into the block, this is 4096 + 8192 + 1536 = 13824.
  const uint64_t within = mBlockListHeaderSize + dataOffset + (diskSector - run->diskSector) * kSector;
  return ReadJournalBytes(AdvanceOffset(run->transactionOffset, within), sectorCount * kSector, buffer, nullptr);
}

namespace {

// Gives back the journal only when there is something in it to overlay. A null result covers an
// unreadable journal, an empty one and a lack of memory alike.
std::unique_ptr<JournalOverlay> OverlayWithTransactions(std::unique_ptr<JournalAccess> journal) {
  if (!journal) return nullptr;
  bool external = false;
  if (!journal->ReadJournalHeader(&external) || !journal->HasTransactions()) return nullptr;
  return journal;
}

}  // namespace

std::unique_ptr<JournalOverlay> OpenJournalOverlay(const char* bsdName) {
  return OverlayWithTransactions(std::unique_ptr<JournalAccess>(new (std::nothrow) JournalAccess(bsdName)));
}

std::unique_ptr<JournalOverlay> OpenJournalOverlay(const DiskDevice& device) {
  return OverlayWithTransactions(std::unique_ptr<JournalAccess>(new (std::nothrow) JournalAccess(device)));
}

// ---- external journals ----

StatusCode RegisterExternalJournal(const char* journalDevice, const char* journalUUID, const char* volumeDevice) {
  // Each text must fit its field in the entry together with the terminator, so none is cut when
  // copied.
  if (!journalDevice || !journalUUID || journalDevice[0] == '\0' || journalUUID[0] == '\0' ||
      strnlen(journalDevice, kBSDNameSize) >= kBSDNameSize || strnlen(journalUUID, kJournalUUIDSize) >= kJournalUUIDSize ||
      (volumeDevice && strnlen(volumeDevice, kBSDNameSize) >= kBSDNameSize))
    return kInvalidArgumentErr;
  if (!EnsureExternalJournalList()) return kNoMemoryErrno;
  // This call can also change the list: an entry with the same UUID on another device is removed,
  // and the new pair is then added below.
  if (IsExternalJournalRegistered(journalDevice, journalUUID)) {
    for (QFListNode* node = gExternalJournals->Head(); node; node = node->mNextPtr) {
      auto* entry = static_cast<ExternalJournalEntry*>(node->mItemPtr);
      if (std::strcmp(entry->journalUUID, journalUUID) == 0 && std::strcmp(entry->journalDevice, journalDevice) == 0) {
        // A volume that is already recorded is kept; only an empty field is filled in.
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
  // On success the list holds the entry until it is removed; on failure it is still ours to
  // delete.
  const StatusCode status = gExternalJournals->Append(entry);
  if (status != kNoErr) delete entry;
  return status;
}

// More than a question: a UUID found under another device name is outdated, and its entry is
// removed and deleted. That keeps one device per UUID.
bool IsExternalJournalRegistered(const char* journalDevice, const char* journalUUID) {
  if (!gExternalJournals || !journalDevice || !journalUUID) return false;
  for (QFListNode* node = gExternalJournals->Head(); node; node = node->mNextPtr) {
    auto* entry = static_cast<ExternalJournalEntry*>(node->mItemPtr);
    if (std::strcmp(entry->journalUUID, journalUUID) != 0) continue;
    if (std::strcmp(entry->journalDevice, journalDevice) == 0) return true;
    gExternalJournals->RemoveItem(entry);
    delete entry;
    // Returns at once, because the node being walked belonged to the removed entry.
    return false;
  }
  return false;
}

// Empties the list and frees its entries but keeps the list object, so later registrations go on
// using it.
void ClearExternalJournals() {
  if (!gExternalJournals) return;
  while (void* item = gExternalJournals->RemoveFirst()) delete static_cast<ExternalJournalEntry*>(item);
}

// ---- byte order ----

StatusCode SwapJournalHeader(void* header, int32_t direction) {
  // Directions 2 and 3 leave the header as it is. Directions 0 and 1 do the same work, since
  // swapping twice restores the original.
  if (direction == 2 || direction == 3) return kNoErr;
  if (direction != 0 && direction != 1) return kInvalidArgumentErr;
  uint8_t* p = static_cast<uint8_t*>(header);
  StoreU32(p + jnlhdr::kMagic, SwapU32(LoadU32(p + jnlhdr::kMagic)));
  StoreU32(p + jnlhdr::kEndian, SwapU32(LoadU32(p + jnlhdr::kEndian)));
  // Start, end and size are 64-bit fields and the rest are 32-bit.
  for (size_t offset : {jnlhdr::kStart, jnlhdr::kEnd, jnlhdr::kSize}) StoreU64(p + offset, SwapU64(LoadU64(p + offset)));
  for (size_t offset : {jnlhdr::kBlockListHeaderSize, jnlhdr::kChecksum, jnlhdr::kHeaderSize, jnlhdr::kSequence})
    StoreU32(p + offset, SwapU32(LoadU32(p + offset)));
  return kNoErr;
}

// Converts a block list in place and checks its entry count against the buffer. The check is made
// for direction 2 as well, where nothing is swapped, so callers may index every entry after
// success.
StatusCode SwapBlockList(void* blockList, uint64_t bufferBytes, int32_t direction) {
  if (direction != 0 && direction != 2) return kInvalidArgumentErr;
  uint8_t* p = static_cast<uint8_t*>(blockList);
  // The fixed fields must be there before even the count can be read.
  if (bufferBytes < jnlblist::kHeaderFieldsSize) {
    WriteLogMessage("Journal file data corrupt, transaction count out of bounds. (%d) (%lld)\n", 0,
                    static_cast<long long>(bufferBytes));
    return kOutOfRangeErrno;
  }
  // The count has to be in host order before it is checked, and checked before it bounds the loop
  // over the entries.
  if (direction == 0) {
    StoreU16(p + jnlblist::kMaxBlocks, SwapU16(LoadU16(p + jnlblist::kMaxBlocks)));
    StoreU16(p + jnlblist::kNumBlocks, SwapU16(LoadU16(p + jnlblist::kNumBlocks)));
    for (size_t offset : {jnlblist::kBytesUsed, jnlblist::kChecksum, jnlblist::kFlags})
      StoreU32(p + offset, SwapU32(LoadU32(p + offset)));
  }
  const uint32_t blocks = LoadU16(p + jnlblist::kNumBlocks);
  // Multiplied in 64 bits and compared with the whole buffer, so a count too large for the buffer
  // is refused before any entry is touched.
  if (jnlblist::kHeaderFieldsSize + uint64_t{blocks} * jnlblist::kEntrySize > bufferBytes) {
    WriteLogMessage("Journal file data corrupt, transaction count out of bounds. (%d) (%lld)\n", static_cast<int>(blocks),
                    static_cast<long long>(bufferBytes));
    return kOutOfRangeErrno;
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

namespace {

// Device blocks per read in the disk search: 1 MiB at a time with 512-byte blocks. The same number
// of good single reads brings the search back to runs.
constexpr uint64_t kSearchRunBlocks = 2048;
constexpr uint64_t kFirstSearchBlock = 4;
constexpr uint64_t kSearchCancelPollBlocks = 10;
constexpr uint64_t kScanCancelPollBlocks = 100;
constexpr uint64_t kScanRunSectors = 128;
// The value 0x12345678 with its bytes reversed.
constexpr uint32_t kEndianSwapped = 0x78563412;

// Serves both ways, from journal to host order and back, because the swap is its own inverse.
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
  // kParamErr stands for any journal that cannot be used, including a volume without one.
  if (!ReadJournalHeader(&external)) return kParamErr;
  return WalkTransactions(false, true);
}

// The block data follow the block list header in entry order; every entry's size is passed,
// written or not.
StatusCode JournalAccess::ReplayTransaction(DiskDevice& volume, uint64_t offset, const BlockListBuffer& list) {
  const uint64_t sectorsPerBlock = mHeaderSize / kSector;
  uint32_t largest = 0;
  for (uint32_t i = 1; i < list.blockCount; ++i) largest = std::max(largest, list.BlockSize(i));
  // One buffer sized for the largest entry serves the whole transaction. LoadBlockList has already
  // held the sizes to the bytes the transaction uses.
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
      // A failure part way leaves some blocks written. The header's start has not moved yet, so
      // the next replay writes the whole transaction again.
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
  // mMagic is in host order, so the word from disk is converted before comparing; the endian word
  // is compared in journal order instead.
  if (ToJournalOrder32(LoadU32(header.get() + jnlhdr::kMagic), mByteSwapped) != mMagic ||
      endian != ToJournalOrder32(jnlhdr::kEndianMark, mByteSwapped))
    return Corrupt("journal header", mJournalStartSector, 0);
  StoreU64(header.get() + jnlhdr::kStart, ToJournalOrder64(nextOffset, mByteSwapped));
  StoreU32(header.get() + jnlhdr::kChecksum, 0);
  // The whole device block is summed although only its first sector is written. The sectors after
  // it are unchanged on disk, so the sum still fits what is there.
  const uint32_t checksum = CalculateJournalChecksum(header.get(), mDeviceBlockSize);
  StoreU32(header.get() + jnlhdr::kChecksum, ToJournalOrder32(checksum, mByteSwapped));
  status = journal.WriteSectors(header.get(), mJournalStartSector, 1, nullptr, false);
  if (status != kNoErr) return status;
  // The members follow only after the write has succeeded, so they do not run ahead of the disk.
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
    // A volume known to have no journal needs no emptying, so that is no error even with force.
    if (!force || mJournaledState == JournaledState::NotJournaled) return kNoErr;
    return kParamErr;
  }
  // From 10.5 on the checksum covers the header bytes alone, before that the whole device block.
  const size_t checksumBytes = IsOS10_5OrLater() ? jnlhdr::kChecksumBytes : mDeviceBlockSize;
  std::unique_ptr<uint8_t[]> header(new (std::nothrow) uint8_t[mDeviceBlockSize]);
  if (!header) return kMemFullErr;
  DiskDevice journal(mJournal);
  StatusCode status = journal.ReadSectors(header.get(), mJournalStartSector, mDeviceBlockSize / kSector, nullptr, false);
  if (status != kNoErr) return status;
  // The fields are taken from the block just read and not from the members, so the decision rests
  // on what the disk says now.
  const uint64_t start = ToJournalOrder64(LoadU64(header.get() + jnlhdr::kStart), mByteSwapped);
  const uint64_t end = ToJournalOrder64(LoadU64(header.get() + jnlhdr::kEnd), mByteSwapped);
  const uint64_t size = ToJournalOrder64(LoadU64(header.get() + jnlhdr::kSize), mByteSwapped);
  const uint32_t headerSize = ToJournalOrder32(LoadU32(header.get() + jnlhdr::kHeaderSize), mByteSwapped);
  // The journal is already empty, and nothing is written.
  if (start == end && static_cast<int64_t>(start) >= 0 && start <= size) return kNoErr;

  // The offset just after the header is the natural empty position; with a header of 512 bytes,
  // start and end both become 512. A header size that makes no sense is replaced by one device
  // block.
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
  // The listed runs point into transactions that no longer count.
  FreeBlockList();
  mStart = mEnd = empty;
  mChecksum = checksum;
  return kNoErr;
}

// ---- searching the disk ----

bool JournalAccess::TakeJournalHeader(const uint8_t* block, uint32_t deviceBlockSize, bool checkSize) {
  bool swapped = false;
  // The members are changed only after this and the size test have passed, so a block that is no
  // header leaves the object as it was.
  if (!IsSearchedJournalHeader(block, &swapped)) return false;
  uint8_t fields[jnlhdr::kFieldsSize];
  std::memcpy(fields, block, sizeof fields);
  SwapJournalHeader(fields, swapped ? 0 : 2);
  const uint64_t size = LoadU64(fields + jnlhdr::kSize);
  // A search meets arbitrary blocks, and a size that is 0 or not in whole device blocks marks a
  // chance match. TakeExternalJournal skips this test, as it already has a matching UUID.
  if (checkSize && (size == 0 || size % deviceBlockSize != 0)) return false;
  // The old list belongs to another header and would give wrong offsets.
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

// Treats the block as a possible info block of a journal on another device. It succeeds if its
// UUID is registered and the registered device has a journal header at sector 0; the journal is
// then switched to that device.
bool JournalAccess::TakeExternalJournal(const uint8_t* block) {
  const uint32_t flags = LoadBE32(block + jnlinfo::kFlags);
  // Any other flag rules the block out, the one for a journal inside the file system included.
  if (flags & ~(jnlinfo::kJournalOnOtherDevice | jnlinfo::kJournalNeedsInit)) return false;
  const uint8_t* uuid = block + jnlinfo::kExternalUUID;
  // The terminator must lie inside the field, because the comparison below reads up to it.
  if (!std::isxdigit(uuid[0]) || !std::memchr(uuid, 0, jnlinfo::kExternalUUIDSize)) return false;
  const char* uuidText = reinterpret_cast<const char*>(uuid);
  const uint8_t* serial = block + jnlinfo::kMachineSerial;
  // The serial may fill its field without a terminator, so its length is limited here and passed
  // along wherever the text is used.
  const int serialLength = static_cast<int>(strnlen(reinterpret_cast<const char*>(serial), jnlinfo::kMachineSerialSize));
  for (QFListNode* node = gExternalJournals ? gExternalJournals->Head() : nullptr; node; node = node->mNextPtr) {
    const auto* entry = static_cast<const ExternalJournalEntry*>(node->mItemPtr);
    if (std::strcmp(entry->journalUUID, uuidText) != 0) continue;
    uint8_t sector[kSector];
    DiskDevice device(entry->journalDevice);
    device.ShareErrorCounts(mVolume);
    if (device.ReadSectors(sector, 0, 1, nullptr, false) != kNoErr) {
      WriteLogMessage("Disk sector 0 is bad on possible external journal disk %s. (JSC)\n", entry->journalDevice);
      // A bad sector rules out this entry only; the search goes on with the next.
      continue;
    }
    if (!TakeJournalHeader(sector, mDeviceBlockSize, false)) continue;
    // The UUID and the serial number come from the disk: escaped, they cannot forge log lines.
    const std::string serialText(reinterpret_cast<const char*>(serial), static_cast<size_t>(serialLength));
    WriteLogMessage("External journal data found in search of disk %s; UUID: %s (%s), Serial number: %s\n",
                    mVolumeDevice, EscapeLogText(uuidText).c_str(), entry->journalDevice,
                    EscapeLogText(serialText.c_str()).c_str());
    UseJournalDevice(entry->journalDevice);
    std::snprintf(mExternalUUID, sizeof mExternalUUID, "%s", uuidText);
    std::snprintf(mMachineSerial, sizeof mMachineSerial, "%.*s", serialLength, reinterpret_cast<const char*>(serial));
    mJournalStartSector = 0;
    mExternal = true;
    return true;
  }
  return false;
}

// Reads a disk from front to back for a journal header, or for the info block of a registered
// external journal, and then has the journal scanned for the best volume header. It is for volumes
// whose own headers no longer lead to the journal, so the caller supplies the volume's sizes.
StatusCode JournalAccess::SearchDiskForJournal(uint32_t deviceBlockSize, uint64_t deviceBlockCount,
                                               uint32_t volumeBlockSize, uint32_t volumeTotalBlocks,
                                               VolumeInfoBlock* header) {
  if (volumeBlockSize == 0 || volumeTotalBlocks == 0 || !header) return kParamErr;
  if (mVolumeDevice[0] == '\0' || deviceBlockSize == 0 || deviceBlockSize % kSector != 0 ||
      deviceBlockSize > kMaxBlockListHeaderSize)
    return kParamErr;
  // Kept for ScanJournalForVolumeHeader, which weighs its candidates against these two numbers.
  mVolumeBlockSize = volumeBlockSize;
  mVolumeTotalBlocks = volumeTotalBlocks;
  std::memset(header->bytes, 0, sizeof header->bytes);
  std::unique_ptr<uint8_t[]> run(new (std::nothrow) uint8_t[kSearchRunBlocks * deviceBlockSize]);
  std::unique_ptr<uint8_t[]> single(new (std::nothrow) uint8_t[deviceBlockSize]);
  if (!run || !single) return kMemFullErr;

  DiskDevice device(mVolume);
  const uint64_t perBlock = deviceBlockSize / kSector;
  // The last two device blocks are not searched, and a device of fewer than two gives an empty
  // range.
  const uint64_t end = deviceBlockCount >= 2 ? deviceBlockCount - 2 : 0;
  uint64_t examined = 0;
  bool found = false;
  // Looks at one block read: a journal header on this device, or the info block of one on
  // another; kUserCanceledErr when a cancel is asked for.
  auto examine = [&](const uint8_t* block, uint64_t number) -> StatusCode {
    ProgressIdle();
    if (TakeJournalHeader(block, deviceBlockSize, true)) {
      found = true;
      mExternal = false;
      UseVolumeAsJournalDevice();
      // Block 1000 of a device with 4096-byte blocks is sector 8000.
      mJournalStartSector = number * perBlock;
    } else if (gExternalJournals && gExternalJournals->Count() > 0 && TakeExternalJournal(block)) {
      found = true;
    }
    // A cancel noticed here is reported even when this very block was a match, since the status is
    // looked at before found.
    if (++examined % kSearchCancelPollBlocks == 0 && ProgressIsCancelRequested()) return kUserCanceledErr;
    return kNoErr;
  };

  StatusCode status = kNoErr;
  bool singleBlocks = false;
  uint64_t goodInARow = 0;
  for (uint64_t block = kFirstSearchBlock; block < end && !found && status == kNoErr;) {
    if (!singleBlocks) {
      const uint64_t count = std::min(kSearchRunBlocks, end - block);
      // block is not moved on after a failed run, so the single reads start again at the beginning
      // of that run.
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
    // A bad block is logged and passed over; other errors end the search.
    if (read == kIOErrno || read == kIOErr) {
      WriteLogMessage("Disk sector %llu is bad. (JSC)\n", static_cast<unsigned long long>(block));
      goodInARow = 0;
      ++block;
      // Bad blocks never reach examine, where cancelling is otherwise asked about.
      if (ProgressIsCancelRequested()) status = kUserCanceledErr;
      continue;
    }
    if (read != kNoErr) {
      status = read;
      break;
    }
    status = examine(single.get(), block);
    ++block;
    // After 2048 good blocks in a row the damaged area is taken to be over, and the faster reads
    // by run resume.
    if (++goodInARow >= kSearchRunBlocks) singleBlocks = false;
  }
  if (status != kNoErr) return status;
  if (!found) return kNoSuchEntryErr;
  WriteLogMessage("JF found at disk block %lld (%d) (%lld)\n", static_cast<long long>(mJournalStartSector),
                  mByteSwapped ? 1 : 0, static_cast<long long>(mSize));
  return ScanJournalForVolumeHeader(header);
}

// ---- scanning the journal for a volume header ----

StatusCode JournalAccess::ScanJournalForVolumeHeader(VolumeInfoBlock* header) {
  if (!header) return kParamErr;
  // Needs only a recognised signature, so it works for a header taken by the search, for which
  // mHeaderState is never set to usable.
  if (!mHeaderFound) return kNoSuchEntryErr;
  std::memset(header->bytes, 0, sizeof header->bytes);
  // A header found by a search whose sizes leave no ring cannot be read at all.
  if (mHeaderSize == 0 || mHeaderSize >= mSize) return kParamErr;
  // The ring is read up to its last whole sector, and never past the end of the journal's
  // device (the size of a journal found by a search is not otherwise checked).
  DiskDevice device(mJournal);
  uint64_t deviceSectors = 0;
  // With the device's size unknown the limit becomes 0, the loop does not run and no header is
  // reported as found.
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
  // Looks at one sector of the ring: kUserCanceledErr when a cancel is asked for.
  auto examine = [&](const uint8_t* sector, uint64_t offset) -> StatusCode {
    ProgressIdle();
    if (++count % kScanCancelPollBlocks == 0 && ProgressIsCancelRequested()) return kUserCanceledErr;
    std::memcpy(candidate.bytes, sector, kSector);
    // File system data in the journal is normally big-endian whatever the order of the journal
    // header, so the raw bytes are tested in that order. The test on the signature is cheap and
    // removes nearly all sectors before the conversion.
    if (!IsHFSPlusFamilySignature(LoadBE16(candidate.bytes))) {
      if (!mByteSwapped && IsHFSPlusFamilySignature(LoadU16(candidate.bytes)))
        WriteLogMessage("Unsupported: Contents of Journal File transactions, directory data, is in little endian "
                        "format.\n");
      return kNoErr;
    }
    // The candidate is converted in place, so the plausibility test and the comparison both see
    // host order, as does the caller in the end.
    if (SwapVolumeHeader(candidate.bytes, kSwapDiskToHost) != kNoErr || !IsPlausibleHFSPlusHeader(candidate.bytes))
      return kNoErr;
    // The first plausible header is taken as it comes; each later one has to win the comparison to
    // take its place.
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
  // Starts past the journal's own header, and at least one device block in.
  for (uint64_t offset = std::max<uint64_t>(mDeviceBlockSize, mHeaderSize); offset + kSector <= limit;) {
    const uint64_t sectors = std::min<uint64_t>(kScanRunSectors, (limit - offset) / kSector);
    // The limit is never above the journal's size, so a run does not wrap and offsets in the
    // buffer match offsets in the journal.
    if (ReadJournalBytes(offset, sectors * kSector, run.get(), nullptr) == kNoErr) {
      status = kNoErr;
      for (uint64_t i = 0; i < sectors; ++i) {
        const StatusCode examined = examine(run.get() + i * kSector, offset + i * kSector);
        if (examined != kNoErr) return examined;
      }
    } else {
      for (uint64_t i = 0; i < sectors; ++i) {
        // The buffer holds just this one sector here, which is why examine gets its start.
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
  // The output was zeroed at the start, so without a candidate the signature test fails and the
  // result is kJournalNotFoundErr.
  return IsHFSPlusFamilySignature(VolumeInfoSignature(*header)) ? kNoErr : kJournalNotFoundErr;
}
