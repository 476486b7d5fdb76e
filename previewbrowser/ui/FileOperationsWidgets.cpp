/*
 * Runs file copies on threads of their own and connects a pane's widgets to its FileOperations.
 * The copy button, the context menu and the viewport's event filter hand user actions to that
 * object, which comes back through callbacks for alerts, the folder name and the start of a copy.
 * A started copy lives in the runner's list until its thread sets a done flag and a queued reap on
 * the main thread joins and erases it. That announces copyFinished, on which the panes work out
 * their copy button again. The copy thread waits for the main thread to refresh the target pane,
 * so the main event loop has to keep turning while a copy runs.
 */
#include "FileOperationsWidgets.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QInputDialog>
#include <QLayout>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrl>
#include <atomic>

#include "BrowserView.h"
#include "BrowserViewController.h"
#include "FileCopyTask.h"
#include "FileCopyTaskWindowsHost.h"
#include "FileCopyWindowController.h"
#include "LogWindowController.h"
#include "common/QFAlert.h"
#include "StackedThread.h"

// The order of the members matters: they are destroyed from the bottom up, so the task goes before
// the host it points to, and the host before its window. The thread has to be joined before any of
// this is destroyed, because its function uses the task and the done flag.
struct FileCopyRunner::Copy {
  std::unique_ptr<FileCopyWindowController> window;
  std::unique_ptr<FileCopyTaskWindowsHost> host;
  std::unique_ptr<FileCopyTask> task;
  StackedThread thread;
  std::atomic<bool> done{false};
};

FileCopyRunner::FileCopyRunner(std::vector<BrowserViewController*> panes, LogWindowController* logWindow)
    : mPanes(std::move(panes)),
      mLogWindow(logWindow ? logWindow : LogWindowController::sharedLogWindowController()) {
  // Posted on the copy thread after each item but the last: the panes are shown again later,
  // on the main thread.
  mItemToken = NotificationCenter::Default().AddObserver("FileCopyCompletedItemNotification", nullptr,
                                                          [this](const Notification&) {
    QMetaObject::invokeMethod(this, [this] {
      for (BrowserViewController* pane : mPanes) FileOperations::RefreshPane(pane);
    }, Qt::QueuedConnection);
  });
}

