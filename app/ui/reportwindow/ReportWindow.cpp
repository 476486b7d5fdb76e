// The report window's widgets.
#include "ReportWindow.h"

#include <QAbstractListModel>
#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QDockWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTextBrowser>
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <thread>

#include "BoundedReportNameSource.h"
#include "DiskQueries.h"
#include "ReportDetailIndexClass.h"
#include "ReportItemFile.h"
#include "ReportPrinting.h"
#include "common/DistributedNotifications.h"
#include "common/FoundationAdditions.h"
#include "common/NotificationCenter.h"
#include "common/ProcessUtils.h"
#include "core/Log.h"

namespace {
// Shows a report as a summary above a list of detail rows and carries out the user's commands on
// both. mRows keeps just a reference and a height per row; the text is rendered anew whenever a
// row is painted, measured, printed or revealed. Heights come from MeasureRowsAtOnce on the main
// thread or from the thread ShowDetails starts, whose rows FinishBuild takes over. The presenter
// decides which overlay, rows and commands apply, so a change of its state is followed by
// ShowOverlay, a model reset or UpdateCommands as needed.
constexpr int kGlossaryHeadingItem = 8905;
constexpr uint32_t kPreviewBrowserSignature = FourCharCode("Pelo");

// One row rendered with a renderer context of its own, its font sizes changed by offset.
std::unique_ptr<QTextDocument> RenderReportRow(ReportType type, MessageLogClass* log, ReportDetailIndexClass* index,
                                               const QString& diskName, ReportNameSource* names, int offset,
                                               const ReportEntryRef& ref) {
  // Null stands for "no text" in all cases: a missing source, a failed render or empty output.
  // Callers then use the default height or a fallback line.
  if (!log || !index || diskName.isEmpty()) return nullptr;
  ReportRenderer renderer(type, log, index, diskName, names);
  if (renderer.RenderEntry(ref) != kNoErr || renderer.Output().isEmpty()) return nullptr;
  // The renderer ends with this call, so its output is copied, and the size change touches the
  // copy alone.
  std::unique_ptr<QTextDocument> text(renderer.Output().clone());
  if (offset != 0) OffsetPointSizeBy(text.get(), offset);
  return text;
}
}  // namespace

// The details list's rows: as many as the cache holds once it is shown, each as high as measured.
class ReportRowModel : public QAbstractListModel {
 public:
  explicit ReportRowModel(ReportWindow* window) : QAbstractListModel(window), mWindow(window) {}
  int rowCount(const QModelIndex& parent) const override {
    // A list row has no children, so a valid parent gives 0. Until the cache is built the list is
    // empty too, which keeps the view away from rows a running build has not handed over.
    return parent.isValid() || !mWindow->CacheBuilt() ? 0 : int(mWindow->CacheRowCount());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role == Qt::SizeHintRole) return QSize(1, mWindow->CachedRowHeight(index.row()));
    return {};
  }
  // The view keeps the layout it made from the old heights, so a change of height or count shows
  // only after a reset.
  void Reset() {
    beginResetModel();
    endResetModel();
  }

 private:
  ReportWindow* mWindow;
};

namespace {
// Paints each row's rendered text; "Description unavailable" when it renders to nothing.
class ReportRowDelegate : public QStyledItemDelegate {
 public:
  explicit ReportRowDelegate(ReportWindow* window) : QStyledItemDelegate(window), mWindow(window) {}
  // Lets the base class draw background and selection with the text removed, then draws the
  // rendered row over it. It runs for each repaint of a visible row and may wait for a catalog
  // name, up to the bound of the main-thread source.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    QStyledItemDelegate::paint(painter, background, index);
    std::unique_ptr<QTextDocument> text = mWindow->RenderRow(index.row());
    if (!text) {
      text = std::make_unique<QTextDocument>();
      text->setPlainText(QStringLiteral("Description unavailable"));
    }
    text->setDocumentMargin(0);
    text->setTextWidth(option.rect.width());
    painter->save();
    // Moves the origin to the row's corner, 5 pixels down, so the text and the clip below are in
    // the row's own coordinates.
    painter->translate(option.rect.topLeft() + QPoint(0, 5));
    QAbstractTextDocumentLayout::PaintContext context;
    context.clip = QRectF(0, 0, option.rect.width(), option.rect.height());
    text->documentLayout()->draw(painter, context);
    painter->restore();
  }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    (void)option;
    return {0, mWindow->CachedRowHeight(index.row())};
  }

 private:
  ReportWindow* mWindow;
};
}  // namespace

