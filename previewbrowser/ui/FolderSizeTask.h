// The size of a folder as the pane shows it: a walk on a thread of its own adds the data and
// resource fork lengths of every item that is not a folder (hidden items, packages and all
// levels included). The main thread asks it to stop and reads its figures; they are atomics,
// and the walk looks at the stop flag on every item. One walk at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

#include "FilePath.h"

struct FolderSizeParams {
  std::atomic<bool> mStop{false};
  std::atomic<bool> mDone{false};
  std::atomic<uint64_t> mLogicalSize{0};
  std::atomic<int32_t> mErrorCode{0};
};

class FolderSizeTask {
 public:
  FolderSizeTask() = default;
  ~FolderSizeTask();
  FolderSizeTask(const FolderSizeTask&) = delete;
  FolderSizeTask& operator=(const FolderSizeTask&) = delete;

  // Stops and waits for any walk, resets the figures and starts a walk of folder.
  void start(const FilePath& folder);
  // Sets the stop flag (the walk ends at its next item); does not wait.
  void requestStop() { mParams.mStop = true; }
  // Sets the stop flag and waits until the walk has ended.
  void stopAndWait();
  // Waits until the walk has ended by itself; then the process's working folder is "/", off
  // every volume.
  void wait();
  bool running() const { return mThread.joinable() && !mParams.mDone; }

  // What the pane's timer shows once the walk is done: nothing while it runs or when it was
  // stopped, else the byte count or the error code.
  struct Result {
    int32_t error = 0;
    uint64_t bytes = 0;
  };
  std::optional<Result> finished() const;
  const FolderSizeParams& params() const { return mParams; }

 private:
  FolderSizeParams mParams;
  std::thread mThread;
};
