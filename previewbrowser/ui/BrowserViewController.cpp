// The browser pane's state and navigation.
#include "BrowserViewController.h"

#include <QCoreApplication>
#include <algorithm>
#include <filesystem>

#include "BrowserPaneRules.h"
#include "BrowserTexts.h"
#include "FileIcons.h"
#include "FileProbes.h"
#include "FileUtils.h"
#include "core/Log.h"
#include "common/NotificationCenter.h"

namespace {

// Keeps what a pane shows: the folder, its names, the selected rows, the facts about a single
// selected item, and the volumes behind the disk popup. Navigation of every kind ends in
// setDirectoryFilePath(), which replaces the list, drops the selection, matches the popup to the
// folder's volume and then tells observers and the view. Selection changes end in
// selectionDidChange(), which gathers the facts and, for a folder, starts a size walk that
// folderSizeTimerAction() later collects. Rows are indexes into mDirContents, and popup items are
// indexes into mVolumeInfoList shifted by kPopupFirstVolume, so each pair has to change together.
QString Text(const char* key) { return QCoreApplication::translate(BrowserTexts::kContext, key); }

// Adds a separator only where the folder lacks one: "/" and "tmp" give "/tmp", not "//tmp", and
// "/a" and "b" give "/a/b".
std::string Joined(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The file path object reaches items by entering their folders as the process's working
// folder, and a failed or one-way entry leaves the process inside the folder's volume, which
// keeps that volume from being unmounted. Each act of the pane ends with the working folder
// at "/" (under the working-folder lock; a walk on another thread enters its folders again).
void LeaveVolumes() {
  int error = 0;
  FilePath::changeWorkingDirectory(FilePath("/"), false, &error);
}

}  // namespace

BrowserViewController::BrowserViewController(int32_t browserPosition, FolderWatch::Now now)
    : mBrowserPosition(browserPosition),
      mPopupTitles{Text(BrowserTexts::kNoVolumeItem), Text(BrowserTexts::kSeparatorItem)},
      mWatch([this] {
        // The folder changed on disk: list it again, nothing selected, not announced.
        deselectAll();
        // Passing the current folder lists it again and also starts the watch again, since
        // setDirectoryFilePath() stops it first.
        setDirectoryFilePath(mDirPath, false);
      }, std::move(now)) {}

// The watch's callback and the size walk both use this object's members, so both are ended before
// the members are destroyed.
BrowserViewController::~BrowserViewController() {
  mWatch.stop();
  mFolderSize.stopAndWait();
}

void BrowserViewController::changed() {
  // The callback is empty before a view attaches and after it has gone.
  if (mCallbacks.changed) mCallbacks.changed();
}

// Shows a folder, or nothing when no path is given. It returns false only for a given path that
// does not exist, and then the list, selection and shown folder stay as they were. Reloads pass
// false for postNotification, so observers hear of real navigation and not of a repeated listing.
bool BrowserViewController::setDirectoryFilePath(const std::optional<FilePath>& path, bool postNotification) {
  mWatch.stop();
  if (path) {
    int error = 0;
    const bool exists = FilePath::fileExists(*path, &error);
    LeaveVolumes();
    if (!exists) return false;
  }
  // Work goes on with a copy, because reloads pass mDirPath itself and it is assigned further
  // down.
  std::optional<FilePath> shown = path;
  if (shown) {
    if (auto given = shown->string()) mWatch.start(*given);
    shown->removeTrailingPathSeparator();
  }
  mDirContents.clear();
  // The view compares this number with the one it last showed; without the step it would keep
  // drawing from its old row count.
  mListVersion += 1;
  // The selected rows belonged to the old list. Clearing them through selectionDidChange() also
  // ends a running size walk and empties the facts.
  if (!mSelectedRows.empty()) {
    mSelectedRows.clear();
    selectionDidChange();
  }
  if (shown) {
    int error = 0;
    // A path to a file shows the folder that holds it: "/a/b.txt" shows "/a". When the item could
    // not be examined, the path is kept and the listing below reports the trouble.
    if (!FilePath::isDirectory(*shown, &error) && error == 0) shown = shown->parent();
  }
  mDirPath = shown;
  if (mDirPath) {
    const std::string text = mDirPath->string().value_or("");
    int error = 0;
    // A failed listing is logged and leaves the list empty, but the folder still becomes the shown
    // one.
    auto names = FilePath::contentsOfDirectory(*mDirPath, &error);
    if (names) {
      mDirContents = BrowserPaneRules::ListedNames(text, *names, mShowHiddenFiles);
    } else if (error != 0) {
      WriteLogMessage("** Directory content listing error (%ld) %s\n", static_cast<long>(error),
                      EscapeLogText(text.c_str()).c_str());
    }
    // The popup follows the folder onto its volume, whichever way the user got there. If the
    // volume is not in the list, the popup keeps its present item.
    if (auto bsdName = FileUtils::bsdNameFromPath(text)) {
      const size_t index = mVolumeInfoList.indexUsingBSDName(*bsdName);
      if (index != kVolumeNotFound) mPopupIndex = static_cast<int>(index) + kPopupFirstVolume;
    }
  } else {
    mPopupIndex = kPopupNoVolume;
  }
  BrowserPaneRules::SortForDisplay(mDirContents);
  LeaveVolumes();
  // This has to follow the popup update, since the up button depends on the chosen volume's path
  // as well as on the folder.
  updateUpButton();
  // Posted once the folder, names and popup are all in place, so an observer that reads the pane
  // finds the new state.
  if (postNotification)
    NotificationCenter::Default().PostNotification({kBrowserDirectoryChangedNotification, this, {}});
  changed();
  return true;
}

bool BrowserViewController::setDirectoryPath(const std::optional<std::string>& path, bool postNotification) {
  if (!path) return setDirectoryFilePath(std::nullopt, postNotification);
  return setDirectoryFilePath(FilePath(*path), postNotification);
}

// Only the volumes are replaced here, not the popup titles, and the view is not told.
// initDiskPopup() has to follow so that items and volumes match again.
void BrowserViewController::initVolumeInfoList() {
  mVolumeInfoList = VolumeInfoList();
  for (const auto& path : ListedVolumePaths()) {
    if (auto info = VolumeInfo::volumeInfoForPath(path)) mVolumeInfoList.add(std::move(info));
  }
}

void BrowserViewController::appendPopupItem(const VolumeInfo& info) {
  mPopupTitles.push_back(BrowserPaneRules::NameText(info.displayName()));
}

void BrowserViewController::initDiskPopup() {
  // Cuts the titles back to the fixed items. A chosen volume is given up too, because its old
  // index may now belong to another volume.
  mPopupTitles.resize(kPopupFirstVolume);
  if (mPopupIndex >= kPopupFirstVolume) mPopupIndex = kPopupNoVolume;
  for (const auto& info : mVolumeInfoList.volInfoList()) appendPopupItem(*info);
  changed();
}

std::shared_ptr<VolumeInfo> BrowserViewController::selectedVolumeInfo() const {
  const auto& list = mVolumeInfoList.volInfoList();
  const int index = mPopupIndex - kPopupFirstVolume;
  // The fixed items give a negative index and so no volume. With two of them, popup item 3 is
  // volume 1.
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return nullptr;
  return list[static_cast<size_t>(index)];
}

std::optional<FilePath> BrowserViewController::selectedVolumeFilePath() const {
  auto info = selectedVolumeInfo();
  if (!info) return std::nullopt;
  return FilePath(info->path());
}

void BrowserViewController::selectVolumeByBSDName(const std::string& bsdName) {
  auto info = mVolumeInfoList.findUsingBSDName(bsdName);
  if (!info) return;
  // The popup item is not set here: setDirectoryFilePath() finds it from the folder's volume.
  setDirectoryPath(info->path(), false);
  updateVolumeInfoForPath(info->path());
  changed();
}

void BrowserViewController::setTypeForVolume(int32_t type, const std::string& bsdName) {
  const size_t index = mVolumeInfoList.indexUsingBSDName(bsdName);
  if (index == kVolumeNotFound) return;
  auto info = mVolumeInfoList.volInfoList()[index];
  const std::string mountPoint = info->path();
  char label[256] = {};
  std::string name;
  // The name is built from the volume's own label each time, not from the present display name, so
  // suffixes do not pile up when the type changes. Without a label, the last part of the mount
  // point serves, or "/" for the root volume.
  if (getVolumeName(mountPoint.c_str(), label, sizeof label) == 0 && label[0] != '\0') {
    name = label;
  } else {
    name = mountPoint == "/" ? mountPoint : FilePath(mountPoint).lastPathComponent();
  }
  if (type == kPreviewVolumeOriginal) name += Text(BrowserTexts::kOriginalSuffix).toStdString();
  if (type == kPreviewVolumePreview) name += Text(BrowserTexts::kPreviewSuffix).toStdString();
  info->setDisplayName(name);
  info->setVolumeType(type);
  mPopupTitles[index + kPopupFirstVolume] = BrowserPaneRules::NameText(name);
  changed();
}

void BrowserViewController::deviceDidMount(const std::string& mountPoint) {
  if (!IsListedVolume(mountPoint)) return;
  auto info = VolumeInfo::volumeInfoForPath(mountPoint);
  if (!info) return;
  // The title is taken first, because the next line moves the info away. Both go to the end of
  // their lists, so the chosen index still means the same volume.
  appendPopupItem(*info);
  mVolumeInfoList.add(std::move(info));
  changed();
}

void BrowserViewController::deviceWillUnmount(const std::string& mountPoint) {
  auto chosen = selectedVolumeInfo();
  // This only asks the walk to stop and does not wait for it; folderSizeTimerAction() later
  // notices that it ended without a figure.
  if (chosen && chosen->path() == mountPoint) mFolderSize.requestStop();
}

void BrowserViewController::deviceDidUnmount(const std::string& mountPoint) {
  const size_t index = mVolumeInfoList.indexUsingPath(mountPoint);
  if (index == kVolumeNotFound) return;
  const int item = static_cast<int>(index) + kPopupFirstVolume;
  if (mPopupIndex == item) {
    // The chosen volume is gone, so the pane is emptied and observers are told, unlike when the
    // user picks the item for no volume.
    setDirectoryFilePath(std::nullopt, true);
    mPopupIndex = kPopupNoVolume;
    mEjectEnabled = false;
    updateVolumeInfoForPath(std::nullopt);
  } else if (mPopupIndex > item) {
    mPopupIndex -= 1;  // the chosen item moves up with the removal
  }
  // The title and the volume at this index must both go, or each later title would stand for the
  // wrong volume.
  mPopupTitles.erase(mPopupTitles.begin() + item);
  // Only the entry at that index: a second entry of the same path keeps its popup item.
  VolumeInfoList rebuilt;
  const auto& list = mVolumeInfoList.volInfoList();
  for (size_t i = 0; i < list.size(); ++i)
    if (i != index) rebuilt.add(list[i]);
  mVolumeInfoList = std::move(rebuilt);
  changed();
}

void BrowserViewController::diskPopupAction(int index) {
  const auto& list = mVolumeInfoList.volInfoList();
  if (index >= kPopupFirstVolume && static_cast<size_t>(index - kPopupFirstVolume) < list.size()) {
    // This shared pointer keeps the info alive through the calls below, which run callbacks and
    // observers.
    auto info = list[static_cast<size_t>(index - kPopupFirstVolume)];
    deselectAll();
    // Set before the folder is shown, so the popup keeps the user's choice even if the volume
    // cannot be matched by its BSD name.
    mPopupIndex = index;
    mEjectEnabled = info->unmountable();
    updateVolumeInfoForPath(info->path());
    setDirectoryPath(info->path(), true);
  } else if (index == kPopupNoVolume) {
    setDirectoryFilePath(std::nullopt, false);
  }
  // Choosing the separator changes nothing and comes straight here; the refresh then puts the
  // popup back on its former item.
  changed();
}

void BrowserViewController::pathControlClick(size_t componentIndex) {
  if (!mDirPath) return;
  const auto& components = mDirPath->pathComponents();
  if (componentIndex >= components.size()) return;
  deselectAll();
  // Keeps the components up to and including the clicked one: a click on index 1 of four leaves
  // the first two.
  std::vector<std::string> head(components.begin(), components.begin() + static_cast<long>(componentIndex) + 1);
  setDirectoryFilePath(FilePath::WithComponents(head, mDirPath->pathSeparator()), true);
}

void BrowserViewController::upButtonPressed() {
  // The test is on the path and not on mUpEnabled, since the keyboard can go up while the button
  // is disabled. A path of one component has no parent to show.
  if (!mDirPath || mDirPath->pathComponents().size() < 2) return;
  deselectAll();
  // Remembered before the folder changes, so that the folder just left can be selected in its
  // parent.
  const std::string last = mDirPath->lastPathComponent();
  // The parent is shown from a copy: when it cannot be shown, the folder and the rows stay as
  // they are and keep naming the same items.
  FilePath parent = *mDirPath;
  parent.removeLastPathComponent();
  if (!setDirectoryFilePath(parent, true)) return;
  updateUpButton();
  selectItem(last);
}

void BrowserViewController::tableDoubleClick() {
  // The item is copied out first, because the next step clears the selection it is read from. With
  // no row or several rows selected, nothing opens.
  auto item = selectedItemFilePath();
  if (!item) return;
  deselectAll();
  const std::string path = item->string().value_or("");
  int error = 0;
  auto type = FileUtils::fileTypeAtPath(path, &error);
  if (!type) return;
  if (*type == FileType::kDirectory) {
    if (FilePath::hasReadPermission(*item, true, &error)) {
      setDirectoryFilePath(*item, true);
    } else if (mCallbacks.alert) {
      mCallbacks.alert(Text(BrowserTexts::kFolderNotReadable).arg(BrowserPaneRules::NameText(item->lastPathComponent())),
                       QString());
    }
    return;
  }
  if (*type == FileType::kSymbolicLink) {
    std::error_code failed;
    const std::filesystem::path resolved = std::filesystem::canonical(std::filesystem::path(path), failed);
    // A link whose target is missing, or which leads round in a circle, cannot be resolved and
    // opens nothing.
    if (failed) return;
    const FilePath target(resolved.string());
    uint32_t linkDevice = 0, targetDevice = 0, number = 0;
    // The link's own volume is its folder's.
    const bool examined = item->parent().deviceIDAndItemID(&linkDevice, &number, &error) &&
                          target.deviceIDAndItemID(&targetDevice, &number, &error);
    // Done before the question is asked, so the process is not left inside a volume while the
    // alert waits for an answer.
    LeaveVolumes();
    if (!examined) return;
    if (linkDevice != targetDevice) {
      // With no callback to ask, the link to another disk is not followed.
      if (!mCallbacks.askYesNo || !mCallbacks.askYesNo(Text(BrowserTexts::kOtherDiskLinkQuestion))) return;
    }
    // A link to a file shows the folder that holds the file, through the parent step in
    // setDirectoryFilePath().
    setDirectoryFilePath(target, true);
    return;
  }
  // Of the remaining items only aliases lead anywhere; a double click on any other file does
  // nothing more.
  if (FileUtils::isAliasAtPath(path, &error)) {
    if (auto resolved = FileUtils::resolveAlias(path)) setDirectoryPath(*resolved, true);
  }
}

void BrowserViewController::ejectButtonPressed() {
  auto info = selectedVolumeInfo();
  if (!info || !info->unmountable()) return;
  // A folder-size walk on the volume holds its folders open: it ends before the volume goes.
  mFolderSize.stopAndWait();
  // Success changes nothing here: the popup and the folder are updated in deviceDidUnmount().
  if (mCallbacks.unmountAndEject && mCallbacks.unmountAndEject(info->path())) return;
  if (mCallbacks.alert)
    mCallbacks.alert(Text(BrowserTexts::kUnmountFailed).arg(BrowserPaneRules::NameText(info->displayName())),
                     Text(BrowserTexts::kUnmountFailedAdvice));
}

// Brings the rows into the form the rest relies on: sorted, without duplicates and within the
// list. In a list of four, {5, 2, 2, -1} becomes {2}.
void BrowserViewController::setSelectedRows(std::vector<int> rows) {
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  rows.erase(std::remove_if(rows.begin(), rows.end(), [this](int r) { return r < 0 || r >= rowCount(); }),
             rows.end());
  // An unchanged selection stops here, so a size walk in progress is not thrown away and started
  // again.
  if (rows == mSelectedRows) return;
  mSelectedRows = std::move(rows);
  selectionDidChange();
  changed();
}

void BrowserViewController::contextClickOnRow(int row) {
  if (row < 0 || row >= rowCount()) return;
  if (std::find(mSelectedRows.begin(), mSelectedRows.end(), row) == mSelectedRows.end()) setSelectedRows({row});
}

void BrowserViewController::deselectAll() {
  if (mSelectedRows.empty()) return;
  mSelectedRows.clear();
  selectionDidChange();
  changed();
}

void BrowserViewController::selectionDidChange() {
  // The old walk has ended before new facts are gathered, so its figure cannot appear beside
  // another item.
  mFolderSize.stopAndWait();
  mFolderSizePolling = false;
  mFacts = Facts();
  // Facts are shown for exactly one item; with none or several selected they stay blank. A
  // selected row implies a shown folder, so the item's path is present here.
  if (mSelectedRows.size() == 1) {
    const auto item = filePathToRowItem(mSelectedRows.front());
    const std::string path = pathToRowItem(mSelectedRows.front()).value_or("");
    mFacts.iconPath = path;
    mFacts.kind = kindOfFileAtPath(path);
    if (mFacts.kind.isEmpty()) mFacts.kind = Text(BrowserTexts::kUnknownKind);
    std::string created, modified;
    int error = 0;
    if (FilePath::dateStringsForFilePath(*item, &created, &modified, &error)) {
      mFacts.created = QString::fromStdString(created);
      mFacts.modified = QString::fromStdString(modified);
    }
    if (FilePath::isDirectory(*item, &error)) {
      mFacts.size = Text(BrowserTexts::kCalculatingSize);
      mFolderSize.start(*item);
      // The flag makes the view start its timer at the next refresh. The size stays at the
      // calculating text until the walk's result is collected.
      mFolderSizePolling = true;
    } else {
      uint64_t size = 0;
      // A size that cannot be read leaves the field blank, as failed dates do.
      if (FilePath::sizeOfFileAtFilePath(*item, &size, &error)) mFacts.size = BrowserPaneRules::SizeText(size);
    }
  }
  LeaveVolumes();
  NotificationCenter::Default().PostNotification({kBrowserSelectionChangedNotification, this, {}});
}

// The result tells the view's timer whether to go on: true only while a walk is still running.
bool BrowserViewController::folderSizeTimerAction() {
  if (!mFolderSizePolling) return false;
  auto done = mFolderSize.finished();
  if (!done) {
    if (!mFolderSize.params().mDone) return true;
    // A stopped walk: its figure is not shown and its timer ends.
    mFolderSizePolling = false;
    return false;
  }
  mFolderSize.wait();
  mFacts.size = done->error != 0 ? Text(BrowserTexts::kSizeError) : BrowserPaneRules::SizeText(done->bytes);
  mFolderSizePolling = false;
  changed();
  return false;
}

void BrowserViewController::revealFile(const FilePath& item) {
  setDirectoryFilePath(item.parent(), true);
  // The folder may lie on another volume, and the previous step has then moved the popup, so the
  // figures are read for the new choice.
  updateVolumeInfo();
  selectItem(item.lastPathComponent());
}

void BrowserViewController::selectItem(const std::string& name) {
  auto found = std::find(mDirContents.begin(), mDirContents.end(), name);
  // A name that is not listed, such as a hidden item while those are left out, leaves the
  // selection alone.
  if (found == mDirContents.end()) return;
  const int row = static_cast<int>(found - mDirContents.begin());
  setSelectedRows({row});
  if (mCallbacks.scrollToRow) mCallbacks.scrollToRow(row);
}

std::optional<std::string> BrowserViewController::itemAtRow(int row) const {
  if (row < 0 || row >= rowCount()) return std::nullopt;
  return mDirContents[static_cast<size_t>(row)];
}

std::optional<std::string> BrowserViewController::pathToRowItem(int row) const {
  auto name = itemAtRow(row);
  if (!name || !mDirPath) return std::nullopt;
  return Joined(mDirPath->string().value_or(""), *name);
}

std::optional<FilePath> BrowserViewController::filePathToRowItem(int row) const {
  auto name = itemAtRow(row);
  if (!name || !mDirPath) return std::nullopt;
  return FilePath::WithParent(*mDirPath, *name);
}

QString BrowserViewController::rowText(int row) const {
  auto name = itemAtRow(row);
  if (!name) return Text(BrowserTexts::kMissingFile);
  int error = 0;
  // The disk is asked whether the item is a folder only while extensions are hidden; this runs for
  // each row drawn, so the lookup is spared otherwise.
  const bool isFolder = !mShowFileExtensions && FileUtils::isDirectoryAtPath(pathToRowItem(row).value_or(""), &error);
  return BrowserPaneRules::DisplayName(*name, isFolder, mShowFileExtensions);
}

std::optional<std::string> BrowserViewController::selectedItem() const {
  if (mSelectedRows.size() != 1) return std::nullopt;
  return itemAtRow(mSelectedRows.front());
}

std::optional<std::string> BrowserViewController::selectedItemPath() const {
  if (mSelectedRows.size() != 1) return std::nullopt;
  return pathToRowItem(mSelectedRows.front());
}

std::optional<FilePath> BrowserViewController::selectedItemFilePath() const {
  if (mSelectedRows.size() != 1) return std::nullopt;
  return filePathToRowItem(mSelectedRows.front());
}

std::vector<FilePath> BrowserViewController::selectedItemsFilePaths() const {
  std::vector<FilePath> paths;
  // The rows are kept sorted, so the paths come in the order of the list.
  for (int row : mSelectedRows)
    if (auto path = filePathToRowItem(row)) paths.push_back(*path);
  return paths;
}

std::optional<std::string> BrowserViewController::pathText() const {
  if (!mDirPath) return std::nullopt;
  return mDirPath->string();
}

void BrowserViewController::updateVolumeInfo() {
  auto info = selectedVolumeInfo();
  updateVolumeInfoForPath(info ? std::optional<std::string>(info->path()) : std::nullopt);
}

void BrowserViewController::updateVolumeInfoForPath(const std::optional<std::string>& path) {
  // Cleared first, so that no volume, or one that cannot be read, shows blanks and not the
  // previous volume's figures.
  mCapacityText.clear();
  mAvailableText.clear();
  if (path) {
    uint32_t blockSize = 0;
    uint64_t total = 0, available = 0;
    int error = 0;
    // The totals come as block counts: 1,000,000 blocks of 4,096 bytes make 4,096,000,000 bytes.
    if (FileUtils::volumeBlockInfo(*path, &blockSize, &total, &available, &error)) {
      uint64_t totalBytes = 0, availableBytes = 0;
      // Figures the file system reports: a product too large for 64 bits shows the largest.
      if (__builtin_mul_overflow(total, blockSize, &totalBytes)) totalBytes = UINT64_MAX;
      if (__builtin_mul_overflow(available, blockSize, &availableBytes)) availableBytes = UINT64_MAX;
      mCapacityText = BrowserPaneRules::VolumeFigureText(totalBytes);
      mAvailableText = BrowserPaneRules::VolumeFigureText(availableBytes);
    }
  }
  changed();
}

void BrowserViewController::updateUpButton() {
  auto info = selectedVolumeInfo();
  mUpEnabled = BrowserPaneRules::UpButtonEnabled(pathText(), info ? std::optional<std::string>(info->path())
                                                                  : std::nullopt);
}

void BrowserViewController::setShowHiddenFiles(bool show) {
  mShowHiddenFiles = show;
  // Other names now belong in the list, so it is read again from disk; this drops the selection
  // and is not announced as navigation.
  setDirectoryFilePath(mDirPath, false);
}

void BrowserViewController::setShowFileExtensions(bool show) {
  mShowFileExtensions = show;
  // The names and rows stay the same and only their text differs, so the selection is kept. The
  // new version makes the view reset its model, after which it selects the same rows again.
  mListVersion += 1;
  changed();
}
