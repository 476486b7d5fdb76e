// Switching journaling back on after a write-back that switched it off.
#include "JournalRestore.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/ByteOrder.h"
#include "core/Log.h"
#include "OfflineVolume.h"
#include "btree/BTreeControlBlock.h"
#include "btree/BTreeTypes.h"
#include "hfs/HFSDates.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "hfs/JournalFormat.h"
#include "io/DiskDevice.h"
#include "volume/CatalogLookup.h"
#include "volume/FolderReader.h"
#include "volume/VolumeHeaderLocation.h"
#include "volume/VolumeTrees.h"

namespace {

constexpr size_t kSector = 512;
constexpr uint32_t kJournaledBit = 0x2000;
constexpr uint32_t kLastMountedJournaled = FourCC("HFSJ");
// An empty journal: the header takes one sector, a block list header what 512-byte sectors
// give (32 entries of 16 bytes, each of a sector); the ring must hold more than both.
constexpr uint32_t kJournalHeaderSize = 512;
constexpr uint32_t kBlockListHeaderSize = 16384;
constexpr uint64_t kSmallestJournal = 4 * kBlockListHeaderSize;

constexpr uint64_t kDefaultJournalBytes = 8u << 20;
constexpr uint32_t kUnmountedBit = 0x0100;
constexpr uint16_t kThreadExistsFlag = 0x0002;
constexpr uint16_t kRegularFileMode = 0100400;  // a regular file the owner (root) may read
constexpr uint16_t kInvisibleNameLocked = 0x4000 | 0x1000;
constexpr uint32_t kJournalFileType = FourCC("jrnl"), kJournalCreator = FourCC("hfs+");
// The highest CNID a new file may take (those above are kept free, as the system does).
constexpr uint32_t kLastUsableCNID = 0xFFFFFFF0u;
constexpr uint32_t kFirstUserCNID = 16;
const char* const kJournalName = ".journal";
const char* const kInfoBlockName = ".journal_info_block";

struct ContiguousFile {
  uint32_t startBlock = 0;
  uint32_t blockCount = 0;
};

// The file of that name in the root: one extent holding all its blocks, inside the volume.
StatusCode FindContiguousFile(FolderReader& reader, VolumeTrees& trees, const char* name, uint64_t totalBlocks,
                              ContiguousFile* file) {
  FolderReaderItem item;
  StatusCode status = reader.LookUp(kFolderReaderRootCNID, name, &item);
  if (status != kNoErr) return kJournalFilesUnusableErr;
  if (item.kind != FolderReaderItemKind::File || item.hardLink) return kJournalFilesUnusableErr;
  uint8_t record[kCatalogRecordBufferSize] = {};
  uint16_t size = 0;
  status = GetCatalogRecordByID(trees.Catalog(), true, item.cnid, nullptr, record, 0, &size);
  if (status != kNoErr || size < hfspluscat::kFileRecordSize) return kJournalFilesUnusableErr;
  const uint8_t* fork = record + hfspluscat::kDataFork;
  const uint32_t total = LoadU32(fork + hfsplusfork::kTotalBlocks);
  const uint32_t start = LoadU32(fork + hfsplusfork::kExtents);
  const uint32_t count = LoadU32(fork + hfsplusfork::kExtents + 4);
  if (total == 0 || count != total || uint64_t(start) + count > totalBlocks || start == 0)
    return kJournalFilesUnusableErr;
  file->startBlock = start;
  file->blockCount = count;
  return kNoErr;
}

// Whether the root holds an item of that name; false also when the look-up fails for another
// reason (*failed then says so).
bool RootHolds(FolderReader& reader, const char* name, bool* failed) {
  FolderReaderItem item;
  const StatusCode status = reader.LookUp(kFolderReaderRootCNID, name, &item);
  if (status != kNoErr && status != kNoSuchEntryErr) *failed = true;
  return status == kNoErr;
}

void MakeRootKey(const char* name, uint8_t* key) {
  std::memset(key, 0, kBTreeMaxKeyBufferSize);
  const uint16_t length = uint16_t(std::strlen(name));
  StoreU16(key + hfskey::kPlusCatKeyLength, uint16_t(hfskey::kPlusCatKeyMinLength + 2 * length));
  StoreU32(key + hfskey::kPlusCatParentID, hfsid::kRootFolderID);
  StoreU16(key + hfskey::kPlusCatNameLength, length);
  for (uint16_t i = 0; i < length; ++i) StoreU16(key + hfskey::kPlusCatName + 2 * i, uint8_t(name[i]));
}

void MakeThreadKey(uint32_t cnid, uint8_t* key) {
  std::memset(key, 0, kBTreeMaxKeyBufferSize);
  StoreU16(key + hfskey::kPlusCatKeyLength, hfskey::kPlusCatKeyMinLength);
  StoreU32(key + hfskey::kPlusCatParentID, cnid);
}

// The file record of a journal file: hidden, name locked, owned by root, its data fork the
// one extent given.
void MakeJournalFileRecord(uint32_t cnid, const BuilderExtent& extent, uint32_t blockSize, uint8_t* record) {
  std::memset(record, 0, hfspluscat::kFileRecordSize);
  StoreU16(record + hfspluscat::kRecordType, uint16_t(hfspluscat::kFileRecord));
  StoreU16(record + hfspluscat::kFlags, kThreadExistsFlag);
  StoreU32(record + hfspluscat::kFileID, cnid);
  const uint32_t now = GetCurrentHFSDate();
  for (size_t i = 0; i < 4; ++i) StoreU32(record + hfspluscat::kCreateDate + 4 * i, now);
  StoreU16(record + hfspluscat::kFileMode, kRegularFileMode);
  StoreU32(record + hfspluscat::kUserInfo + finderinfo::kFileType, kJournalFileType);
  StoreU32(record + hfspluscat::kUserInfo + finderinfo::kFileCreator, kJournalCreator);
  StoreU16(record + hfspluscat::kUserInfo + 8, kInvisibleNameLocked);
  uint8_t* fork = record + hfspluscat::kDataFork;
  StoreU64(fork + hfsplusfork::kLogicalSize, uint64_t(extent.blockCount) * blockSize);
  StoreU32(fork + hfsplusfork::kTotalBlocks, extent.blockCount);
  StoreU32(fork + hfsplusfork::kExtents, extent.startBlock);
  StoreU32(fork + hfsplusfork::kExtents + 4, extent.blockCount);
}

uint16_t MakeThreadRecord(const char* name, uint8_t* record) {
  const uint16_t length = uint16_t(std::strlen(name));
  std::memset(record, 0, hfspluscat::kThreadName + 2 * length);
  StoreU16(record + hfspluscat::kRecordType, uint16_t(hfspluscat::kFileThreadRecord));
  StoreU32(record + hfspluscat::kThreadParentID, hfsid::kRootFolderID);
  StoreU16(record + hfspluscat::kThreadNameLength, length);
  for (uint16_t i = 0; i < length; ++i) StoreU16(record + hfspluscat::kThreadName + 2 * i, uint8_t(name[i]));
  return uint16_t(hfspluscat::kThreadName + 2 * length);
}

// New journal files in the root of a volume that has neither: one block for the info block
// and journalBytes for the journal, each one free run. The blocks are taken (bitmap and free
// count) before the records that own them are inserted, so a failure part-way leaves at most
// blocks no file owns, never a file on blocks marked free. kJournalNoRoomErr when the free
// space holds no such runs or the volume has no CNIDs left; nothing is written then.
StatusCode CreateJournalFiles(DiskDevice& device, uint64_t journalBytes) {
  OfflineVolumeClass volume;
  StatusCode status = volume.Open(device);
  if (status != kNoErr) return status;
  if (!volume.IsHFSPlus()) return kNoHFSHeaderErr;
  const uint32_t blockSize = volume.BlockSize();
  const uint64_t journalBlocks = (journalBytes + blockSize - 1) / blockSize;
  uint8_t* h = volume.Header().bytes;
  const uint32_t nextID = LoadU32(h + vhdr::kNextCatalogID);
  if (journalBlocks == 0 || journalBlocks > UINT32_MAX || nextID < kFirstUserCNID ||
      nextID >= kLastUsableCNID - 2)
    return kJournalNoRoomErr;
  // Four inserts may each split a node on every level and add a root: the catalog must hold
  // that many free nodes, since growing it would take blocks of its own.
  const FileControlBlock* fcb = volume.Catalog()->GetFCB();
  const BTreeControlBlock* catalog = fcb ? fcb->fcbBTCBPtr : nullptr;
  if (!catalog || catalog->freeNodes < 4u * (catalog->treeDepth + 1u)) {
    WriteLogMessage("The catalog has too few free nodes for new journal files.\n");
    return kJournalNoRoomErr;
  }
  std::vector<BuilderExtent> info, journal;
  if (volume.FindSpace(1, &info) != kNoErr || volume.FindSpace(journalBlocks, &journal) != kNoErr ||
      info.size() != 1 || journal.size() != 1) {
    WriteLogMessage("No free run of %llu blocks for a new journal.\n", static_cast<unsigned long long>(journalBlocks));
    return kJournalNoRoomErr;
  }
  struct NewFile {
    const char* name;
    uint32_t cnid;
    BuilderExtent extent;
  } files[] = {{kInfoBlockName, nextID, info[0]}, {kJournalName, nextID + 1, journal[0]}};

  if ((status = volume.MarkInUse()) != kNoErr) return status;
  if ((status = volume.CommitAllocation({info[0], journal[0]})) != kNoErr) return status;
  for (const NewFile& file : files) {
    alignas(4) uint8_t key[kBTreeMaxKeyBufferSize];
    alignas(4) uint8_t record[kCatalogRecordBufferSize];
    MakeJournalFileRecord(file.cnid, file.extent, blockSize, record);
    MakeRootKey(file.name, key);
    status = volume.Catalog()->InsertRecord(key, record, uint16_t(hfspluscat::kFileRecordSize), nullptr);
    if (status != kNoErr) return status;
    MakeThreadKey(file.cnid, key);
    const uint16_t threadSize = MakeThreadRecord(file.name, record);
    status = volume.Catalog()->InsertRecord(key, record, threadSize, nullptr);
    if (status != kNoErr) return status;
  }
  // The root's valence and the volume's counts.
  {
    alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
    alignas(4) uint8_t record[kCatalogRecordBufferSize] = {};
    uint16_t size = 0;
    status = GetCatalogRecordByID(volume.Catalog(), true, hfsid::kRootFolderID, key, record, 0, &size);
    if (status != kNoErr) return status;
    if (int16_t(LoadU16(record)) != hfspluscat::kFolderRecord || size < hfspluscat::kFolderRecordSize)
      return kJournalFilesUnusableErr;
    StoreU32(record + hfspluscat::kFolderValence, LoadU32(record + hfspluscat::kFolderValence) + 2);
    status = volume.Catalog()->ReplaceRecord(key, 0, record, size, nullptr);
    if (status != kNoErr) return status;
  }
  StoreU32(h + vhdr::kFileCount, LoadU32(h + vhdr::kFileCount) + 2);
  StoreU32(h + vhdr::kNextCatalogID, nextID + 2);
  status = volume.Close();
  if (status != kNoErr) return status;
  StoreU32(h + vhdr::kAttributes, LoadU32(h + vhdr::kAttributes) | kUnmountedBit);
  return volume.WritePrimaryHeader();
}

}  // namespace

