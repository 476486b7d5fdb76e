/*
 * Carries out copy, drop, delete, unlock and new-folder commands for a browser pane and decides
 * when they are offered. Copies by button and by drop meet in validateFileCopyNames, which settles
 * name clashes with the user and marks each source before startCopy receives the list. Whether a
 * target may be offered at all is judged earlier, from the volume names, locks and write
 * permission gathered in CopyTargetFacts. Plain files are removed and folders made from inside
 * their parent through InFolder. Questions and alerts leave through mCallbacks, and RefreshPane
 * brings the pane up to date after a change.
 */
#include "FileOperations.h"

#include <QCoreApplication>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "BrowserViewController.h"
#include "DirectoryIterator.h"
#include "FileUtils.h"
#include "VolumeInfo.h"

namespace {

QString OpsText(const char* text) { return QCoreApplication::translate(FileOperationsTexts::kContext, text); }

// Any step that fails gives an empty name. CopyTargetAllowed and validateDrop take an empty name
// as unknown and refuse the copy.
std::string VolumeBSDNameOf(const FilePath& path) {
  std::optional<FilePath> volume = path.volume();
  if (!volume) return {};
  std::optional<std::string> point = volume->string();
  if (!point) return {};
  std::shared_ptr<VolumeInfo> info = VolumeInfo::volumeInfoForPath(*point);
  return info ? info->bsdName() : std::string();
}

// The match is case-sensitive: "Tool.app" and a bare ".app" pass, "Tool.APP" does not.
bool EndsWithApp(const std::string& name) {
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".app") == 0;
}

// Runs step with the working folder at folder under the working-folder lock; errno of the
// step, or of entering.
// step, or of entering. The working folder is the saved one again afterwards, so that no
// volume is held busy by it.
int InFolder(const FilePath& folder, const std::function<int()>& step) {
  int error = 0;
  std::optional<FilePath> saved = FilePath::currentWorkingDirectoryFilePath(&error);
  if (!saved) saved = FilePath("/");
  // Cleared so that a failure to read the saved folder is not reported as a failure to enter the
  // new one.
  error = 0;
  int status = 0;
  if (FilePath::changeWorkingDirectory(folder, true, &error)) {
    // The step has to return its errno itself, since the calls that follow may overwrite errno.
    status = step();
    FilePath::unlockWorkingDirectory();
  } else {
    // Failing to enter must not look like success, so a missing code becomes ENOTDIR; callers read
    // 0 as done.
    status = error ? error : ENOTDIR;
  }
  int ignored = 0;
  FilePath::changeWorkingDirectory(*saved, false, &ignored);
  return status;
}

}  // namespace

bool CopyTargetAllowed(const CopyTargetFacts& facts) {
  // Both volumes must be known and different, so a copy within one volume is refused. A lock check
  // that failed counts like a lock, because the state of the target is then unknown.
  if (facts.sourceBSDName.empty() || facts.targetBSDName.empty()) return false;
  if (facts.sourceBSDName == facts.targetBSDName) return false;
  if (facts.itemLocked || facts.volumeLocked || facts.lockError != 0) return false;
  return facts.writable;
}

CopyTargetFacts CopyTargetFactsFor(const std::string& sourceVolumeBSDName, const FilePath& target) {
  CopyTargetFacts facts;
  facts.sourceBSDName = sourceVolumeBSDName;
  facts.targetBSDName = VolumeBSDNameOf(target);
  uint32_t flags = 0;
  FilePath::checkLock(target, &facts.itemLocked, &facts.volumeLocked, &flags, &facts.lockError);
  int error = 0;
  facts.writable = FilePath::hasWritePermission(target, false, &error);
  return facts;
}

bool IsAcceptableFolderName(const std::string& name) {
  // The name must be a single component. A slash would reach into another folder, and a NUL would
  // cut the name short when c_str() is handed to mkdir. "my folder" and "..." pass; "a/b" and ".."
  // do not.
  return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         name != "." && name != "..";
}

std::optional<FilePath> DraggedFilePath(const std::string& text) {
  // Only absolute paths are taken. The dot test looks at whole components, so "/a/../b" is refused
  // while "/a/b..c" passes.
  if (text.empty() || text[0] != '/' || text.find('\0') != std::string::npos) return std::nullopt;
  FilePath path(text);
  for (const std::string& component : path.pathComponents())
    if (component == "." || component == "..") return std::nullopt;
  if (!path.isAbsolutePath()) return std::nullopt;
  return path;
}

