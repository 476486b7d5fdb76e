// One browser pane without widgets: the volumes it lists and the disk popup's items, the
// folder it shows and the names in it, navigation (popup, path, up, double click, reveal), the
// facts about the single selected item with the folder-size walk, the volume figures and the
// watch that keeps the list current. Its view (BrowserView) shows this state after every
// change and forwards the user's acts; alerts and questions go back to the view through the
// callbacks. Main thread only.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FilePath.h"
#include "FolderSizeTask.h"
#include "FolderWatch.h"
#include "VolumeInfo.h"

inline constexpr char kBrowserDirectoryChangedNotification[] = "BrowserDirectoryChangedNotification";
inline constexpr char kBrowserSelectionChangedNotification[] = "BrowserSelectionChangedNotification";

// Popup indexes: item 0 means no volume, item 1 is the second fixed item, volume i is i + 2.
inline constexpr int kPopupNoVolume = 0;
inline constexpr int kPopupFirstVolume = 2;

class BrowserViewController {
 public:
  struct Callbacks {
    // The state changed; the view shows it again.
    std::function<void()> changed;
    // An informational alert (message, advice).
    std::function<void(const QString&, const QString&)> alert;
    // A question with "No" (default) and "Yes": true for "Yes".
    std::function<bool(const QString&)> askYesNo;
    // Unmount and eject the volume mounted there: true when it went.
    std::function<bool(const std::string&)> unmountAndEject;
    // Bring the row into view.
    std::function<void(int)> scrollToRow;
  };

  explicit BrowserViewController(int32_t browserPosition, FolderWatch::Now now = [] {
    return FolderWatch::Clock::now();
  });
  ~BrowserViewController();
  BrowserViewController(const BrowserViewController&) = delete;
  BrowserViewController& operator=(const BrowserViewController&) = delete;

  void setCallbacks(Callbacks callbacks) { mCallbacks = std::move(callbacks); }
  void setCpyTargetBrowser(BrowserViewController* other) { mCpyTargetBrowser = other; }
  BrowserViewController* cpyTargetBrowser() const { return mCpyTargetBrowser; }
  int32_t browserPosition() const { return mBrowserPosition; }

  // Showing a folder; every other navigation ends here. A path that does not exist changes
  // nothing (false); a file shows its folder; nothing shows no folder.
  bool setDirectoryFilePath(const std::optional<FilePath>& path, bool postNotification);
  bool setDirectoryFilePath(const std::optional<FilePath>& path) { return setDirectoryFilePath(path, false); }
  bool setDirectoryPath(const std::optional<std::string>& path, bool postNotification);

  // Volumes and the popup.
  void initVolumeInfoList();
  void initDiskPopup();
  const VolumeInfoList& volumeInfoList() const { return mVolumeInfoList; }
  const std::vector<QString>& popupTitles() const { return mPopupTitles; }
  int popupIndex() const { return mPopupIndex; }
  std::shared_ptr<VolumeInfo> selectedVolumeInfo() const;
  std::optional<FilePath> selectedVolumeFilePath() const;
  void selectVolumeByBSDName(const std::string& bsdName);
  // type: PreviewVolumeType; the volume by its BSD name.
  void setTypeForVolume(int32_t type, const std::string& bsdName);
  void deviceDidMount(const std::string& mountPoint);
  void deviceWillUnmount(const std::string& mountPoint);
  void deviceDidUnmount(const std::string& mountPoint);

  // The user's acts.
  void diskPopupAction(int index);
  // componentIndex: 0 for "/", up to the shown folder's last component.
  void pathControlClick(size_t componentIndex);
  void upButtonPressed();
  void tableDoubleClick();
  void ejectButtonPressed();
  // The rows now selected, in any order; the selection facts follow.
  void setSelectedRows(std::vector<int> rows);
  // A right click on row: when it is not selected, it becomes the selection alone.
  void contextClickOnRow(int row);
  void revealFile(const FilePath& item);
  void selectItem(const std::string& name);

  // What is shown.
  const std::optional<FilePath>& dirPath() const { return mDirPath; }
  const std::vector<std::string>& dirContents() const { return mDirContents; }
  // Grows whenever the rows or their texts change.
  uint64_t listVersion() const { return mListVersion; }
  int rowCount() const { return static_cast<int>(mDirContents.size()); }
  QString rowText(int row) const;
  std::optional<std::string> itemAtRow(int row) const;
  std::optional<std::string> pathToRowItem(int row) const;
  std::optional<FilePath> filePathToRowItem(int row) const;
  const std::vector<int>& selectedRows() const { return mSelectedRows; }
  std::optional<std::string> selectedItem() const;
  std::optional<std::string> selectedItemPath() const;
  std::optional<FilePath> selectedItemFilePath() const;
  std::vector<FilePath> selectedItemsFilePaths() const;
  std::optional<std::string> pathText() const;

  bool upButtonEnabled() const { return mUpEnabled; }
  bool ejectButtonEnabled() const { return mEjectEnabled; }
  const QString& capacityText() const { return mCapacityText; }
  const QString& availableText() const { return mAvailableText; }
  void updateVolumeInfo();
  void updateVolumeInfoForPath(const std::optional<std::string>& path);
  void updateUpButton();

  struct Facts {
    std::optional<std::string> iconPath;  // the item whose icon shows
    QString kind, size, created, modified;
  };
  const Facts& facts() const { return mFacts; }
  // The walk's timer: true while it should go on polling.
  bool folderSizePolling() const { return mFolderSizePolling; }
  bool folderSizeTimerAction();
  FolderSizeTask& folderSizeTask() { return mFolderSize; }

  bool showHiddenFiles() const { return mShowHiddenFiles; }
  bool showFileExtensions() const { return mShowFileExtensions; }
  bool bootedFromLockedDisk() const { return mBootedFromLockedDisk; }
  void setShowHiddenFiles(bool show);
  void setShowFileExtensions(bool show);
  void setBootedFromLockedDisk(bool locked) { mBootedFromLockedDisk = locked; }

  FolderWatch& folderWatch() { return mWatch; }

 private:
  void changed();
  void deselectAll();
  void selectionDidChange();
  void appendPopupItem(const VolumeInfo& info);
  void showFolderOf(const std::string& path, bool postNotification);

  int32_t mBrowserPosition;
  Callbacks mCallbacks;
  BrowserViewController* mCpyTargetBrowser = nullptr;
  VolumeInfoList mVolumeInfoList;
  std::vector<QString> mPopupTitles;
  int mPopupIndex = kPopupNoVolume;
  std::optional<FilePath> mDirPath;
  std::vector<std::string> mDirContents;
  std::vector<int> mSelectedRows;
  uint64_t mListVersion = 0;
  bool mShowHiddenFiles = false;
  bool mShowFileExtensions = false;
  bool mBootedFromLockedDisk = false;
  bool mUpEnabled = false;
  bool mEjectEnabled = false;
  QString mCapacityText, mAvailableText;
  Facts mFacts;
  FolderSizeTask mFolderSize;
  bool mFolderSizePolling = false;
  FolderWatch mWatch;
};
