// Counting a preview's items through its mount or from its device.
#include "PreviewItemCount.h"

#include <cerrno>
#include <set>
#include <vector>

#include "FolderWalk.h"
#include "KernelFileSystems.h"
#include "core/Log.h"
#include "core/ProgressUpdater.h"
#include "volume/FolderReader.h"

namespace {

constexpr uint64_t kCountRootParentID = 1;
constexpr uint64_t kCountRootID = 2;
// Folders deeper than this are not entered (a walk never ends on a damaged one otherwise).
constexpr int kDeepestCountedFolder = 4096;
constexpr int kCountPermissionDenied = EPERM;
constexpr int kCountAccessDenied = EACCES;

const char* const kSpecialFolderNames[] = {"Trash", "Desktop Folder", "Temporary Items", "TheVolumeSettingsFolder",
                                           "TheFindByContentFolder"};

// The mount's folders, read through the kernel.
class MountedFolders {
 public:
  using Folder = WalkFolder;
  int OpenRoot(const std::string& mountFolder, Folder* root) { return root->Open(mountFolder.c_str()); }
  int OpenChild(Folder& parent, const WalkEntry& entry, Folder* child) {
    return child->OpenChild(parent, entry.name.c_str());
  }
  int Next(Folder& folder, WalkEntry* entry, bool* done) { return folder.Next(entry, done); }
  int Close(Folder& folder) { return folder.Close(); }
};

// The device's folders, read with the folder reader as the mount program serves them: hidden
// items and entries without a usable number or name left out, each entry's kind as its mode
// gives it (the record's kind winning over mode bits that say otherwise), its CNID its number.
// A listing that fails ends after the entries it gave, as a listing through the mount does.
class DeviceFolders {
 public:
  struct Folder {
    std::vector<WalkEntry> entries;
    size_t next = 0;
    StatusCode listed = kNoErr;
  };
  explicit DeviceFolders(FolderReader& reader) : mReader(reader) {}

  int OpenChild(Folder&, const WalkEntry& entry, Folder* child) {
    List(static_cast<uint32_t>(entry.inode), child);
    return 0;
  }
  int Next(Folder& folder, WalkEntry* entry, bool* done) {
    *done = false;
    if (folder.next < folder.entries.size()) {
      *entry = std::move(folder.entries[folder.next++]);
      return 0;
    }
    if (folder.listed != kNoErr) return kIOErrno;
    *done = true;
    return 0;
  }
  int Close(Folder& folder) {
    folder = Folder();
    return 0;
  }

  void List(uint32_t cnid, Folder* folder) {
    folder->listed = mReader.ListFolder(cnid, 0, false, [folder](const FolderReaderItem& item, uint64_t) {
      if (item.hidden || item.cnid < kFolderReaderRootCNID || item.name.empty() || item.name == "." ||
          item.name == "..")
        return true;
      WalkEntry entry;
      entry.name = item.name;
      entry.kind = KindOf(item);
      entry.inode = item.cnid;
      entry.linkCount = item.linkCount == 0 ? 1 : item.linkCount;
      folder->entries.push_back(std::move(entry));
      return true;
    });
  }

 private:
  static WalkEntryKind KindOf(const FolderReaderItem& item) {
    if (item.kind == FolderReaderItemKind::Folder) return WalkEntryKind::kFolder;
    if (item.kind == FolderReaderItemKind::Symlink) return WalkEntryKind::kOther;
    const uint16_t type = item.mode & kFolderReaderModeTypeMask;
    return type == 0 || type == kFolderReaderModeFile || type == kFolderReaderModeFolder ? WalkEntryKind::kFile
                                                                                           : WalkEntryKind::kOther;
  }

  FolderReader& mReader;
};

template <typename Source>
class PreviewCounter {
 public:
  PreviewCounter(Source& source, const std::set<uint64_t>& specials, bool trackLinks)
      : mSource(source), mSpecials(specials), mTrackLinks(trackLinks) {}

  StatusCode CountFolder(typename Source::Folder& folder, const std::string& shownPath, bool hidden, int depth) {
    StatusCode error = kNoErr;
    WalkEntry entry;
    bool done = false;
    while (error == kNoErr) {
      const int read = mSource.Next(folder, &entry, &done);
      if (read != 0) return read;
      if (done) break;
      const bool dotName = !entry.name.empty() && entry.name[0] == '.';
      if (entry.kind == WalkEntryKind::kFile) {
        if (entry.statError != 0) {
          WriteLogMessage("ERROR: Vertical stat failed for F: '%s'. (%ld)\n", EscapeLogText(entry.name.c_str()).c_str(),
                          static_cast<long>(entry.statError));
          if (!dotName) error = entry.statError;
        } else {
          ++counts.files;
          ProgressAddSteps(1);
          if (!hidden && !dotName) ++counts.visible;
        }
      } else if (entry.kind == WalkEntryKind::kFolder) {
        if (entry.statError != 0) {
          WriteLogMessage("ERROR: Vertical stat failed for D: '%s'. (%ld)\n", EscapeLogText(entry.name.c_str()).c_str(),
                          static_cast<long>(entry.statError));
          if (!dotName) error = entry.statError;
        } else if (!mEntered.insert(entry.inode).second) {
          // A folder met before: a directory hard link seen again (counted again where links
          // are not told apart), or a loop. It is never entered twice.
          if (!mTrackLinks) {
            ++counts.folders;
            if (!dotName && !hidden && entry.inode > kCountRootID && !mSpecials.count(entry.inode)) ++counts.visible;
          }
          ProgressAddSteps(1);
        } else {
          ++counts.folders;
          bool childHidden = false;
          if (entry.inode > kCountRootID && !mSpecials.count(entry.inode)) {
            if (!dotName && !hidden) ++counts.visible;
            childHidden = dotName;
          }
          ProgressAddSteps(1);
          error = Enter(folder, entry, shownPath, childHidden, depth + 1);
        }
      }
      if (error == kNoErr && ProgressIsCancelRequested()) error = kUserCanceledErr;
    }
    return error;
  }