// Makes and connects the widgets but measures no rows; Open does that once the content has been
// set. A null index counts as zero entries. log and index are kept as plain pointers and the build
// thread uses them too, so they must outlive the window.
ReportWindow::ReportWindow(ReportType type, MessageLogClass* log, ReportDetailIndexClass* index,
                           const QString& diskName, QWidget* parent)
    : QMainWindow(parent),
      mType(type),
      mLog(log),
      mIndex(index),
      mDiskName(diskName),
      mPresenter(type, index ? index->GetEntryCount() : 0),
      mBrowserSignature(kPreviewBrowserSignature) {
  setWindowTitle(QStringLiteral("Report"));
  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  mSplitter = new QSplitter(Qt::Vertical, central);
  mSplitter->setChildrenCollapsible(false);
  mSummary = new QTextBrowser(mSplitter);
  // Otherwise a click on a link would replace the summary with the link's target.
  mSummary->setOpenLinks(false);
  mSummary->document()->setDocumentMargin(2);
  mBottom = new QWidget(mSplitter);
  auto* bottomLayout = new QVBoxLayout(mBottom);
  bottomLayout->setContentsMargins(0, 0, 0, 0);
  mList = new QListView(mBottom);
  mModel = new ReportRowModel(this);
  mList->setModel(mModel);
  mList->setItemDelegate(new ReportRowDelegate(this));
  // Rows differ in height; with uniform sizes the view would use one row's size for all.
  mList->setUniformItemSizes(false);
  mList->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  mList->setSelectionMode(QAbstractItemView::SingleSelection);
  mList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Rows are measured again once the width has settled (not at every step of a resize).
  mRemeasure = new QTimer(this);
  mRemeasure->setSingleShot(true);
  mRemeasure->setInterval(250);
  // The width check skips the costly measuring when only the height changed or the width came back
  // to where it was.
  connect(mRemeasure, &QTimer::timeout, this, [this] {
    if (mPresenter.MeasureAfterLiveResize() && mList->viewport()->width() != mMeasuredWidth) RecalculateRowHeights();
  });
  bottomLayout->addWidget(mList);
  // The overlays lie on top of the list and belong to no layout, so eventFilter has to move them
  // when this pane is resized.
  mBottom->installEventFilter(this);
  // The selection model came with setModel above. Setting another model would replace it and lose
  // this connection.
  connect(mList->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) { SelectRow(current.isValid() ? current.row() : -1); });

  // The overlays: Show Details for large reports, and the build's progress.
  mShowDetailsView = new QWidget(mBottom);
  mShowDetailsView->setAutoFillBackground(true);
  {
    auto* layout = new QVBoxLayout(mShowDetailsView);
    auto* label = new QLabel(QStringLiteral("This report has many details. Showing them takes a while."),
                             mShowDetailsView);
    label->setWordWrap(true);
    auto* button = new QPushButton(QStringLiteral("Show Details"), mShowDetailsView);
    connect(button, &QPushButton::clicked, this, &ReportWindow::ShowDetails);
    layout->addWidget(label);
    layout->addWidget(button, 0, Qt::AlignHCenter);
  }
  mProgressView = new QWidget(mBottom);
  mProgressView->setAutoFillBackground(true);
  {
    auto* layout = new QVBoxLayout(mProgressView);
    layout->addWidget(new QLabel(QStringLiteral("Preparing the details…"), mProgressView));
    mProgressBar = new QProgressBar(mProgressView);
    // A range of 0 to 0 shows a busy bar; ShowDetails sets the real range when progress is wanted.
    mProgressBar->setRange(0, 0);
    layout->addWidget(mProgressBar);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), mProgressView);
    connect(cancel, &QPushButton::clicked, this, &ReportWindow::CancelShowDetails);
    layout->addWidget(cancel, 0, Qt::AlignRight);
  }
  // Kept for ShowOverlay and eventFilter, which hand them to the presenter to find the divider's
  // place.
  mShowDetailsHeight = mShowDetailsView->sizeHint().height();
  mProgressHeight = mProgressView->sizeHint().height();
  mShowDetailsView->hide();
  mProgressView->hide();
  mSplitter->addWidget(mSummary);
  mSplitter->addWidget(mBottom);
  // Extra height goes to the summary alone; MaximizeSummaryDisplay relies on this when it makes
  // the window taller.
  mSplitter->setStretchFactor(0, 1);
  mSplitter->setStretchFactor(1, 0);
  column->addWidget(mSplitter, 1);

  // The buttons.
  auto* buttons = new QHBoxLayout;
  mGlossaryButton = new QPushButton(QStringLiteral("Glossary"), central);
  mGlossaryButton->setCheckable(true);
  // Stays off until SetGlossary brings a text that is not empty.
  mGlossaryButton->setEnabled(false);
  mPreviewButton = new QPushButton(mPresenter.PreviewButtonTitle(), central);
  mPreviewButton->setCheckable(true);
  mCancelButton = new QPushButton(QStringLiteral("Cancel"), central);
  mActionButton = new QPushButton(QStringLiteral("Done"), central);
  mActionButton->setDefault(true);
  buttons->addWidget(mGlossaryButton);
  buttons->addWidget(mPreviewButton);
  buttons->addStretch(1);
  buttons->addWidget(mCancelButton);
  buttons->addWidget(mActionButton);
  column->addLayout(buttons);
  setCentralWidget(central);
  connect(mActionButton, &QPushButton::clicked, this, &ReportWindow::ActionPressed);
  connect(mCancelButton, &QPushButton::clicked, this, &ReportWindow::CancelPressed);
  // toggled also fires when the checked state is set from code, so such a change runs
  // PreviewPressed as well.
  connect(mPreviewButton, &QPushButton::toggled, this, &ReportWindow::PreviewPressed);

  // The glossary's dock, opened and closed by its button.
  mGlossaryDock = new QDockWidget(QStringLiteral("Glossary"), this);
  mGlossary = new QTextBrowser(mGlossaryDock);
  mGlossaryDock->setWidget(mGlossary);
  addDockWidget(Qt::RightDockWidgetArea, mGlossaryDock);
  mGlossaryDock->hide();
  connect(mGlossaryButton, &QPushButton::toggled, mGlossaryDock, &QDockWidget::setVisible);
  // Pops the button up when the dock is closed by its own title bar. The signal can also say false
  // for a dock tabbed behind another one, and the isVisible test leaves the button down then.
  connect(mGlossaryDock, &QDockWidget::visibilityChanged, this, [this](bool visible) {
    if (!visible && !mGlossaryDock->isVisible()) mGlossaryButton->setChecked(false);
  });

  // The menu commands.
  QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
  const QString parts[3] = {QStringLiteral("Report"), QStringLiteral("Summary"), QStringLiteral("Details")};
  const int tags[3] = {kWholeReportPart, kSummaryPart, kDetailsPart};
  for (int i = 0; i < 3; ++i) {
    mSaveActions[i] = file->addAction(QStringLiteral("Save %1 as PDF…").arg(parts[i]));
    // The tag is copied into the lambda because the array is gone by the time the action fires.
    connect(mSaveActions[i], &QAction::triggered, this, [this, tag = tags[i]] { SaveReport(tag); });
  }
  for (int i = 0; i < 3; ++i) {
    mPrintActions[i] = file->addAction(QStringLiteral("Print %1…").arg(parts[i]));
    connect(mPrintActions[i], &QAction::triggered, this, [this, tag = tags[i]] { PrintReport(tag); });
  }
  QMenu* view = menuBar()->addMenu(QStringLiteral("View"));
  mLargerAction = view->addAction(QStringLiteral("Make Text Bigger"), this, &ReportWindow::MakeTextLarger);
  mSmallerAction = view->addAction(QStringLiteral("Make Text Smaller"), this, &ReportWindow::MakeTextSmaller);
  mSystemInfoAction =
      view->addAction(QStringLiteral("Append System Information"), this, &ReportWindow::AppendSystemInfo);
  mSummary->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(mSummary, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // The caller owns this menu. The action added to it still belongs to the View menu, so
    // deleting this one leaves the action alive.
    std::unique_ptr<QMenu> menu(mSummary->createStandardContextMenu(at));
    menu->addSeparator();
    menu->addAction(mSystemInfoAction);
    menu->exec(mSummary->viewport()->mapToGlobal(at));
  });
  resize(640, 600);
  UpdateCommands();
}

