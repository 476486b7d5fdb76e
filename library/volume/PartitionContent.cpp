// Direct HFS detection on a device, the partition content table and the media searches for
// media that can hold HFS.
#include "volume/PartitionContent.h"

#include <cctype>
#include <cstring>
#include <string>

#include "FileAccess.h"
#include "core/ByteOrder.h"
#include "io/DiskDevice.h"
#include "core/Log.h"
#include "host/MediaRegistry.h"
#include "host/RegistryProperties.h"
#include "hfs/VolumeSignatures.h"

namespace {

constexpr uint16_t kSigPartMap = 0x504D;   // 'PM'
constexpr char kGPTSignature[] = "EFI PART";
constexpr int kMinimumSearchSectors = 64;
constexpr int kBadSectorCheckFrom = 18;

// Compares eight bytes, leaving out the terminator of the literal, which is not on the disk.
bool BeginsWithGPTSignature(const uint8_t* sector) { return memcmp(sector, kGPTSignature, 8) == 0; }

// Sectors of the tail searched for an alternate header, by the device's native block count.
uint64_t AlternateSearchStep(uint64_t nativeBlockCount) {
  // The result is a divisor: the caller searches sectors / step, so a larger step shortens the
  // search on a huge device. The thresholds count native blocks, whatever their size, and are
  // tested from the largest down because the first that fits wins.
  if (nativeBlockCount >= 0x100000000001ull) return 0x100000;
  if (nativeBlockCount >= 0x40000000001ull) return 0x80000;
  if (nativeBlockCount >= 0x10000000001ull) return 0x40000;
  if (nativeBlockCount >= 0x7D00000001ull) return 0x10000;
  if (nativeBlockCount >= 0x1900000001ull) return 0x8000;
  return 8192;
}

enum class Match { Exact, Prefix, Guid };

struct ContentRule {
  int rule;
  Match match;
  const char* text;
};

// The content table, in the order its rules are tried. Rules 1 to 8 always; 9 to 16 only
// for callers that want to know about other file systems; 17 is everything else.
constexpr ContentRule kContentRules[] = {
    {1, Match::Prefix, "Apple_HFS"},
    {2, Match::Guid, "48465300-0000-11AA-AA11-00306543ECAC"},
    {3, Match::Prefix, "Apple_Boot_SoftRAID_Volume"},
    {4, Match::Guid, "41504653-0000-11AA-AA11-00306543ECAC"},
    {5, Match::Guid, "7C3457EF-0000-11AA-AA11-00306543ECAC"},
    {6, Match::Prefix, "Apple_APFS"},
    {7, Match::Exact, "Apple_partition_scheme"},
    {7, Match::Exact, "FDisk_partition_scheme"},
    {7, Match::Exact, "Apple_Boot_RAID"},
    {7, Match::Exact, "Apple_Boot"},
    {7, Match::Exact, "CD_DA"},
    {7, Match::Guid, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
    {7, Match::Guid, "00000000-0000-0000-0000-000000000000"},
    {7, Match::Guid, "024DEE41-33E7-11D3-9D69-0008C781F39F"},
    {7, Match::Guid, "426F6F74-0000-11AA-AA11-00306543ECAC"},
    // Rule 8 (empty content) is decided before the table is consulted.
    {9, Match::Prefix, "Apple_UFS"},
    {9, Match::Prefix, "Apple_ZFS_Filesystem"},
    {9, Match::Prefix, "UNIX"},
    {9, Match::Prefix, "DOS"},
    {9, Match::Prefix, "Windows"},
    {9, Match::Prefix, "windows"},
    {9, Match::Prefix, "WINDOWS"},
    {9, Match::Prefix, "BeOS"},
    {9, Match::Prefix, "Linux"},
    {9, Match::Prefix, "OpenBSD"},
    {9, Match::Prefix, "FreeBSD"},
    {9, Match::Prefix, "NetBSD"},
    {9, Match::Prefix, "BSDI"},
    {9, Match::Prefix, "NeXT"},
    {9, Match::Guid, "55465300-0000-11AA-AA11-00306543ECAC"},
    {9, Match::Guid, "516E7CB4-6ECF-11D6-8FF8-00022D09712B"},
    {9, Match::Guid, "516E7CB5-6ECF-11D6-8FF8-00022D09712B"},
    {9, Match::Guid, "516E7CB8-6ECF-11D6-8FF8-00022D09712B"},
    {9, Match::Guid, "516E7CBA-6ECF-11D6-8FF8-00022D09712B"},
    {9, Match::Guid, "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"},
    {9, Match::Guid, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
    {9, Match::Guid, "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3"},
    {9, Match::Guid, "AF9B60A0-1431-4F62-BC68-3311714A69AD"},
    {9, Match::Guid, "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"},
    {9, Match::Guid, "A19D880F-05FC-4D3B-A006-743F0F84911E"},
    {9, Match::Guid, "E6D6D379-F507-44C2-A23C-238F2A3DF928"},
    {10, Match::Guid, "21686148-6449-6E6F-744E-656564454649"},
    {11, Match::Guid, "5265636F-7665-11AA-AA11-00306543ECAC"},
    {12, Match::Guid, "6A898CC3-1DD2-11B2-99A6-080020736631"},
    {13, Match::Guid, "52414944-0000-11AA-AA11-00306543ECAC"},
    {13, Match::Guid, "52414944-5F4F-11AA-AA11-00306543ECAC"},
    // Not a well-formed GUID (its first group has ten digits): no partition type can carry
    // it, so as a GUID rule it never matches, not even a map type spelled the same way.
    {14, Match::Guid, "6A4A6F7572-6E61-11AA-AA11-00306543ECAC"},
    {15, Match::Guid, "4A6F7572-6E61-11AA-AA11-00306543ECAC"},
    {16, Match::Guid, "53746F72-6167-11AA-AA11-00306543ECAC"},
};

// The border between the rules tried for every caller and those tried on request. The table has to
// stay sorted by rule number, since the lookup stops at the first rule from here on.
constexpr int kFirstOtherRule = 9;
constexpr int kUnknownContentRule = 17;

// Accepts hexadecimal groups of 8, 4, 4, 4 and 12 digits joined by hyphens. The length test comes
// first and keeps the loop inside the string.
bool IsWellFormedGUID(const char* text) {
  if (strlen(text) != 36) return false;
  for (int i = 0; i < 36; ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Prefix lets "Apple_HFSX" match the "Apple_HFS" rule, while Exact keeps "Apple_Boot" from taking
// longer names that begin with it. Comparisons are case-sensitive, so a GUID in lower-case digits
// is well formed but does not equal the table's upper-case text.
bool RuleMatches(const ContentRule& rule, const char* content, bool contentIsGUID) {
  switch (rule.match) {
    case Match::Prefix:
      return strncmp(content, rule.text, strlen(rule.text)) == 0;
    case Match::Exact:
      return strcmp(content, rule.text) == 0;
    case Match::Guid:
      return contentIsGUID && IsWellFormedGUID(rule.text) && strcmp(content, rule.text) == 0;
  }
  return false;
}

}  // namespace

// Decides by reading the device itself: first the start, then the usual place of the alternate
// header, then the tail. bsdName is needed even with an entry, because the device is opened by it
// and the entry serves only for the geometry. False also stands for a device whose geometry or
// sectors cannot be read.
bool DeviceHoldsHFS(const RegistryEntryRef& entry, const char* bsdName) {
  if (!bsdName) return false;
  uint64_t blockCount = 0, blockSize = 0;
  StatusCode status = entry ? GetDeviceGeometry(entry, &blockCount, &blockSize)
                            : GetDeviceGeometry(bsdName, &blockCount, &blockSize);
  if (status != kNoErr || blockSize == 0 || blockCount == 0) {
    WriteLogMessage("Direct disk check failure. %s (%d) (%u) (%llu)\n", bsdName, status,
                    static_cast<unsigned>(blockSize), static_cast<unsigned long long>(blockCount));
    return false;
  }
  DiskDevice device(bsdName);
  uint8_t sector[kDiskSectorSize] = {};

  // The primary header, unless a partition map lies in front.
  if (device.ReadSectors(sector, 2, 1, nullptr, false) == kNoErr) {
    // An HFS signature is accepted before the partition map tests, so a volume with boot code in
    // sector 0 still counts. If sector 2 cannot be read, those tests are skipped and the search
    // goes on at the end of the device.
    uint16_t signature = LoadBE16(sector);
    if (IsHFSFamilySignature(signature)) return true;
    if (signature == kSigPartMap) return false;
    // A GPT header lies in sector 1 on a disk with 512-byte blocks. The read overwrites the
    // buffer, which is why the signature of sector 2 was taken out first.
    if (device.ReadSectors(sector, 1, 1, nullptr, false) == kNoErr && BeginsWithGPTSignature(sector)) return false;
    // 0x55 0xAA closes a master boot record, and also other boot sectors.
    if (device.ReadSectors(sector, 0, 1, nullptr, false) == kNoErr && sector[510] == 0x55 && sector[511] == 0xAA)
      return false;
  }

  // A byte count that would overflow 64 bits becomes 0 and is turned away by the next test, which
  // also keeps sectors - 2 from wrapping. With 512-byte sectors, 1000 blocks of 4096 bytes give
  // 8000.
  const uint64_t sectors = blockCount <= UINT64_MAX / blockSize ? blockCount * blockSize / kDiskSectorSize : 0;
  if (sectors < 3) return false;
  // The alternate header of an HFS volume that fills the device starts 1024 bytes before its end.
  if (device.ReadSectors(sector, sectors - 2, 1, nullptr, false) == kNoErr && IsHFSFamilySignature(LoadBE16(sector)))
    return true;

  // An alternate header left by a volume that was larger or smaller than the device.
  uint64_t searchLength = sectors / AlternateSearchStep(blockCount);
  // On a device of 1,000,000 blocks of 512 bytes, 1,000,000 / 8192 gives 122 sectors to search.
  // 100,000 blocks give 12, raised to 64. With only 40 sectors the 64 is cut to 40, so the last
  // sector number tried is 0 and never wraps.
  if (searchLength < kMinimumSearchSectors) searchLength = kMinimumSearchSectors;
  if (searchLength > sectors) searchLength = sectors;
  uint64_t readable = 0;
  for (uint64_t tried = 1; tried <= searchLength; ++tried) {
    const uint64_t s = sectors - tried;
    if (device.ReadSectors(sector, s, 1, nullptr, false) == kNoErr) {
      ++readable;
      // The backup GPT header sits in the last block of a disk, so a partitioned disk normally
      // ends the search within its first steps.
      if (BeginsWithGPTSignature(sector)) return false;
      if (IsHFSFamilySignature(LoadBE16(sector))) return true;
    }
    // From the eighteenth sector on, the search ends if at most one sector could be read, which
    // bounds the failing reads on a bad disk. readable never falls, so two good sectors disarm
    // this test for the rest of the loop.
    if (tried >= kBadSectorCheckFrom && readable <= 1) {
      WriteLogMessage("All sectors in the final sectors of device %s are bad. Alternate search cannot be executed.\n",
                      bsdName);
      return false;
    }
  }
  return false;
}

// Returns the number of the first matching rule. Content that matches none gives 17 when other
// file systems were asked for and 0 when not, and null content is treated the same way. Empty
// content is 8 for both kinds of caller.
int ClassifyPartitionContent(const char* content, bool includeOtherFileSystems) {
  if (!content) return includeOtherFileSystems ? kUnknownContentRule : 0;
  if (content[0] == '\0') return 8;
  const bool isGUID = IsWellFormedGUID(content);
  for (const auto& rule : kContentRules) {
    if (rule.rule >= kFirstOtherRule && !includeOtherFileSystems) break;
    if (RuleMatches(rule, content, isGUID)) return rule.rule;
  }
  return includeOtherFileSystems ? kUnknownContentRule : 0;
}

// Each output may be null. They are cleared before anything can fail, so an error leaves them
// false. The content picks one rule and that rule sets the flags; rule 7 and unknown content set
// none, and rules 12 and 13 only log.
StatusCode ClassifyPartition(const RegistryEntryRef& entry, const char* bsdName, bool* canHoldHFS,
                             bool* otherFileSystem, bool* externalJournal, bool* coreStoragePartition,
                             bool* coreStorageLogicalVolume, bool* apfs, bool* apfsByGUID) {
  for (bool* out : {canHoldHFS, otherFileSystem, externalJournal, coreStoragePartition, coreStorageLogicalVolume,
                    apfs, apfsByGUID})
    if (out) *out = false;
  char content[256] = {};
  StatusCode status = GetMediaContent(entry, content, sizeof content);
  if (status != kNoErr) return status;
  const char* name = bsdName ? bsdName : "";
  auto set = [](bool* out, bool value) {
    if (out) *out = value;
  };

  // A null otherFileSystem also shuts out the rules from 9 up. A caller that wants externalJournal
  // or coreStoragePartition must therefore pass otherFileSystem too.
  switch (ClassifyPartitionContent(content, otherFileSystem != nullptr)) {
    case 1: {
      set(canHoldHFS, true);
      bool coreStorage = false;
      // A property that cannot be read counts as false and does not fail the classification.
      if (GetRegistryBoolean(entry, 0, "CoreStorage", &coreStorage) != kNoErr) coreStorage = false;
      set(coreStorageLogicalVolume, coreStorage);
      break;
    }
    case 2:
    case 3:
      set(canHoldHFS, true);
      break;
    case 4:
      set(otherFileSystem, true);
      set(apfsByGUID, true);
      break;
    case 5:
    case 6:
      set(apfs, true);
      break;
    case 8:
      // Empty content says nothing about the partition, so the device's own sectors decide, and
      // only for an entry whose class is exactly IOMedia.
      if (entry && entry->ClassName() == "IOMedia") set(canHoldHFS, DeviceHoldsHFS(entry, name));
      break;
    case 9:
      set(otherFileSystem, true);
      break;
    case 10:
      set(otherFileSystem, true);
      WriteLogMessage("BIOS Boot (Anti-EFI) detected: %s\n", name);
      break;
    case 11:
      set(otherFileSystem, true);
      WriteLogMessage("Apple TV recovery partition detected: %s\n", name);
      break;
    case 12:
      WriteLogMessage("ZFS Slice detected: %s\n", name);
      break;
    case 13:
      WriteLogMessage("Apple RAID partition detected: %s\n", name);
      break;
    case 14:
      set(externalJournal, true);
      WriteLogMessage("HFS+ External Journal Partition: %s\n", name);
      break;
    case 15:
      set(externalJournal, true);
      // The trailing asterisk tells this message from the one of rule 14.
      WriteLogMessage("HFS+ External Journal Partition: %s*\n", name);
      break;
    case 16:
      set(coreStoragePartition, true);
      WriteLogMessage("Core Storage Partition: %s (%s)\n", name, content);
      break;
    default:
      break;
  }
  return kNoErr;
}

StatusCode FindMediaWithProperty(uint32_t searchOptions, bool leafOnly, bool hfsOnly, const char* key,
                                 RegistryType type, const RegistryValue* value, RegistryEntryRef* entry) {
  MediaFilter canHoldHFS;
  if (hfsOnly)
    canHoldHFS = [](const RegistryEntryRef& candidate) {
      char name[kBSDNameSize] = {};
      if (GetBSDName(candidate, name) != kNoErr) return false;
      bool holdsHFS = false;
      // With no otherFileSystem output only rules 1 to 8 are tried, which is enough because
      // canHoldHFS is set by rules 1, 2, 3 and 8. A candidate that cannot be classified is left
      // out and the search continues.
      return ClassifyPartition(candidate, name, &holdsHFS, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ==
                 kNoErr &&
             holdsHFS;
    };
  return FindMedia(searchOptions, leafOnly, key, type, value, canHoldHFS, entry);
}

StatusCode FindBSDNameForDiskImage(const char* imagePath, char* bsdName) {
  if (!imagePath || !bsdName) return kInvalidArgumentErr;
  bsdName[0] = '\0';
  // The kernel names a loop device's backing file by its resolved path.
  std::string path = ResolvedPath(imagePath);
  // The value holds the bytes of the path without a terminating zero.
  RegistryValue data = RegistryValue::Data({path.begin(), path.end()});
  RegistryEntryRef entry;
  StatusCode status =
      FindMediaWithProperty(kRegistrySearchAncestors, true, true, "image-path", RegistryType::Data, &data, &entry);
  if (status != kNoErr) return status;
  // A search that succeeds without an entry is reported as an error, so GetBSDName is reached only
  // with a medium in hand.
  if (!entry) return kNoSuchEntryErr;
  return GetBSDName(entry, bsdName);
}
