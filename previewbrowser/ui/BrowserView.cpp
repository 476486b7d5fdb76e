// The browser pane's widgets.
#include "BrowserView.h"

#include <QAbstractListModel>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "BrowserPaneRules.h"
#include "BrowserTexts.h"
#include "DiskArbitration.h"
#include "FileIcons.h"
#include "common/FoundationAdditions.h"
#include "common/QFAlert.h"

namespace {

// Builds the pane's widgets and keeps them in step with the controller in both directions. Signals
// from the widgets call the controller's methods; the controller answers through its changed
// callback, which runs refresh() to read its state again. While refresh() sets the widgets,
// mShowing is true, so the selection signals it causes are not sent back as if the user had acted.
// The list model holds no names of its own and asks the controller for each row as it is drawn.
// The controller must outlive the view, whose destructor still calls it.
QString Text(const char* key) { return QCoreApplication::translate(BrowserTexts::kContext, key); }

}  // namespace

// The rows of the list, read from the controller as they are drawn.
class BrowserListModel : public QAbstractListModel {
 public:
  BrowserListModel(BrowserViewController* pane, QObject* parent) : QAbstractListModel(parent), mPane(pane) {}
  // The list is flat: a valid parent is itself a row and has no children.
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : mPane->rowCount(); }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid()) return {};
    if (role == Qt::DisplayRole) return mPane->rowText(index.row());
    if (role == Qt::DecorationRole) {
      // A row the controller cannot give a path for is drawn without an icon.
      if (auto path = mPane->pathToRowItem(index.row())) return iconForFileAtPath(*path);
    }
    return {};
  }
  // Nothing is stored here, so an empty reset is enough to make the view ask for the row count and
  // names again. A reset also empties the list's selection, which is why refresh() calls
  // showSelection() after it.
  void reload() {
    beginResetModel();
    endResetModel();
  }

 private:
  BrowserViewController* mPane;
};

BrowserTableView::BrowserTableView(BrowserViewController* pane, QWidget* parent) : QListView(parent), mPane(pane) {}

void BrowserTableView::keyPressEvent(QKeyEvent* event) {
  if (event->modifiers() & Qt::ControlModifier) {
    if (event->key() == Qt::Key_Down) {
      mPane->tableDoubleClick();
      // Returning here keeps the base class from also moving the current row for the same key.
      return;
    }
    if (event->key() == Qt::Key_Up) {
      mPane->upButtonPressed();
      return;
    }
  }
  QListView::keyPressEvent(event);
}

void BrowserTableView::contextMenuEvent(QContextMenuEvent* event) {
  const QModelIndex index = indexAt(event->pos());
  // The selection is settled before the menu appears, so a chosen command acts on the row under
  // the pointer. A click below the last row leaves the selection as it is.
  if (index.isValid()) mPane->contextClickOnRow(index.row());
  if (!mMenu) {
    QListView::contextMenuEvent(event);
    return;
  }
  mMenu->popup(event->globalPos());
}

