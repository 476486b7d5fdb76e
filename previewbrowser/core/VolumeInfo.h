// A mounted volume as the preview browser lists it, and a pane's list of them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

enum PreviewVolumeType : int32_t { kPreviewVolumeUnknown = 0, kPreviewVolumeOriginal = 1, kPreviewVolumePreview = 2 };

// Every accessor takes the record's own lock, so threads may share a record.
class VolumeInfo {
 public:
  // A record of the volume mounted at path; nothing when no volume is mounted there.
  static std::shared_ptr<VolumeInfo> volumeInfoForPath(const std::string& path);

  std::string path() const;
  std::string bsdName() const;
  std::string displayName() const;
  std::string fileSystemType() const;
  std::string description() const;
  bool writable() const;
  bool unmountable() const;
  int32_t volumeType() const;
  void setPath(const std::string& v);
  void setBsdName(const std::string& v);
  void setDisplayName(const std::string& v);
  void setFileSystemType(const std::string& v);
  void setDescription(const std::string& v);
  void setWritable(bool v);
  void setUnmountable(bool v);
  void setVolumeType(int32_t v);

 private:
  mutable std::mutex mLock;
  std::string mPath, mBsdName, mDisplayName, mFileSystemType, mDescription;
  bool mWritable = false;
  bool mUnmountable = false;
  int32_t mVolumeType = kPreviewVolumeUnknown;
};

inline constexpr size_t kVolumeNotFound = static_cast<size_t>(INT64_MAX);

class VolumeInfoList {
 public:
  const std::vector<std::shared_ptr<VolumeInfo>>& volInfoList() const { return mList; }
  void add(std::shared_ptr<VolumeInfo> info) { mList.push_back(std::move(info)); }
  // Removes every entry of that path (an unmount). The number removed.
  size_t removeUsingPath(const std::string& path);
  size_t indexUsingBSDName(const std::string& name) const;
  size_t indexUsingPath(const std::string& path) const;
  std::shared_ptr<VolumeInfo> findUsingBSDName(const std::string& name) const;
  std::shared_ptr<VolumeInfo> findUsingPath(const std::string& path) const;

 private:
  std::vector<std::shared_ptr<VolumeInfo>> mList;
};

// The mount points the browser lists, in mount-table order: every local volume that
// volumeHiddenFromBrowser does not hide (a volume without a device name counts as not hidden).
std::vector<std::string> ListedVolumePaths();
// Whether the browser lists the volume mounted at path (a mount event's mount point).
bool IsListedVolume(const std::string& path);
