/*
 * Walks the registry's media, either handing each to a callback or collecting the names of leaf
 * media worth searching for a volume. Both walks first take the whole list through
 * CopyMediaEntries, then go through it in order. The collecting walk passes over a medium that
 * fails one of its tests and carries on.
 */
#include "volume/MediaWalks.h"

#include "host/MediaRegistry.h"
#include "volume/PartitionContent.h"

namespace {

constexpr StatusCode kNoRegistry = 3;
constexpr StatusCode kInvalidArguments = 22;
constexpr StatusCode kNoneFound = 2;

// A medium is the entry itself or one of its children (the registry is one level deep).
bool AtOrBelow(const RegistryEntryRef& media, const RegistryEntryRef& entry) {
  if (media->KernelName() == entry->KernelName()) return true;
  const RegistryEntryRef parent = media->Parent();
  return parent && parent->KernelName() == entry->KernelName();
}

}  // namespace

StatusCode ForEachMediaBSDClient(const MediaClientProc& callback, void* context) {
  if (!callback) return kParamErr;
  std::vector<RegistryEntryRef> entries;
  if (CopyMediaEntries(&entries) != 0) return kNoRegistry;
  StatusCode result = kNoErr;
  for (const RegistryEntryRef& media : entries) {
    bool stop = false;
    result = callback(context, media, &stop);
    if (result != kNoErr || stop) break;
  }
  return result;
}

StatusCode ListLeafMediaNames(const RegistryEntryRef& entry, std::vector<std::string>* names) {
  if (!entry || !names) return kInvalidArguments;
  std::vector<RegistryEntryRef> entries;
  if (CopyMediaEntries(&entries) != 0) return kNoRegistry;
  bool found = false;
  for (const RegistryEntryRef& media : entries) {
    if (!AtOrBelow(media, entry)) continue;
    bool leaf = false;
    int32_t partitionID = -1;
    GetLeafAndPartitionID(media, &leaf, &partitionID);
    char bsdName[kBSDNameSize] = {};
    if (!leaf || GetBSDName(media, bsdName) != kNoErr) continue;
    bool canHoldHFS = false;
    bool otherFileSystem = false;
    // Asking for otherFileSystem makes ClassifyPartition try the rules from 9 up as well. Content
    // matched by rule 5 or 6 sets only the apfs flag, which is not requested here, so such a leaf
    // is skipped.
    if (ClassifyPartition(media, bsdName, &canHoldHFS, &otherFileSystem, nullptr, nullptr, nullptr, nullptr,
                          nullptr) != kNoErr ||
        !(canHoldHFS || otherFileSystem))
      continue;
    names->push_back(bsdName);
    found = true;
  }
  // found covers this call alone, as names may already hold entries from the caller.
  return found ? kNoErr : kNoneFound;
}