// The answer is 1000 for the default title, 1001 for the alternate and 1002 for the other one; the
// callers compare against these numbers.
int FileOperations::ask(const char* message, const QString& argument, const char* info, const char* defaultTitle,
                        const char* alternateTitle, const char* otherTitle) const {
  if (!mCallbacks.ask) return 1001;  // no one to ask: the alternate answer (Stop, Cancel)
  QString text = OpsText(message);
  // Null means the message has no placeholder; an empty argument that is not null is still filled
  // in.
  if (!argument.isNull()) text = text.arg(argument);
  return mCallbacks.ask(text, info ? OpsText(info) : QString(), defaultTitle ? OpsText(defaultTitle) : QString(),
                        alternateTitle ? OpsText(alternateTitle) : QString(),
                        otherTitle ? OpsText(otherTitle) : QString());
}

void FileOperations::errorAlert(const char* message, int code) const {
  if (mCallbacks.alert) mCallbacks.alert(OpsText(message), OpsText(FileOperationsTexts::kErrorCode).arg(code));
}

void FileOperations::RefreshPane(BrowserViewController* pane) {
  if (!pane) return;
  // Setting the folder the pane already shows serves as the reload, and the volume figures are
  // renewed along with it.
  pane->setDirectoryFilePath(pane->dirPath(), false);
  pane->updateVolumeInfo();
}

bool FileOperations::copyButtonEnabled() const {
  BrowserViewController* other = mPane->cpyTargetBrowser();
  // These tests also guard the two dereferences below.
  if (!other || mPane->selectedRows().empty() || !mPane->dirPath() || !other->dirPath()) return false;
  return CopyTargetAllowed(CopyTargetFactsFor(VolumeBSDNameOf(*mPane->dirPath()), *other->dirPath()));
}

bool FileOperations::copyButtonPressed(FileOperations& targetOperations) {
  BrowserViewController* other = targetOperations.pane();
  if (!other->dirPath() || !copyButtonEnabled()) return false;
  std::vector<FilePath> sources = mPane->selectedItemsFilePaths();
  // A copy of the path, so the target stays the one validated even if the other pane changes
  // folder while a question is open.
  const FilePath target = *other->dirPath();
  // The receiving pane's operations ask the questions and start the copy, not those of the pane
  // the items come from.
  if (!targetOperations.validateFileCopyNames(sources, target)) return false;
  if (!targetOperations.mCallbacks.startCopy) return false;
  targetOperations.mCallbacks.startCopy(std::move(sources), target, other);
  return true;
}

bool FileOperations::validateFileCopyNames(std::vector<FilePath>& sources, const FilePath& target) {
  size_t skipped = 0;
  for (FilePath& source : sources) {
    // Marks left from an earlier attempt must not decide this one.
    source.flags = 0;
    const std::string name = source.lastPathComponent();
    int error = 0;
    // A free name shows up as false with no error or with ENOENT. Any other error leaves the clash
    // undecided, and the whole copy is refused further down.
    if (FilePath::fileExists(FilePath::WithParent(target, name), &error)) {
      source.flags = kFilePathExists;
      const int answer = ask(FileOperationsTexts::kReplaceQuestion, QString::fromUtf8(name.data(),
                             static_cast<qsizetype>(name.size())), FileOperationsTexts::kCannotBeUndone,
                             FileOperationsTexts::kReplace, FileOperationsTexts::kStop,
                             FileOperationsTexts::kDontReplace);
      if (answer == 1000) {
        source.flags |= kFilePathReplace;
      } else if (answer == 1002) {
        source.flags |= kFilePathSkip;
        // With three sources, skipping two still returns true and leaves the marks for the copy to
        // follow; skipping the third as well leaves nothing to copy and returns false.
        if (++skipped == sources.size()) return false;
      } else {
        // Stop gives up the whole copy, including the items already answered with Replace.
        return false;
      }
    } else if (error != 0 && error != ENOENT) {
      return false;
    }
  }
  return true;
}

