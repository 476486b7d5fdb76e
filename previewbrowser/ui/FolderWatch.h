// Watches the folder a pane shows and, 2.2 seconds after the first change it sees, calls the
// pane once for every change in that time (a single-shot debounce). The time comes from a
// clock the owner gives, so that a test moves it; a Qt timer only wakes the watch to look.
// Nothing is watched when the computer runs from the recovery system.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QFileSystemWatcher;

inline constexpr std::chrono::milliseconds kFolderWatchLatency{2200};

class FolderWatch : public QObject {
  Q_OBJECT
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // changed: called on the main thread once the latency has passed after a change.
  explicit FolderWatch(std::function<void()> changed, Now now = [] { return Clock::now(); });
  ~FolderWatch() override;

  // Watches path alone (a folder or a file); false when it cannot be watched or when the
  // computer runs from the recovery system, which leaves nothing watched.
  bool start(const std::string& path);
  // Forgets the path and any change not yet passed on.
  void stop();
  bool watching() const { return mWatcher != nullptr; }
  // Whether a change waits for its latency to pass.
  bool pending() const { return mDue.has_value(); }

  // Passes a waiting change on when its latency has passed by the clock; true when it did.
  bool poll();

 private:
  void noteChange();

  std::function<void()> mChanged;
  Now mNow;
  std::unique_ptr<QFileSystemWatcher> mWatcher;
  std::optional<Clock::time_point> mDue;
  QTimer mWake;
};
