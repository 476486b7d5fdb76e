// What a browser pane does to files, without widgets: the copy button's state, copying the
// selection into the other pane's folder after settling name clashes with the user, dropping
// dragged items onto the pane, and the context menu's delete, unlock and new folder with their
// validation. Alerts, questions and starting a copy go through the callbacks. Main thread only.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FilePath.h"

class BrowserViewController;

namespace FileOperationsTexts {

inline constexpr char kContext[] = "BrowserView";
// %1: the item's name.
inline constexpr char kReplaceQuestion[] =
    "An item named %1 already exists in this location. Do you want to replace it with the one you are copying?";
inline constexpr char kCannotBeUndone[] = "This operation cannot be undone.";
inline constexpr char kReplace[] = "Replace";
inline constexpr char kStop[] = "Stop";
inline constexpr char kDontReplace[] = "Don't Replace";
inline constexpr char kDeleteQuestion[] = "Do you want to delete the selected items?";
inline constexpr char kDeleteInfo[] = "Deleting files or folders will permanently remove them from the disk.";
inline constexpr char kDelete[] = "Delete";
inline constexpr char kCancel[] = "Cancel";
inline constexpr char kDeletionError[] = "An error occurred during file deletion.";
inline constexpr char kNoPrivileges[] =
    "The operation cannot be completed because you do not have sufficient privileges.";
inline constexpr char kUnlockError[] = "An error occurred while attempting to unlock the file.";
inline constexpr char kNewFolderError[] = "An error occurred creating the new folder.";
inline constexpr char kNewFolderNameRefused[] =
    "A folder name cannot contain \"/\" or be \"..\". Choose another name.";
inline constexpr char kNewFolder[] = "New Folder";
inline constexpr char kFolderNameLabel[] = "Folder name:";
// %1: the error code.
inline constexpr char kErrorCode[] = "error %1";

}  // namespace FileOperationsTexts

// Context-menu tags.
inline constexpr int kMenuTagNewFolder = 1;
inline constexpr int kMenuTagUnlock = 2;
inline constexpr int kMenuTagDelete = 3;
inline constexpr int kMenuTagQuickLook = 4;

// What decides whether a folder may receive a copy.
struct CopyTargetFacts {
  std::string sourceBSDName;  // the volume the items come from ("" unknown)
  std::string targetBSDName;  // the target folder's volume ("" unknown)
  bool itemLocked = false;
  bool volumeLocked = false;
  int lockError = 0;  // the lock test's error code
  bool writable = false;
};
// A copy into the target is allowed: both volumes known and different, the target and its
// volume not locked (the lock test answered) and writable by the user.
bool CopyTargetAllowed(const CopyTargetFacts& facts);
// The facts of a target folder for items from sourceVolumeBSDName.
CopyTargetFacts CopyTargetFactsFor(const std::string& sourceVolumeBSDName, const FilePath& target);

// A name for a new folder: not empty, no "/", not "." or "..".
bool IsAcceptableFolderName(const std::string& name);
// A dragged path the pane takes: absolute, local, without "." or ".." components.
std::optional<FilePath> DraggedFilePath(const std::string& text);

class FileOperations {
 public:
  struct Callbacks {
    // A question with up to three buttons: answers 1000 (default), 1001 (alternate) or 1002.
    std::function<int(const QString& message, const QString& info, const QString& defaultTitle,
                      const QString& alternateTitle, const QString& otherTitle)>
        ask;
    // An error alert: the message and its information text.
    std::function<void(const QString& message, const QString& info)> alert;
    // The name the user gives a new folder in folder; nothing when cancelled.
    std::function<std::optional<std::string>(const FilePath& folder)> askNewFolderName;
    // Starts a copy of the marked sources into target on a thread of its own; it refreshes
    // the pane holding the target when it ends.
    std::function<void(std::vector<FilePath> sources, FilePath target, BrowserViewController* targetPane)>
        startCopy;
  };

  explicit FileOperations(BrowserViewController* pane) : mPane(pane) {}
  void setCallbacks(Callbacks callbacks) { mCallbacks = std::move(callbacks); }
  BrowserViewController* pane() const { return mPane; }

  // The copy button: enabled with a selection and a folder in the other pane that may
  // receive it.
  bool copyButtonEnabled() const;
  // Copies the selection into the other pane's folder after the names are checked there; true
  // when a copy started (the button is then disabled until the next update).
  bool copyButtonPressed(FileOperations& targetOperations);

  // Marks each source against target, asking about clashes; true to go on with the copy.
  bool validateFileCopyNames(std::vector<FilePath>& sources, const FilePath& target);

  // The folder a drop targets: above a row (or on no row) the pane's folder; on a folder row
  // that folder unless its name ends in ".app"; on another row none. 0 or the folder test's
  // error code.
  int dropTargetFilePath(int row, bool onRow, std::optional<FilePath>* target) const;
  // Whether a drag of draggedPaths may drop here; fromOwnTable when it comes from this pane.
  bool validateDrop(const std::vector<std::string>& draggedPaths, bool fromOwnTable, int row, bool onRow) const;
  // Takes the drop: checks names and starts the copy in this pane. Always true.
  bool acceptDrop(const std::vector<std::string>& draggedPaths, int row, bool onRow);
  // The dragged rows' full paths in row order.
  std::vector<std::string> dragPaths(const std::vector<int>& rows) const;

  void deleteSelectedItems();
  void unlockSelectedItem();
  void newFolder();
  bool validateMenuItem(int tag) const;

  // Shows the pane's folder again (not announced) with its volume figures.
  static void RefreshPane(BrowserViewController* pane);

 private:
  int ask(const char* message, const QString& argument, const char* info, const char* defaultTitle,
          const char* alternateTitle, const char* otherTitle) const;
  void errorAlert(const char* message, int code) const;
  bool selectedVolumeUnlocked() const;

  BrowserViewController* mPane;
  Callbacks mCallbacks;
};