// The thread uses the log and the index and posts calls to this window, so it must end before the
// members go. Cancel also ends a pause, but it is read only between rows, so the wait can last as
// long as the current row takes.
ReportWindow::~ReportWindow() {
  if (mBuild) mBuild->control.cancel.store(true);
  if (mBuildThread) {
    mBuildThread->wait();
    delete mBuildThread;
  }
}

void ReportWindow::SetSummary(const QTextDocument& summary) {
  // The view is the parent of the copy and so owns it; the caller keeps its document. The margin
  // belongs to the document, so the one set in the constructor has to be set again.
  mSummary->setDocument(summary.clone(mSummary));
  mSummary->document()->setDocumentMargin(2);
}

void ReportWindow::SetGlossary(const QTextDocument& glossary) {
  mGlossary->setDocument(glossary.clone(mGlossary));
  mGlossaryButton->setEnabled(!glossary.isEmpty());
}

void ReportWindow::SetActionTitle(const QString& title) { mActionButton->setText(title); }

void ReportWindow::SetSystemInfo(const QTextDocument& info) { mSystemInfo.reset(info.clone()); }

// Open alone reads these values, so they must be set before it is called.
void ReportWindow::SetEmptyDetails(const QColor& background, const QString& explanation) {
  mEmptyBackground = background;
  mEmptyExplanation = explanation;
}