// The result is an error code, and target tells the rest: 0 with an empty target means the row
// cannot take a drop, as for a plain file. A drop between rows goes to the shown folder, and so
// does one on an ".app" folder, which is treated as an item and not as a place to put things.
// Callers have to check both the code and the target.
int FileOperations::dropTargetFilePath(int row, bool onRow, std::optional<FilePath>* target) const {
  target->reset();
  if (!onRow || row < 0) {
    if (mPane->dirPath()) *target = *mPane->dirPath();
    return 0;
  }
  std::optional<FilePath> item = mPane->filePathToRowItem(row);
  if (!item) return 0;
  int error = 0;
  const bool folder = FilePath::isDirectory(*item, &error);
  if (error != 0) return error;
  if (!folder) return 0;
  if (EndsWithApp(item->lastPathComponent())) {
    if (mPane->dirPath()) *target = *mPane->dirPath();
  } else {
    *target = *item;
  }
  return 0;
}

bool FileOperations::validateDrop(const std::vector<std::string>& draggedPaths, bool fromOwnTable, int row,
                                  bool onRow) const {
  if (fromOwnTable || draggedPaths.empty()) return false;
  // The first dragged path stands for the whole drag when the source volume is determined.
  std::optional<FilePath> first = DraggedFilePath(draggedPaths.front());
  std::shared_ptr<VolumeInfo> chosen = mPane->selectedVolumeInfo();
  if (!first || !chosen) return false;
  const std::string sourceBSD = VolumeBSDNameOf(*first);
  // The volume chosen in the popup is compared first, so a drag within it is refused before any
  // target or lock is looked up.
  if (sourceBSD.empty() || chosen->bsdName().empty() || sourceBSD == chosen->bsdName()) return false;
  std::optional<FilePath> target;
  if (dropTargetFilePath(row, onRow, &target) != 0 || !target) return false;
  return CopyTargetAllowed(CopyTargetFactsFor(sourceBSD, *target));
}

// The result is true on every way out, also when nothing is copied, so it does not tell whether a
// copy began.
bool FileOperations::acceptDrop(const std::vector<std::string>& draggedPaths, int row, bool onRow) {
  std::optional<FilePath> target;
  if (dropTargetFilePath(row, onRow, &target) != 0 || !target) return true;
  std::vector<FilePath> sources;
  // Texts that DraggedFilePath refuses are left out, and the remaining paths are still copied.
  for (const std::string& text : draggedPaths)
    if (std::optional<FilePath> path = DraggedFilePath(text)) sources.push_back(*path);
  if (sources.empty()) return true;
  if (validateFileCopyNames(sources, *target) && mCallbacks.startCopy)
    mCallbacks.startCopy(std::move(sources), *target, mPane);
  return true;
}

std::vector<std::string> FileOperations::dragPaths(const std::vector<int>& rows) const {
  std::vector<int> ordered = rows;
  // The selection can come in any order; sorting gives the paths in the order of the list.
  std::sort(ordered.begin(), ordered.end());
  std::vector<std::string> paths;
  for (int row : ordered)
    if (std::optional<std::string> path = mPane->pathToRowItem(row)) paths.push_back(*path);
  return paths;
}

