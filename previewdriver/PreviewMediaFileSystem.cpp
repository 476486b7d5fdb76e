// The media folder tree served over FUSE.
#include "PreviewMediaFileSystem.h"

#include <algorithm>
#include <chrono>

#include "core/StatusCodes.h"

namespace {

// stat's type bits and the owner-only permissions of the tree.
constexpr uint32_t kFolderMode = 0040000 | 0500;
constexpr uint32_t kFileMode = 0100000 | 0400;

}  // namespace

PreviewMedium::PreviewMedium(std::string originalName, std::string kind, uint64_t sizeBytes,
                             std::unique_ptr<PreviewReadPath> path)
    : mOriginalName(std::move(originalName)), mKind(std::move(kind)), mSizeBytes(sizeBytes), mPath(std::move(path)) {}

// The read itself runs outside the lock, so several can go on at once; the counter tells
// StopServing when the last has ended.
int PreviewMedium::Read(uint64_t offset, size_t length, char* buffer, size_t* done) {
  *done = 0;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // The check and the count happen under one lock, so a read either sees the stop and fails, or
    // is counted and waited for.
    if (!mServing || !mPath) return kIOErrno;
    ++mInFlight;
  }
  int status = 0;
  // A read at or past the end, or of no bytes, succeeds with *done at 0. The test also keeps the
  // subtraction below from wrapping.
  if (offset < mSizeBytes && length > 0) {
    // In a medium of 1048576 bytes, a read of 4096 bytes at 1046528 is cut to the 2048 that
    // remain.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(length, mSizeBytes - offset));
    // The part is delivered whole or not at all: any failure of the read path becomes EIO with
    // *done still 0.
    status = mPath->Read(offset, buffer, take) == kNoErr ? 0 : kIOErrno;
    if (status == 0) *done = take;
  }
  std::lock_guard<std::mutex> lock(mMutex);
  // Notified while the lock is held, so StopServing cannot return, and its caller drop the medium,
  // before this read has finished with the condition variable.
  if (--mInFlight == 0) mIdle.notify_all();
  return status;
}

// The flag is cleared before waiting, so no new read can extend the wait. After the return nothing
// uses the read path, and the sources it points to may be freed. Calling it from within a read of
// the same medium would wait forever; a second call returns at once.
void PreviewMedium::StopServing() {
  std::unique_lock<std::mutex> lock(mMutex);
  mServing = false;
  mIdle.wait(lock, [this] { return mInFlight == 0; });
}

bool PreviewMedium::IsServing() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mServing;
}

// The time is taken once and reported as the access, modify and change time of all folders and
// files, so repeated queries agree.
PreviewMediaFileSystem::PreviewMediaFileSystem()
    : mCreated(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count()) {}

bool PreviewMediaFileSystem::Add(const std::shared_ptr<PreviewMedium>& medium) {
  if (!medium) return false;
  std::lock_guard<std::mutex> lock(mMutex);
  Folder& folder = mFolders[medium->OriginalName()];
  // Inode 0 marks a folder the line above has just made, as numbering starts at 2. The first
  // medium of the first original thus gives folder 2 and file 3, and its second medium file 4.
  if (folder.inode == 0) folder.inode = mNextInode++;
  // A refusal leaves no empty folder behind, because a folder that holds this kind existed before
  // the call.
  if (folder.media.count(medium->Kind()) != 0) return false;
  medium->mInode = mNextInode++;
  folder.media[medium->Kind()] = medium;
  return true;
}

void PreviewMediaFileSystem::Remove(const PreviewMedium* medium) {
  if (!medium) return;
  std::lock_guard<std::mutex> lock(mMutex);
  auto folder = mFolders.find(medium->OriginalName());
  if (folder == mFolders.end()) return;
  auto file = folder->second.media.find(medium->Kind());
  // The address is compared, not just the names, so removing an old medium cannot take away
  // another one published under the same original and kind. The erase may drop the last reference,
  // so medium is not touched after it.
  if (file != folder->second.media.end() && file->second.get() == medium) folder->second.media.erase(file);
  if (folder->second.media.empty()) mFolders.erase(folder);
}

FuseItemAttributes PreviewMediaFileSystem::FolderAttributes(uint64_t inode) const {
  FuseItemAttributes item;
  item.inode = inode;
  item.mode = kFolderMode;
  item.linkCount = 2;
  item.accessSeconds = item.modifySeconds = item.changeSeconds = mCreated;
  return item;
}

FuseItemAttributes PreviewMediaFileSystem::FileAttributes(const PreviewMedium& medium) const {
  FuseItemAttributes item;
  item.inode = medium.mInode;
  item.mode = kFileMode;
  item.size = medium.SizeBytes();
  item.accessSeconds = item.modifySeconds = item.changeSeconds = mCreated;
  return item;
}

