// The report window: the summary above, the details list below (one rendered row per entry of
// the details index), the glossary in a dock opened by its button, and the action, Cancel and
// Preview buttons. Large reports offer Show Details, which measures the rows in a background
// thread with a progress overlay. Selecting a row while the preview browser runs reveals its
// item there. Closing through a button posts "ReportWindowClosingNotification" with the
// user's choice. What the window decides is in ReportWindowPresenter.
#pragma once
#include <QColor>
#include <QMainWindow>
#include <QTextDocument>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ReportRowCache.h"
#include "ReportWindowPresenter.h"

class MessageLogClass;
class ReportDetailIndexClass;
class QListView;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTextBrowser;
class QDockWidget;
class QThread;
class QTimer;
class ReportRowModel;

inline constexpr const char kReportWindowClosingNotification[] = "ReportWindowClosingNotification";
inline constexpr const char kReportBuildCacheFinishedNotification[] = "ReportBuildCacheFinishedNotification";
inline constexpr const char kReportBuildCacheCanceledNotification[] = "ReportBuildCacheCanceledNotification";
inline constexpr const char kRevealItemNotification[] = "ZPRevealItemNotification";
inline constexpr const char kRevealItemPathKey[] = "ZPRevealItemPathKey";
inline constexpr const char kBrowserIDKey[] = "ZPBrowserIDKey";

// A mounted volume: its name as reports give it and where it is mounted.
struct RevealVolume {
  QString name;
  QString mountPoint;
};

class ReportWindow : public QMainWindow {
  Q_OBJECT
 public:
  // log and index stay the operation's; they must outlive the window.
  ReportWindow(ReportType type, MessageLogClass* log, ReportDetailIndexClass* index, const QString& diskName,
               QWidget* parent = nullptr);
  ~ReportWindow() override;

  // ---- Filled by the operation before Open
  void SetSummary(const QTextDocument& summary);
  void SetGlossary(const QTextDocument& glossary);
  void SetActionTitle(const QString& title);
  void SetBSDDiskName(const QString& name) { mBSDDiskName = name; }
  // The rebuild's preview disk (rebuild reports reveal items there).
  void SetPreviewBSDName(const QString& name) { mPreviewBSDName = name; }
  void SetSystemInfo(const QTextDocument& info);
  void SetEmptyDetails(const QColor& background, const QString& explanation);
  // Catalog names for a rebuild report; rows rendered on the main thread wait a bounded time.
  void SetNameSource(std::shared_ptr<ReportNameSource> names,
                     std::chrono::milliseconds mainThreadBound = std::chrono::milliseconds(3000));
  void SetRefCon(const QByteArray& refCon) { mRefCon = refCon; }
  QByteArray RefCon() const { return mRefCon; }
  // Where a volume is mounted (the mount table by default).
  void SetVolumeResolver(std::function<std::optional<RevealVolume>(const QString& bsdName)> resolver);
  // The signature of the preview browser whose running allows reveals.
  void SetBrowserSignature(uint32_t signature) { mBrowserSignature = signature; }

  // Lays the details out: measures small reports at once (when the window is first shown, at
  // its width), covers the list otherwise.
  void Open();

  // ---- The user's acts
  void ShowDetails();
  void CancelShowDetails();
  void MakeTextSmaller();
  void MakeTextLarger();
  void AppendSystemInfo();
  void SelectRow(int row);
  void ActionPressed();
  void CancelPressed();
  // Grows the window (and lowers the divider) to show more of the summary, within the screen,
  // and scrolls the summary to its beginning.
  void MaximizeSummaryDisplay();
  // Pauses a running background build (preview start and stop share the server link).
  void PauseBuild(bool pause);
  // part: kWholeReportPart, kSummaryPart or kDetailsPart. False when nothing was saved.
  bool SaveReport(int part);
  bool PrintReport(int part);