void FileOperations::deleteSelectedItems() {
  // Anything but the Delete answer leaves the items alone, including the 1001 that ask() returns
  // when there is no one to ask.
  if (ask(FileOperationsTexts::kDeleteQuestion, QString(), FileOperationsTexts::kDeleteInfo,
          FileOperationsTexts::kDelete, FileOperationsTexts::kCancel, nullptr) != 1000)
    return;
  // The folder-size walk has to be over before entries disappear beneath it.
  mPane->folderSizeTask().stopAndWait();
  std::vector<int> rows = mPane->selectedRows();
  std::sort(rows.begin(), rows.end());
  // The pane is refreshed after the loop and not within it, because a reload would renumber the
  // rows still to come. An item that fails is reported and the loop goes on with the next.
  for (int row : rows) {
    std::optional<FilePath> item = mPane->filePathToRowItem(row);
    if (!item) continue;
    const FilePath parent = item->parent();
    const std::string name = item->lastPathComponent();
    int error = 0;
    const bool folder = FilePath::isDirectory(*item, &error);
    if (error != 0) {
      errorAlert(FileOperationsTexts::kDeletionError, error);
      continue;
    }
    if (folder) {
      error = 0;
      // Either a false result or a set error counts as failure. EPERM and EACCES get the message
      // about privileges, and a missing code is shown as EIO so that the alert never reports error
      // 0.
      if (!DirectoryIterator::deleteDirectory(*item, false, &error) || error != 0) {
        errorAlert(error == EPERM || error == EACCES ? FileOperationsTexts::kNoPrivileges
                                                     : FileOperationsTexts::kDeletionError,
                   error ? error : EIO);
      }
      continue;
    }
    // The lock comes off first; if that fails, the file is left where it is.
    if (!FilePath::unlockItem(*item, &error)) {
      errorAlert(FileOperationsTexts::kDeletionError, error ? error : EIO);
      continue;
    }
    // Only the bare name goes to unlink, so the length of the full path does not matter to it.
    const int status = InFolder(parent, [&] { return unlink(name.c_str()) == 0 ? 0 : errno; });
    if (status != 0) errorAlert(FileOperationsTexts::kDeletionError, status);
  }
  // The row numbers refer to the list before the deletion and would point at other items after the
  // reload.
  mPane->setSelectedRows({});
  RefreshPane(mPane);
}

void FileOperations::unlockSelectedItem() {
  if (mPane->selectedRows().size() != 1) return;
  std::optional<FilePath> item = mPane->selectedItemFilePath();
  if (!item) return;
  int error = 0;
  if (!FilePath::unlockItem(*item, &error)) {
    errorAlert(error == EPERM || error == EACCES ? FileOperationsTexts::kNoPrivileges
                                                 : FileOperationsTexts::kUnlockError,
               error);
  }
  RefreshPane(mPane);
}

void FileOperations::newFolder() {
  if (!mPane->dirPath() || !mCallbacks.askNewFolderName) return;
  std::optional<std::string> name = mCallbacks.askNewFolderName(*mPane->dirPath());
  if (!name) return;
  if (!IsAcceptableFolderName(*name)) {
    if (mCallbacks.alert)
      mCallbacks.alert(OpsText(FileOperationsTexts::kNewFolderError), OpsText(FileOperationsTexts::kNewFolderNameRefused));
    return;
  }
  // The process's umask reduces the mode: with 022 the folder gets 0755. A name already in use
  // fails with EEXIST, and its system text is shown in the alert.
  const int status = InFolder(*mPane->dirPath(), [&] { return mkdir(name->c_str(), 0777) == 0 ? 0 : errno; });
  if (status != 0) {
    if (mCallbacks.alert)
      mCallbacks.alert(OpsText(FileOperationsTexts::kNewFolderError), QString::fromLocal8Bit(strerror(status)));
    return;
  }
  RefreshPane(mPane);
}

bool FileOperations::selectedVolumeUnlocked() const {
  std::optional<FilePath> volume = mPane->selectedVolumeFilePath();
  if (!volume) return false;
  bool itemLocked = false, volumeLocked = false;
  uint32_t flags = 0;
  int error = 0;
  FilePath::checkLock(*volume, &itemLocked, &volumeLocked, &flags, &error);
  // A failed check counts as locked, as does having no volume chosen above, so the menu items that
  // depend on this stay disabled when in doubt.
  return error == 0 && !volumeLocked;
}

bool FileOperations::validateMenuItem(int tag) const {
  const size_t selected = mPane->selectedRows().size();
  switch (tag) {
    case kMenuTagQuickLook:
      return false;  // no preview panel on this system
    case kMenuTagDelete:
      return selectedVolumeUnlocked() && selected >= 1;
    case kMenuTagUnlock: {
      if (!selectedVolumeUnlocked() || selected != 1) return false;
      std::optional<FilePath> item = mPane->selectedItemFilePath();
      bool itemLocked = false;
      int error = 0;
      // Unlock is offered only if the check succeeds and the item really is locked. The volume's
      // lock was ruled out above, hence the null for it.
      return item && FilePath::checkLock(*item, &itemLocked, nullptr, nullptr, &error) && itemLocked;
    }
    case kMenuTagNewFolder:
      return selectedVolumeUnlocked();
    default:
      return false;
  }
}
