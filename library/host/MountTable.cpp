// Mount table questions of the disk code.
#include "host/MountTable.h"

#include <cstring>
#include <string>
#include <vector>

#include "host/AttributeLists.h"
#include "DiskArbitration.h"
#include "host/MediaRegistry.h"
#include "core/Log.h"
#include "hfs/VolumeSignatures.h"

namespace {

// Answers about a device's volume start from FindDeviceMounts, which lists the mounts of a BSD
// name. The mounted tests only ask whether that list has an entry, while GetMountPoint copies the
// target of the first one. The parent folder is cut from that path, and the volume format is read
// by passing the path to GetVolumeInfo. The ownership functions do not use the device's mounts.
constexpr size_t kMountPointParentSize = 1024;
constexpr uint32_t kFormatCaseSensitive = 0x100;

}  // namespace

StatusCode GetBSDNameFromMountSource(const char* mountSource, char* bsdName) {
  if (!mountSource || !bsdName) return kInvalidArgumentErr;
  bsdName[0] = '\0';
  const char* slash = strrchr(mountSource, '/');
  // "/dev/disk0s2" gives "disk0s2", and a source without '/' is taken whole. A source that ends in
  // '/' leaves an empty name, which is refused below.
  const char* name = slash ? slash + 1 : mountSource;
  size_t length = strlen(name);
  if (length == 0 || length >= kBSDNameSize) return kInvalidArgumentErr;
  memcpy(bsdName, name, length + 1);
  return kNoErr;
}

StatusCode GetMountSourceBasename(const char* mountSource, char* bsdName) {
  return GetBSDNameFromMountSource(mountSource, bsdName);
}

bool IsBSDNameMounted(const char* bsdName) { return IsDeviceMounted(bsdName); }

int IsVolumeMounted(const char* bsdName) { return IsDeviceMounted(bsdName) ? 1 : 0; }

StatusCode GetMountPoint(const char* bsdName, char* mountPoint, size_t mountPointSize) {
  if (!bsdName || !mountPoint || mountPointSize == 0) return kInvalidArgumentErr;
  mountPoint[0] = '\0';
  std::vector<MountTableEntry> mounts;
  StatusCode status = FindDeviceMounts(bsdName, &mounts);
  if (status != kNoErr) return status;
  if (mounts.empty()) return kNoSuchEntryErr;
  const std::string& target = mounts.front().target;
  // The terminator needs room too: a path of 1,023 bytes is the longest that fits a 1,024-byte
  // output.
  if (target.size() + 1 > mountPointSize) return kInvalidArgumentErr;
  memcpy(mountPoint, target.c_str(), target.size() + 1);
  return kNoErr;
}

StatusCode GetMountPointParent(const char* bsdName, char* parent) {
  if (!parent) return kInvalidArgumentErr;
  // The caller's buffer first receives the whole mount point and is then cut in place, so it must
  // hold 1,024 bytes even when the parent is short.
  StatusCode status = GetMountPoint(bsdName, parent, kMountPointParentSize);
  if (status != kNoErr) return status;
  char* slash = strrchr(parent, '/');
  if (!slash) {
    parent[0] = '\0';
    return kInvalidArgumentErr;
  }
  // Ends the text just after the last '/': "/media/disk" becomes "/media/", and "/" stays "/".
  slash[1] = '\0';
  return kNoErr;
}

bool IsOwnershipIgnored(const char*) { return false; }

StatusCode RemountWithOwnership(const char* mountPoint, bool usePermissions) {
  if (!mountPoint) return kInvalidArgumentErr;
  // The look-up comes before the fixed answer so that a bad mount point reports its own status,
  // whichever mode was asked for.
  const StatusCode status = LookUpMountStatus(mountPoint);
  if (status != kNoErr) {
    WriteLogMessage("couldn't look up mount status for '%s'", mountPoint);
    return status;
  }
  return usePermissions ? kNoErr : kNotSupportedErr;
}

StatusCode GetMountedVolumeFormat(const char* bsdName, uint32_t* signature, bool* isHFS, bool* isHFSPlus,
                                  bool* isCaseSensitive) {
  char mountPoint[kMountPointParentSize] = {};
  StatusCode status = GetMountPoint(bsdName, mountPoint, sizeof mountPoint);
  if (status != kNoErr) return status;
  VolumeInfoRecord info;
  status = GetVolumeInfo(mountPoint, &info);
  if (status != kNoErr) return status;
  const uint32_t sig = info.signature;
  if (signature) *signature = sig;
  if (isHFS) *isHFS = IsHFSFamilySignature(sig);
  if (isHFSPlus) *isHFSPlus = IsHFSPlusFamilySignature(sig);
  // The capability bit counts only when the same bit is set in the valid mask; a volume that does
  // not report on case sensitivity reads as not case-sensitive.
  if (isCaseSensitive)
    *isCaseSensitive = (info.capabilities[kVolumeCapabilitiesFormat] & kFormatCaseSensitive) &&
                       (info.capabilitiesValid[kVolumeCapabilitiesFormat] & kFormatCaseSensitive);
  return kNoErr;
}

bool IsDeviceMounted(const char* bsdName) {
  std::vector<MountTableEntry> mounts;
  // An unreadable mount table also reads as not mounted; GetMountPoint is the call that tells the
  // two apart.
  return FindDeviceMounts(bsdName, &mounts) == 0 && !mounts.empty();
}
