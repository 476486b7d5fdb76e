/*
 * Connects the search form and results table to a SearchTask. Edits go straight to the task, and
 * the button state is then read back from it. startSearch locks the popups and starts
 * mSearchTimer, whose ticks redraw the table until timerTick reports the end of the walk; that
 * tick also unlocks the form and shows an error if there was one. Mount events arrive through a
 * socket notifier, change the task's volume list and refill the disk popup. Everything here runs
 * on the main thread, and the walk depends on its event loop turning.
 */
#include "SearchWindowController.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QHeaderView>
#include <QLocale>
#include <QSocketNotifier>

#include "BrowserPaneRules.h"
#include "FileIcons.h"
#include "common/FoundationAdditions.h"
#include "common/NotificationCenter.h"
#include "common/QFAlert.h"
#include "core/Log.h"
#include "ui_SearchWindow.h"

namespace {

QString SearchWindowText(const char* text) { return QCoreApplication::translate(SearchTexts::kContext, text); }

}  // namespace

SearchWindowController::SearchWindowController(std::optional<VolumeInfoList> volumes,
                                               std::function<bool()> showHiddenFiles,
                                               std::function<bool()> showFileExtensions, QWidget* parent)
    : QWidget(parent, Qt::Window),
      mUi(std::make_unique<Ui::SearchWindow>()),
      mTask(std::make_unique<SearchTask>(std::move(volumes))),
      mShowHiddenFiles(std::move(showHiddenFiles)),
      mShowFileExtensions(std::move(showFileExtensions)) {
  // Closing the window deletes it, so it has to be created with new and not used after it is
  // closed.
  setAttribute(Qt::WA_DeleteOnClose);
  mUi->setupUi(this);
  mUi->busySpinner->setVisible(false);
  // Set before the signals are connected, so the task is not told; its own default is the same
  // segment. The sort indicator below likewise agrees with the task's default, name ascending.
  mUi->fileSizeSegment->setCurrentIndex(kSearchSegmentKB);
  mUi->resultsTableView->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  mUi->resultsTableView->horizontalHeader()->setSortIndicatorShown(true);
  mUi->resultsTableView->horizontalHeader()->setSortIndicator(0, Qt::AscendingOrder);
  mUi->resultsTableView->verticalHeader()->setVisible(false);
  fillDiskPopup();

  connect(mUi->diskPopup, &QComboBox::currentIndexChanged, this, [this](int index) {
    // Changes made by fillDiskPopup itself are not the user's choice and must not reach the task.
    if (mFilling) return;
    mTask->choosePopupItem(index);
    updateSearchButton();
  });
  connect(mUi->fileNameText, &QLineEdit::textChanged, this, [this](const QString& text) {
    mTask->setNameText(text);
    updateSearchButton();
  });
  connect(mUi->fileSizeText, &QLineEdit::textChanged, this, [this](const QString& text) {
    mTask->setSizeText(text);
    updateSearchButton();
  });
  connect(mUi->fileNamePopup, &QComboBox::currentIndexChanged, this, [this](int i) { mTask->setNameItem(i); });
  connect(mUi->fileSizePopup, &QComboBox::currentIndexChanged, this, [this](int i) { mTask->setSizeItem(i); });
  connect(mUi->fileSizeSegment, &QComboBox::currentIndexChanged, this, [this](int i) { mTask->setSizeSegment(i); });
  connect(mUi->searchButton, &QPushButton::clicked, this, [this] { startSearch(); });
  connect(mUi->stopButton, &QPushButton::clicked, this, [this] { stopSearch(); });
  connect(mUi->resultsTableView->horizontalHeader(), &QHeaderView::sortIndicatorChanged, this,
          [this](int column, Qt::SortOrder order) {
            // Column 1 is the date and 2 the size; any other sorts by name. The task reorders its
            // matches, then the table is filled again to show them.
            mTask->setSortOrder(column == 1 ? SearchColumn::ModDate : column == 2 ? SearchColumn::Size
                                                                                  : SearchColumn::Name,
                                order == Qt::AscendingOrder);
            reloadResults();
          });
  connect(mUi->resultsTableView, &QTableWidget::itemSelectionChanged, this, [this] {
    const auto rows = mUi->resultsTableView->selectionModel()->selectedRows();
    // Clearing the selection also raises this signal and asks for no reveal.
    if (rows.isEmpty()) return;
    const auto& results = mTask->results();
    const size_t row = static_cast<size_t>(rows.first().row());
    if (row >= results.size()) return;
    const std::string path = results[row].filePath.string().value_or("");
    if (path.empty()) return;
    // The path travels as raw bytes, so a name that is not valid UTF-8 still leads to its file.
    NotificationCenter::Default().PostNotification(
        {QString(kSearchWindowRevealFileNotificationName), this, {{"path", QByteArray::fromStdString(path)}}});
  });
  mSearchTimer.setInterval(500);
  connect(&mSearchTimer, &QTimer::timeout, this, [this] { searchTimerAction(); });

  // Start gives 0 on success; then the notifier calls collectMounts whenever the descriptor
  // becomes readable. Without it searching still works, with a disk list that does not change.
  if (mMountWatch.Start() == 0) {
    mMountNotifier = std::make_unique<QSocketNotifier>(mMountWatch.Descriptor(), QSocketNotifier::Read);
    connect(mMountNotifier.get(), &QSocketNotifier::activated, this, [this] { collectMounts(); });
  } else {
    WriteLogMessage("The search window cannot follow mounts and unmounts; its disk list stays as it is.\n");
  }

  mUi->resultsCountLabel->setText(SearchWindowText(SearchTexts::kItemsCount).arg(0));
  mUi->stopButton->setEnabled(false);
  updateSearchButton();
  // Comes after the other widgets are set up, because the collapsed height is taken from the size
  // hint.
  hideResults();
}

