// What a partition can hold: a direct look for an HFS or HFS Plus volume on a device, the
// classification of a partition by its content name (partition-map type or GPT type GUID),
// and the media searches that keep only media that can hold HFS.
#pragma once
#include <cstdint>

#include "IORegistry.h"
#include "core/StatusCodes.h"

// True when the device holds an HFS, HFS Plus or HFSX volume itself (not a partition map):
// a header at sector 2, at the second-to-last sector, or among the final sectors (left by a
// volume that was larger or smaller). A GUID partition table, an Apple partition map or a
// master boot record in front says no. entry may be null (the device is then found by name).
bool DeviceHoldsHFS(const RegistryEntryRef& entry, const char* bsdName);

// The rule of the content table that decides a content name: 1 to 17, or 0 when none of
// rules 1 to 8 matched and the rules for other file systems (9 to 17) were not asked for.
// A rule written as a GUID matches only content that is a well-formed GUID.
int ClassifyPartitionContent(const char* content, bool includeOtherFileSystems);

// Classifies the media by its content (GetMediaContent); each output is optional and starts
// false. Rules 9 to 16 are tried only when otherFileSystem is given. 0, or the status of the
// content look-up.
StatusCode ClassifyPartition(const RegistryEntryRef& entry, const char* bsdName, bool* canHoldHFS,
                             bool* otherFileSystem, bool* externalJournal, bool* coreStoragePartition,
                             bool* coreStorageLogicalVolume, bool* apfs, bool* apfsByGUID);

// The first media entry that passes the filters (leaf media only; media that can hold HFS only, by
// ClassifyPartition) and whose property matches (RegistryPropertyMatches with the search options).
// 0 with a null entry when none does; kInvalidArgumentErr without an output; 3 when the registry
// cannot be read; a failing property read ends the search with its status.
StatusCode FindMediaWithProperty(uint32_t searchOptions, bool leafOnly, bool hfsOnly, const char* key,
                                 RegistryType type, const RegistryValue* value, RegistryEntryRef* entry);

// The BSD name (128-byte output) of the leaf media that can hold HFS on the disk image at
// imagePath (its resolved path, as the kernel names a loop device's backing file); kNoSuchEntryErr
// when no such image is attached.
StatusCode FindBSDNameForDiskImage(const char* imagePath, char* bsdName);
