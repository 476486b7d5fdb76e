// The folder-size walk.
#include "FolderSizeTask.h"

#include <cstring>

#include "DirectoryIterator.h"
#include "core/Log.h"

namespace {

class SizeDelegate : public DirectoryIteratorDelegate {
 public:
  explicit SizeDelegate(FolderSizeParams* params) : mParams(params) {}
  bool directoryIterator(const FilePath&, uint64_t, const FullFSItemAttrs& attrs, bool isDir, const char*, void*,
                         int32_t) override {
    if (!isDir) {
      // Lengths come off the disk: a negative one counts as nothing.
      const int64_t data = attrs.file.dataLength > 0 ? attrs.file.dataLength : 0;
      const int64_t resource = attrs.file.resourceLength > 0 ? attrs.file.resourceLength : 0;
      mParams->mLogicalSize += static_cast<uint64_t>(data) + static_cast<uint64_t>(resource);
    }
    return mParams->mStop;
  }

 private:
  FolderSizeParams* mParams;
};

}  // namespace

FolderSizeTask::~FolderSizeTask() { stopAndWait(); }

void FolderSizeTask::start(const FilePath& folder) {
  stopAndWait();
  mParams.mStop = false;
  mParams.mDone = false;
  mParams.mLogicalSize = 0;
  mParams.mErrorCode = 0;
  mThread = std::thread([this, folder] {
    SizeDelegate delegate(&mParams);
    int error = 0;
    if (!DirectoryIterator::iterateDirectory(folder, 0, true, true, true, &delegate, &mParams, 0, &error)) {
      const auto text = folder.string();
      WriteLogMessage("folder size task failed: error %d (%s) at %s\n", error, strerror(error),
                      EscapeLogText(text ? text->c_str() : "?").c_str());
    } else {
      error = 0;
    }
    mParams.mErrorCode = error;
    mParams.mDone = true;
  });
}

void FolderSizeTask::stopAndWait() {
  mParams.mStop = true;
  wait();
}

void FolderSizeTask::wait() {
  if (!mThread.joinable()) return;
  mThread.join();
  // The walk enters the folders it reads as the process's working folder, and a folder kept
  // while it ran may be one of them; left there, the process would hold the volume busy and
  // keep it from being unmounted. Once the walk has ended, the working folder goes to "/".
  int error = 0;
  FilePath::changeWorkingDirectory(FilePath("/"), false, &error);
}

std::optional<FolderSizeTask::Result> FolderSizeTask::finished() const {
  if (!mParams.mDone) return std::nullopt;
  if (mParams.mErrorCode != 0) return Result{mParams.mErrorCode, 0};
  if (mParams.mStop) return std::nullopt;
  return Result{0, mParams.mLogicalSize};
}