SearchWindowController::~SearchWindowController() {
  // The notifier and timer go first: resetting mTask turns the event loop while it waits for the
  // walk, and by then mTask is already null, so a mount event or tick handled there would use a
  // null pointer.
  mMountNotifier.reset();
  mSearchTimer.stop();
  mTask.reset();  // stops and waits for a running walk
}

void SearchWindowController::closeEvent(QCloseEvent* event) {
  mMountNotifier.reset();
  // Only raises the flag, which lets the walk wind down early; the wait for its thread is in the
  // destructor.
  mTask->stopSearch();
  QWidget::closeEvent(event);
}

void SearchWindowController::fillDiskPopup() {
  // clear() and the first addItem() change the current index to -1 and then 0. Without the flag
  // those signals would reach choosePopupItem and lose the chosen volume before popupIndex() is
  // read below.
  mFilling = true;
  mUi->diskPopup->clear();
  for (const QString& title : mTask->popupTitles()) mUi->diskPopup->addItem(title);
  mUi->diskPopup->setCurrentIndex(mTask->popupIndex());
  mFilling = false;
}

void SearchWindowController::updateSearchButton() {
  mUi->searchButton->setEnabled(mTask->searchButtonEnabled());
}

void SearchWindowController::setSearching(bool searching) {
  mUi->stopButton->setEnabled(searching);
  // The name and size popups write directly into the criteria the walk is matched against, and the
  // chosen volume decides whether an unmount stops the search, so they stay locked. The text
  // fields can stay open, as the task copied their texts at the start.
  for (QWidget* w : std::initializer_list<QWidget*>{mUi->diskPopup, mUi->fileNamePopup, mUi->fileSizePopup,
                                                    mUi->fileSizeSegment})
    w->setEnabled(!searching);
  mUi->busySpinner->setVisible(searching);
  updateSearchButton();
}

void SearchWindowController::startSearch() {
  const bool hidden = mShowHiddenFiles ? mShowHiddenFiles() : false;
  // Without a chosen volume, or with a search running, the window stays as it is.
  if (!mTask->startSearch(hidden)) return;
  setSearching(true);
  // The task has just dropped the old matches; this empties the table and sets the count to 0
  // before the first tick.
  reloadResults();
  exposeResults();
  mSearchTimer.start();
}

// The timer is left running on purpose: the thread may need a moment to end, and a later tick
// joins it and stops the timer.
void SearchWindowController::stopSearch() {
  mTask->stopSearch();
  setSearching(false);
}

