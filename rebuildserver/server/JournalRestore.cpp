// Switching journaling back on after a write-back that switched it off.
#include "JournalRestore.h"

#include <cstring>

#include "core/ByteOrder.h"
#include "core/Log.h"
#include "hfs/HFSFormat.h"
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

}  // namespace

StatusCode RestoreJournal(const char* folderReaderName, bool isImage, DiskDevice& device) {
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
