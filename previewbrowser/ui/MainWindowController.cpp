/*
 * Builds the two-pane browser window and keeps the panes in step. The constructor makes the
 * controllers, then their views, then the helpers that work on both panes, and last subscribes to
 * the notifications that drive the window from then on. Folder and selection changes arrive with
 * the sending pane as their object and are repeated in the other pane while linking is on, with
 * mRelaying stopping echoes. Frames are computed in layoutContainers on a resize and by
 * MainWindowRules on a disclosure click, with mAutoresize keeping the two apart. Teardown runs
 * from the observers back to the views.
 */
#include "MainWindowController.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>

#include "BrowserPreferences.h"
#include "BrowserView.h"
#include "BrowserViewController.h"
#include "FileUtils.h"
#include "FileOperationsWidgets.h"
#include "LogWindowController.h"
#include "PaneMountEvents.h"
#include "common/DistributedNotifications.h"
#include "core/Log.h"

namespace {

// Height of the strip below the panes that holds the disclosure button.
constexpr int kButtonStripHeight = 30;
// The window opens at two panes plus the gap: 2 * 440 + 8 = 888.
constexpr int kPaneWidth = 440;
constexpr int kWindowHeight = 560;
// Closing the second pane halves this to 320 and opening it doubles it again, so it has to be an
// even number to come back unchanged.
constexpr int kMinimumWidth = 640;  // two panes
constexpr int kMinimumHeight = 360;

}  // namespace

MainWindowController::MainWindowController(std::function<void()> terminate, QWidget* parent)
    : QMainWindow(parent), mTerminate(std::move(terminate)) {
  // Calling an empty std::function throws, so closeEvent needs a target here in every case.
  if (!mTerminate) mTerminate = [] { QCoreApplication::quit(); };
  setWindowTitle(tr("Brindlewick Preview"));
  // Closing leaves the object alive; deleting it is up to its owner.
  setAttribute(Qt::WA_DeleteOnClose, false);
  mPostQuitNotification = true;

  mContent = new QWidget(this);
  setCentralWidget(mContent);
  mLeftContainer = new QWidget(mContent);
  mRightContainer = new QWidget(mContent);
  mSeparator = new QFrame(mContent);
  mSeparator->setFrameShape(QFrame::VLine);
  mSeparator->setFrameShadow(QFrame::Sunken);
  mSeparator->setFixedWidth(2);
  mDisclosureButton = new QToolButton(mContent);
  mDisclosureButton->setCheckable(true);
  mDisclosureButton->setChecked(true);
  mDisclosureButton->setArrowType(Qt::LeftArrow);
  mDisclosureButton->setToolTip(tr("Show one pane or two"));
  mDisclosureButton->setFixedSize(24, 24);
  // Bound to clicked, which setChecked does not emit, so only a user's click changes the window's
  // width.
  connect(mDisclosureButton, &QToolButton::clicked, this, [this] { disclosureButtonAction(); });

  // The panes: the left one at position 0, the right one at position 1 with its linked-
  // navigation check box shown.
  mLeftController = std::make_unique<BrowserViewController>(0);
  mRightController = std::make_unique<BrowserViewController>(1);
  mLeftView = new BrowserView(mLeftController.get(), mLeftContainer);
  mRightView = new BrowserView(mRightController.get(), mRightContainer);
  mRightView->simultaneousNavCheckBox()->setVisible(true);
  for (QWidget* container : {mLeftContainer, mRightContainer}) {
    auto* view = container == mLeftContainer ? mLeftView : mRightView;
    view->move(0, 0);
  }
  mLeftController->initVolumeInfoList();
  mLeftController->initDiskPopup();
  mRightController->initVolumeInfoList();
  mRightController->initDiskPopup();
  // Each pane copies to the other, so both controllers must exist before either is given its
  // target.
  mLeftController->setCpyTargetBrowser(mRightController.get());
  mRightController->setCpyTargetBrowser(mLeftController.get());
  // The copy buttons, context menus and drops of both panes.
  mCopyRunner = std::make_unique<FileCopyRunner>(
      std::vector<BrowserViewController*>{mLeftController.get(), mRightController.get()});
  mLeftOperations = new FileOperationsPaneWidgets(mLeftView, mCopyRunner.get(), this);
  mRightOperations = new FileOperationsPaneWidgets(mRightView, mCopyRunner.get(), this);
  mLeftOperations->setPeer(mRightOperations);
  mRightOperations->setPeer(mLeftOperations);
  mLeftView->refresh();
  mRightView->refresh();

  mPreferences = std::make_unique<PanesFollowPreferences>(
      std::vector<BrowserViewController*>{mLeftController.get(), mRightController.get()});
  auto& center = NotificationCenter::Default();
  // The handler passes on only the sender's address; otherPane turns it into a pane or rejects it.
  mTokens.push_back(center.AddObserver(kBrowserDirectoryChangedNotification, nullptr, [this](const Notification& n) {
    browserDirectoryChanged(n.object);
  }));
  mTokens.push_back(center.AddObserver(kBrowserSelectionChangedNotification, nullptr, [this](const Notification& n) {
    browserSelectionChanged(n.object);
  }));
  // Both windows send the item as path bytes under the same key, so one handler serves them; an
  // empty path is dropped.
  for (const char* name : {kSearchWindowRevealFileNotification, kLogWindowRevealFileNotification}) {
    mTokens.push_back(center.AddObserver(name, nullptr, [this](const Notification& n) {
      const QByteArray path = n.userInfo.value("path").toByteArray();
      if (!path.isEmpty()) revealFile(FilePath(path.toStdString()));
    }));
  }
  mMountEvents = std::make_unique<PaneMountEvents>(
      std::vector<BrowserViewController*>{mLeftController.get(), mRightController.get()});
  // A failed start is only logged, and the window works on without mount events.
  if (int error = mMountEvents->start(); error != 0)
    WriteLogMessage("The browser cannot follow mounts and unmounts (error %d); its disk lists stay as they are.",
                    error);

  setMinimumSize(kMinimumWidth, kMinimumHeight);
  resize(2 * kPaneWidth + MainWindowRules::kPaneGap, kWindowHeight);
  // A hidden widget gets its resize event only when it is about to be shown, so the first layout
  // is made directly.
  layoutContainers();
}

