// The progress and outcome of one copy, written by the copy thread and read by the copy
// window's refresh on the main thread at the same time: every flag and counter is atomic, the
// two names sit behind a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CopyFeedbackParams {
 public:
  std::atomic<bool> userCanceled{false};
  std::atomic<bool> done{false};
  std::atomic<bool> skipNoReadPrivFiles{false};
  std::atomic<uint64_t> numFilesCopied{0};
  std::atomic<uint64_t> numBytesCopied{0};
  std::atomic<uint64_t> numErrors{0};
  std::atomic<uint64_t> numNonFatalPermissionErrors{0};
  std::atomic<int64_t> fatalErrorCode{0};
  std::atomic<uint64_t> modifierKeys{0};

  std::string lastFileCopiedName() const {
    std::lock_guard<std::mutex> hold(mNamesLock);
    return mLastFileCopiedName;
  }
  std::string lastDestDirectory() const {
    std::lock_guard<std::mutex> hold(mNamesLock);
    return mLastDestDirectory;
  }
  void setLastFile(const std::string& directory, const std::string& name) {
    std::lock_guard<std::mutex> hold(mNamesLock);
    mLastDestDirectory = directory;
    mLastFileCopiedName = name;
  }

 private:
  mutable std::mutex mNamesLock;
  std::string mLastFileCopiedName;
  std::string mLastDestDirectory;
};