void SearchWindowController::searchTimerAction() {
  // An empty result means the walk still runs; a held 0 means it ended without error, so the test
  // is for a value and not for a nonzero code.
  if (std::optional<int32_t> error = mTask->timerTick()) {
    mSearchTimer.stop();
    setSearching(false);
    if (*error != 0)
      QFAlert::DisplayQFAlertMessage(SearchWindowText(SearchTexts::kSearchFailed),
                                     SearchWindowText(SearchTexts::kErrorCode).arg(*error), {}, {}, {});
  }
  // Runs on the last tick too, to show matches found since the tick before.
  reloadResults();
}

void SearchWindowController::reloadResults() {
  const auto& results = mTask->results();
  // Read at each redraw, so a changed preference shows at the next one; without a function,
  // extensions are hidden.
  const bool extensions = mShowFileExtensions ? mShowFileExtensions() : false;
  QTableWidget* table = mUi->resultsTableView;
  // Replacing rows can change the selection; with the table's signals blocked, a redraw does not
  // ask the browser to reveal a file.
  const QSignalBlocker blocker(table);
  table->setRowCount(static_cast<int>(results.size()));
  QLocale locale;
  for (size_t i = 0; i < results.size(); ++i) {
    const SearchResult& r = results[i];
    const int row = static_cast<int>(i);
    const std::string name = r.filePath.lastPathComponent();
    auto* nameItem = new QTableWidgetItem(BrowserPaneRules::DisplayName(name, r.isDirectory, extensions));
    nameItem->setIcon(iconForFileAtPath(r.filePath.string().value_or("")));
    // The table takes ownership of each item and deletes the one it replaces, so filling the same
    // rows again does not leak.
    table->setItem(row, 0, nameItem);
    QString date;
    if (r.modificationDate)
      date = locale.toString(QDateTime::fromSecsSinceEpoch(*r.modificationDate), QLocale::ShortFormat);
    table->setItem(row, 1, new QTableWidgetItem(date));
    // A folder shows the "--" text, as does a match without a size.
    table->setItem(row, 2, new QTableWidgetItem(r.isDirectory || !r.fileSize
                                                    ? SearchWindowText(SearchTexts::kNoSize)
                                                    : CreateFormattedByteString(*r.fileSize, 1, true)));
  }
  mUi->resultsCountLabel->setText(SearchWindowText(SearchTexts::kItemsCount).arg(results.size()));
}

void SearchWindowController::hideResults() {
  if (mResultsHidden) return;
  mResultsHidden = true;
  mUi->resultsTableView->setVisible(false);
  adjustSize();
  // Fixing the height sets minimum and maximum alike, so the collapsed window can be widened but
  // not made taller.
  setFixedHeight(sizeHint().height());
  setMinimumWidth(width());
}

void SearchWindowController::exposeResults() {
  if (!mResultsHidden) return;
  mResultsHidden = false;
  mUi->resultsTableView->setVisible(true);
  setMinimumHeight(sizeHint().height());
  // The maximum left by hideResults has to be lifted before the resize, which would otherwise be
  // held to the collapsed height. The extra 150 pixels give the table room beyond its hint.
  setMaximumHeight(QWIDGETSIZE_MAX);
  resize(width(), sizeHint().height() + 150);
}

void SearchWindowController::deviceDidMount(const std::string& mountPoint) {
  mTask->deviceDidMount(mountPoint);
  fillDiskPopup();
  updateSearchButton();
}

void SearchWindowController::deviceDidUnmount(const std::string& mountPoint) {
  // Noted beforehand because the task ends the search itself when its volume goes; the comparison
  // afterwards tells whether the form has to be unlocked. Losing another volume leaves the search
  // running.
  const bool wasSearching = mTask->searching();
  mTask->deviceDidUnmount(mountPoint);
  if (wasSearching && !mTask->searching()) setSearching(false);
  fillDiskPopup();
  updateSearchButton();
}

void SearchWindowController::collectMounts() {
  std::vector<MountEvent> events;
  if (mMountWatch.Collect(&events) != 0) return;
  // Events are applied in the order collected, so an unmount followed by a mount at the same point
  // leaves the volume listed.
  for (const MountEvent& event : events) {
    if (event.mounted) deviceDidMount(event.entry.target);
    else deviceDidUnmount(event.entry.target);
  }
}
