// What the report window decides, without widgets: which overlay covers the details, where the
// divider goes, how far the text size may change, which menu commands are enabled, what a
// button's close means, and the path on the mounted volume that a selected row reveals. The
// window only shows what this says and forwards the user's acts.
#pragma once
#include <QString>
#include <cstdint>
#include <optional>

#include "ReportRenderer.h"

// From this many details entries on, rows are measured in the background on request.
inline constexpr int64_t kBackgroundDetailsThreshold = 10000;
// Above this many rows the row-cache build advances a progress bar.
inline constexpr int64_t kRowCacheProgressThreshold = 200;
// From this many rows on, a finished live resize does not measure the rows again.
inline constexpr int64_t kLiveResizeRowLimit = 1000;
// A row that renders to nothing, or is not measured yet.
inline constexpr int kDefaultReportRowHeight = 17;
inline constexpr int kMinPointSizeOffset = -4;
inline constexpr int kMaxPointSizeOffset = 42;
// The alert that asks before the details of a large report are built on a reduced system.
inline constexpr int32_t kLargeReportDetailsAlert = 2520;

// What covers the details list.
enum class DetailsOverlay { kNone, kEmptyText, kShowDetails, kBuildProgress };

// Menu item tags of save and print.
enum ReportPart : int { kWholeReportPart = 1, kSummaryPart = 3, kDetailsPart = 4 };

enum class ReportCommand { kSave, kPrint, kTextLarger, kTextSmaller, kAppendSystemInfo };

// The closing choice the application controller reads.
inline constexpr int16_t kClosedByAction = 1;
inline constexpr int16_t kClosedByCancel = -128;

struct ReportClosing {
  int16_t closedBy = 0;
  bool keepWindow = false;  // ordered out only: the rebuild goes on with it
};

// Height of a row whose text is textHeight high at width: the text plus 10, as a whole number;
// the default for empty text or a zero width.
int ReportRowHeight(double textHeight, double width);

// How the window grows to show more of its summary.
struct SummaryGrowth {
  int windowGrowth = 0;  // the window's bottom edge moves down by this much
  int dividerDrop = 0;   // then the divider moves down by this much
};
// textHeight: the summary's text at its visible width; visibleHeight: what the summary shows;
// room: from the window's bottom edge down to the screen's usable bottom; detailsHeight: the
// details pane's height. The window grows by what the text needs while that is less than half
// the room; otherwise by the whole room, and the divider drops by what is still needed beyond
// half the room, leaving the details pane 100 points.
SummaryGrowth GrowSummary(double textHeight, int visibleHeight, int room, int detailsHeight);

class ReportWindowPresenter {
 public:
  ReportWindowPresenter(ReportType type, int64_t entryCount);

  ReportType Type() const { return mType; }
  int64_t EntryCount() const { return mEntryCount; }
  // Rows are measured at once when the window opens (fewer than 10000 entries).
  bool BuildRowsAtOnce() const { return mEntryCount < kBackgroundDetailsThreshold; }
  DetailsOverlay Overlay() const { return mOverlay; }
  bool Building() const { return mOverlay == DetailsOverlay::kBuildProgress; }
  // The details list shows rows once they are measured (and not while a build runs).
  bool RowsShown() const { return mRowsMeasured && !Building(); }
  bool ProgressShownForBuild() const { return mEntryCount > kRowCacheProgressThreshold; }
  QString PreviewButtonTitle() const;

  // Where the divider goes for the overlay now shown (from the split's top); nothing when the
  // overlay leaves it where it is.
  std::optional<int> DividerForOverlay(int splitHeight, int overlayHeight) const;
  static int MinDivider() { return 50; }
  int MaxDivider(int splitHeight, int overlayInitialHeight) const;
  // After the window grew or shrank: the divider that keeps an overlay whole, or nothing.
  std::optional<int> DividerAfterResize(int splitHeight, int bottomHeight, int overlayInitialHeight,
                                        int handleWidth) const;

  // Show Details pressed: the progress overlay replaces the Show Details one.
  bool StartBuild();
  // The background build ended: a cancelled one brings Show Details back.
  void BuildEnded(bool cancelled);
  // Rows were measured (at once, or by a finished build).
  void RowsMeasured() { mRowsMeasured = true; }

  int PointSizeOffset() const { return mPointSizeOffset; }
  // The change of every font size (-1, +1), or 0 at the limit or while a build runs (rows
  // are never rendered by two threads at once).
  int MakeTextSmaller();
  int MakeTextLarger();
  bool TextSizeEnabled() const { return !Building(); }
  bool MeasureAfterLiveResize() const { return RowsShown() && mEntryCount < kLiveResizeRowLimit; }

  bool CommandEnabled(ReportCommand command, int part = kWholeReportPart) const;
  void SystemInfoAppended() { mSystemInfoAppended = true; }
  bool HasSystemInfoAppended() const { return mSystemInfoAppended; }

  ReportClosing ActionPressed();
  ReportClosing CancelPressed();
  int16_t ClosedBy() const { return mClosedBy; }

  // The browser a selected row is revealed in: 0 for a file-test report, else 1.
  int32_t BrowserID() const { return mType == ReportType::kFileTests ? 0 : 1; }

  // The proposed name of a saved report.
  static QString ProposedSaveName(const QString& diskName);

 private:
  ReportType mType;
  int64_t mEntryCount;
  DetailsOverlay mOverlay;
  bool mRowsMeasured = false;
  int mPointSizeOffset = 0;
  bool mSystemInfoAppended = false;
  int16_t mClosedBy = 0;
};

// The path of a row's item on its mounted volume: location (the volume's name, then the
// folders, "/" between them) with the volume's name replaced by the mount point, then the
// item's name. Nothing when a part is missing, when the location does not begin with the
// volume's name as a whole component, when the name is not one plain component ("", ".",
// "..", or holding "/"), when a folder is ".." or ".", or when the path, with its links
// resolved as far as it exists, lies outside the mount point.
std::optional<QString> ReportRevealPath(const QString& name, const QString& location, const QString& volumeName,
                                        const QString& mountPoint);