// Keeps two routes to the same names: mNames without a bound for the build thread, which may wait,
// and mMainThreadNames with one for rendering on the main thread. A null source clears both.
void ReportWindow::SetNameSource(std::shared_ptr<ReportNameSource> names, std::chrono::milliseconds mainThreadBound) {
  mNames = std::move(names);
  mMainThreadNames = mNames ? std::make_unique<BoundedReportNameSource>(mNames, mainThreadBound) : nullptr;
}

// A resolver, when set, answers in place of the disk queries in VolumeForReveal.
void ReportWindow::SetVolumeResolver(std::function<std::optional<RevealVolume>(const QString&)> resolver) {
  mResolver = std::move(resolver);
}

// Expects the summary, sources and empty-details text to be set already. Reports small enough are
// measured here or at the first show; for the others the overlay offers the choice.
void ReportWindow::Open() {
  // Rows are measured at the list's width, known once the window is laid out to be shown.
  if (mPresenter.BuildRowsAtOnce()) {
    // A hidden window has no settled list width yet, so showEvent does the measuring later.
    if (isVisible()) MeasureRowsAtOnce();
    else mMeasureOnShow = true;
  }
  if (mPresenter.Overlay() == DetailsOverlay::kEmptyText) {
    mEmptyText = new QTextBrowser(mBottom);
    mEmptyText->setReadOnly(true);
    if (mEmptyBackground.isValid()) {
      QPalette palette = mEmptyText->palette();
      palette.setColor(QPalette::Base, mEmptyBackground);
      mEmptyText->setPalette(palette);
    }
    if (!mEmptyExplanation.isEmpty()) mEmptyText->setPlainText(mEmptyExplanation);
  }
  ShowOverlay();
  mModel->Reset();
  UpdateCommands();
}

// Measures all rows before it returns, on the main thread. The control is local, so nothing can
// pause or cancel this build, and the window does not respond meanwhile.
void ReportWindow::MeasureRowsAtOnce() {
  ReportRowCacheControl control;
  const double width = mList->viewport()->width();
  mMeasuredWidth = int(width);
  BuildReportRowCache(
      mIndex, [this](const ReportEntryRef& ref) {
        return RenderReportRow(mType, mLog, mIndex, mDiskName, mMainThreadNames.get(), mPresenter.PointSizeOffset(),
                               ref);
      }, width,
      &control, &mRows);
  // Comes after mRows is filled, because CachedRowHeight and RenderRow read mRows once the
  // presenter says rows are shown.
  mPresenter.RowsMeasured();
}

// The view may ask before rows are shown or with a number that is out of range; both get the
// default height.
int ReportWindow::CachedRowHeight(int row) const {
  if (!mPresenter.RowsShown() || row < 0 || size_t(row) >= mRows.size()) return kDefaultReportRowHeight;
  return mRows[size_t(row)].height;
}

// For the main thread, since it uses the bounded name source. It has the same guards as
// CachedRowHeight, with null as the answer.
std::unique_ptr<QTextDocument> ReportWindow::RenderRow(int row) {
  if (row < 0 || size_t(row) >= mRows.size() || !mPresenter.RowsShown()) return nullptr;
  return RenderReportRow(mType, mLog, mIndex, mDiskName, mMainThreadNames.get(), mPresenter.PointSizeOffset(),
                         mRows[size_t(row)].ref);
}

// isVisibleTo tells whether a view would show if the pane did, so the answer also holds while the
// window is hidden. The empty text is not covered here; eventFilter places it separately.
QWidget* ReportWindow::DetailsOverlayView() const {
  if (mShowDetailsView->isVisibleTo(mBottom)) return mShowDetailsView;
  if (mProgressView->isVisibleTo(mBottom)) return mProgressView;
  return nullptr;
}

void ReportWindow::PlaceOverlay(QWidget* overlay) {
  if (!overlay) return;
  // For a list at 0,0 of 400 by 200 this gives 1,1 and 399 by 199, so the list's left and top edge
  // lines stay visible.
  overlay->setGeometry(mList->geometry().translated(1, 1).adjusted(0, 0, -1, -1));
  overlay->raise();
}

