// The walk and the deletion, one folder stream per level.
#include "DirectoryIterator.h"

#include <cerrno>

#include "ItemProbes.h"
#include "WorkingFolder.h"

namespace DirectoryIterator {

namespace {

// Walks and deletes folder trees one folder at a time, entering each folder by path under the
// shared working-folder lock and working there on bare names. iterateDirectory() and
// deleteDirectoryContents() make the starting path absolute, save the caller's working folder,
// note the starting folder's device and hand over to IterateLevel() or DeleteLevel(), which call
// themselves for subfolders. The walk keeps its position in one IterateDirectoryData shared by its
// levels, while the deletion passes folder and depth as arguments. Finish() goes back to the saved
// folder and turns the status into the answer.
constexpr int kSavingFailed = -50;
constexpr uint16_t kFinderHasBundleBit = 0x2000;

// State of one walk, shared by reference between its levels. IterateLevel() opens name inside
// folderPath, so both must be set before it is called. name and attributes are overwritten by each
// item, those of deeper levels included, and stop also ends the loops of the levels above.
struct IterateDirectoryData {
  DirectoryIteratorDelegate* delegate = nullptr;
  FilePath folderPath;
  FullFSItemAttrs attributes;
  std::string name;
  void* userInfo = nullptr;
  int32_t userInfoID = 0;
  uint64_t maxLevels = 0;
  uint64_t currentLevel = 0;
  uint64_t rootDevice = 0;
  bool stop = false;
  bool iterateBundles = false;
  bool iterateHiddenFiles = false;
  bool iterateDirectoryHardLinks = false;
  bool lowNumbersHidden = false;
};

struct DeleteDirectoryData {
  uint64_t rootDevice = 0;
  bool deleteDirectoryHardLinks = false;
  bool lowNumbersHidden = false;
};

void SetError(int* error, int value) {
  if (error) *error = value;
}

// Entries neither the walk nor the deletion touch, by what the folder itself says.
bool SkippedEntry(const FolderEntry& e, bool lowNumbersHidden) {
  if (e.name == "." || e.name == ".." || e.name == "Deleted Users") return true;
  // Where low numbers are hidden, an entry numbered 15 is passed over and 16 is the first one
  // kept.
  if (lowNumbersHidden && e.inode < 16) return true;
  return e.kind == EntryKind::kOther;
}

// The next entry the walk or the deletion may touch: 0, ENOENT at the end, or the error.
int NextKeptEntry(FolderStream& stream, bool lowNumbersHidden, FolderEntry* entry) {
  // Skipped entries are read past here, so a caller sees either a kept entry with status 0 or a
  // status that ends its loop. With such a status the entry may still hold the last skipped one.
  for (;;) {
    int status = stream.Next(entry);
    if (status != 0 || !SkippedEntry(*entry, lowNumbersHidden)) return status;
  }
}

// A relative starting path is made absolute: the walk enters folders afresh for each entry.
FilePath Absolute(const FilePath& path) {
  if (path.isAbsolutePath()) return path;
  auto cwd = FilePath::currentWorkingDirectoryFilePath(nullptr);
  // Without a known working folder the path stays relative and is used as given.
  if (!cwd) return path;
  FilePath whole = *cwd;
  // With /data as the working folder, x/y becomes /data/x/y.
  for (const auto& c : path.pathComponents())
    if (!c.empty()) whole.addPathComponent(c);
  return whole;
}

int IterateLevel(IterateDirectoryData& s) {
  // With maxLevels 1 the starting folder is entered at level 0 and its items are reported at level
  // 1; the call for a subfolder then finds 1 >= 1 and returns at once.
  if (s.maxLevels != 0 && s.currentLevel >= s.maxLevels) return 0;
  if (s.currentLevel >= kDirectoryDepthLimit) return ELOOP;
  int error = 0;
  if (!FilePath::changeWorkingDirectory(s.folderPath, true, &error)) return 0;
  FolderStream stream;
  error = stream.Open(s.name.c_str());
  FilePath::unlockWorkingDirectory();
  // An unreadable folder counts as empty, so the level above goes on with its next entry; any
  // other error ends the walk.
  if (error != 0) return error == EACCES ? 0 : error;
  // The returns above come before this change of position and have nothing to undo. The loop below
  // leaves only by its condition or by break, so the lines after it restore folderPath and
  // currentLevel for the level above.
  s.folderPath.addPathComponent(s.name);
  s.currentLevel += 1;
  while (error == 0 && !s.stop) {
    FolderEntry entry;
    int r = NextKeptEntry(stream, s.lowNumbersHidden, &entry);
    if (r == ENOENT) break;
    if (r != 0) {
      error = r;
      break;
    }
    // The folder is entered anew for each entry, because the lock was released for the delegate
    // and the descent and the working folder may have moved since.
    if (!FilePath::changeWorkingDirectory(s.folderPath, true, nullptr)) continue;
    ItemIdentity identity;
    r = ReadItemIdentity(entry.name.c_str(), false, &identity);
    if (r != 0) {
      FilePath::unlockWorkingDirectory();
      error = r;
      break;
    }
    // Comparing devices keeps the walk on the starting folder's volume: a folder on which another
    // volume is mounted is neither reported nor entered.
    if ((!identity.isFolder && !identity.isRegular && !identity.isLink) || identity.device != s.rootDevice) {
      FilePath::unlockWorkingDirectory();
      continue;
    }
    const bool isDir = identity.isFolder;
    if (!s.iterateHiddenFiles && entry.name != "Library" && isHiddenItem(entry.name.c_str(), !isDir, nullptr)) {
      FilePath::unlockWorkingDirectory();
      continue;
    }
    bool hardLink = false;
    if (isDir) {
      r = getFullDirectoryAttrs(entry.name.c_str(), &s.attributes.directory);
      // Kept in a local, since s.attributes is overwritten by the next item.
      hardLink = r == 0 && isDirectoryHardLink(entry.name.c_str(), &s.attributes.directory);
    } else {
      r = getFullFileAttrs(entry.name.c_str(), &s.attributes.file);
    }
    // Released before the delegate is called, because a delegate such as the copy task enters
    // folders of its own.
    FilePath::unlockWorkingDirectory();
    if (r != 0) {
      error = r;
      break;
    }
    const std::string& reported = isDir ? s.attributes.directory.name : s.attributes.file.name;
    // The reported name is also the one the next IterateLevel() opens when it descends.
    s.name = reported.empty() ? entry.name : reported;
    if (s.delegate) {
      s.stop = s.delegate->directoryIterator(s.folderPath, s.currentLevel, s.attributes, isDir, s.name.c_str(),
                                             s.userInfo, s.userInfoID);
    }
    // A directory hard link or a package has been reported by now; these tests only decide whether
    // its contents are walked too.
    if (!s.stop && isDir && (!hardLink || s.iterateDirectoryHardLinks)) {
      if (!s.iterateBundles && IsPackageFolder(s.name, s.attributes.directory)) continue;
      error = IterateLevel(s);
    }
  }
  stream.Close();
  s.currentLevel -= 1;
  s.folderPath.removeLastPathComponent();
  // EACCES met on an item ends this level but not the walk: the level above sees 0 and carries on.
  return error == EACCES ? 0 : error;
}

// Empties the folder but leaves it in place: a subfolder is emptied by the recursive call and then
// removed by the level that holds it. The first error ends the levels above too, so what was
// removed stays removed and the rest is left.
int DeleteLevel(const FilePath& folder, DeleteDirectoryData& s, uint64_t depth) {
  if (depth >= kDirectoryDepthLimit) return ELOOP;
  int error = 0;
  // A failed entry that gives no code becomes ENOTDIR, so it cannot pass for success.
  if (!FilePath::changeWorkingDirectory(folder.parent(), true, &error)) return error ? error : ENOTDIR;
  FolderStream stream;
  error = stream.Open(folder.lastPathComponent().c_str());
  FilePath::unlockWorkingDirectory();
  if (error != 0) return error;
  while (error == 0) {
    FolderEntry entry;
    int r = NextKeptEntry(stream, s.lowNumbersHidden, &entry);
    if (r == ENOENT) break;
    if (r != 0) {
      error = r;
      break;
    }
    if (!FilePath::changeWorkingDirectory(folder, true, &r)) {
      error = r ? r : ENOTDIR;
      break;
    }
    ItemIdentity identity;
    r = ReadItemIdentity(entry.name.c_str(), false, &identity);
    FilePath::unlockWorkingDirectory();
    if (r != 0) {
      error = r;
      break;
    }
    if (identity.device != s.rootDevice) continue;  // another volume mounted here stays
    const FilePath child = FilePath::WithParent(folder, entry.name);
    if (identity.isFolder && !s.deleteDirectoryHardLinks && isDirectoryHardLink(entry.name.c_str(), nullptr)) continue;
    // The lock goes first: a locked folder could not lose its contents, a locked file its name.
    if (!FilePath::unlockItem(child, &r)) {
      error = r;
      break;
    }
    if (identity.isFolder && (error = DeleteLevel(child, s, depth + 1)) != 0) break;
    // Entered again, because the unlocking and the recursive call above work with the lock
    // released.
    if (!FilePath::changeWorkingDirectory(folder, true, &r)) {
      error = r ? r : ENOTDIR;
      break;
    }
    error = identity.isFolder ? RemoveFolderNamed(entry.name.c_str()) : RemoveFileNamed(entry.name.c_str());
    FilePath::unlockWorkingDirectory();
  }
  return error;
}

// Back to the saved working folder; the answer and error of the whole call.
bool Finish(const Descriptor& saved, int status, int* error) {
  ReturnToFolder(saved);
  // On success the caller's error variable is left as it was, so it should start at 0 if it is
  // read without looking at the answer.
  if (status != 0) {
    SetError(error, status);
    return false;
  }
  return true;
}

}  // namespace

// The bundle bit decides first, then the text after the last dot, compared with case: "Tool.app"
// is a package, while "Tool.APP", "Tool.app.old" and a name without a dot are not.
bool IsPackageFolder(const std::string& name, const FullDirectoryAttrs& attrs) {
  if (FinderFlagsOf(attrs.finderInfo) & kFinderHasBundleBit) return true;
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return false;
  const std::string extension = name.substr(dot + 1);
  for (const char* known : {"app", "bundle", "framework", "plugin", "kext", "pkg", "mpkg", "rtfd", "component"})
    if (extension == known) return true;
  return false;
}

bool iterateDirectory(const FilePath& given, uint64_t maxLevels, bool iterateBundles, bool iterateHiddenFiles,
                      bool iterateDirectoryHardLinks, DirectoryIteratorDelegate* delegate, void* userInfo,
                      int32_t userInfoID, int* error) {
  const FilePath start = Absolute(given);
  Descriptor saved;
  // A failure to save the working folder is answered with the fixed code here and in
  // deleteDirectory(), not with the status KeepWorkingFolder() gave.
  if (KeepWorkingFolder(&saved) != 0) {
    SetError(error, kSavingFailed);
    return false;
  }
  // Each level is entered once as the walk goes down, not from "/" for every item.
  FilePath::FolderTrail trail;
  int status = 0;
  if (!FilePath::changeWorkingDirectory(start.parent(), true, &status)) {
    SetError(error, status);
    return true;
  }
  IterateDirectoryData s;
  s.name = start.lastPathComponent();
  ItemIdentity identity;
  status = ReadItemIdentity(s.name.c_str(), false, &identity);
  // Linux has no directory hard links (a folder's link count is 2 and one per subfolder), so
  // the starting folder is never taken for one.
  FilePath::unlockWorkingDirectory();
  if (status != 0) return Finish(saved, status, error);
  s.delegate = delegate;
  // The position starts at the parent, since IterateLevel() enters folderPath, opens name there
  // and only then appends it.
  s.folderPath = start.parent();
  s.userInfo = userInfo;
  s.userInfoID = userInfoID;
  s.maxLevels = maxLevels;
  s.rootDevice = identity.device;
  s.iterateBundles = iterateBundles;
  s.iterateHiddenFiles = iterateHiddenFiles;
  s.iterateDirectoryHardLinks = iterateDirectoryHardLinks;
  s.lowNumbersHidden = HidesLowFileNumbers(start.string().value_or("").c_str());
  return Finish(saved, IterateLevel(s), error);
}

bool deleteDirectoryContents(const FilePath& given, bool deleteDirectoryHardLinks, int* error) {
  const FilePath folder = Absolute(given);
  Descriptor saved;
  int status = KeepWorkingFolder(&saved);
  if (status != 0) {
    SetError(error, status);
    return false;
  }
  if (!FilePath::changeWorkingDirectory(folder.parent(), true, &status)) {
    SetError(error, status ? status : ENOTDIR);
    return false;
  }
  ItemIdentity identity;
  status = ReadItemIdentity(folder.lastPathComponent().c_str(), false, &identity);
  FilePath::unlockWorkingDirectory();
  // Only a folder is emptied; anything else is refused before an entry is read.
  if (status == 0 && !identity.isFolder) status = ENOTDIR;
  if (status == 0) {
    DeleteDirectoryData s;
    s.rootDevice = identity.device;
    s.deleteDirectoryHardLinks = deleteDirectoryHardLinks;
    s.lowNumbersHidden = HidesLowFileNumbers(folder.string().value_or("").c_str());
    status = DeleteLevel(folder, s, 0);
  }
  return Finish(saved, status, error);
}

bool deleteDirectory(const FilePath& given, bool deleteDirectoryHardLinks, int* error) {
  const FilePath folder = Absolute(given);
  Descriptor saved;
  if (KeepWorkingFolder(&saved) != 0) {
    SetError(error, kSavingFailed);
    return false;
  }
  int status = 0;
  // A folder whose parent cannot be entered is not deleted: that is a failure, never a success.
  if (!FilePath::changeWorkingDirectory(folder.parent(), true, &status)) {
    ReturnToFolder(saved);
    SetError(error, status ? status : ENOTDIR);
    return false;
  }
  const std::string name = folder.lastPathComponent();
  // Tested before the lock is cleared or anything inside is deleted, so a refused folder stays as
  // it was.
  if (!deleteDirectoryHardLinks && isDirectoryHardLink(name.c_str(), nullptr)) {
    FilePath::unlockWorkingDirectory();
    ReturnToFolder(saved);
    SetError(error, EPERM);
    return false;
  }
  FilePath::unlockWorkingDirectory();
  // A locked folder could not lose its contents: its lock goes first.
  if (!FilePath::unlockItem(folder, &status) || !deleteDirectoryContents(folder, deleteDirectoryHardLinks, &status)) {
    ReturnToFolder(saved);
    SetError(error, status);
    return false;
  }
  if (!FilePath::changeWorkingDirectory(folder.parent(), true, &status)) {
    ReturnToFolder(saved);
    SetError(error, status ? status : ENOTDIR);
    return false;
  }
  // The folder's own removal comes last, once deleteDirectoryContents() has succeeded.
  status = RemoveFolderNamed(name.c_str());
  FilePath::unlockWorkingDirectory();
  return Finish(saved, status, error);
}

}  // namespace DirectoryIterator
