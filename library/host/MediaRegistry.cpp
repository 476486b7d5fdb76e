// Media look-ups in the registry and the common reads of a media entry.
#include "host/MediaRegistry.h"

#include <cstring>
#include <string>
#include <vector>

#include "host/RegistryProperties.h"

// Look-ups scan the media entries of the registry and hand back one of them; the readers then take
// single properties from an entry through the typed reads of RegistryProperties. FindMedia is the
// general scan and serves the UUID look-up, while the BSD name look-up builds its one entry
// directly. The readers treat a failed property read differently: leaf, partition ID and Core
// Storage fall back to a default and still return kNoErr, the others pass on a status.
StatusCode FindMedia(uint32_t searchOptions, bool leafOnly, const char* key, RegistryType type,
                     const RegistryValue* value, const MediaFilter& accept, RegistryEntryRef* entry) {
  if (!entry) return kInvalidArgumentErr;
  *entry = nullptr;
  std::vector<RegistryEntryRef> media;
  StatusCode status = CopyMediaEntries(&media);
  if (status != kNoErr) return status;
  for (const auto& candidate : media) {
    if (leafOnly) {
      bool leaf = false;
      // An entry whose "Leaf" cannot be read counts as no leaf and is skipped; it does not end the
      // search.
      if (GetRegistryBoolean(candidate, 0, "Leaf", &leaf) != kNoErr || !leaf) continue;
    }
    // The property is looked at before the filter: a filter that probes every disk would
    // otherwise read every disk of the system.
    bool matches = false;
    // A missing property comes back as kNoErr without a match, so entries that lack the key are
    // passed over. A property of another type is an error and ends the search, even if a later
    // entry would match.
    status = RegistryPropertyMatches(candidate, searchOptions, key, type, value, &matches);
    if (status != kNoErr) return status;
    if (!matches) continue;
    if (accept && !accept(candidate)) continue;
    *entry = candidate;
    return kNoErr;
  }
  // Finding nothing is no error here: callers must test the entry as well as the status.
  return kNoErr;
}

RegistryEntryRef FindMediaForBSDName(const char* bsdName) {
  if (!bsdName) return nullptr;
  // Every media entry is built from its kernel name, which is its BSD name: the one entry is
  // built alone rather than all of them (every disk object asks for its geometry this way).
  RegistryEntryRef entry = RegistryEntry::ForKernelName(bsdName);
  if (!entry) return nullptr;
  char name[kBSDNameSize] = {};
  // The entry's own "BSD Name" must equal the request exactly, letter case included, so an entry
  // built for a name it does not carry is dropped.
  if (GetBSDName(entry, name) != kNoErr || std::strcmp(name, bsdName) != 0) return nullptr;
  return entry;
}

StatusCode FindBSDNameForVolumeUUID(const char* uuidText, char* bsdName) {
  if (!uuidText || !bsdName) return kInvalidArgumentErr;
  bsdName[0] = '\0';
  RegistryEntryRef entry;
  RegistryValue uuid = RegistryValue::String(uuidText);
  // String properties are compared without regard to case, so the UUID may be given in upper or
  // lower case.
  StatusCode status = FindMedia(0, false, "UUID", RegistryType::String, &uuid, nullptr, &entry);
  if (status != kNoErr) return status;
  if (!entry) return kNoSuchEntryErr;
  return GetBSDName(entry, bsdName);
}

StatusCode GetBSDName(const RegistryEntryRef& entry, char* bsdName) {
  if (!entry || !bsdName) return kInvalidArgumentErr;
  // The MacRoman read takes bytes below 0x80 only, and a name of 128 bytes or more does not fit;
  // both give kInvalidArgumentErr and leave the buffer as it was.
  return GetRegistryCString(entry, 0, "BSD Name", bsdName, kBSDNameSize, RegistryTextEncoding::MacRoman);
}

