// The search window: the criteria, Search and Stop, the spinner and the count, and the matches
// table over a SearchTask. A half-second timer redraws the matches while a walk runs; choosing
// a match asks the browser to reveal it. The window follows mounts and unmounts and collapses
// to the criteria until the first search. It deletes itself when closed.
#pragma once

#include <QTimer>
#include <QWidget>
#include <memory>

#include "MountWatch.h"
#include "SearchTask.h"

namespace Ui {
class SearchWindow;
}
class QSocketNotifier;

class SearchWindowController : public QWidget {
  Q_OBJECT
 public:
  // volumes: a volume list to share, or nothing to build one. showHiddenFiles and
  // showFileExtensions read the preferences when needed.
  explicit SearchWindowController(std::optional<VolumeInfoList> volumes = std::nullopt,
                                  std::function<bool()> showHiddenFiles = {},
                                  std::function<bool()> showFileExtensions = {}, QWidget* parent = nullptr);
  ~SearchWindowController() override;

  SearchTask& task() { return *mTask; }
  Ui::SearchWindow& ui() { return *mUi; }
  QTimer& searchTimer() { return mSearchTimer; }
  bool resultsHidden() const { return mResultsHidden; }

  void startSearch();
  void stopSearch();
  void searchTimerAction();
  void deviceDidMount(const std::string& mountPoint);
  void deviceDidUnmount(const std::string& mountPoint);
  // The shown rows again from the task's matches.
  void reloadResults();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void updateSearchButton();
  void setSearching(bool searching);
  void fillDiskPopup();
  void hideResults();
  void exposeResults();
  void collectMounts();

  std::unique_ptr<Ui::SearchWindow> mUi;
  std::unique_ptr<SearchTask> mTask;
  std::function<bool()> mShowHiddenFiles, mShowFileExtensions;
  QTimer mSearchTimer;
  bool mResultsHidden = false;
  bool mFilling = false;
  MountWatch mMountWatch;
  std::unique_ptr<QSocketNotifier> mMountNotifier;
};