  PreviewItemCounts counts;

 private:
  StatusCode Enter(typename Source::Folder& parent, const WalkEntry& entry, const std::string& parentPath, bool hidden,
                   int depth) {
    const std::string shownPath = parentPath + "/" + entry.name;
    if (depth > kDeepestCountedFolder) {
      WriteLogMessage("ERROR: Folder nested too deeply: '%s'.\n", EscapeLogText(shownPath.c_str()).c_str());
      return kNoErr;
    }
    typename Source::Folder child;
    const int opened = mSource.OpenChild(parent, entry, &child);
    if (opened == kCountPermissionDenied || opened == kCountAccessDenied) {
      WriteLogMessage("ERROR: Permission denied for: %s\n", EscapeLogText(shownPath.c_str()).c_str());
      return kNoErr;
    }
    if (opened != 0) {
      WriteLogMessage("ERROR: Set CWD failed for '%s'. (%ld)\n", EscapeLogText(shownPath.c_str()).c_str(),
                      static_cast<long>(opened));
      return opened;
    }
    StatusCode error = CountFolder(child, shownPath, hidden, depth);
    const int closed = mSource.Close(child);
    if (error == kNoErr && closed != 0) error = closed;
    return error;
  }

  Source& mSource;
  const std::set<uint64_t>& mSpecials;
  bool mTrackLinks;
  std::set<uint64_t> mEntered;
};

// The reader's item of a name in the root as a look-up through the mount finds it: by the
// volume's key order, else by the exact name among the root's entries; hidden items are not found.
bool LookUpInRoot(FolderReader& reader, const char* name, uint64_t* cnid) {
  FolderReaderItem item;
  StatusCode status = reader.LookUp(kFolderReaderRootCNID, name, &item);
  if (status == kNoSuchEntryErr) {
    reader.ListFolder(kFolderReaderRootCNID, 0, true, [&](const FolderReaderItem& entry, uint64_t) {
      if (entry.name != name) return true;
      item = entry;
      status = kNoErr;
      return false;
    });
  }
  if (status != kNoErr || item.hidden || item.cnid < kFolderReaderRootCNID) return false;
  *cnid = item.cnid;
  return true;
}

}  // namespace

bool CountMountedPreviewItems(const std::string& mountFolder, bool trackLinks, PreviewItemCounts* counts,
                              StatusCode* walkStatus) {
  if (mountFolder.empty()) return false;
  // The special folders of the root: the root's parent and the root, then those of these
  // names that exist.
  std::set<uint64_t> specials = {kCountRootParentID, kCountRootID};
  for (const char* name : kSpecialFolderNames) {
    uint64_t inode = 0;
    if (InodeNoFollow((mountFolder + "/" + name).c_str(), &inode) == 0) specials.insert(inode);
  }
  MountedFolders source;
  WalkFolder root;
  if (source.OpenRoot(mountFolder, &root) != 0) return false;
  PreviewCounter<MountedFolders> counter(source, specials, trackLinks);
  *walkStatus = counter.CountFolder(root, "", false, 0);
  source.Close(root);
  *counts = counter.counts;
  return true;
}

bool CountPreviewDeviceItems(const std::string& deviceName, bool trackLinks, PreviewItemCounts* counts,
                             StatusCode* walkStatus) {
  if (deviceName.empty()) return false;
  FolderReader reader;
  // Read direct, past the page cache: the preview's bytes come from this process's memory, and
  // a cached read makes the kernel fill fresh pages for the whole new catalog, read once, on
  // top of the copy the driver makes of each answer.
  if (reader.Open(deviceName.c_str()) != kNoErr) return false;
  FolderReaderItem rootItem;
  if (reader.GetItem(kFolderReaderRootCNID, &rootItem) != kNoErr || rootItem.kind != FolderReaderItemKind::Folder)
    return false;
  std::set<uint64_t> specials = {kCountRootParentID, kCountRootID};
  for (const char* name : kSpecialFolderNames) {
    uint64_t cnid = 0;
    if (LookUpInRoot(reader, name, &cnid)) specials.insert(cnid);
  }
  DeviceFolders source(reader);
  DeviceFolders::Folder root;
  source.List(kFolderReaderRootCNID, &root);
  PreviewCounter<DeviceFolders> counter(source, specials, trackLinks);
  *walkStatus = counter.CountFolder(root, "", false, 0);
  *counts = counter.counts;
  return true;
}

bool KernelMountsPreview(const std::string& deviceName, const std::string& procFileSystems) {
  FolderReader reader;
  FolderReaderVolumeInfo info;
  if (deviceName.empty() || reader.OpenThroughCache(deviceName.c_str()) != kNoErr || reader.GetVolumeInfo(&info) != kNoErr)
    return KernelHasFileSystem("hfsplus", procFileSystems) || KernelHasFileSystem("hfs", procFileSystems);
  return KernelHasFileSystem(info.kind == FolderReaderVolumeKind::HFS ? "hfs" : "hfsplus", procFileSystems);
}