// Brings the views in line with the presenter's overlay: at most one is visible, the row stripes
// show only without one, and the divider moves if the presenter names a place for it.
void ReportWindow::ShowOverlay() {
  const DetailsOverlay overlay = mPresenter.Overlay();
  mShowDetailsView->setVisible(overlay == DetailsOverlay::kShowDetails);
  mProgressView->setVisible(overlay == DetailsOverlay::kBuildProgress);
  // Null unless Open found that the report has no details to show.
  if (mEmptyText) mEmptyText->setVisible(overlay == DetailsOverlay::kEmptyText);
  mList->setAlternatingRowColors(overlay == DetailsOverlay::kNone);
  QWidget* shown = overlay == DetailsOverlay::kShowDetails   ? mShowDetailsView
                   : overlay == DetailsOverlay::kBuildProgress ? mProgressView
                   : overlay == DetailsOverlay::kEmptyText     ? static_cast<QWidget*>(mEmptyText)
                                                               : nullptr;
  const int overlayHeight = overlay == DetailsOverlay::kBuildProgress ? mProgressHeight : mShowDetailsHeight;
  const int height = mSplitter->height();
  if (const std::optional<int> divider = mPresenter.DividerForOverlay(height, overlayHeight)) {
    // The two sizes and the handle fill the splitter: with a height of 500, a top of 350 and a
    // handle of 5, the lower pane gets 145. The lower bound of 0 covers a splitter shorter than
    // the minimum top.
    const int top = std::max(ReportWindowPresenter::MinDivider(), *divider);
    mSplitter->setSizes({top, std::max(0, height - top - mSplitter->handleWidth())});
  }
  PlaceOverlay(shown);
}

bool ReportWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == mBottom && event->type() == QEvent::Resize) {
    // A repeated start begins the 250 ms again, so a whole drag leads to one measuring at its end.
    mRemeasure->start();
    PlaceOverlay(DetailsOverlayView());
    if (mEmptyText && mEmptyText->isVisibleTo(mBottom)) PlaceOverlay(mEmptyText);
    const int overlayHeight =
        mPresenter.Overlay() == DetailsOverlay::kBuildProgress ? mProgressHeight : mShowDetailsHeight;
    if (const std::optional<int> divider = mPresenter.DividerAfterResize(mSplitter->height(), mBottom->height(),
                                                                         overlayHeight, mSplitter->handleWidth())) {
      const int top = std::max(ReportWindowPresenter::MinDivider(), *divider);
      // setSizes can resize the pane and lead back into this filter. Doing nothing when the
      // divider is already in place ends that loop.
      if (top != mSplitter->sizes().value(0))
        mSplitter->setSizes({top, std::max(0, mSplitter->height() - top - mSplitter->handleWidth())});
    }
  }
  // The event is passed on, as the pane must still handle its own resize.
  return QMainWindow::eventFilter(watched, event);
}

void ReportWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // A spontaneous show comes from the window system, as when a minimized window returns; the
  // layout is already in place then.
  if (event->spontaneous()) return;
  if (mMeasureOnShow) {
    // Cleared so that hiding and showing the window again does not measure a second time.
    mMeasureOnShow = false;
    MeasureRowsAtOnce();
    mModel->Reset();
    UpdateCommands();
  }
  // The splitter has its real height only now, so the divider placed by Open on a hidden window is
  // worked out again.
  ShowOverlay();
}

// Starts the background build and returns at once; FinishBuild completes the work on the main
// thread. Nothing happens if the presenter does not let a build start.
void ReportWindow::ShowDetails() {
  if (!mPresenter.StartBuild()) return;
  mRows.clear();
  mModel->Reset();
  ShowOverlay();
  UpdateCommands();
  const bool withProgress = mPresenter.ProgressShownForBuild();
  if (withProgress) {
    // The bar counts in int, so a larger entry count is cut to INT32_MAX.
    mProgressBar->setRange(0, int(std::min<int64_t>(mPresenter.EntryCount(), INT32_MAX)));
    mProgressBar->setValue(0);
  }
  // mBuild, the thread and the queued call each hold a share, so the rows and the control stay
  // valid whichever lets go first.
  auto build = std::make_shared<Build>();
  mBuild = build;
  const double width = mList->viewport()->width();
  mMeasuredWidth = int(width);
  // The thread renders with its own contexts and the unbounded name source: it may wait.
  auto render = [type = mType, log = mLog, index = mIndex, disk = mDiskName, names = mNames,
                 offset = mPresenter.PointSizeOffset()](const ReportEntryRef& ref) {
    return RenderReportRow(type, log, index, disk, names.get(), offset, ref);
  };
  QProgressBar* bar = mProgressBar;
  QThread* thread = QThread::create([this, build, render, width, withProgress, bar, index = mIndex] {
    const RowCacheResult result =
        BuildReportRowCache(index, render, width, &build->control, &build->rows, [&](int64_t measured) {
          // Reporting one row in 64 keeps the main thread's queue short. The call is queued
          // because widgets may be touched only on the main thread.
          if (withProgress && (measured % 64 == 0))
            QMetaObject::invokeMethod(bar, [bar, measured] { bar->setValue(int(measured)); }, Qt::QueuedConnection);
        });
    // An index error does not count as a cancel, so the rows measured before it are kept and
    // shown.
    const bool cancelled = result == RowCacheResult::kCancelled;
    // With this window as the receiver, the call is dropped if the window is gone; the comparison
    // inside ignores a build that is no longer the current one.
    QMetaObject::invokeMethod(this, [this, build, cancelled] {
      if (build == mBuild) FinishBuild(cancelled);
    }, Qt::QueuedConnection);
  });
  // A thread object may be deleted only after it has finished, so an earlier one is awaited before
  // its pointer is replaced.
  if (mBuildThread) {
    mBuildThread->wait();
    delete mBuildThread;
  }
  mBuildThread = thread;
  thread->start();
}