uint64_t DefaultJournalBytes(uint32_t blockSize, uint64_t totalBlocks) {
  const uint64_t sixteenth = totalBlocks / 16 * blockSize;
  const uint64_t bytes = std::min(kDefaultJournalBytes, sixteenth);
  return bytes < kSmallestJournal ? 0 : bytes;
}

StatusCode RestoreJournal(const char* folderReaderName, bool isImage, DiskDevice& device, uint64_t newJournalBytes) {
  VolumeInfoBlock header{};
  uint64_t primary = 0, alternate = 0;
  StatusCode status = ReadVolumeHeaderAndLocations(device, &header, nullptr, &primary, &alternate);
  if (status != kNoErr) return status;
  const uint16_t signature = VolumeInfoSignature(header);
  if ((signature != vhdr::kHFSPlusSignature && signature != vhdr::kHFSXSignature) || primary < 2)
    return kNoHFSHeaderErr;
  const uint32_t blockSize = LoadU32(header.bytes + vhdr::kBlockSize);
  const uint64_t totalBlocks = LoadU32(header.bytes + vhdr::kTotalBlocks);
  if (blockSize < kSector || blockSize % kSector != 0) return kNoHFSHeaderErr;
  const uint64_t volumeStart = primary - 2;
  const uint64_t sectorsPerBlock = blockSize / kSector;

  // Neither file left: new ones, then found as the kept ones are.
  {
    FolderReader reader;
    status = isImage ? reader.OpenImage(folderReaderName) : reader.Open(folderReaderName);
    if (status != kNoErr) return status;
    bool failed = false;
    const bool hasInfo = RootHolds(reader, kInfoBlockName, &failed);
    const bool hasJournal = RootHolds(reader, kJournalName, &failed);
    reader.Close();
    if (failed) return kJournalFilesUnusableErr;
    if (!hasInfo && !hasJournal) {
      if (newJournalBytes == 0) newJournalBytes = DefaultJournalBytes(blockSize, totalBlocks);
      if (newJournalBytes < kSmallestJournal) return kJournalNoRoomErr;
      WriteLogMessage("The journal files are gone: new ones of %llu bytes are made.\n",
                      static_cast<unsigned long long>(newJournalBytes));
      status = CreateJournalFiles(device, newJournalBytes);
      if (status != kNoErr) return status;
      status = ReadVolumeHeaderAndLocations(device, &header, nullptr, &primary, &alternate);
      if (status != kNoErr) return status;
    }
  }

  ContiguousFile infoFile, journalFile;
  {
    FolderReader reader;
    status = isImage ? reader.OpenImage(folderReaderName) : reader.Open(folderReaderName);
    if (status != kNoErr) return status;
    VolumeTrees trees;
    status = trees.Open(device, VolumeKindWanted::Any);
    if (status != kNoErr) return status;
    status = FindContiguousFile(reader, trees, ".journal_info_block", totalBlocks, &infoFile);
    if (status == kNoErr) status = FindContiguousFile(reader, trees, ".journal", totalBlocks, &journalFile);
    trees.Close();
    reader.Close();
    if (status != kNoErr) return status;
  }
  const uint64_t journalBytes = uint64_t(journalFile.blockCount) * blockSize;
  if (journalBytes < kSmallestJournal) return kJournalFilesUnusableErr;

  // The empty journal first, then the info block, then the headers: a volume whose headers
  // do not yet name the info block is still a valid volume without a journal.
  uint8_t sector[kSector] = {};
  StoreBE32(sector + jnlhdr::kMagic, jnlhdr::kMagicJNLx);
  StoreBE32(sector + jnlhdr::kEndian, jnlhdr::kEndianMark);
  StoreBE64(sector + jnlhdr::kStart, kJournalHeaderSize);
  StoreBE64(sector + jnlhdr::kEnd, kJournalHeaderSize);
  StoreBE64(sector + jnlhdr::kSize, journalBytes);
  StoreBE32(sector + jnlhdr::kBlockListHeaderSize, kBlockListHeaderSize);
  StoreBE32(sector + jnlhdr::kHeaderSize, kJournalHeaderSize);
  StoreBE32(sector + jnlhdr::kChecksum, CalculateJournalChecksum(sector, jnlhdr::kChecksumBytes));
  status = device.WriteSectors(sector, volumeStart + journalFile.startBlock * sectorsPerBlock, 1, nullptr, false);
  if (status != kNoErr) return status;

  std::memset(sector, 0, sizeof sector);
  StoreBE32(sector + jnlinfo::kFlags, jnlinfo::kJournalInFS);
  StoreBE64(sector + jnlinfo::kOffset, uint64_t(journalFile.startBlock) * blockSize);
  StoreBE64(sector + jnlinfo::kSize, journalBytes);
  status = device.WriteSectors(sector, volumeStart + infoFile.startBlock * sectorsPerBlock, 1, nullptr, false);
  if (status != kNoErr) return status;

  StoreU32(header.bytes + vhdr::kAttributes, LoadU32(header.bytes + vhdr::kAttributes) | kJournaledBit);
  StoreU32(header.bytes + vhdr::kJournalInfoBlock, infoFile.startBlock);
  StoreU32(header.bytes + vhdr::kLastMountedVersion, kLastMountedJournaled);
  status = WritePrimaryHeaderFor(primary, device, &header, nullptr);
  if (status == kNoErr) status = WriteAlternateHeaderFor(alternate, device, &header, nullptr);
  return status;
}