  // ---- What it shows
  const ReportWindowPresenter& Presenter() const { return mPresenter; }
  int16_t ClosedBy() const { return mPresenter.ClosedBy(); }
  bool ReportSaved() const { return mReportSaved; }
  bool CacheBuilt() const { return mPresenter.RowsShown(); }
  int64_t CacheRowCount() const { return int64_t(mRows.size()); }
  int CachedRowHeight(int row) const;
  // The rendered text of a row, the text size applied; null when it renders to nothing.
  std::unique_ptr<QTextDocument> RenderRow(int row);
  // The item path a row reveals; nothing when it has none or it would leave its volume.
  std::optional<QString> PathForRow(int row);
  QSplitter* Splitter() const { return mSplitter; }
  QTextBrowser* SummaryView() const { return mSummary; }
  QTextBrowser* GlossaryView() const { return mGlossary; }
  QTextBrowser* EmptyDetailsView() const { return mEmptyText; }
  QListView* DetailsView() const { return mList; }
  QWidget* ShowDetailsOverlay() const { return mShowDetailsView; }
  QWidget* ProgressOverlay() const { return mProgressView; }
  QProgressBar* ProgressBar() const { return mProgressBar; }
  QPushButton* GlossaryButton() const { return mGlossaryButton; }
  QPushButton* PreviewButton() const { return mPreviewButton; }
  QPushButton* ActionButton() const { return mActionButton; }
  QPushButton* CancelButton() const { return mCancelButton; }
  QDockWidget* GlossaryDock() const { return mGlossaryDock; }
  // The overlay now over the details list (null: none).
  QWidget* DetailsOverlayView() const;

 signals:
  void Closing(ReportWindow* window);
  void BuildEnded(bool cancelled);

 signals:
  // The Preview (or Examine) button: the operation starts or stops the preview while the
  // background build is paused.
  void PreviewToggled(bool on);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void ShowOverlay();
  void PlaceOverlay(QWidget* overlay);
  void FinishBuild(bool cancelled);
  void MeasureRowsAtOnce();
  void RecalculateRowHeights();
  void ChangeTextSizeBy(int delta);
  void UpdateCommands();
  void Close(const ReportClosing& closing);
  void PreviewPressed(bool on);
  std::optional<RevealVolume> VolumeForReveal();

  ReportType mType;
  MessageLogClass* mLog;
  ReportDetailIndexClass* mIndex;
  QString mDiskName;
  QString mBSDDiskName;
  QString mPreviewBSDName;
  QByteArray mRefCon;
  ReportWindowPresenter mPresenter;
  std::shared_ptr<ReportNameSource> mNames;
  std::unique_ptr<ReportNameSource> mMainThreadNames;
  std::function<std::optional<RevealVolume>(const QString&)> mResolver;
  uint32_t mBrowserSignature;
  std::vector<ReportCacheRow> mRows;
  std::unique_ptr<QTextDocument> mSystemInfo;
  QString mEmptyExplanation;
  QColor mEmptyBackground;
  bool mReportSaved = false;
  int mShowDetailsHeight = 0;
  int mProgressHeight = 0;
  int mMeasuredWidth = 0;
  bool mMeasureOnShow = false;
  QTimer* mRemeasure;

  // The background build: its rows and flags are shared with the thread.
  struct Build {
    ReportRowCacheControl control;
    std::vector<ReportCacheRow> rows;
  };
  std::shared_ptr<Build> mBuild;
  QThread* mBuildThread = nullptr;

  QSplitter* mSplitter;
  QTextBrowser* mSummary;
  QWidget* mBottom;
  QListView* mList;
  ReportRowModel* mModel;
  QTextBrowser* mEmptyText = nullptr;
  QWidget* mShowDetailsView;
  QWidget* mProgressView;
  QProgressBar* mProgressBar;
  QDockWidget* mGlossaryDock;
  QTextBrowser* mGlossary;
  QPushButton* mGlossaryButton;
  QPushButton* mPreviewButton;
  QPushButton* mCancelButton;
  QPushButton* mActionButton;
  QAction* mSaveActions[3];
  QAction* mPrintActions[3];
  QAction* mSmallerAction;
  QAction* mLargerAction;
  QAction* mSystemInfoAction;
};
