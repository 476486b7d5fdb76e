// The report window's decisions.
#include "ReportWindowPresenter.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <cmath>

#include "ReportSaveFlow.h"

// Takes the measured text height, cuts off its fraction and adds 10, so 33.6 gives 43. Rows
// without a usable height or width fall back to the default height.
int ReportRowHeight(double textHeight, double width) {
  if (width <= 0 || textHeight <= 0) return kDefaultReportRowHeight;
  return int(textHeight + 10);
}

// Example: text 500 high in a visible 200 needs 304 more. A room of 415 becomes 400, and since 304
// is not below half of that, the window grows by the full 400. The divider is asked for 304 - 200
// = 104, but with details 180 high it drops only 80. With no room left, neither value is set, even
// if text is hidden.
SummaryGrowth GrowSummary(double textHeight, int visibleHeight, int room, int detailsHeight) {
  SummaryGrowth growth;
  const int needed = std::max(0, int(std::ceil(textHeight)) + 4 - visibleHeight);
  if (needed == 0) return growth;
  room = std::max(0, room - 15);  // a window already past the screen's edge does not shrink
  if (needed < room / 2) {
    growth.windowGrowth = needed;
  } else if (room != 0) {
    growth.windowGrowth = room;
    const int rest = std::max(0, needed - room / 2);
    // The inner max keeps the upper bound from going below the lower one when the details are
    // already under 100 high, since std::clamp requires ordered bounds.
    growth.dividerDrop = std::clamp(rest, 0, std::max(0, detailsHeight - 100));
  }
  return growth;
}

// The entry count alone picks the starting state, and a negative count is treated as empty.
// StartBuild works only from kShowDetails, so reports below the threshold never enter the build
// states.
ReportWindowPresenter::ReportWindowPresenter(ReportType type, int64_t entryCount)
    : mType(type), mEntryCount(entryCount < 0 ? 0 : entryCount) {
  if (mEntryCount == 0) mOverlay = DetailsOverlay::kEmptyText;
  else if (mEntryCount >= kBackgroundDetailsThreshold) mOverlay = DetailsOverlay::kShowDetails;
  else mOverlay = DetailsOverlay::kNone;
}

QString ReportWindowPresenter::PreviewButtonTitle() const {
  return mType == ReportType::kFileTests ? QStringLiteral("Examine") : QStringLiteral("Preview");
}

// No value means the divider stays where it is. With a split height of 600 and an overlay of 120
// the result is 450, which is 10 above the limit MaxDivider gives for the same numbers.
std::optional<int> ReportWindowPresenter::DividerForOverlay(int splitHeight, int overlayHeight) const {
  switch (mOverlay) {
    case DetailsOverlay::kEmptyText: return splitHeight - 75;
    case DetailsOverlay::kShowDetails:
    case DetailsOverlay::kBuildProgress: return splitHeight - overlayHeight - 30;
    case DetailsOverlay::kNone: break;
  }
  return std::nullopt;
}

int ReportWindowPresenter::MaxDivider(int splitHeight, int overlayInitialHeight) const {
  if (mOverlay == DetailsOverlay::kShowDetails || mOverlay == DetailsOverlay::kBuildProgress)
    return splitHeight - overlayInitialHeight - 20;
  return splitHeight - 50;
}

// Acts only when an overlay no longer fits the bottom pane. For a split height of 500, an overlay
// of 120 and a handle of 5 it returns 375, leaving exactly 120 below the handle.
std::optional<int> ReportWindowPresenter::DividerAfterResize(int splitHeight, int bottomHeight,
                                                             int overlayInitialHeight, int handleWidth) const {
  if (mOverlay != DetailsOverlay::kShowDetails && mOverlay != DetailsOverlay::kBuildProgress) return std::nullopt;
  if (bottomHeight >= overlayInitialHeight) return std::nullopt;
  return splitHeight - overlayInitialHeight - handleWidth;
}

// Returns false, changing nothing, unless the Show Details overlay is up, so a second request
// during a build is refused.
bool ReportWindowPresenter::StartBuild() {
  if (mOverlay != DetailsOverlay::kShowDetails) return false;
  mOverlay = DetailsOverlay::kBuildProgress;
  mRowsMeasured = false;
  return true;
}

// An end reported when no build is in progress is ignored. Cancelling goes back to kShowDetails,
// from which StartBuild can run again.
void ReportWindowPresenter::BuildEnded(bool cancelled) {
  if (mOverlay != DetailsOverlay::kBuildProgress) return;
  if (cancelled) {
    mOverlay = DetailsOverlay::kShowDetails;
    mRowsMeasured = false;
  } else {
    mOverlay = DetailsOverlay::kNone;
    mRowsMeasured = true;
  }
}