// Only sets the flag. The thread stops after its current row, and FinishBuild then clears the rows
// and updates the overlay.
void ReportWindow::CancelShowDetails() {
  if (mBuild) mBuild->control.cancel.store(true);
}

// Makes room for the summary's text in two steps: the window grows downwards, then the divider
// drops into the details. GrowSummary works out both amounts from the text's height and the room
// left.
void ReportWindow::MaximizeSummaryDisplay() {
  QScreen* shown = screen();
  if (!shown) return;
  QTextDocument* summary = mSummary->document();
  const int width = mSummary->viewport()->width();
  std::unique_ptr<QTextDocument> measured(summary->clone());
  const double textHeight = HeightForWidth(*measured, width);
  // The pixels between the window frame and the bottom of the usable screen; negative when the
  // window reaches below it.
  const int room = shown->availableGeometry().bottom() - frameGeometry().bottom();
  const SummaryGrowth growth = GrowSummary(textHeight, mSummary->viewport()->height(), room, mBottom->height());
  if (growth.windowGrowth > 0) {
    // The summary takes the new height (it alone stretches).
    resize(this->width(), height() + growth.windowGrowth);
    // resize leaves the layout for later. Activating it now makes the splitter sizes read below
    // the new ones.
    layout()->activate();
  }
  if (growth.dividerDrop > 0) {
    const QList<int> sizes = mSplitter->sizes();
    // One pane gains what the other loses, so the sum still fits the splitter.
    mSplitter->setSizes({sizes.value(0) + growth.dividerDrop, sizes.value(1) - growth.dividerDrop});
  }
  mSummary->verticalScrollBar()->setValue(0);
}

// Takes effect between rows, so a row in work is still finished. Without a build it does nothing.
void ReportWindow::PauseBuild(bool pause) {
  if (mBuild) mBuild->control.pause.store(pause);
}

// Runs on the main thread through the call the build thread queues at its end. It joins the
// thread, takes the rows over and only then tells the presenter, the view and the listeners.
void ReportWindow::FinishBuild(bool cancelled) {
  if (mBuildThread) {
    // Queuing the call is the last thing the thread does, so this wait is short, but the object
    // must not be deleted before the thread has ended.
    mBuildThread->wait();
    delete mBuildThread;
    mBuildThread = nullptr;
  }
  // The move leaves mBuild empty, so the listeners called below find no running build.
  std::shared_ptr<Build> build = std::move(mBuild);
  if (cancelled) mRows.clear();
  else if (build) mRows = std::move(build->rows);
  // The rows must be in place first, since the presenter may report them as shown from here on.
  mPresenter.BuildEnded(cancelled);
  ShowOverlay();
  mModel->Reset();
  UpdateCommands();
  // Listeners come last because they may use the window, whose rows, overlay and commands now
  // agree.
  NotificationCenter::Default().PostNotification(
      {cancelled ? kReportBuildCacheCanceledNotification : kReportBuildCacheFinishedNotification, this, {}});
  emit BuildEnded(cancelled);
}

// Renders each cached row again on the main thread and replaces only its height. With an empty
// cache, as during a build, just the model is reset.
void ReportWindow::RecalculateRowHeights() {
  const double width = mList->viewport()->width();
  mMeasuredWidth = int(width);
  for (ReportCacheRow& row : mRows) {
    const std::unique_ptr<QTextDocument> text = RenderReportRow(mType, mLog, mIndex, mDiskName,
                                                                mMainThreadNames.get(),
                                                                mPresenter.PointSizeOffset(), row.ref);
    row.height = MeasureReportRow(text.get(), width);
  }
  mModel->Reset();
}