// The order matters. The observers capture this and go first, so no notification reaches a
// half-destroyed window. The mount events, the preference follower and the copy runner hold plain
// pointers to the controllers, which as members outlive this body. The operation widgets were
// given the runner and the views, so they go before both.
MainWindowController::~MainWindowController() {
  for (auto token : mTokens) NotificationCenter::Default().RemoveObserver(token);
  mMountEvents.reset();
  mPreferences.reset();
  delete mLeftOperations;
  delete mRightOperations;
  mCopyRunner.reset();
  // The views go with the widget tree before their controllers.
  delete mLeftView;
  delete mRightView;
}

// Lays out the panes from the content size and the button's state. With two panes in a content
// area of 888 by 560, the panes are 530 high and (888 - 8) / 2 = 440 wide, the right one starts at
// 448, the separator at 444 - 1 = 443, and the button sits at 440 - 24 = 416, 533 down. The max
// calls keep a very small area from giving negative sizes.
void MainWindowController::layoutContainers() {
  const int width = mContent->width();
  const int height = std::max(0, mContent->height() - kButtonStripHeight);
  const int buttonY = height + (kButtonStripHeight - mDisclosureButton->height()) / 2;
  if (mDisclosureButton->isChecked()) {
    const int paneWidth = std::max(0, (width - MainWindowRules::kPaneGap) / 2);
    mLeftContainer->setGeometry(0, 0, paneWidth, height);
    mRightContainer->setGeometry(paneWidth + MainWindowRules::kPaneGap, 0, paneWidth, height);
    mSeparator->setGeometry(width / 2 - mSeparator->width() / 2, 0, mSeparator->width(), height);
    mDisclosureButton->move(paneWidth - mDisclosureButton->width(), buttonY);
  } else {
    // The right container is only hidden below and keeps its old frame.
    mLeftContainer->setGeometry(0, 0, width, height);
    mDisclosureButton->move(width - mDisclosureButton->width(), buttonY);
  }
  mLeftView->resize(mLeftContainer->size());
  mRightView->resize(mRightContainer->size());
  mRightContainer->setVisible(mDisclosureButton->isChecked());
  mSeparator->setVisible(mDisclosureButton->isChecked());
}

void MainWindowController::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (mAutoresize) layoutContainers();
}