// Returns the step really taken, 0 at the limit or while text sizing is disabled, so the caller
// can change its fonts by the same amount.
int ReportWindowPresenter::MakeTextSmaller() {
  if (!TextSizeEnabled() || mPointSizeOffset <= kMinPointSizeOffset) return 0;
  --mPointSizeOffset;
  return -1;
}

int ReportWindowPresenter::MakeTextLarger() {
  if (!TextSizeEnabled() || mPointSizeOffset >= kMaxPointSizeOffset) return 0;
  ++mPointSizeOffset;
  return 1;
}

bool ReportWindowPresenter::CommandEnabled(ReportCommand command, int part) const {
  const bool detailsCovered = mOverlay == DetailsOverlay::kShowDetails || mOverlay == DetailsOverlay::kBuildProgress;
  switch (command) {
    case ReportCommand::kSave:
    case ReportCommand::kPrint:
      // The details alone need an uncovered, non-empty list, while the whole report may also go
      // out when there are no entries.
      if (part == kDetailsPart) return mOverlay == DetailsOverlay::kNone;
      if (part == kWholeReportPart) return !detailsCovered;
      return true;
    case ReportCommand::kTextLarger: return TextSizeEnabled() && mPointSizeOffset < kMaxPointSizeOffset;
    case ReportCommand::kTextSmaller: return TextSizeEnabled() && mPointSizeOffset > kMinPointSizeOffset;
    case ReportCommand::kAppendSystemInfo: return !mSystemInfoAppended;
  }
  return false;
}

ReportClosing ReportWindowPresenter::ActionPressed() {
  mClosedBy = kClosedByAction;
  return {kClosedByAction, mType == ReportType::kRebuild};
}

ReportClosing ReportWindowPresenter::CancelPressed() {
  mClosedBy = kClosedByCancel;
  return {kClosedByCancel, false};
}

QString ReportWindowPresenter::ProposedSaveName(const QString& diskName) { return ProposedReportFileName(diskName); }

namespace {
bool PlainComponent(const QString& part) {
  return !part.isEmpty() && part != QLatin1String(".") && part != QLatin1String("..") && !part.contains(u'/') &&
         !part.contains(QChar(0));
}

bool Inside(const QString& path, const QString& root) {
  // The closing slash keeps "/Volumes/Disk2" from counting as inside "/Volumes/Disk". The
  // comparison is purely textual, and the root itself does not count as inside.
  const QString prefix = root.endsWith(u'/') ? root : root + u'/';
  return path.startsWith(prefix) && path.size() > prefix.size();
}
}  // namespace

// Swaps the volume name at the start of the location for the mount point: "a.txt" in "Disk/Docs"
// on "Disk", mounted at "/Volumes/Disk", gives "/Volumes/Disk/Docs/a.txt". The item need not
// exist.
std::optional<QString> ReportRevealPath(const QString& name, const QString& location, const QString& volumeName,
                                        const QString& mountPoint) {
  if (name.isEmpty() || location.isEmpty() || volumeName.isEmpty() || mountPoint.isEmpty()) return std::nullopt;
  if (!mountPoint.startsWith(u'/') || !PlainComponent(name)) return std::nullopt;
  if (!location.startsWith(volumeName)) return std::nullopt;
  const QString tail = location.mid(volumeName.size());
  if (!tail.isEmpty() && !tail.startsWith(u'/')) return std::nullopt;  // "Disk2" is not on "Disk"
  // Doubled or trailing slashes are dropped here, and an empty tail puts the item at the top of
  // the volume.
  const QStringList folders = tail.split(u'/', Qt::SkipEmptyParts);
  for (const QString& folder : folders)
    if (!PlainComponent(folder)) return std::nullopt;
  const QString root = QDir::cleanPath(mountPoint);
  QString path = root;
  for (const QString& folder : folders) path += u'/' + folder;
  path += u'/' + name;
  path = QDir::cleanPath(path);
  if (!Inside(path, root)) return std::nullopt;
  // A link on the volume must not lead elsewhere: the deepest part of the path that exists,
  // its links resolved, must still lie inside the mount point.
  const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
  // The canonical path is empty when the mount point does not exist.
  if (canonicalRoot.isEmpty()) return std::nullopt;
  QString existing = path;
  QString rest;
  // A dangling link fails exists(), so isSymLink() stops the walk at it; its canonical path is
  // then empty and the reveal is refused below.
  while (existing != root && !QFileInfo(existing).exists() && !QFileInfo(existing).isSymLink()) {
    const qsizetype slash = existing.lastIndexOf(u'/');
    rest.prepend(existing.mid(slash));
    existing.truncate(slash);
  }
  if (existing != root) {
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    if (canonical.isEmpty() || !Inside(canonical + rest, canonicalRoot)) return std::nullopt;
  }
  return path;
}