void ReportWindow::ChangeTextSizeBy(int delta) {
  // The presenter answers 0 when the size does not change, which saves rendering the rows again.
  if (delta == 0) return;
  // These documents stay loaded and take just the step, while rows are rendered afresh with the
  // presenter's whole offset: after two steps of 1 the summary has been shifted twice by 1 and a
  // row is shifted once by 2.
  OffsetPointSizeBy(mSummary->document(), delta);
  OffsetPointSizeBy(mGlossary->document(), delta);
  if (mEmptyText) OffsetPointSizeBy(mEmptyText->document(), delta);
  RecalculateRowHeights();
  UpdateCommands();
}

void ReportWindow::MakeTextSmaller() { ChangeTextSizeBy(mPresenter.MakeTextSmaller()); }

void ReportWindow::MakeTextLarger() { ChangeTextSizeBy(mPresenter.MakeTextLarger()); }

void ReportWindow::AppendSystemInfo() {
  if (!mPresenter.CommandEnabled(ReportCommand::kAppendSystemInfo)) return;
  QTextDocument* summary = mSummary->document();
  const int64_t newlines = SuffixRepeatCount(summary->toPlainText(), QStringLiteral("\n"));
  QTextCursor cursor(summary);
  cursor.movePosition(QTextCursor::End);
  // Tops up the end to two newlines: a summary that ends in one gets one more block, one that ends
  // in two or more gets none.
  for (int64_t i = newlines; i < 2; ++i) cursor.insertBlock();
  if (mSystemInfo) {
    // The stored text keeps its original sizes, so a copy takes on the offset the summary already
    // has.
    std::unique_ptr<QTextDocument> info(mSystemInfo->clone());
    if (mPresenter.PointSizeOffset() != 0) OffsetPointSizeBy(info.get(), mPresenter.PointSizeOffset());
    AppendDocument(summary, *info);
  }
  mPresenter.SystemInfoAppended();
  UpdateCommands();
}

// Finds the name and mount point of the volume that holds the reported items. A rebuild report
// uses the preview disk; other types use the report's own disk. Empty when the disk is unknown,
// not mounted or cannot be queried.
std::optional<RevealVolume> ReportWindow::VolumeForReveal() {
  const QString bsdName = mType == ReportType::kRebuild ? mPreviewBSDName : mBSDDiskName;
  if (mResolver) return mResolver(bsdName);
  if (bsdName.isEmpty()) return std::nullopt;
  std::string mountPoint;
  if (CopyMountPointString(bsdName.toUtf8().constData(), &mountPoint) != kNoErr || mountPoint.empty())
    return std::nullopt;
  RevealVolume volume{mDiskName, QString::fromStdString(mountPoint)};
  if (mType == ReportType::kRebuild) {
    // The preview volume can have a name other than mDiskName, so a rebuild takes it from the
    // mounted volume.
    char name[256] = {};
    if (GetVolumeNameAtPath(mountPoint.c_str(), name, sizeof name) != kNoErr) return std::nullopt;
    volume.name = QString::fromUtf8(name);
  }
  return volume;
}

// Renders the row only to obtain its arguments 2 and 9, used as the item's name and location. A
// row that lacks either one has no path.
std::optional<QString> ReportWindow::PathForRow(int row) {
  if (row < 0 || size_t(row) >= mRows.size()) return std::nullopt;
  if (!mLog || !mIndex || mDiskName.isEmpty()) return std::nullopt;
  ReportRenderer renderer(mType, mLog, mIndex, mDiskName, mMainThreadNames.get());
  if (renderer.RenderEntry(mRows[size_t(row)].ref) != kNoErr) return std::nullopt;
  // The arguments come from the rendering above, so they cannot be read before RenderEntry has
  // succeeded.
  const std::optional<QString> name = renderer.Argument(2);
  const std::optional<QString> location = renderer.Argument(9);
  if (!name || !location) return std::nullopt;
  const std::optional<RevealVolume> volume = VolumeForReveal();
  if (!volume) return std::nullopt;
  std::optional<QString> path = ReportRevealPath(*name, *location, volume->name, volume->mountPoint);
  if (!path)
    WriteLogMessage("The report row %d names no item on its volume that can be shown (%s).\n", row,
                    EscapeLogText(name->toUtf8().constData()).c_str());
  return path;
}

