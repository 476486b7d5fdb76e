// The copy log window on a table widget.
#include "LogWindowController.h"

#include <QApplication>
#include <QHeaderView>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

#include "CopyTexts.h"
#include "common/NotificationCenter.h"

namespace {

// Filled on first use and cleared by the destructor, so a later request after deletion makes a new
// window instead of returning a dangling pointer.
LogWindowController* gShared = nullptr;

// The index here is the table column, so the order must match the header labels set in the
// constructor, and the count must match the 5 used there and in appendRow.
constexpr LogWindowPresenter::Column kColumns[] = {
    LogWindowPresenter::Column::kIcon, LogWindowPresenter::Column::kDateTime, LogWindowPresenter::Column::kCode,
    LogWindowPresenter::Column::kFile, LogWindowPresenter::Column::kMessage};

QIcon IconImage(LogIcon icon) {
  QStyle* style = QApplication::style();
  switch (icon) {
    case LogIcon::kNote: return style->standardIcon(QStyle::SP_MessageBoxInformation);
    case LogIcon::kWarning: return style->standardIcon(QStyle::SP_MessageBoxWarning);
    case LogIcon::kStop: return style->standardIcon(QStyle::SP_MessageBoxCritical);
    case LogIcon::kNone: break;
  }
  return {};
}

}  // namespace

LogWindowController* LogWindowController::sharedLogWindowController() {
  if (!gShared) gShared = new LogWindowController();
  return gShared;
}

LogWindowController::LogWindowController() {
  setWindowTitle(tr("Brindlewick Preview Log"));
  mTable = new QTableWidget(0, 5, this);
  mTable->setHorizontalHeaderLabels({QString(), tr("Date"), tr("Code"), tr("File"), tr("Message")});
  mTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  mTable->setSelectionMode(QAbstractItemView::SingleSelection);
  mTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  mTable->horizontalHeader()->setStretchLastSection(true);
  mTable->verticalHeader()->hide();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(mTable);
  resize(720, 320);
  connect(mTable, &QTableWidget::itemSelectionChanged, this, &LogWindowController::selectionChanged);
  // Comes last because appendRow writes into mTable, which must exist by then.
  addNoteMessage(tr(CopyTexts::kLogWindowNote));
}

LogWindowController::~LogWindowController() {
  // The constructor is public, so a window made directly may also end here; it must not clear the
  // pointer to the shared one.
  if (gShared == this) gShared = nullptr;
}

// The presenter takes the entry first and its last index becomes the new table row. Table row n
// therefore stays entry n, which selectionChanged relies on when it hands a table row to the
// presenter.
void LogWindowController::addMessage(const LogMessage& message) {
  mPresenter.addMessage(message);
  appendRow(mPresenter.numberOfRows() - 1);
}

void LogWindowController::addNoteMessage(const QString& text) {
  mPresenter.addNoteMessage(text);
  appendRow(mPresenter.numberOfRows() - 1);
}

void LogWindowController::showWindow() {
  show();
  raise();
}

void LogWindowController::appendRow(int row) {
  mTable->insertRow(row);
  for (int column = 0; column < 5; ++column) {
    auto* item = new QTableWidgetItem(mPresenter.cellText(row, kColumns[column]));
    if (kColumns[column] == LogWindowPresenter::Column::kIcon)
      item->setIcon(IconImage(LogWindowPresenter::iconFor(mPresenter.messages()[size_t(row)].messageType)));
    mTable->setItem(row, column, item);
  }
}

// Runs for a cleared selection too, which has no rows and posts nothing; so does an entry without
// a file.
void LogWindowController::selectionChanged() {
  const auto rows = mTable->selectionModel()->selectedRows();
  if (rows.isEmpty()) return;
  auto file = mPresenter.fileToReveal(rows.first().row());
  if (!file) return;
  // The path travels as raw bytes, not as the cell's text, because a name that is not valid UTF-8
  // would no longer match its file after conversion.
  const std::string path = file->string().value_or("");
  NotificationCenter::Default().PostNotification(
      {QString(kLogWindowRevealFileNotification), this, {{"path", QByteArray::fromStdString(path)}}});
}
