// The published media as files: one folder per original, named by the original's kernel name,
// holding "Preview Disk" and, for a locked original, "Locked Original Disk" (library/host's
// PreviewMediaNames), each a read-only file of the original's size whose reads are composed by
// the medium's read path. The driver attaches each file to a loop device; the file system is
// served through the platform's FUSE file server, whose threads make the calls here (several
// at a time) while the driver's own thread adds, stops and removes media.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "FuseSession.h"
#include "LoopDevices.h"
#include "PreviewReadPath.h"

// One published medium. Reads are served while it is serving; once stopped every read fails
// with EIO, whoever still holds its file or its loop device.
class PreviewMedium {
 public:
  PreviewMedium(std::string originalName, std::string kind, uint64_t sizeBytes, std::unique_ptr<PreviewReadPath> path);
  PreviewMedium(const PreviewMedium&) = delete;
  PreviewMedium& operator=(const PreviewMedium&) = delete;

  const std::string& OriginalName() const { return mOriginalName; }
  // kPreviewDiskMediumName or kLockedOriginalMediumName.
  const std::string& Kind() const { return mKind; }
  uint64_t SizeBytes() const { return mSizeBytes; }

  // Reads up to length bytes at offset: *done is short at the end of the medium and 0 past
  // it. 0, or EIO when the medium has stopped or the read path failed.
  int Read(uint64_t offset, size_t length, char* buffer, size_t* done);
  // From now on every read fails; returns once the reads in flight have ended.
  void StopServing();
  bool IsServing() const;

  // The loop device the medium is attached to.
  LoopAttachment& Loop() { return mLoop; }

 private:
  friend class PreviewMediaFileSystem;
  const std::string mOriginalName;
  const std::string mKind;
  const uint64_t mSizeBytes;
  std::unique_ptr<PreviewReadPath> mPath;
  mutable std::mutex mMutex;
  std::condition_variable mIdle;
  bool mServing = true;
  uint32_t mInFlight = 0;
  uint64_t mInode = 0;  // set by the file system
  LoopAttachment mLoop;
};

class PreviewMediaFileSystem final : public FuseFileSystem {
 public:
  PreviewMediaFileSystem();

  // Puts the medium's file into its original's folder (made when missing). False when that
  // folder holds a medium of that kind already.
  bool Add(const std::shared_ptr<PreviewMedium>& medium);
  // Takes the medium's file away, and its folder when that is left empty.
  void Remove(const PreviewMedium* medium);

  uint64_t RootInode() const override { return kRootInode; }
  int Lookup(uint64_t parent, const std::string& name, FuseItemAttributes* item) override;
  int GetAttributes(uint64_t inode, FuseItemAttributes* item) override;
  int ReadFolder(uint64_t inode, uint64_t position, const FolderEntrySink& add) override;
  uint64_t ParentOf(uint64_t inode) override;
  int Open(uint64_t inode, uint64_t* handle) override;
  int Read(uint64_t inode, uint64_t handle, uint64_t offset, size_t size, char* buffer, size_t* done) override;
  void Release(uint64_t inode, uint64_t handle) override;
  int ReadLink(uint64_t inode, std::string* target) override;
  int ListAttributes(uint64_t inode, std::vector<std::string>* names) override;
  int GetAttribute(uint64_t inode, const std::string& name, size_t maxSize, std::string* value,
                   uint64_t* fullSize) override;
  int GetVolumeFigures(FuseVolumeFigures* figures) override;

 private:
  static constexpr uint64_t kRootInode = 1;
  struct Folder {
    uint64_t inode = 0;
    std::map<std::string, std::shared_ptr<PreviewMedium>> media;  // by kind
  };
  FuseItemAttributes FolderAttributes(uint64_t inode) const;
  FuseItemAttributes FileAttributes(const PreviewMedium& medium) const;
  std::shared_ptr<PreviewMedium> FileOf(uint64_t inode) const;  // under mMutex

  mutable std::mutex mMutex;
  std::map<std::string, Folder> mFolders;  // by original name
  // Inodes are never given twice, so a name the kernel still knows cannot reach a newcomer.
  uint64_t mNextInode = kRootInode + 1;
  int64_t mCreated = 0;
};
