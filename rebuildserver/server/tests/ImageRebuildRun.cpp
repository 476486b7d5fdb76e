// The rebuild command's run with a server of this process that works on an image file.
#include "ImageRebuildRun.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/ByteOrder.h"
#include "JournalBuilder.h"
#include "PlixServerComm.h"
#include "RebuildProgressView.h"
#include "RebuildRun.h"
#include "RebuildTarget.h"
#include "RebuildVolumeName.h"
#include "ServerTestSupport.h"
#include "StepMeanings.h"
#include "volume/VolumeHandle.h"

namespace bwtest {

namespace {

constexpr uint64_t kHeaderOffset = 1024;
// The largest transfer the rebuild command reads off a loop device's queue (max_sectors_kb).
constexpr uint64_t kMaxTransferBytes = 1280u << 10;

bool IsHFSPlusSignature(uint16_t signature) { return signature == 0x482B || signature == 0x4858; }

// The image as the rebuild sees its volume: no device name (the server holds the volume
// already), the file's size, its name and its shape read from the file.
class ImageVolume final : public RebuildVolume {
 public:
  explicit ImageVolume(const std::string& path) : mPath(path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error("no image at " + path);
    mBytes = uint64_t(st.st_size);
    mWritable = access(path.c_str(), W_OK) == 0;
  }
  const std::string& DeviceName() const override { return mNoName; }
  std::string Label() const override { return mPath; }
  bool IsImage() const override { return true; }
  uint64_t Sectors() const override { return mBytes / 512; }
  uint64_t MaxTransferBytes() const override { return kMaxTransferBytes; }
  bool Writable() const override { return mWritable; }
  std::u16string VolumeName(const uint8_t* checkedHeader) const override {
    VolumeHandle volume;
    if (volume.OpenImage(mPath.c_str()) != kNoErr) return u"Untitled";
    return ReadVolumeName(volume.Device(), checkedHeader);
  }
  VolumeShape Shape(std::string* detail) const override {
    const std::string start = ReadImageBytes(mPath, 0, size_t(std::min<uint64_t>(mBytes, kHeaderOffset + 512)));
    const auto* header = reinterpret_cast<const uint8_t*>(start.data()) + kHeaderOffset;
    std::string embedded;
    if (start.size() == kHeaderOffset + 512 && LoadBE16(header) == 0x4244 && IsHFSPlusSignature(LoadBE16(header + 124))) {
      // The HFS Plus volume inside the wrapper, at the wrapper's embedded extent.
      const uint64_t at = uint64_t(LoadBE16(header + 28)) * 512 +
                          uint64_t(LoadBE16(header + 126)) * LoadBE32(header + 20) + kHeaderOffset;
      if (at + 512 <= mBytes) embedded = ReadImageBytes(mPath, at, 512);
    }
    return VolumeShapeOf(reinterpret_cast<const uint8_t*>(start.data()), start.size(), mBytes,
                         embedded.empty() ? nullptr : reinterpret_cast<const uint8_t*>(embedded.data()), detail);
  }
  std::string HeaderBytes() const override {
    return mBytes >= kHeaderOffset + 512 ? ReadImageBytes(mPath, kHeaderOffset, 512) : std::string();
  }

 private:
  std::string mPath;
  std::string mNoName;
  uint64_t mBytes = 0;
  bool mWritable = false;
};

// A server object of this process that puts each session on the image; it ends when asked
// to quit, with the status the server program would exit with.
class ServerOfThisProcess final : public RebuildServerSide {
 public:
  explicit ServerOfThisProcess(std::string image) : mImage(std::move(image)) {}
  bool Start(PlixServerComm* link, std::string* why) override {
    if (const int32_t status = ServerCommCreateLocalPort(link); status != 0) {
      *why = "the application's port could not be made: " + std::to_string(status);
      return false;
    }
    ServerCommUseServerProcess(link, getpid());
    server = std::make_unique<TestServer>();
    server->SetPreviewServices(std::make_unique<TestPreviews>());
    mInitStatus = server->Init();
    if (mInitStatus != 0) {
      *why = "the server of this process did not start: " + std::to_string(mInitStatus);
      return false;
    }
    server->mSessionVolumeImage = mImage;
    if (const int32_t status = ServerCommConnect(link); status != 0) {
      *why = "the server's port did not appear: " + std::to_string(status);
      return false;
    }
    // The server asks for the bundle as it starts.
    for (int turns = 0; turns < 100 && !link->serverReady.load(); ++turns)
      RunLoopRunInMode(kRunLoopDefaultMode, 0.1, true);
    return true;
  }
  bool WaitForEnd(PlixServerComm*, double seconds, int* exitStatus) override {
    if (!server || !server->mQuitRequested) {
      // Nothing else can end it: a wait turns the run loop for the time given.
      if (seconds > 0) RunLoopRunInMode(kRunLoopDefaultMode, seconds, false);
      if (!server || !server->mQuitRequested) return false;
    }
    *exitStatus = mInitStatus;
    return true;
  }

  std::unique_ptr<TestServer> server;

 private:
  std::string mImage;
  StatusCode mInitStatus = 0;
};

// The ports in a folder of their own, the manual clock (the steps' minimum time costs
// nothing) and the server's log captured; all given back afterwards.
class RunScope {
 public:
  RunScope() {
    if (const char* old = getenv(kMessagePortRuntimeFolderVariable)) mOldFolder = old;
    const std::string run = mDir / "run";
    mkdir(run.c_str(), 0700);
    setenv(kMessagePortRuntimeFolderVariable, run.c_str(), 1);
    SetRunLoopClock(&mClock);
  }
  ~RunScope() {
    SetRunLoopClock(nullptr);
    if (mOldFolder) setenv(kMessagePortRuntimeFolderVariable, mOldFolder->c_str(), 1);
    else unsetenv(kMessagePortRuntimeFolderVariable);
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
  std::string Log() const { return mLog.Text(); }

 private:
  TempDir mDir;
  std::optional<std::string> mOldFolder;
  ManualRunLoopClock mClock;
  SharedLogCapture mLog{"BrindlewickRebuildServer"};
};

}  // namespace

CommandResult RebuildImageInProcess(const std::string& image, const std::vector<std::string>& extra) {
  RebuildOptions options;
  options.bundlePath = BW_TEST_BUNDLE_DIR;
  for (const std::string& option : extra) {
    if (option == "--examine") options.examine = true;
    else if (option == "--force") options.force = true;
    else throw std::invalid_argument("not an option of the rebuild: " + option);
  }
  ImageVolume volume(image);
  CommandResult result;
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (!out) throw std::runtime_error("open_memstream");
  {
    RunScope scope;
    ServerOfThisProcess server(image);
    RebuildProgressView view(out);
    result.exitCode = RunRebuild(options, volume, view, &server);
    server.server.reset();
    result.err = scope.Log();
  }
  fclose(out);
  result.out.assign(text, size);
  free(text);
  return result;
}

}  // namespace bwtest
