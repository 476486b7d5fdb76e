// The home-image scan ('BlFV'): the sparse images and sparse bundles that hold users' home
// folders under /Users on the Mac system volumes mounted here, listed for the application,
// which offers them for rebuilding. Nothing of the scan is kept after the answer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MessagePort.h"

struct FileVaultImageEntry {
  uint32_t mFlags = 0;  // bit 0: attached and mounted (never set here: such images do not attach)
  uint32_t mModTime = 0;
  uint64_t mSize = 0;
  uint16_t mKind = 0;  // 1 sparse image, 2 sparse bundle
  std::string mUserName;
  std::string mImageName;
  std::string mVolumeName;
  std::string mHomePath;
  std::string mImagePath;
  std::string mDisplayName;
};

inline constexpr uint16_t kSparseImageKind = 1;
inline constexpr uint16_t kSparseBundleKind = 2;

// Whether the volume mounted at mountPoint is a Mac system volume: it is not the root and
// holds System/Library/CoreServices (looked up following no link).
bool IsSystemVolume(const std::string& mountPoint);
// Adds the home images of the system volume at mountPoint to the list, counting display names
// on from *counter.
void ScanVolumeForHomeImages(const std::string& mountPoint, std::vector<FileVaultImageEntry>* list,
                             int* counter);
// Scans every local (block-device) mounted system volume. 0, or the mount table's error.
int ScanFileVaultImages(std::vector<FileVaultImageEntry>* list);
// The list as the reply carries it; empty for an empty list.
MessageBytes SerializeFileVaultImages(const std::vector<FileVaultImageEntry>& list);
// 'BlFV': the serialized list, nothing when there are no images, or a 4-byte status.
std::optional<MessageBytes> ListFileVaultImagesCommand();
