// The pane's folder watch.
#include "FolderWatch.h"

#include <QFileSystemWatcher>

#include "common/Environment.h"

FolderWatch::FolderWatch(std::function<void()> changed, Now now)
    : mChanged(std::move(changed)), mNow(std::move(now)) {
  mWake.setSingleShot(true);
  connect(&mWake, &QTimer::timeout, this, [this] { poll(); });
}

FolderWatch::~FolderWatch() = default;

bool FolderWatch::start(const std::string& path) {
  // Dropping the old watcher and any waiting change first means a failed start leaves nothing
  // watched, and a change in the old path is never reported for the new one.
  stop();
  if (BootedFromRecoveryHD()) return false;
  auto watcher = std::make_unique<QFileSystemWatcher>();
  if (!watcher->addPath(QString::fromLocal8Bit(path.data(), static_cast<qsizetype>(path.size())))) return false;
  connect(watcher.get(), &QFileSystemWatcher::directoryChanged, this, [this] { noteChange(); });
  connect(watcher.get(), &QFileSystemWatcher::fileChanged, this, [this] { noteChange(); });
  // Stored only after addPath succeeded, since watching() tests this pointer alone.
  mWatcher = std::move(watcher);
  return true;
}

void FolderWatch::stop() {
  mWatcher.reset();
  mDue.reset();
  mWake.stop();
}

void FolderWatch::noteChange() {
  if (mDue) return;  // folded into the change already waiting
  // The first change fixes the due time and later ones do not move it, so steady activity cannot
  // put the callback off.
  mDue = mNow() + kFolderWatchLatency;
  mWake.start(kFolderWatchLatency);
}

bool FolderWatch::poll() {
  if (!mDue) return false;
  const auto now = mNow();
  if (now < *mDue) {
    // The cast drops fractions, so 0.4 ms left would give a 0 ms timer; the added millisecond
    // makes it wake after the due time.
    mWake.start(std::chrono::duration_cast<std::chrono::milliseconds>(*mDue - now) + std::chrono::milliseconds(1));
    return false;
  }
  mDue.reset();
  mWake.stop();
  // The callback may show another folder and so restart or stop this watch.
  mChanged();
  return true;
}
