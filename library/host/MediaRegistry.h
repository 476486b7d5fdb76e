// Finding media in the registry (by BSD name, partition UUID or any property),
// and the common reads of a media entry: BSD name, content, leaf and partition ID, Core
// Storage membership and device geometry.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "IORegistry.h"
#include "core/StatusCodes.h"

// Room for a BSD name with its terminator, as every caller keeps it.
constexpr size_t kBSDNameSize = 128;

// Decides whether a media entry whose property matched is the one looked for.
using MediaFilter = std::function<bool(const RegistryEntryRef& entry)>;

// The first media entry (leaf media only, when asked) whose property matches
// (RegistryPropertyMatches with the search options) and that the filter (optional) accepts; the
// filter is asked only after the property matched. 0 with a null entry when none does;
// kInvalidArgumentErr without an output; 3 when the registry cannot be read; a failing property
// read ends the search with its status.
StatusCode FindMedia(uint32_t searchOptions, bool leafOnly, const char* key, RegistryType type,
                     const RegistryValue* value, const MediaFilter& accept, RegistryEntryRef* entry);

// The media entry whose "BSD Name" is bsdName, or null.
RegistryEntryRef FindMediaForBSDName(const char* bsdName);

// The BSD name (128-byte output) of the media whose "UUID" is uuidText; kNoSuchEntryErr when none.
StatusCode FindBSDNameForVolumeUUID(const char* uuidText, char* bsdName);

// "BSD Name" into a 128-byte buffer.
StatusCode GetBSDName(const RegistryEntryRef& entry, char* bsdName);
// "Content Hint" as ASCII, or "Content" when that is missing or empty; kInvalidArgumentErr without
// a buffer.
StatusCode GetMediaContent(const RegistryEntryRef& entry, char* buffer, size_t bufferSize);
// "Leaf" (false when absent) and "Partition ID" (-1 when absent); always 0.
StatusCode GetLeafAndPartitionID(const RegistryEntryRef& entry, bool* leaf, int32_t* partitionID);
// "CoreStorage" (false when absent) and, when it is set and count is given, the number of physical
// volumes listed on the entry or its parents. kInvalidArgumentErr without the first output.
StatusCode GetCoreStorageInfo(const RegistryEntryRef& entry, bool* isCoreStorage, uint32_t* physicalVolumeCount);

// Native block count and size ("Size" / "Preferred Block Size"): kNoSuchEntryErr when there is
// no entry, kPropertyMissingErr when a property cannot be read; a zero block size gives 0 and a
// zero count.
StatusCode GetDeviceGeometry(const char* bsdName, uint64_t* blockCount, uint64_t* blockSize);
StatusCode GetDeviceGeometry(const RegistryEntryRef& entry, uint64_t* blockCount, uint64_t* blockSize);
