// The browser pane's widgets: the disk popup with its eject button and volume figures, the
// linked-navigation check box, the path control and up button, the list of names and the
// facts about the selected item. It shows its BrowserViewController's state and forwards the
// user's acts to it; it decides nothing itself.
#pragma once

#include <QListView>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "BrowserViewController.h"

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;
class BrowserListModel;

// The pane's list: Ctrl+Down opens the selected item, Ctrl+Up goes up (also while the up
// button is disabled), and a right click on a row outside the selection selects it alone
// before the menu shows.
class BrowserTableView : public QListView {
  Q_OBJECT
 public:
  BrowserTableView(BrowserViewController* pane, QWidget* parent);
  void setContextualMenu(QMenu* menu) { mMenu = menu; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  BrowserViewController* mPane;
  QMenu* mMenu = nullptr;
};

class BrowserView : public QWidget {
  Q_OBJECT
 public:
  BrowserView(BrowserViewController* pane, QWidget* parent = nullptr);
  ~BrowserView() override;

  BrowserViewController* pane() const { return mPane; }
  QComboBox* diskPopup() const { return mDiskPopup; }
  QPushButton* ejectButton() const { return mEjectButton; }
  QLabel* capacityText() const { return mCapacityText; }
  QLabel* availableText() const { return mAvailableText; }
  QCheckBox* simultaneousNavCheckBox() const { return mSimultaneousNav; }
  QWidget* pathControl() const { return mPathControl; }
  QToolButton* upButton() const { return mUpButton; }
  BrowserTableView* fileTableView() const { return mTable; }
  QLabel* iconView() const { return mIconView; }
  QLabel* kindText() const { return mKindText; }
  QLabel* sizeText() const { return mSizeText; }
  QLabel* dateCreatedText() const { return mDateCreatedText; }
  QLabel* dateModifiedText() const { return mDateModifiedText; }
  QTimer& folderSizeTimer() { return mFolderSizeTimer; }

  // Shows the controller's state again.
  void refresh();

 private:
  void rebuildPathControl();
  void showSelection();
  void tableSelectionChanged();

  BrowserViewController* mPane;
  QComboBox* mDiskPopup;
  QPushButton* mEjectButton;
  QLabel* mCapacityText;
  QLabel* mAvailableText;
  QCheckBox* mSimultaneousNav;
  QWidget* mPathControl;
  QHBoxLayout* mPathLayout;
  QToolButton* mUpButton;
  BrowserTableView* mTable;
  BrowserListModel* mModel;
  QLabel* mIconView;
  QLabel* mKindText;
  QLabel* mSizeText;
  QLabel* mDateCreatedText;
  QLabel* mDateModifiedText;
  QTimer mFolderSizeTimer;
  uint64_t mShownListVersion = UINT64_MAX;
  std::optional<std::string> mShownPath;
  bool mShowing = false;  // the view is setting its widgets from the controller
};
