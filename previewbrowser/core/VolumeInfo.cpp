// The volume record, the list, and the listing rule over the mount table.
#include "VolumeInfo.h"

#include <algorithm>

#include "DiskArbitration.h"
#include "FileProbes.h"
#include "FileUtils.h"
#include "ItemProbes.h"

// Builds records of mounted volumes, searches a list of them and decides which mount points are
// shown. A record is filled from several probes of one mount point and handed out as a shared
// pointer. The listing walks the mount table and builds a temporary record for each distinct
// target to learn its device name, which decides whether the volume is hidden. Records lock
// themselves, but the list has no lock, so callers must keep its changes and searches apart.
#define BW_ACCESSOR(Type, Get, Set, Member)            \
  Type VolumeInfo::Get() const {                       \
    std::lock_guard<std::mutex> hold(mLock);           \
    return Member;                                     \
  }                                                    \
  void VolumeInfo::Set(const Type& v) {                \
    std::lock_guard<std::mutex> hold(mLock);           \
    Member = v;                                        \
  }

// Getters return a copy made while the lock is held, so a later set cannot alter a string the
// caller is reading. Each call locks separately: two getters in a row may straddle a change. The
// mutex is not recursive, so code holding it must not call another accessor.
BW_ACCESSOR(std::string, path, setPath, mPath)
BW_ACCESSOR(std::string, bsdName, setBsdName, mBsdName)
BW_ACCESSOR(std::string, displayName, setDisplayName, mDisplayName)
BW_ACCESSOR(std::string, fileSystemType, setFileSystemType, mFileSystemType)
BW_ACCESSOR(std::string, description, setDescription, mDescription)
#undef BW_ACCESSOR

bool VolumeInfo::writable() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mWritable;
}
void VolumeInfo::setWritable(bool v) {
  std::lock_guard<std::mutex> hold(mLock);
  mWritable = v;
}
bool VolumeInfo::unmountable() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mUnmountable;
}
void VolumeInfo::setUnmountable(bool v) {
  std::lock_guard<std::mutex> hold(mLock);
  mUnmountable = v;
}
int32_t VolumeInfo::volumeType() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mVolumeType;
}
void VolumeInfo::setVolumeType(int32_t v) {
  std::lock_guard<std::mutex> hold(mLock);
  mVolumeType = v;
}

std::shared_ptr<VolumeInfo> VolumeInfo::volumeInfoForPath(const std::string& path) {
  std::string mountPoint, source, type;
  // The comparison is on text: a folder inside a volume fails it, and the path must be spelled
  // just as the mount point is reported.
  if (ReadMountPointOfPath(path.c_str(), &mountPoint, &source, &type) != 0 || mountPoint != path) return nullptr;
  VolumeSpace space;
  if (ReadVolumeSpace(path.c_str(), &space) != 0) return nullptr;
  auto info = std::make_shared<VolumeInfo>();
  info->setPath(path);
  info->setBsdName(FileUtils::bsdNameFromPath(path).value_or(""));
  char label[256] = {};
  std::string display;
  if (getVolumeName(path.c_str(), label, sizeof label) == 0 && label[0]) display = label;
  // Without a label the last path component serves, so "/media/Backup" shows as "Backup", while
  // "/" stays as it is.
  if (display.empty()) {
    size_t slash = path.find_last_of('/');
    display = (path == "/" || slash == std::string::npos) ? path : path.substr(slash + 1);
  }
  info->setDisplayName(display);
  info->setFileSystemType(type);
  info->setDescription(type + " volume on " + source);
  info->setWritable(!space.readOnly);
  // The volume type is not set here and stays kPreviewVolumeUnknown until a caller sets it.
  info->setUnmountable(path != "/");
  return info;
}

// Only the list's references go; a record held elsewhere lives on.
size_t VolumeInfoList::removeUsingPath(const std::string& path) {
  size_t before = mList.size();
  std::erase_if(mList, [&](const auto& v) { return v->path() == path; });
  return before - mList.size();
}

size_t VolumeInfoList::indexUsingBSDName(const std::string& name) const {
  for (size_t i = 0; i < mList.size(); ++i)
    if (mList[i]->bsdName() == name) return i;
  return kVolumeNotFound;
}

size_t VolumeInfoList::indexUsingPath(const std::string& path) const {
  for (size_t i = 0; i < mList.size(); ++i)
    if (mList[i]->path() == path) return i;
  return kVolumeNotFound;
}

std::shared_ptr<VolumeInfo> VolumeInfoList::findUsingBSDName(const std::string& name) const {
  size_t i = indexUsingBSDName(name);
  // The not-found value is far beyond the list's end, so it must be tested before indexing.
  return i == kVolumeNotFound ? nullptr : mList[i];
}

std::shared_ptr<VolumeInfo> VolumeInfoList::findUsingPath(const std::string& path) const {
  size_t i = indexUsingPath(path);
  return i == kVolumeNotFound ? nullptr : mList[i];
}

bool IsListedVolume(const std::string& path) {
  auto info = VolumeInfo::volumeInfoForPath(path);
  if (!info) return false;
  std::string name = info->bsdName();
  bool hidden = false;
  // A volume is left out only on a definite "hidden"; when the question fails, it is still listed.
  if (!name.empty() && volumeHiddenFromBrowser(name.c_str(), &hidden) == 0 && hidden) return false;
  return true;
}

std::vector<std::string> ListedVolumePaths() {
  std::vector<MountTableEntry> table;
  std::vector<std::string> paths;
  if (ReadMountTable(&table) != 0) return paths;
  for (const auto& e : table) {
    // A target can occur twice when mounts are stacked on one folder; the first occurrence keeps
    // its place.
    if (std::find(paths.begin(), paths.end(), e.target) != paths.end()) continue;
    if (IsListedVolume(e.target)) paths.push_back(e.target);
  }
  return paths;
}