FileCopyRunner::~FileCopyRunner() {
  // The observer captures this, so it is removed before anything else is taken down.
  NotificationCenter::Default().RemoveObserver(mItemToken);
  // Taken out of the list first: reap() may run while the loop turns.
  std::vector<std::unique_ptr<Copy>> copies = std::move(mCopies);
  mCopies.clear();
  for (auto& copy : copies)
    if (copy->window) copy->window->stop();
  // The copy threads wait for the main thread: it keeps turning until they are over.
  for (auto& copy : copies) {
    while (!copy->done.load()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // With done set, the thread has just the posting of a queued call left, which does not wait
    // for the main thread, so this join cannot deadlock.
    copy->thread.Join();
  }
}

void FileCopyRunner::start(std::vector<FilePath> sources, FilePath target, BrowserViewController* targetPane) {
  auto copy = std::make_unique<Copy>();
  copy->window = std::make_unique<FileCopyWindowController>();
  copy->host = std::make_unique<FileCopyTaskWindowsHost>(copy->window.get(), mLogWindow.data());
  copy->task = std::make_unique<FileCopyTask>(std::move(sources), std::move(target), copy->host.get());
  // Host and task refer to each other: the task takes the host when it is built, so the host
  // learns of the task afterwards.
  copy->host->setTask(copy->task.get());
  // The plain pointer stays valid when the unique_ptr moves into mCopies, since the Copy itself
  // does not move.
  Copy* running = copy.get();
  const int status = running->thread.Start(kCopyThreadStackBytes, [this, running, targetPane] {
    running->task->start();
    // The pane of the target shows its folder again before the copy counts as over.
    QMetaObject::invokeMethod(this, [targetPane] { FileOperations::RefreshPane(targetPane); },
                              Qt::BlockingQueuedConnection);
    // Set after the blocking refresh: the destructor stops turning the event loop once it sees
    // done, and a refresh still waiting then would never be served.
    running->done = true;
    // Queued to the main thread, so even a copy that ends at once is reaped after start() has put
    // it into mCopies.
    QMetaObject::invokeMethod(this, [this] { reap(); }, Qt::QueuedConnection);
  });
  if (status != 0) {
    QFAlert::DisplayQFAlertMessage(
        QCoreApplication::translate("BrowserView", "The copy could not be started."),
        QCoreApplication::translate("BrowserView", "error %1").arg(status), {}, {}, {});
    // The Copy was not added to the list and is destroyed here with its window, host and task.
    return;
  }
  mCopies.push_back(std::move(copy));
}

// Takes out every finished copy, not just the one that posted the call. If two copies end close
// together, the first call may erase both; the second then finds nothing and emits no signal.
void FileCopyRunner::reap() {
  bool any = false;
  for (auto it = mCopies.begin(); it != mCopies.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.Join();
      it = mCopies.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  if (any) emit copyFinished();
}

std::vector<std::string> LocalPathsOfDrag(const QMimeData* data) {
  std::vector<std::string> paths;
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    // encodeName gives the file system's byte form of the name; the drag side uses decodeName for
    // the way back.
    const QByteArray bytes = QFile::encodeName(url.toLocalFile());
    paths.emplace_back(bytes.constData(), static_cast<size_t>(bytes.size()));
  }
  return paths;
}

namespace {

struct MenuItem {
  int tag;
  const char* title;
};
constexpr MenuItem kMenuItems[] = {
    {kMenuTagNewFolder, "New Folder"},
    {kMenuTagUnlock, "Unlock"},
    {kMenuTagDelete, "Delete"},
    {kMenuTagQuickLook, "Quick Look"},
};

QString PaneText(const char* text) { return QCoreApplication::translate("BrowserView", text); }

}  // namespace

// The view, its pane and the runner are kept as plain pointers in members, callbacks and
// connections, so they must outlive their use here.
FileOperationsPaneWidgets::FileOperationsPaneWidgets(BrowserView* view, FileCopyRunner* runner, QObject* parent)
    : QObject(parent), mView(view), mOperations(view->pane()) {
  BrowserViewController* pane = view->pane();
  mCopyButton = new QPushButton(pane->browserPosition() == 0 ? PaneText("Copy \u2192") : PaneText("\u2190 Copy"),
                                view);
  mCopyButton->setEnabled(false);
  if (view->layout()) view->layout()->addWidget(mCopyButton);
  connect(mCopyButton, &QPushButton::clicked, this, [this] { copyButtonPressed(); });

  mMenu = new QMenu(view);
  for (const MenuItem& item : kMenuItems) {
    QAction* action = mMenu->addAction(PaneText(item.title));
    action->setData(item.tag);
    connect(action, &QAction::triggered, this, [this, tag = item.tag] { menuAction(tag); });
  }
  connect(mMenu, &QMenu::aboutToShow, this, [this] { validateMenu(); });
  view->fileTableView()->setContextualMenu(mMenu);

  QWidget* viewport = view->fileTableView()->viewport();
  viewport->setAcceptDrops(true);
  // Item views receive mouse and drag events on their viewport, so the filter is installed there
  // and not on the table.
  viewport->installEventFilter(this);

  FileOperations::Callbacks callbacks;
  callbacks.ask = [](const QString& message, const QString& info, const QString& def, const QString& alt,
                     const QString& other) {
    return QFAlert::DisplayQFAlertMessage(message, info, def, alt, other);
  };
  callbacks.alert = [](const QString& message, const QString& info) {
    QFAlert::DisplayQFAlertMessage(message, info, {}, {}, {});
  };
  callbacks.askNewFolderName = [view](const FilePath&) -> std::optional<std::string> {
    QInputDialog dialog(view);
    dialog.setWindowTitle(PaneText(FileOperationsTexts::kNewFolder));
    dialog.setLabelText(PaneText(FileOperationsTexts::kFolderNameLabel));
    dialog.setOkButtonText(PaneText(FileOperationsTexts::kNewFolder));
    // An empty name counts as cancelled.
    if (dialog.exec() != QDialog::Accepted || dialog.textValue().isEmpty()) return std::nullopt;
    return dialog.textValue().toStdString();
  };
  callbacks.startCopy = [runner](std::vector<FilePath> sources, FilePath target, BrowserViewController* targetPane) {
    runner->start(std::move(sources), std::move(target), targetPane);
  };
  mOperations.setCallbacks(std::move(callbacks));

  // The button follows this pane's selection and either pane's folder or popup.
  auto& center = NotificationCenter::Default();
  for (const char* name : {kBrowserDirectoryChangedNotification, kBrowserSelectionChangedNotification})
    mTokens.push_back(center.AddObserver(name, nullptr, [this](const Notification&) { updateCopyButton(); }));
  connect(view->diskPopup(), &QComboBox::currentIndexChanged, this, [this] { updateCopyButton(); });
  // A press that starts a copy disables the button; the end of a copy is one of the events that
  // evaluate it again.
  connect(runner, &FileCopyRunner::copyFinished, this, [this] { updateCopyButton(); });
}

FileOperationsPaneWidgets::~FileOperationsPaneWidgets() {
  for (auto token : mTokens) NotificationCenter::Default().RemoveObserver(token);
}

void FileOperationsPaneWidgets::setPeer(FileOperationsPaneWidgets* peer) {
  mPeer = peer;
  // The constructor watches this pane's own popup; the target's is watched from here. The link
  // goes one way, so each pane needs its own call.
  if (peer) connect(peer->mView->diskPopup(), &QComboBox::currentIndexChanged, this, [this] { updateCopyButton(); });
}

void FileOperationsPaneWidgets::updateCopyButton() { mCopyButton->setEnabled(mOperations.copyButtonEnabled()); }

void FileOperationsPaneWidgets::copyButtonPressed() {
  if (!mPeer) return;
  if (mOperations.copyButtonPressed(mPeer->mOperations)) mCopyButton->setEnabled(false);
}

void FileOperationsPaneWidgets::validateMenu() {
  for (QAction* action : mMenu->actions()) action->setEnabled(mOperations.validateMenuItem(action->data().toInt()));
}

void FileOperationsPaneWidgets::menuAction(int tag) {
  switch (tag) {
    case kMenuTagNewFolder:
      mOperations.newFolder();
      break;
    case kMenuTagUnlock:
      mOperations.unlockSelectedItem();
      break;
    case kMenuTagDelete:
      mOperations.deleteSelectedItems();
      break;
    default:
      break;
  }
  mView->refresh();
}

// Returning true keeps an event from the table; false lets the table handle it as well, so presses
// still select rows.
bool FileOperationsPaneWidgets::eventFilter(QObject* watched, QEvent* event) {
  QAbstractItemView* table = mView->fileTableView();
  if (watched != table->viewport()) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      mPressed = mouse->button() == Qt::LeftButton;
      mPressPosition = mouse->position().toPoint();
      return false;
    }
    case QEvent::MouseButtonRelease:
      mPressed = false;
      return false;
    case QEvent::MouseMove: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // The drag starts once the pointer has moved far enough, counted as horizontal plus vertical
      // distance. With a start distance of 10, a move of 4 and 5 is too short and one of 6 and 4
      // starts it.
      if (!mPressed || !(mouse->buttons() & Qt::LeftButton) ||
          (mouse->position().toPoint() - mPressPosition).manhattanLength() < QApplication::startDragDistance())
        return false;
      // Cleared before exec(), which runs its own event loop, so one press starts at most one
      // drag.
      mPressed = false;
      const std::vector<std::string> paths = mOperations.dragPaths(mView->pane()->selectedRows());
      if (paths.empty()) return false;
      QList<QUrl> urls;
      for (const std::string& path : paths) urls.push_back(QUrl::fromLocalFile(QFile::decodeName(path.c_str())));
      auto* data = new QMimeData;
      data->setUrls(urls);
      // The table is given as the drag's source; the drop branch compares source() with it to
      // recognise a drag from this pane.
      auto* drag = new QDrag(table);
      drag->setMimeData(data);
      drag->exec(Qt::CopyAction);
      return true;
    }
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop: {
      // The enter and move events derive from QDropEvent, so one cast serves all three types.
      auto* drop = static_cast<QDropEvent*>(event);
      const QPoint position = drop->position().toPoint();
      const QModelIndex index = table->indexAt(position);
      // In the upper quarter of a row the drop goes above it, into the shown folder.
      const QRect rect = table->visualRect(index);
      // For a row with top 40 and height 20 the limit is 45: a pointer at 44 is above the row, at
      // 45 on it. Off the rows the index is invalid, so onRow is false and the row passed on is
      // -1.
      const bool onRow = index.isValid() && position.y() >= rect.top() + rect.height() / 4;
      const std::vector<std::string> paths = LocalPathsOfDrag(drop->mimeData());
      const bool fromOwnTable = drop->source() == table;
      if (event->type() == QEvent::Drop) {
        // The target is checked again at the drop itself, and a drag from this same table is
        // refused here without asking validateDrop.
        if (!fromOwnTable && mOperations.validateDrop(paths, false, index.row(), onRow)) {
          drop->setDropAction(Qt::CopyAction);
          drop->accept();
          mOperations.acceptDrop(paths, index.row(), onRow);
        } else {
          drop->ignore();
        }
        return true;
      }
      if (mOperations.validateDrop(paths, fromOwnTable, index.row(), onRow)) {
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
      } else if (event->type() == QEvent::DragEnter && !paths.empty() && !fromOwnTable) {
        // Qt sends no move events to a widget that ignored the enter event, so refusing here would
        // rule out the rows the pointer reaches later.
        drop->accept();  // the row under the pointer may still change the answer
      } else {
        drop->ignore();
      }
      return true;
    }
    default:
      return false;
  }
}