// Changes the window's width around the left pane, whose frame is read before anything moves. The
// rules compute the frames, and the automatic layout is off meanwhile, because the resize events
// sent on the way would overwrite frames only partly set.
void MainWindowController::disclosureButtonAction() {
  using namespace MainWindowRules;
  const QRect l = mLeftContainer->geometry();
  const Frame left{l.x(), l.y(), l.width(), l.height()};
  const QSize minimum = minimumSize();
  mAutoresize = false;
  if (mDisclosureButton->isChecked()) {
    const TwoPaneLayout layout =
        OpenSecondPane(left, minimum.width(), minimum.height(), mSeparator->width(), mDisclosureButton->width());
    setMinimumSize(layout.minimumWidth, layout.minimumHeight);
    resize(layout.windowWidth, height());
    mSeparator->move(layout.separatorX, mSeparator->y());
    mSeparator->show();
    mLeftContainer->setGeometry(layout.left.x, layout.left.y, layout.left.width, layout.left.height);
    mRightContainer->setGeometry(layout.right.x, layout.right.y, layout.right.width, layout.right.height);
    mRightContainer->show();
    mDisclosureButton->move(layout.disclosureX, mDisclosureButton->y());
    mDisclosureButton->setArrowType(Qt::LeftArrow);
  } else {
    const OnePaneLayout layout = CloseSecondPane(left, minimum.width(), minimum.height());
    // The minimum is lowered before the resize; otherwise a window shrinking to 440 would be held
    // at the two-pane minimum of 640.
    setMinimumSize(layout.minimumWidth, layout.minimumHeight);
    resize(layout.windowWidth, height());
    mSeparator->hide();
    mRightContainer->hide();
    mDisclosureButton->setArrowType(Qt::RightArrow);
  }
  mLeftView->resize(mLeftContainer->size());
  mRightView->resize(mRightContainer->size());
  mAutoresize = true;
}

// Either pane's check box links both directions.
bool MainWindowController::linked() const {
  return mLeftView->simultaneousNavCheckBox()->isChecked() || mRightView->simultaneousNavCheckBox()->isChecked();
}

// Compares addresses only and never reads through the pointer; a sender that is neither pane gives
// null, which the handlers take as nothing to do.
BrowserViewController* MainWindowController::otherPane(const void* pane) const {
  if (pane == mLeftController.get()) return mRightController.get();
  if (pane == mRightController.get()) return mLeftController.get();
  return nullptr;
}

// Moves the other pane to the matching folder on its own volume. A notification that arrives while
// that pane is being changed finds mRelaying set and returns, so the panes do not drive each other
// in a loop.
void MainWindowController::browserDirectoryChanged(const void* pane) {
  BrowserViewController* other = otherPane(pane);
  if (!other || mRelaying || !linked()) return;
  const BrowserViewController* source = otherPane(other);
  mRelaying = true;
  // The selected rows belong to the folder being left, so they are cleared before the new one is
  // set.
  other->setSelectedRows({});
  auto folderOf = [](const BrowserViewController* p) -> std::optional<std::string> {
    return p->dirPath() ? p->dirPath()->string() : std::nullopt;
  };
  const auto target = MainWindowRules::LinkedFolder(folderOf(source), folderOf(other));
  if (target)
    other->setDirectoryPath(target, false);
  else
    other->setDirectoryFilePath(std::nullopt, false);
  other->updateVolumeInfo();
  mRelaying = false;
}

void MainWindowController::browserSelectionChanged(const void* pane) {
  BrowserViewController* other = otherPane(pane);
  if (!other || mRelaying || !linked()) return;
  const BrowserViewController* source = otherPane(other);
  // Only a single selected item is repeated; an empty or multiple selection leaves the other pane
  // as it is.
  if (source->selectedRows().size() != 1) return;
  const auto name = source->selectedItem();
  if (!name) return;
  mRelaying = true;
  other->selectItem(*name);
  mRelaying = false;
}

void MainWindowController::revealFile(const FilePath& item) {
  const std::string path = item.string().value_or("");
  // An unknown disk becomes an empty string here and in diskOf, which PanesForReveal never counts
  // as a match.
  const std::string disk = FileUtils::bsdNameFromPath(path).value_or("");
  auto diskOf = [](const BrowserViewController* pane) {
    auto info = pane->selectedVolumeInfo();
    return info ? info->bsdName() : std::string();
  };
  const auto panes = MainWindowRules::PanesForReveal(disk, diskOf(mLeftController.get()), diskOf(mRightController.get()));
  if (panes.left) mLeftController->revealFile(item);
  if (panes.right) mRightController->revealFile(item);
}

void MainWindowController::closeEvent(QCloseEvent* event) {
  event->accept();
  // Ending the application can close its windows again, so a second close event is accepted but
  // neither posts nor terminates twice.
  if (mClosing) return;
  mClosing = true;
  if (mPostQuitNotification) PostDistributedNotification(kQuittingNotification, QString(), {});
  mTerminate();
}