StatusCode GetMediaContent(const RegistryEntryRef& entry, char* buffer, size_t bufferSize) {
  if (!buffer || bufferSize == 0) return kInvalidArgumentErr;
  // A failed read does not touch the buffer, so it is emptied first and holds an empty string if
  // both reads fail.
  buffer[0] = '\0';
  StatusCode status = GetRegistryCString(entry, 0, "Content Hint", buffer, bufferSize, RegistryTextEncoding::MacRoman);
  // Any failure of the hint leads to "Content", a hint too long for the buffer included. The
  // second status replaces the first.
  if (status != kNoErr || buffer[0] == '\0')
    status = GetRegistryCString(entry, 0, "Content", buffer, bufferSize, RegistryTextEncoding::MacRoman);
  return status;
}

StatusCode GetLeafAndPartitionID(const RegistryEntryRef& entry, bool* leaf, int32_t* partitionID) {
  if (leaf && GetRegistryBoolean(entry, 0, "Leaf", leaf) != kNoErr) *leaf = false;
  if (partitionID) {
    // Any failed read gives -1, which keeps a real partition ID of 0 apart from an absent one.
    uint64_t id = 0;
    *partitionID = GetRegistryNumber(entry, 0, "Partition ID", kRegistryNumber32, &id) == kNoErr
                       ? static_cast<int32_t>(static_cast<uint32_t>(id))
                       : -1;
  }
  return kNoErr;
}

StatusCode GetCoreStorageInfo(const RegistryEntryRef& entry, bool* isCoreStorage, uint32_t* physicalVolumeCount) {
  if (!isCoreStorage) return kInvalidArgumentErr;
  if (GetRegistryBoolean(entry, 0, "CoreStorage", isCoreStorage) != kNoErr) *isCoreStorage = false;
  // The count is written only for Core Storage media; otherwise the caller's value stays as it
  // was.
  if (*isCoreStorage && physicalVolumeCount) {
    std::vector<RegistryValue> volumes;
    *physicalVolumeCount = 0;
    if (GetRegistryArray(entry, kRegistrySearchAncestors, "com.apple.corestorage.lvg.physicalVolumes", &volumes) ==
        kNoErr)
      *physicalVolumeCount = static_cast<uint32_t>(volumes.size());
  }
  return kNoErr;
}

StatusCode GetDeviceGeometry(const RegistryEntryRef& entry, uint64_t* blockCount, uint64_t* blockSize) {
  if (!blockCount || !blockSize) return kInvalidArgumentErr;
  if (!entry) return kNoSuchEntryErr;
  uint64_t size = 0, bytes = 0;
  StatusCode sizeStatus = GetRegistryNumber(entry, 0, "Preferred Block Size", kRegistryNumber64, &size);
  *blockSize = sizeStatus == kNoErr ? size : 0;
  *blockCount = 0;
  StatusCode bytesStatus = kNoErr;
  // Guards the division. After a failed block size read "Size" is not read at all, and sizeStatus
  // alone decides the result.
  if (*blockSize != 0) {
    bytesStatus = GetRegistryNumber(entry, 0, "Size", kRegistryNumber64, &bytes);
    // Whole blocks only: 1,048,576 bytes in blocks of 512 give 2,048, and a remainder is dropped.
    if (bytesStatus == kNoErr) *blockCount = bytes / *blockSize;
  }
  return sizeStatus != kNoErr || bytesStatus != kNoErr ? kPropertyMissingErr : kNoErr;
}

StatusCode GetDeviceGeometry(const char* bsdName, uint64_t* blockCount, uint64_t* blockSize) {
  if (!blockCount || !blockSize) return kInvalidArgumentErr;
  RegistryEntryRef entry = FindMediaForBSDName(bsdName);
  // A null name ends here too, since the look-up returns null for it; the outputs are then left
  // unwritten.
  if (!entry) return kNoSuchEntryErr;
  return GetDeviceGeometry(entry, blockCount, blockSize);
}