BrowserView::BrowserView(BrowserViewController* pane, QWidget* parent) : QWidget(parent), mPane(pane) {
  setObjectName("BrowserView");
  auto* layout = new QVBoxLayout(this);

  auto* diskRow = new QHBoxLayout();
  mDiskPopup = new QComboBox(this);
  mEjectButton = new QPushButton(tr("Eject"), this);
  mEjectButton->setEnabled(false);
  diskRow->addWidget(mDiskPopup, 1);
  diskRow->addWidget(mEjectButton);
  layout->addLayout(diskRow);

  auto* figures = new QGridLayout();
  mCapacityText = new QLabel(this);
  mAvailableText = new QLabel(this);
  figures->addWidget(new QLabel(tr("Capacity:"), this), 0, 0);
  figures->addWidget(mCapacityText, 0, 1);
  figures->addWidget(new QLabel(tr("Available:"), this), 1, 0);
  figures->addWidget(mAvailableText, 1, 1);
  layout->addLayout(figures);

  mSimultaneousNav = new QCheckBox(tr("Simultaneous Navigation"), this);
  mSimultaneousNav->setVisible(false);
  layout->addWidget(mSimultaneousNav);

  auto* pathRow = new QHBoxLayout();
  mUpButton = new QToolButton(this);
  mUpButton->setArrowType(Qt::UpArrow);
  mUpButton->setEnabled(false);
  mPathControl = new QWidget(this);
  mPathLayout = new QHBoxLayout(mPathControl);
  mPathLayout->setContentsMargins(0, 0, 0, 0);
  mPathLayout->setSpacing(0);
  // This stretch stays the last item of the layout for good: rebuildPathControl() removes items
  // until one is left and inserts the buttons in front of it, which keeps them packed to the left.
  mPathLayout->addStretch(1);
  pathRow->addWidget(mUpButton);
  pathRow->addWidget(mPathControl, 1);
  layout->addLayout(pathRow);

  mTable = new BrowserTableView(pane, this);
  mModel = new BrowserListModel(pane, this);
  // Setting the model gives the list its selection model, so the selectionChanged connection
  // further down has to come after this.
  mTable->setModel(mModel);
  mTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
  mTable->setIconSize(QSize(16, 16));
  mTable->setUniformItemSizes(true);
  mTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  layout->addWidget(mTable, 1);

  auto* factsRow = new QHBoxLayout();
  mIconView = new QLabel(this);
  mIconView->setFixedSize(32, 32);
  auto* factsText = new QGridLayout();
  mKindText = new QLabel(this);
  mSizeText = new QLabel(this);
  mDateCreatedText = new QLabel(this);
  mDateModifiedText = new QLabel(this);
  factsText->addWidget(new QLabel(tr("Kind:"), this), 0, 0);
  factsText->addWidget(mKindText, 0, 1);
  factsText->addWidget(new QLabel(tr("Size:"), this), 1, 0);
  factsText->addWidget(mSizeText, 1, 1);
  factsText->addWidget(new QLabel(tr("Created:"), this), 2, 0);
  factsText->addWidget(mDateCreatedText, 2, 1);
  factsText->addWidget(new QLabel(tr("Modified:"), this), 3, 0);
  factsText->addWidget(mDateModifiedText, 3, 1);
  factsRow->addWidget(mIconView);
  factsRow->addLayout(factsText, 1);
  layout->addLayout(factsRow);

  // The folder size is worked out elsewhere and asked for twice a second. showSelection() starts
  // the timer, and it stops itself once the controller reports that there is nothing left to wait
  // for.
  mFolderSizeTimer.setInterval(500);
  connect(&mFolderSizeTimer, &QTimer::timeout, this, [this] {
    if (!mPane->folderSizeTimerAction()) mFolderSizeTimer.stop();
  });

  // The activated signal comes from the user's choice and not from setCurrentIndex(), so refresh()
  // can set the popup without starting a navigation.
  connect(mDiskPopup, QOverload<int>::of(&QComboBox::activated), this, [this](int index) {
    if (!mShowing) mPane->diskPopupAction(index);
  });
  connect(mEjectButton, &QPushButton::clicked, this, [this] { mPane->ejectButtonPressed(); });
  connect(mUpButton, &QToolButton::clicked, this, [this] { mPane->upButtonPressed(); });
  connect(mTable, &QListView::doubleClicked, this, [this] { mPane->tableDoubleClick(); });
  connect(mTable->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { tableSelectionChanged(); });

  BrowserViewController::Callbacks callbacks;
  callbacks.changed = [this] { refresh(); };
  callbacks.alert = [](const QString& message, const QString& info) {
    QFAlert::DisplayQFAlertMessage(message, info, QString(), QString(), QString());
  };
  // No is passed first and Yes second, so the alternate return stands for Yes; any other result
  // counts as a refusal.
  callbacks.askYesNo = [](const QString& question) {
    return QFAlert::DisplayQFAlertMessage(question, QString(), Text(BrowserTexts::kNo), Text(BrowserTexts::kYes),
                                          QString()) == kAlertAlternateReturn;
  };
  // The controller wants success as a Boolean, while the unmount call reports it as 0.
  callbacks.unmountAndEject = [](const std::string& mountPoint) { return UnmountMountPoint(mountPoint, false) == 0; };
  callbacks.scrollToRow = [this](int row) { mTable->scrollTo(mModel->index(row, 0)); };
  mPane->setCallbacks(std::move(callbacks));
  refresh();
}

// The callbacks hold this view's address. Emptying them keeps the controller from calling into a
// destroyed view.
BrowserView::~BrowserView() { mPane->setCallbacks({}); }

