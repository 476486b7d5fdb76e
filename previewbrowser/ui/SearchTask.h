// The search of one volume without widgets: the volumes offered and the chosen one, the name
// and size criteria with their matching rule, the walk of the whole volume on a thread of its
// own that hands every item to the main thread (waiting there) for matching, and the matches
// in the table's order. A window shows this state and forwards the user's acts.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DirectoryIterator.h"
#include "FilePath.h"
#include "VolumeInfo.h"

namespace SearchTexts {
inline constexpr char kContext[] = "SearchWindow";
inline constexpr char kSearchFailed[] = "An error occurred during the search.";
// %1: the number of matches.
inline constexpr char kItemsCount[] = "%1 items";
inline constexpr char kNoSize[] = "--";
// %1: the error code.
inline constexpr char kErrorCode[] = "error %1";
}  // namespace SearchTexts

inline constexpr char kSearchWindowRevealFileNotificationName[] = "SearchWindowRevealFileNotification";

// Name popup: item 1 = the name is the text; any other = the name contains it.
inline constexpr int kSearchNameIsItem = 1;
// Size popup: item 0 = at most the limit, item 1 = at least.
inline constexpr int kSearchSizeAtMostItem = 0;
inline constexpr int kSearchSizeAtLeastItem = 1;
// Size segments; kSearchNoSegment counts bytes.
inline constexpr int kSearchNoSegment = -1;
inline constexpr int kSearchSegmentKB = 0, kSearchSegmentMB = 1, kSearchSegmentGB = 2;

struct SearchCriteria {
  std::string nameText;  // UTF-8
  int nameItem = 0;
  uint64_t sizeLimit = 0;  // 0: no size criterion
  int sizeItem = kSearchSizeAtMostItem;
};

// The limit the size text and segment give: the text's leading unsigned integer (fractions
// dropped; 0 for none) times 1,000 per unit step, saturated at the largest count.
uint64_t SearchSizeLimit(const QString& sizeText, int segment);
// Whether an item of that name (bytes as the file system gave them), kind and size matches.
bool SearchMatches(const SearchCriteria& criteria, const std::string& name, bool isDirectory, uint64_t size);

// State shared with the search thread.
struct SearchCallbackData {
  std::atomic<bool> mStop{false};
  std::atomic<bool> mDone{false};
  std::atomic<int32_t> mErrorCode{0};
};

struct SearchResult {
  FilePath filePath;
  bool isDirectory = false;
  QString displayName;
  std::optional<time_t> modificationDate;
  std::optional<uint64_t> fileSize;
};

// Columns of the results table.
enum class SearchColumn { Name, ModDate, Size };

class SearchTask : public DirectoryIteratorDelegate {
 public:
  // Made on the main thread; volumes: the volumes to offer, or nothing to list them now.
  explicit SearchTask(std::optional<VolumeInfoList> volumes = std::nullopt);
  // Stops a running walk and waits for it (turning the event loop meanwhile).
  ~SearchTask() override;
  SearchTask(const SearchTask&) = delete;
  SearchTask& operator=(const SearchTask&) = delete;

  // The disk popup: two fixed items, then volume i at i + 2.
  std::vector<QString> popupTitles() const;
  int popupIndex() const { return mPopupIndex; }
  void choosePopupItem(int index);
  std::shared_ptr<VolumeInfo> chosenVolume() const;
  const VolumeInfoList& volumeInfoList() const { return mVolumes; }
  void deviceDidMount(const std::string& mountPoint);
  // The volume is about to go, or went: a search of it stops; it leaves the popup.
  void deviceWillUnmount(const std::string& mountPoint);
  void deviceDidUnmount(const std::string& mountPoint);

  void setNameText(const QString& text) { mNameText = text; }
  void setNameItem(int item) { mCriteria.nameItem = item; }
  void setSizeText(const QString& text) { mSizeText = text; }
  void setSizeItem(int item) { mCriteria.sizeItem = item; }
  void setSizeSegment(int segment) { mSegment = segment; }
  bool searchButtonEnabled() const;

  // Starts a walk of the chosen volume; showHidden: the hidden-items preference now. False
  // when there is no volume or a walk runs.
  bool startSearch(bool showHidden);
  // Sets the stop flag; the walk ends at its next item.
  void stopSearch();
  bool searching() const { return mSearching; }
  // One tick of the window's timer: once the walk is over, the searching state ends and its
  // error code comes back (0 without error); nothing while it runs or when idle.
  std::optional<int32_t> timerTick();
  const SearchCallbackData& callbackData() const { return mData; }

  const std::vector<SearchResult>& results() const { return mResults; }
  void setSortOrder(SearchColumn column, bool ascending);
  // Matches one item (main thread).
  void matchFile(const FilePath& item, bool isDirectory, uint64_t size, std::optional<time_t> modified);

  bool directoryIterator(const FilePath& folder, uint64_t level, const FullFSItemAttrs& attrs, bool isDir,
                         const char* name, void* userInfo, int32_t userInfoID) override;

 private:
  void sortResults();
  void joinWalk();

  VolumeInfoList mVolumes;
  int mPopupIndex = 0;
  QString mNameText, mSizeText;
  int mSegment = kSearchSegmentKB;
  SearchCriteria mCriteria;  // fixed while a walk runs
  SearchCallbackData mData;
  std::thread mThread;
  bool mSearching = false;
  std::vector<SearchResult> mResults;
  SearchColumn mSortColumn = SearchColumn::Name;
  bool mAscending = true;
  QObject mMainThreadContext;  // the walk's calls run on the main thread through it
};
