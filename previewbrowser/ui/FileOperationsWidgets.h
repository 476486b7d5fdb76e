// The panes' file operations on screen: the copy runner (each copy on a thread of its own with
// a new progress window and the shared log window, the panes shown again after each item and
// at the end), and per pane the copy button, the context menu with its validation and the
// list's dragging out and dropping in of local file names.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <memory>
#include <vector>

#include "FileOperations.h"
#include "common/NotificationCenter.h"

class BrowserView;
class QMenu;
class QPushButton;
class LogWindowController;

class FileCopyRunner : public QObject {
  Q_OBJECT
 public:
  // panes: shown again after each copied item; logWindow: the shared log window (nullptr: the
  // application's).
  explicit FileCopyRunner(std::vector<BrowserViewController*> panes, LogWindowController* logWindow = nullptr);
  // Stops the copies still running and waits for them, turning the event loop meanwhile.
  ~FileCopyRunner() override;

  void start(std::vector<FilePath> sources, FilePath target, BrowserViewController* targetPane);
  size_t runningCopies() const { return mCopies.size(); }

 signals:
  void copyFinished();

 private:
  struct Copy;
  void reap();
  std::vector<BrowserViewController*> mPanes;
  QPointer<LogWindowController> mLogWindow;
  std::vector<std::unique_ptr<Copy>> mCopies;
  NotificationCenter::Token mItemToken{};
};

class FileOperationsPaneWidgets : public QObject {
  Q_OBJECT
 public:
  // Adds the copy button to the view and takes over its list's context menu and drag and drop.
  FileOperationsPaneWidgets(BrowserView* view, FileCopyRunner* runner, QObject* parent = nullptr);
  ~FileOperationsPaneWidgets() override;
  // The pane the copy button copies to.
  void setPeer(FileOperationsPaneWidgets* peer);

  FileOperations& operations() { return mOperations; }
  QPushButton* copyButton() const { return mCopyButton; }
  QMenu* contextualMenu() const { return mMenu; }
  void updateCopyButton();
  void copyButtonPressed();
  // Sets each context-menu item's enabled state.
  void validateMenu();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void menuAction(int tag);
  BrowserView* mView;
  FileOperations mOperations;
  FileOperationsPaneWidgets* mPeer = nullptr;
  QPushButton* mCopyButton;
  QMenu* mMenu;
  QPoint mPressPosition;
  bool mPressed = false;
  std::vector<NotificationCenter::Token> mTokens;
};

// The paths of a drag's local file URLs as bytes (others are left out).
std::vector<std::string> LocalPathsOfDrag(const class QMimeData* data);
