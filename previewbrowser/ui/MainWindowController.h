// The browser's main window: two panes side by side (normally the original volume on the left
// and the preview disk on the right), the disclosure button that shows one pane or two, the
// panes' linked navigation, reveal requests routed to the pane of the item's volume, the
// preference changes passed to both panes, and quitting when the window closes. Main thread
// only.
#pragma once

#include <QMainWindow>
#include <functional>
#include <memory>
#include <vector>

#include "MainWindowRules.h"
#include "common/NotificationCenter.h"

class BrowserView;
class BrowserViewController;
class FileCopyRunner;
class FileOperationsPaneWidgets;
class PaneMountEvents;
class PanesFollowPreferences;
class QFrame;
class QToolButton;
class FilePath;

inline constexpr char kQuittingNotification[] = "ZPQuittingNotification";
inline constexpr char kSearchWindowRevealFileNotification[] = "SearchWindowRevealFileNotification";

class MainWindowController : public QMainWindow {
  Q_OBJECT
 public:
  // terminate: what closing the window ends (the application by default).
  explicit MainWindowController(std::function<void()> terminate = {}, QWidget* parent = nullptr);
  ~MainWindowController() override;

  BrowserViewController* leftBrowserController() const { return mLeftController.get(); }
  BrowserViewController* rightBrowserController() const { return mRightController.get(); }
  BrowserView* leftBrowserView() const { return mLeftView; }
  BrowserView* rightBrowserView() const { return mRightView; }
  QWidget* leftContainer() const { return mLeftContainer; }
  QWidget* rightContainer() const { return mRightContainer; }
  QFrame* separatorLine() const { return mSeparator; }
  QToolButton* disclosureButton() const { return mDisclosureButton; }
  PaneMountEvents* mountEvents() const { return mMountEvents.get(); }
  FileOperationsPaneWidgets* leftFileOperations() const { return mLeftOperations; }
  FileOperationsPaneWidgets* rightFileOperations() const { return mRightOperations; }
  bool postQuitNotification() const { return mPostQuitNotification; }
  void setPostQuitNotification(bool post) { mPostQuitNotification = post; }

  // The disclosure button was clicked (its state already changed): one pane or two.
  void disclosureButtonAction();
  // A reveal request for an item.
  void revealFile(const FilePath& item);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void browserDirectoryChanged(const void* pane);
  void browserSelectionChanged(const void* pane);
  bool linked() const;
  BrowserViewController* otherPane(const void* pane) const;
  void layoutContainers();

  std::unique_ptr<BrowserViewController> mLeftController, mRightController;
  QWidget* mContent;
  QWidget* mLeftContainer;
  QWidget* mRightContainer;
  BrowserView* mLeftView;
  BrowserView* mRightView;
  QFrame* mSeparator;
  QToolButton* mDisclosureButton;
  bool mPostQuitNotification = false;
  bool mAutoresize = true;
  bool mClosing = false;
  bool mRelaying = false;  // a linked change is being repeated in the other pane
  std::function<void()> mTerminate;
  std::unique_ptr<PanesFollowPreferences> mPreferences;
  std::unique_ptr<PaneMountEvents> mMountEvents;
  std::unique_ptr<FileCopyRunner> mCopyRunner;
  FileOperationsPaneWidgets* mLeftOperations = nullptr;
  FileOperationsPaneWidgets* mRightOperations = nullptr;
  std::vector<NotificationCenter::Token> mTokens;
};