void BrowserView::refresh() {
  mShowing = true;
  // Popup: its titles, then the chosen item.
  const auto& titles = mPane->popupTitles();
  // The popup is refilled only when its count or one of its titles differs, since refresh() runs
  // after every small change of state.
  bool same = mDiskPopup->count() == static_cast<int>(titles.size());
  for (int i = 0; same && i < mDiskPopup->count(); ++i) same = mDiskPopup->itemText(i) == titles[static_cast<size_t>(i)];
  if (!same) {
    mDiskPopup->clear();
    for (size_t i = 0; i < titles.size(); ++i) {
      AddItemWithTitle(mDiskPopup, titles[i], true);
      if (i >= static_cast<size_t>(kPopupFirstVolume)) {
        const auto& list = mPane->volumeInfoList().volInfoList();
        const size_t volume = i - kPopupFirstVolume;
        // Popup items and volumes differ by the fixed items at the head: with two of them, item 4
        // shows volume 2. The bound matters because the controller replaces its volume list before
        // it rebuilds the titles.
        if (volume < list.size()) mDiskPopup->setItemIcon(static_cast<int>(i), iconForFileAtPath(list[volume]->path()));
      }
    }
  }
  mDiskPopup->setCurrentIndex(mPane->popupIndex());
  mEjectButton->setEnabled(mPane->ejectButtonEnabled());
  mCapacityText->setText(mPane->capacityText());
  mAvailableText->setText(mPane->availableText());
  mUpButton->setEnabled(mPane->upButtonEnabled());

  // The shown version starts at the largest value, so the first refresh loads the rows. Later ones
  // reset the model only for a new version, leaving the list alone when just a fact or a button
  // changed.
  if (mPane->listVersion() != mShownListVersion) {
    mShownListVersion = mPane->listVersion();
    mModel->reload();
  }
  if (mPane->pathText() != mShownPath) {
    mShownPath = mPane->pathText();
    rebuildPathControl();
  }
  showSelection();
  mShowing = false;
}

void BrowserView::rebuildPathControl() {
  while (mPathLayout->count() > 1) {
    QLayoutItem* item = mPathLayout->takeAt(0);
    delete item->widget();
    delete item;
  }
  const auto& path = mPane->dirPath();
  // With no folder shown, the control is left without buttons.
  if (!path) return;
  const auto& components = path->pathComponents();
  for (size_t i = 0; i < components.size(); ++i) {
    auto* button = new QToolButton(mPathControl);
    button->setAutoRaise(true);
    button->setText(BrowserPaneRules::NameText(components[i]));
    // The index is captured by value, so each button keeps reporting its own component after the
    // loop has moved on.
    connect(button, &QToolButton::clicked, this, [this, i] { mPane->pathControlClick(i); });
    mPathLayout->insertWidget(static_cast<int>(i), button);
    button->show();  // a layout shows a new child of a visible widget only later
  }
}

void BrowserView::showSelection() {
  QItemSelection selection;
  for (int row : mPane->selectedRows()) selection.select(mModel->index(row, 0), mModel->index(row, 0));
  // The controller's rows replace whatever the list had selected. The signal this raises is
  // ignored by tableSelectionChanged(), because mShowing is still set.
  if (mTable->selectionModel()->selection() != selection)
    mTable->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  const auto& facts = mPane->facts();
  mIconView->setPixmap(facts.iconPath ? iconForFileAtPath(*facts.iconPath).pixmap(32, 32) : QPixmap());
  mKindText->setText(facts.kind);
  mSizeText->setText(facts.size);
  mDateCreatedText->setText(facts.created);
  mDateModifiedText->setText(facts.modified);
  // Starting a running timer would begin its interval anew, so frequent refreshes could put off
  // the next look at the folder size.
  if (mPane->folderSizePolling() && !mFolderSizeTimer.isActive()) mFolderSizeTimer.start();
}

void BrowserView::tableSelectionChanged() {
  if (mShowing) return;
  std::vector<int> rows;
  // The rows may come in any order; setSelectedRows() sorts them and drops duplicates.
  for (const QModelIndex& index : mTable->selectionModel()->selectedIndexes()) rows.push_back(index.row());
  mPane->setSelectedRows(std::move(rows));
}
