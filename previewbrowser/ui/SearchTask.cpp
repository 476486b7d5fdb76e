/*
 * Walks a volume on a worker thread and gathers the items that meet the name and size criteria.
 * startSearch fixes the text criteria, resets the flags in mData and starts the thread;
 * directoryIterator runs there and passes items to matchFile on the main thread, the one thread
 * that touches mCriteria and mResults. The worker blocks during that call, so the main thread has
 * to keep handling events until mDone is set. stopSearch only raises a flag; the thread is joined
 * later, by timerTick or joinWalk.
 */
#include "SearchTask.h"

#include <QCoreApplication>
#include <algorithm>
#include <limits>

#include "BrowserPaneRules.h"
#include "BrowserTexts.h"
#include "core/Log.h"

namespace {

QString SearchNameText(const std::string& name) {
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

}  // namespace

// Reading ends at the first character that is not a digit: "12.7" with the MB segment gives 12 *
// 1000000 = 12000000. "-5" gives 0, which SearchMatches takes as no size criterion.
uint64_t SearchSizeLimit(const QString& sizeText, int segment) {
  const QString text = sizeText.trimmed();
  uint64_t number = 0;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (QChar c : text) {
    if (c < QChar('0') || c > QChar('9')) break;
    const uint64_t digit = static_cast<uint64_t>(c.unicode() - '0');
    // The test comes before the multiplication because uint64_t would wrap. Once number is max,
    // further digits leave it there.
    number = number > (max - digit) / 10 ? max : number * 10 + digit;
  }
  uint64_t unit = 1;
  switch (segment) {
    case kSearchSegmentKB: unit = 1000ull; break;
    case kSearchSegmentMB: unit = 1000000ull; break;
    case kSearchSegmentGB: unit = 1000000000ull; break;
    default: break;
  }
  return number > max / unit ? max : number * unit;
}

bool SearchMatches(const SearchCriteria& criteria, const std::string& name, bool isDirectory, uint64_t size) {
  if (!criteria.nameText.empty()) {
    const QString shown = SearchNameText(name);
    const QString text = SearchNameText(criteria.nameText);
    // The comparison is on decoded text, where bytes that are not UTF-8 become replacement
    // characters, and it ignores case.
    const qsizetype at = shown.indexOf(text, 0, Qt::CaseInsensitive);
    if (at < 0) return false;
    // A match at 0 with equal lengths covers the whole name: "notes" is found in "Notes.txt" but
    // is not that name, 5 characters against 9.
    if (criteria.nameItem == kSearchNameIsItem && (at != 0 || text.size() != shown.size())) return false;
  }
  if (criteria.sizeLimit != 0) {
    // With a size limit set, folders never match, whichever size item is chosen.
    if (isDirectory) return false;
    // Both bounds include the limit: with 1000, an item of 1000 bytes passes either way.
    if (criteria.sizeItem == kSearchSizeAtMostItem && size > criteria.sizeLimit) return false;
    if (criteria.sizeItem == kSearchSizeAtLeastItem && size < criteria.sizeLimit) return false;
  }
  return true;
}

SearchTask::SearchTask(std::optional<VolumeInfoList> volumes) {
  if (volumes) {
    for (const auto& info : volumes->volInfoList()) mVolumes.add(info);
  } else {
    for (const std::string& path : ListedVolumePaths())
      if (auto info = VolumeInfo::volumeInfoForPath(path)) mVolumes.add(std::move(info));
  }
}

// The flag goes up before the wait, or the wait would last for the rest of the volume. The thread
// uses this object's members and must be joined before they go; destroying a joinable std::thread
// ends the program.
SearchTask::~SearchTask() {
  mData.mStop = true;
  joinWalk();
}

void SearchTask::joinWalk() {
  if (!mThread.joinable()) return;
  // The walk waits for the main thread at every item: it keeps turning until the walk is over.
  while (!mData.mDone.load()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  mThread.join();
}

std::vector<QString> SearchTask::popupTitles() const {
  std::vector<QString> titles{QCoreApplication::translate(BrowserTexts::kContext, BrowserTexts::kNoVolumeItem),
                              QString()};
  for (const auto& info : mVolumes.volInfoList()) titles.push_back(BrowserPaneRules::NameText(info->displayName()));
  return titles;
}

void SearchTask::choosePopupItem(int index) {
  const int count = static_cast<int>(mVolumes.volInfoList().size());
  // With three volumes the valid items are 2 to 4; the blank item 1, -1 and 5 all fall back to 0,
  // no volume.
  mPopupIndex = index >= 2 && index - 2 < count ? index : 0;
}

std::shared_ptr<VolumeInfo> SearchTask::chosenVolume() const {
  const int index = mPopupIndex - 2;
  const auto& list = mVolumes.volInfoList();
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return nullptr;
  return list[static_cast<size_t>(index)];
}

void SearchTask::deviceDidMount(const std::string& mountPoint) {
  if (!IsListedVolume(mountPoint) || mVolumes.findUsingPath(mountPoint)) return;
  if (auto info = VolumeInfo::volumeInfoForPath(mountPoint)) mVolumes.add(std::move(info));
}

void SearchTask::deviceWillUnmount(const std::string& mountPoint) {
  auto chosen = chosenVolume();
  if (chosen && chosen->path() == mountPoint && mSearching) stopSearch();
}

void SearchTask::deviceDidUnmount(const std::string& mountPoint) {
  // This runs while the volume is still in the list, since chosenVolume needs it there to tell
  // whether the search is on this volume.
  deviceWillUnmount(mountPoint);
  const size_t index = mVolumes.indexUsingPath(mountPoint);
  if (index == kVolumeNotFound) return;
  const int item = static_cast<int>(index) + 2;
  // Keeps the same volume chosen when a lower one leaves: with item 4 chosen, removing the volume
  // at item 2 makes it 3. Removing the chosen volume itself goes back to item 0.
  if (mPopupIndex == item) mPopupIndex = 0;
  else if (mPopupIndex > item) --mPopupIndex;
  mVolumes.removeUsingPath(mountPoint);
}

bool SearchTask::searchButtonEnabled() const {
  return !mSearching && chosenVolume() && (!mNameText.isEmpty() || !mSizeText.isEmpty());
}

bool SearchTask::startSearch(bool showHidden) {
  auto volume = chosenVolume();
  if (!volume || mSearching) return false;
  // A stopped walk may still be finishing its last item. Clearing mStop under it would let it go
  // on, and assigning to a std::thread that is still joinable ends the program.
  joinWalk();
  // The texts are copied here, so typing during a walk affects only the next search.
  mCriteria.nameText = mNameText.toStdString();
  mCriteria.sizeLimit = SearchSizeLimit(mSizeText, mSegment);
  mResults.clear();
  mData.mStop = false;
  mData.mDone = false;
  mData.mErrorCode = 0;
  mSearching = true;
  const FilePath start(volume->path());
  mThread = std::thread([this, start, showHidden] {
    int error = 0;
    FilePath::FolderTrail trail;
    const bool ok = DirectoryIterator::iterateDirectory(start, 0, true, showHidden, true, this, &mData, 0, &error);
    if (!ok) WriteLogMessage("search task failed: error %d\n", error);
    // A failure that left no code is reported as EIO, because 0 means success to the reader of
    // timerTick.
    mData.mErrorCode = ok ? 0 : (error ? error : EIO);
    // Set last: timerTick reads the error code and joins as soon as it sees this flag.
    mData.mDone = true;
  });
  return true;
}

void SearchTask::stopSearch() {
  mData.mStop = true;
  mSearching = false;
}

// Gives its result once per walk: after the join the thread is no longer joinable, so later ticks
// return nothing. A walk ended by stopSearch is collected here too.
std::optional<int32_t> SearchTask::timerTick() {
  if (!mThread.joinable() || !mData.mDone.load()) return std::nullopt;
  mThread.join();
  mSearching = false;
  return mData.mErrorCode.load();
}

bool SearchTask::directoryIterator(const FilePath& folder, uint64_t, const FullFSItemAttrs& attrs, bool isDir,
                                   const char* name, void* userInfo, int32_t) {
  auto* data = static_cast<SearchCallbackData*>(userInfo);
  if (data->mStop.load()) return true;
  const FilePath item = FilePath::WithParent(folder, name ? std::string(name) : std::string());
  uint64_t size = 0;
  std::optional<time_t> modified;
  if (isDir) {
    modified = attrs.directory.modificationTime.tv_sec;
  } else {
    // Negative lengths count as 0, since the cast to unsigned would make them huge. A file's size
    // is both forks together: 1000 and 300 give 1300.
    const int64_t data = std::max<int64_t>(attrs.file.dataLength, 0);
    const int64_t resource = std::max<int64_t>(attrs.file.resourceLength, 0);
    size = static_cast<uint64_t>(data) + static_cast<uint64_t>(resource);
    modified = attrs.file.modificationTime.tv_sec;
  }
  // The blocking connection keeps item alive for the reference captured here. The flag is tested
  // again inside because a stop can come while the call waits in the queue.
  QMetaObject::invokeMethod(&mMainThreadContext, [this, &item, isDir, size, modified] {
    if (!mData.mStop.load()) matchFile(item, isDir, size, modified);
  }, Qt::BlockingQueuedConnection);
  return data->mStop.load();
}

void SearchTask::matchFile(const FilePath& item, bool isDirectory, uint64_t size, std::optional<time_t> modified) {
  if (!SearchMatches(mCriteria, item.lastPathComponent(), isDirectory, size)) return;
  SearchResult result;
  result.filePath = item;
  result.isDirectory = isDirectory;
  result.displayName = BrowserPaneRules::NameText(item.lastPathComponent());
  result.modificationDate = modified;
  if (!isDirectory) result.fileSize = size;
  mResults.push_back(std::move(result));
  // Sorting after each match keeps mResults in table order for a redraw at any moment.
  sortResults();
}

void SearchTask::setSortOrder(SearchColumn column, bool ascending) {
  mSortColumn = column;
  mAscending = ascending;
  sortResults();
}

void SearchTask::sortResults() {
  auto less = [this](const SearchResult& a, const SearchResult& b) {
    switch (mSortColumn) {
      case SearchColumn::ModDate:
        // An item without a date sorts as if its time were 0.
        return a.modificationDate.value_or(0) < b.modificationDate.value_or(0);
      case SearchColumn::Size:
        // Folders have no size: they sort before every file.
        return a.fileSize.has_value() != b.fileSize.has_value() ? !a.fileSize.has_value()
                                                                : a.fileSize.value_or(0) < b.fileSize.value_or(0);
      case SearchColumn::Name:
      default:
        return a.displayName.compare(b.displayName, Qt::CaseInsensitive) < 0;
    }
  };
  if (mAscending) {
    std::stable_sort(mResults.begin(), mResults.end(), less);
  } else {
    // Descending swaps the arguments instead of negating less, which would call equal items less
    // than each other and break the ordering std::stable_sort requires. Items with equal keys keep
    // their earlier order either way.
    std::stable_sort(mResults.begin(), mResults.end(), [&](const SearchResult& a, const SearchResult& b) {
      return less(b, a);
    });
  }
}
