// Repairs of an unrecognised partition map through the rebuild server.
#include "PartitionMapRepair.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "DiskQueries.h"
#include "DriveList.h"
#include "PlixServerComm.h"
#include "core/Log.h"
#include "host/MediaRegistry.h"

namespace {

constexpr uint32_t kReadTicks = 7200;

// Each byte is widened before its shift, so a high top byte does not overflow a signed int. Going
// byte by byte works at any alignment and on any host order.
uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t Load64(const uint8_t* p) { return uint64_t{Load32(p)} | uint64_t{Load32(p + 4)} << 32; }
void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The low half goes first, matching Load64.
void Store64(uint8_t* p, uint64_t v) {
  Store32(p, static_cast<uint32_t>(v));
  Store32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Failures can arrive under either of two codes, and both must count when a read is logged.
bool IsIOError(StatusCode status) { return status == kIOErrno || status == kIOErr; }

// Reads byteCount bytes from a 512-byte sector; a failed read through the link is an I/O error.
StatusCode ReadBytes(const char* bsdName, uint64_t sector, size_t byteCount, uint8_t* buffer) {
  PlixServerComm* link = GlobalServerComm();
  if (!link) return kSCNotConnected;
  // The link takes a 32-bit length, so a larger one is refused before the cast could shorten it.
  if (byteCount == 0 || byteCount > UINT32_MAX) return kInvalidArgumentErr;
  const StatusCode status =
      ServerCommReadBlocks(link, bsdName, sector, static_cast<uint32_t>(byteCount), buffer, 0, kReadTicks);
  // The link's own read failure is turned into the code that IsIOError knows; other statuses pass
  // through.
  return status == kSCReadFailed ? kIOErrno : status;
}

// Unlike ReadBytes, this hands back the link's status as it is.
StatusCode WriteBytes(const char* bsdName, uint64_t sector, size_t byteCount, const uint8_t* data) {
  PlixServerComm* link = GlobalServerComm();
  if (!link) return kSCNotConnected;
  if (byteCount == 0 || byteCount > UINT32_MAX) return kInvalidArgumentErr;
  return ServerCommWriteBlocks(link, bsdName, sector, static_cast<uint32_t>(byteCount), data);
}

// Turns a failed allocation into false so that callers can return a status instead of throwing.
// The zero fill also clears anything the buffer held before.
bool AllocateZeroed(std::vector<uint8_t>* buffer, size_t bytes) {
  try {
    buffer->assign(bytes, 0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Reads bytes of a map from a sector into a buffer of its own, logging what fails.
StatusCode ReadMapBlocks(const char* bsdName, const char* mapName, uint64_t sector, size_t bytes,
                         std::vector<uint8_t>* buffer) {
  if (!AllocateZeroed(buffer, bytes)) {
    WriteLogMessage("%s GPT buffer allocation failure for %s\n", mapName, EscapeLogText(bsdName).c_str());
    return kNoMemoryErrno;
  }
  const StatusCode status = ReadBytes(bsdName, sector, bytes, buffer->data());
  if (IsIOError(status))
    WriteLogMessage("IO errors in the %s partition map of %s\n", mapName, EscapeLogText(bsdName).c_str());
  return status;
}

// The block size and count of a record's medium; 2 when no medium has the name.
StatusCode RecordGeometry(const DriveInfoClass& record, uint32_t* blockSize, uint64_t* blockCount) {
  // The medium is looked up afresh by name, so the geometry is that of the disk present now and
  // not one stored in the record.
  RegistryEntryRef medium = FindMediaForBSDName(record.BSDName().c_str());
  if (!medium) return kNoSuchEntryErr;
  const StatusCode status = GetDeviceBlockSizeAndCount(record.BSDName().c_str(), medium, blockSize, blockCount);
  if (status != 0) return status;
  // Blocks are whole sectors and the disk holds at least a map's worth of them.
  if (*blockSize < 512 || *blockSize % 512 != 0 || *blockSize > 65536 || *blockCount < 4) return kInvalidArgumentErr;
  return 0;
}

// Where a sound header's fields lie.
struct GPTHeader {
  uint32_t headerSize;
  uint64_t myLBA;
  uint64_t alternateLBA;
  uint64_t firstUsableLBA;
  uint64_t lastUsableLBA;
  uint64_t entryLBA;
  uint32_t entryCount;
  uint32_t entrySize;
};

// Picks the fields out of at least 88 bytes and checks none of them; CheckGPTHeader does that. The
// values are listed in the order of the struct's fields, so the two must change together.
GPTHeader ParseHeader(const uint8_t* block) {
  return GPTHeader{Load32(block + 12), Load64(block + 24), Load64(block + 32), Load64(block + 40),
                   Load64(block + 48), Load64(block + 72), Load32(block + 80), Load32(block + 84)};
}

// The entries of an array, entrySize bytes apart, until the first empty one. Only entries
// lying wholly inside the bytes read are looked at.
template <typename Visit>
void ForEachEntry(const std::vector<uint8_t>& array, const GPTHeader& header, Visit visit) {
  // The 64-bit index keeps i * entrySize from wrapping.
  for (uint64_t i = 0; i < header.entryCount; ++i) {
    const uint64_t offset = i * header.entrySize;
    if (offset + header.entrySize > array.size()) break;
    const uint8_t* entry = array.data() + offset;
    const uint64_t start = Load64(entry + 32);
    const uint64_t end = Load64(entry + 40);
    // Offsets 32 and 40 hold the first and last block, 56 the first unit of the name. A zero in
    // any of the three ends the walk, so entries after a gap are not visited. Reading up to byte
    // 57 relies on the entry size CheckGPTHeader demands, at least 97.
    if (start == 0 || end == 0 || (entry[56] == 0 && entry[57] == 0)) break;
    if (!visit(start, end)) break;
  }
}

}  // namespace

void BuildProtectiveMBR(uint64_t blockCount, uint8_t* sector) {
  // The whole sector is cleared first, so old boot code and partition entries do not survive.
  memset(sector, 0, 512);
  sector[446] = 0x00;
  sector[447] = 0xFE;
  sector[448] = 0xFF;
  sector[449] = 0xFF;
  sector[450] = 0xEE;
  sector[451] = 0xFE;
  sector[452] = 0xFF;
  sector[453] = 0xFF;
  Store32(sector + 454, 1);
  // The one partition starts at block 1 and covers the rest: 1000 blocks give a size of 999. A
  // size beyond 32 bits is stored as 0xFFFFFFFF, the largest the field can hold.
  const uint64_t size = blockCount == 0 ? 0 : blockCount - 1;
  Store32(sector + 458, size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size));
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

// The record still belongs to the drive list; the pointer is not the caller's to free.
DriveInfoClass* FindDriveNeedingGPTRepair() {
  for (const auto& record : GetDriveList())
    if (record->mFlags & kDriveGPTBackupValid) return record.get();
  return nullptr;
}

bool IsGPTAreaBlank(const char* bsdName, uint64_t firstSector, uint64_t sectorCount, StatusCode* status) {
  StatusCode result = 0;
  bool blank = false;
  std::vector<uint8_t> buffer;
  // The sector count is checked before the allocation, which limits the buffer to 4096 * 512
  // bytes, or 2 MiB.
  if (sectorCount == 0 || sectorCount > 4096 || !AllocateZeroed(&buffer, sectorCount * 512)) {
    result = sectorCount == 0 || sectorCount > 4096 ? kInvalidArgumentErr : kNoMemoryErrno;
  } else {
    result = ReadBytes(bsdName, firstSector, buffer.size(), buffer.data());
    if (IsIOError(result)) WriteLogMessage("IO errors in the partition map of %s\n", EscapeLogText(bsdName).c_str());
    // A failed read gives false just as non-zero data does, so callers must look at the status to
    // tell them apart.
    blank = result == 0 && std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; });
  }
  if (status) *status = result;
  return blank;
}

bool IsBlockZeroBlank(const char* bsdName, uint32_t blockSize, StatusCode* status) {
  (void)blockSize;
  // One 512-byte sector is enough for the MBR whatever the block size, which is why that argument
  // has no effect.
  return IsGPTAreaBlank(bsdName, 0, 1, status);
}

bool IsMainGPTAreaBlank(const char* bsdName, uint32_t blockSize, StatusCode* status) {
  if (blockSize < 512 || blockSize % 512 != 0) blockSize = 512;
  // Two blocks for the MBR and the header, then 16384 bytes of entries rounded up to whole blocks.
  // 512-byte blocks give 1024 + 16384 = 17408 bytes, or 34 sectors; 4096-byte blocks give 8192 +
  // 16384 = 24576, or 48 sectors.
  const uint64_t bytes = 2 * uint64_t{blockSize} + (16384 + blockSize - 1) / blockSize * blockSize;
  return IsGPTAreaBlank(bsdName, 0, bytes / 512, status);
}

// The result is the verdict and status tells only of reads and allocation: false with status 0
// means the map was refused, not that the disk failed. Arguments out of range are refused that way
// too.
bool CheckGPTHeader(const char* bsdName, uint64_t headerBlock, uint32_t blockSize, uint64_t blockCount,
                    const char* mapName, StatusCode* status) {
  StatusCode ignored = 0;
  if (!status) status = &ignored;
  *status = 0;
  if (!bsdName || !mapName || blockSize < 512 || blockSize % 512 != 0 || blockSize > 65536 || blockCount < 4 ||
      headerBlock >= blockCount)
    return false;
  // Headers count in device blocks while ReadBytes counts in 512-byte sectors, so block numbers
  // are multiplied by this before each read.
  const uint64_t sectorsPerBlock = blockSize / 512;
  std::vector<uint8_t> block;
  *status = ReadMapBlocks(bsdName, mapName, headerBlock * sectorsPerBlock, blockSize, &block);
  if (*status != 0) return false;
  const GPTHeader header = ParseHeader(block.data());
  if (memcmp(block.data(), "EFI PART", 8) != 0) return false;
  if (header.headerSize < 65 || header.headerSize > 512 || header.headerSize > blockSize) return false;
  const uint32_t storedCRC = Load32(block.data() + 16);
  if (storedCRC == 0 || storedCRC != ComputeGPTHeaderCRC(block.data(), blockSize)) return false;
  if (header.entrySize < 97 || header.entrySize > 256 || header.entryCount < 97 || header.entryCount > 256)
    return false;
  if (header.myLBA != headerBlock) return false;
  // The two headers must point at each other: the one at block 1 names the last block, the other
  // names block 1.
  if (header.alternateLBA != (headerBlock == 1 ? blockCount - 1 : 1)) return false;
  const bool main = headerBlock == 1;
  uint64_t distance = 0;
  if (main && header.entryLBA > header.myLBA) distance = header.entryLBA - header.myLBA;
  // For the backup this is the number of blocks from its entries to its header: a header at 999
  // with entries at 967 gives 32. Entries on the wrong side leave it at 0, which the next test
  // refuses.
  if (!main && header.myLBA > header.entryLBA) distance = header.myLBA - header.entryLBA;
  if (distance < 1 || distance > 64 || header.firstUsableLBA < distance + 1) return false;
  if (header.entryLBA >= blockCount || distance > blockCount - header.entryLBA) return false;

  std::vector<uint8_t> array;
  *status = ReadMapBlocks(bsdName, mapName, header.entryLBA * sectorsPerBlock, distance * blockSize, &array);
  if (*status != 0) return false;
  // The last block a main entry array of this size takes up: 128 entries of 128 bytes in 512-byte
  // blocks give 16384 / 512 + 1 = 33, so the first partition may start at 34 at the earliest.
  const uint64_t arrayEnd = uint64_t{header.entrySize} * header.entryCount / blockSize + 1;
  int passed = 0;
  bool failed = false;
  uint64_t previousStart = 0;
  ForEachEntry(array, header, [&](uint64_t start, uint64_t end) {
    // Partitions must come in rising order of their start, be longer than one block and end within
    // the usable range. One bad entry ends the walk and refuses the map.
    if (start <= arrayEnd || start <= previousStart || end <= start || end > header.lastUsableLBA) {
      failed = true;
      return false;
    }
    previousStart = start;
    ++passed;
    return true;
  });
  // A map without a single partition is refused as well.
  return passed > 0 && !failed;
}

bool IsMainGPTDamagedBackupValid(const char* bsdName, uint32_t blockSize, uint64_t blockCount, StatusCode* status) {
  StatusCode ignored = 0;
  if (!status) status = &ignored;
  // Two states count as damage to the main map: its whole area is blank, or only sector 0 is blank
  // while the main header is still sound. Each read error ends the test, so a disk that cannot be
  // read is not reported as repairable.
  bool mainGone = IsMainGPTAreaBlank(bsdName, blockSize, status);
  if (*status != 0) return false;
  if (!mainGone) {
    const bool zeroBlank = IsBlockZeroBlank(bsdName, blockSize, status);
    if (*status != 0) return false;
    mainGone = zeroBlank && CheckGPTHeader(bsdName, 1, blockSize, blockCount, "Main", status);
    if (*status != 0) return false;
  }
  if (!mainGone) return false;
  // The backup header belongs in the disk's last block.
  return CheckGPTHeader(bsdName, blockCount - 1, blockSize, blockCount, "Alt", status) && *status == 0;
}

StatusCode WriteNewMBR(const DriveInfoClass& record) {
  if ((record.mFlags & kDriveDamagedMap) == 0) return kInvalidArgumentErr;
  uint32_t blockSize = 0;
  uint64_t blockCount = 0;
  StatusCode status = RecordGeometry(record, &blockSize, &blockCount);
  if (status != 0) return status;
  std::vector<uint8_t> block;
  if (!AllocateZeroed(&block, blockSize)) return kNoMemoryErrno;
  const char* bsdName = record.BSDName().c_str();
  // The whole block is read first because writes cover whole blocks: with 4096-byte blocks only
  // the first 512 bytes are replaced and the other 3584 go back as they were.
  status = ReadBytes(bsdName, 0, blockSize, block.data());
  if (status != 0) return status;
  BuildProtectiveMBR(blockCount, block.data());
  return WriteBytes(bsdName, 0, blockSize, block.data());
}

StatusCode RepairGPTFromBackup(const DriveInfoClass& record) {
  if ((record.mFlags & kDriveDamagedMap) == 0) return kInvalidArgumentErr;
  uint32_t blockSize = 0;
  uint64_t blockCount = 0;
  StatusCode status = RecordGeometry(record, &blockSize, &blockCount);
  if (status != 0) return status;
  const char* bsdName = record.BSDName().c_str();
  const std::string logName = EscapeLogText(bsdName);
  const uint64_t sectorsPerBlock = blockSize / 512;
  const uint64_t lastBlock = blockCount - 1;

  // The backup is checked again right before the repair instead of relying on the record's flags.
  // A refusal with status 0 is turned into an error so that the caller does not take it for
  // success.
  if (!CheckGPTHeader(bsdName, lastBlock, blockSize, blockCount, "Alt", &status) || status != 0) {
    if (status == 0) status = kInvalidArgumentErr;
    WriteLogMessage("\nBackup GPT is not valid for %s. (%d)\n\n", logName.c_str(), status);
    return status;
  }
  std::vector<uint8_t> backup;
  if (!AllocateZeroed(&backup, blockSize)) return kNoMemoryErrno;
  // The check returns no data, so the header is read again for copying, and its distance is tested
  // again below.
  status = ReadBytes(bsdName, lastBlock * sectorsPerBlock, blockSize, backup.data());
  if (status != 0) {
    WriteLogMessage("\nError %d reading backup GPT header of %s.\n\n", status, logName.c_str());
    return status;
  }
  const GPTHeader header = ParseHeader(backup.data());
  // The checked header puts its entries 1 to 64 blocks before it.
  if (header.myLBA <= header.entryLBA || header.myLBA - header.entryLBA > 64) return kInvalidArgumentErr;
  const uint64_t n = header.myLBA - header.entryLBA;
  // The write covers blocks 0 .. n + 1: it must end before the first usable block and every
  // partition, and it must carry the whole entry array.
  const uint64_t written = 2 + n;
  // With a header at 999 and entries at 967, n is 32 and blocks 0 to 33 are written, so the first
  // usable block must be 34 or later. 128 entries of 128 bytes take 16384 bytes, just what 32
  // blocks of 512 hold.
  if (header.firstUsableLBA < written || uint64_t{header.entryCount} * header.entrySize > n * blockSize) {
    WriteLogMessage("\nBackup GPT will not fit in main %s. (%d)\n\n", logName.c_str(), kInvalidArgumentErr);
    return kInvalidArgumentErr;
  }

  std::vector<uint8_t> area;
  if (!AllocateZeroed(&area, written * blockSize)) return kNoMemoryErrno;
  // A separate buffer of n blocks, the size of the area behind the MBR and the main header.
  std::vector<uint8_t> entries(area.begin() + 2 * blockSize, area.end());
  status = ReadBytes(bsdName, header.entryLBA * sectorsPerBlock, entries.size(), entries.data());
  if (status != 0) {
    WriteLogMessage("\nError %d reading backup GPT partition list of %s.\n\n", status, logName.c_str());
    return status;
  }
  bool reaches = false;
  // The header's first usable block is not enough: a partition starting inside the blocks to be
  // written would be overwritten, so each start is compared too.
  ForEachEntry(entries, header, [&](uint64_t start, uint64_t) {
    if (start < written) reaches = true;
    return !reaches;
  });
  if (reaches) {
    WriteLogMessage("\nBackup GPT will not fit in main %s. (%d)\n\n", logName.c_str(), kInvalidArgumentErr);
    return kInvalidArgumentErr;
  }

  BuildProtectiveMBR(blockCount, area.data());
  uint8_t* mainHeader = area.data() + blockSize;
  // The backup header is copied whole, then the three fields that depend on its place are changed:
  // its own block, the other header's block and the start of the entries. The entries are copied
  // unchanged, so the checksum the header keeps for them still holds.
  memcpy(mainHeader, backup.data(), blockSize);
  Store64(mainHeader + 24, 1);
  Store64(mainHeader + 32, header.myLBA);
  Store64(mainHeader + 72, 2);
  // The header's checksum is computed with its own field zero and after the other fields are set;
  // a later change to the header would make it wrong.
  Store32(mainHeader + 16, 0);
  Store32(mainHeader + 16, ComputeGPTHeaderCRC(mainHeader, blockSize));
  memcpy(area.data() + 2 * blockSize, entries.data(), entries.size());
  // MBR, header and entries go out in one write, reached only after the checks above have passed.
  // The backup at the end of the disk is not touched.
  status = WriteBytes(bsdName, 0, area.size(), area.data());
  if (status != 0) WriteLogMessage("\nError %d writing repaired MBR/GPT to %s.\n\n", status, logName.c_str());
  return status;
}