// The caller must hold mMutex, which is not recursive, so it is not taken here. The shared pointer
// returned keeps the medium alive after the caller unlocks.
std::shared_ptr<PreviewMedium> PreviewMediaFileSystem::FileOf(uint64_t inode) const {
  for (const auto& [name, folder] : mFolders) {
    for (const auto& [kind, medium] : folder.media) {
      if (medium->mInode == inode) return medium;
    }
  }
  return nullptr;
}

// The tree has two levels: names under the root are originals, names under a folder are kinds. A
// parent that is a file or has been removed matches no folder and falls through to the last
// return.
int PreviewMediaFileSystem::Lookup(uint64_t parent, const std::string& name, FuseItemAttributes* item) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (parent == kRootInode) {
    auto folder = mFolders.find(name);
    if (folder == mFolders.end()) return kNoSuchEntryErr;
    *item = FolderAttributes(folder->second.inode);
    return 0;
  }
  for (const auto& [original, folder] : mFolders) {
    if (folder.inode != parent) continue;
    auto file = folder.media.find(name);
    if (file == folder.media.end()) return kNoSuchEntryErr;
    *item = FileAttributes(*file->second);
    return 0;
  }
  return kNoSuchEntryErr;
}

int PreviewMediaFileSystem::GetAttributes(uint64_t inode, FuseItemAttributes* item) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (inode == kRootInode) {
    *item = FolderAttributes(kRootInode);
    return 0;
  }
  for (const auto& [original, folder] : mFolders) {
    if (folder.inode == inode) {
      *item = FolderAttributes(inode);
      return 0;
    }
  }
  const std::shared_ptr<PreviewMedium> medium = FileOf(inode);
  if (!medium) return kNoSuchEntryErr;
  *item = FileAttributes(*medium);
  return 0;
}

// Lists the entries under the lock but hands them to the sink after releasing it, so the sink
// never runs with mMutex held.
int PreviewMediaFileSystem::ReadFolder(uint64_t inode, uint64_t position, const FolderEntrySink& add) {
  std::vector<std::pair<std::string, FuseItemAttributes>> entries;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (inode == kRootInode) {
      for (const auto& [original, folder] : mFolders) entries.emplace_back(original, FolderAttributes(folder.inode));
    } else {
      bool found = false;
      for (const auto& [original, folder] : mFolders) {
        if (folder.inode != inode) continue;
        found = true;
        for (const auto& [kind, medium] : folder.media) entries.emplace_back(kind, FileAttributes(*medium));
      }
      // A known inode that is no folder must be a file, which gets a different error from one that
      // is gone.
      if (!found) return FileOf(inode) ? kNotAFolderErrno : kNoSuchEntryErr;
    }
  }
  for (uint64_t i = position; i < entries.size(); ++i) {
    // The number passed along is the position to resume from. If the sink takes the first of two
    // entries, with 1, and refuses the second, the next call with position 1 starts at the second.
    if (!add(entries[i].first, entries[i].second, i + 1)) break;
  }
  return 0;
}

// The argument can be ignored because folders lie directly under the root, and the root counts as
// its own parent.
uint64_t PreviewMediaFileSystem::ParentOf(uint64_t) { return kRootInode; }

// The handle is just the inode: opening creates no state, so Read ignores the handle and Release
// has nothing to free.
int PreviewMediaFileSystem::Open(uint64_t inode, uint64_t* handle) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (!FileOf(inode)) return inode == kRootInode ? kIsAFolderErrno : kNoSuchEntryErr;
  *handle = inode;
  return 0;
}

int PreviewMediaFileSystem::Read(uint64_t inode, uint64_t, uint64_t offset, size_t size, char* buffer, size_t* done) {
  std::shared_ptr<PreviewMedium> medium;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    medium = FileOf(inode);
  }
  *done = 0;
  // A file taken away while still held reads nothing any more.
  if (!medium) return kIOErrno;
  // Called without mMutex, so a slow read holds up neither lookups nor the adding and removing of
  // media; the shared pointer keeps the medium alive if it is removed meanwhile.
  return medium->Read(offset, size, buffer, done);
}

void PreviewMediaFileSystem::Release(uint64_t, uint64_t) {}

int PreviewMediaFileSystem::ReadLink(uint64_t, std::string*) { return kInvalidArgumentErr; }

int PreviewMediaFileSystem::ListAttributes(uint64_t, std::vector<std::string>* names) {
  names->clear();
  return 0;
}

// No item carries extended attributes: the list above is empty and asking for one by name finds
// none.
int PreviewMediaFileSystem::GetAttribute(uint64_t, const std::string&, size_t, std::string*, uint64_t*) {
  return kNoAttributeErrno;
}

int PreviewMediaFileSystem::GetVolumeFigures(FuseVolumeFigures* figures) {
  *figures = FuseVolumeFigures();
  figures->blockSize = 512;
  return 0;
}