// Asks a running browser to show the selected item. Each condition that is not met ends it without
// a message to the user.
void ReportWindow::SelectRow(int row) {
  if (row < 0 || !mPresenter.RowsShown() || size_t(row) >= mRows.size()) return;
  // Tested before the path is made, because that takes a rendering and perhaps a wait for a
  // catalog name.
  if (!ProcessUtils::IsAppRunning(mBrowserSignature)) return;
  const std::optional<QString> path = PathForRow(row);
  if (!path) return;
  PostDistributedNotification(QString::fromLatin1(kRevealItemNotification), QString(),
                              {{QString::fromLatin1(kRevealItemPathKey), *path},
                               {QString::fromLatin1(kBrowserIDKey), mPresenter.BrowserID()}});
}

// Asks a running build to stop but does not wait for it; the destructor does that.
void ReportWindow::Close(const ReportClosing& closing) {
  if (mBuild) mBuild->control.cancel.store(true);
  // Listeners hear of the closing before the window is hidden or closed, while its content can
  // still be used.
  NotificationCenter::Default().PostNotification({kReportWindowClosingNotification, this, {}});
  emit Closing(this);
  if (closing.keepWindow) hide();
  else close();
}

void ReportWindow::ActionPressed() { Close(mPresenter.ActionPressed()); }

void ReportWindow::CancelPressed() { Close(mPresenter.CancelPressed()); }

void ReportWindow::PreviewPressed(bool on) {
  // The build's current row may be asking the server link: let it finish first.
  if (mBuild) {
    // The build reads this flag only between rows, so the current row goes on after it is set; the
    // main thread stands still for the second that follows.
    mBuild->control.pause.store(true);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Directly connected receivers run inside this emit, so the build stays paused until they
  // return.
  emit PreviewToggled(on);
  // Tested again because the build may have ended while the receivers ran.
  if (mBuild) mBuild->control.pause.store(false);
}

void ReportWindow::UpdateCommands() {
  // The same order as in the constructor, so each index names the action that was made for that
  // part.
  const int tags[3] = {kWholeReportPart, kSummaryPart, kDetailsPart};
  for (int i = 0; i < 3; ++i) {
    mSaveActions[i]->setEnabled(mPresenter.CommandEnabled(ReportCommand::kSave, tags[i]));
    mPrintActions[i]->setEnabled(mPresenter.CommandEnabled(ReportCommand::kPrint, tags[i]));
  }
  mLargerAction->setEnabled(mPresenter.CommandEnabled(ReportCommand::kTextLarger));
  mSmallerAction->setEnabled(mPresenter.CommandEnabled(ReportCommand::kTextSmaller));
  mSystemInfoAction->setEnabled(mPresenter.CommandEnabled(ReportCommand::kAppendSystemInfo));
}

namespace {
// contents holds only a plain pointer to the heading, so the heading is owned beside it for as
// long as the layout is being made.
struct PrintPieces {
  ReportPrintContents contents;
  std::unique_ptr<QTextDocument> heading;
};
}  // namespace

// Chooses the pieces by part: the whole report has the summary, the glossary with its heading, and
// the rows; the summary part has the summary alone, the details part the rows alone.
static std::unique_ptr<ReportPrintLayout> LayOut(ReportWindow* window, int part, QTextDocument* summary,
                                                 QTextDocument* glossary) {
  PrintPieces pieces;
  if (part != kDetailsPart) pieces.contents.summary = summary;
  if (part == kWholeReportPart) {
    pieces.contents.glossary = glossary;
    pieces.heading = ReportItemFile::LoadNumber(kGlossaryHeadingItem);
    pieces.contents.glossaryHeading = pieces.heading.get();
  }
  if (part != kSummaryPart) {
    pieces.contents.rowCount = size_t(window->CacheRowCount());
    // Rows are rendered one by one on request, so the window must be alive while this function is
    // in use.
    pieces.contents.row = [window](size_t row) { return window->RenderRow(int(row)); };
  }
  return LayOutReportForPrinting(pieces.contents, window);
}

// Returns true only when the panel reports a save; a disabled command, a failed layout or a false
// answer from the panel all give false and leave mReportSaved as it was.
bool ReportWindow::SaveReport(int part) {
  if (!mPresenter.CommandEnabled(ReportCommand::kSave, part)) return false;
  std::unique_ptr<ReportPrintLayout> layout = LayOut(this, part, mSummary->document(), mGlossary->document());
  if (!layout) return false;
  if (!SaveReportWithPanel(*layout, mDiskName, this)) return false;
  mReportSaved = true;
  return true;
}

// Takes the same steps as SaveReport, but a printed report does not count as saved.
bool ReportWindow::PrintReport(int part) {
  if (!mPresenter.CommandEnabled(ReportCommand::kPrint, part)) return false;
  std::unique_ptr<ReportPrintLayout> layout = LayOut(this, part, mSummary->document(), mGlossary->document());
  if (!layout) return false;
  return PrintReportWithPanel(*layout, this);
}
