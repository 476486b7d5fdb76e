// The controller's commands and the drivers' lifecycle.
#include "PreviewController.h"

#include <chrono>
#include <thread>

#include "LoopDevices.h"
#include "core/Log.h"
#include "host/PreviewMediaNames.h"

namespace {

// How long 'STOP' waits for an unheld device to be let go (udev may look at it briefly).
constexpr int kReleaseLooks = 20;
// WaitForRelease sleeps this long between its looks and looks once more after the last sleep, so
// an unreleased driver costs its caller 20 sleeps of 25 ms, about half a second.
constexpr auto kReleaseLookInterval = std::chrono::milliseconds(25);

// Stopped outranks running, and Forming is what remains when neither holds.
const char* StatusWord(bool running, bool stopped) {
  if (stopped) return "Stopped";
  return running ? "Running" : "Forming";
}

}  // namespace

// The file system is borrowed, not owned. The destructor still removes files through it, so it has
// to outlive the controller.
PreviewController::PreviewController(std::string runtimeDir, PreviewMediaFileSystem* fileSystem,
                                     PreviewControllerHooks hooks)
    : mRuntimeDir(std::move(runtimeDir)), mFileSystem(fileSystem), mHooks(std::move(hooks)) {}

// A driver whose device is still held here goes with the map. The file system's shared pointer may
// keep its medium alive, but TakeDown has ended that medium's reads by then, so the sources freed
// with the driver are no longer used.
PreviewController::~PreviewController() { StopAll(); }

PreviewResult PreviewController::HandleCommand(const uint8_t* bytes, size_t length, int32_t senderPid,
                                               bool* terminate) {
  if (terminate) *terminate = false;
  DecodedPreviewCommand command;
  const PreviewResult decoded = DecodePreviewCommand(bytes, length, &command);
  if (decoded != kIOReturnSuccess) return decoded;
  switch (command.kind) {
    case PreviewCommandKind::kNothing:
      return kIOReturnSuccess;
    case PreviewCommandKind::kStart:
      return Start(command.start, senderPid);
    case PreviewCommandKind::kStop:
      return Stop(command.stop.bsdName);
    case PreviewCommandKind::kTerminate:
      // The drivers keep serving what exists: the controller stays.
      if (HasMedia()) return kIOReturnBusy;
      // HasMedia also counts media of stopped drivers that wait for a holder, so 'TERM' is refused
      // until those are removed too. What is left for StopAll here are drivers without media,
      // which it can erase at once.
      StopAll();
      if (terminate) *terminate = true;
      return kIOReturnSuccess;
  }
  return kIOReturnBadArgument;
}

bool PreviewController::HasMedia() const {
  for (const auto& [name, driver] : mDrivers) {
    if (!driver->media.empty()) return true;
  }
  return false;
}

bool PreviewController::IsOwnMedium(const std::string& deviceName) const {
  // The hook is asked first because it also covers devices that merely rest on one of these media;
  // the backing file below shows only a loop device attached directly.
  if (mHooks.readsOwnMedia && mHooks.readsOwnMedia(deviceName)) return true;
  const std::string backing = LoopDeviceBackingFile(deviceName);
  if (backing.empty()) return false;
  // Any file of the media folder, also one reported as removed.
  const std::string folder = PreviewMediaFolder(mRuntimeDir) + "/";
  // The trailing slash keeps a sibling such as "preview2" from matching "preview". Only the start
  // is compared, so anything the kernel appends to the path of a removed file does not matter.
  return backing.compare(0, folder.size(), folder) == 0;
}

// Builds the driver aside and enters it into the map as the last step, so a failure on the way
// never leaves a half-made driver under the name. Sources are opened first since the media read
// through them, then the media are published, then the sender is watched.
PreviewResult PreviewController::Start(const PreviewStartCommand& start, int32_t senderPid) {
  auto existing = mDrivers.find(start.bsdName);
  if (existing != mDrivers.end()) {
    Driver& driver = *existing->second;
    // The same sender asking again changes nothing; another sender, or a name whose stopped
    // preview still has a device held somewhere, cannot have it.
    const bool sameSender = driver.status != DriverStatus::kStopped && driver.sources.sender.Pid() == senderPid &&
                            !driver.sources.sender.HasExited();
    return sameSender ? kIOReturnSuccess : kIOReturnError;
  }
  if (IsOwnMedium(start.bsdName)) return kIOReturnError;

  auto driver = std::make_unique<Driver>();
  driver->name = start.bsdName;
  driver->start = start;
  const PreviewResult opened = OpenPreviewStartSources(driver->start, senderPid, &driver->sources);
  if (opened != kIOReturnSuccess) return opened;

  // A refused start leaves nothing: its devices are let go before their files go.
  const auto refuse = [this, &driver]() {
    // The media list holds only what Publish completed, so when the locked original fails, this
    // takes down the preview published just before it.
    TakeDown(driver.get(), false);
    WaitForRelease(*driver);
    // The files go even when the wait ran out: the media already refuse reads, and the file system
    // answers EIO for a file it no longer knows.
    for (const auto& medium : driver->media) mFileSystem->Remove(medium.get());
    return kIOReturnError;
  };
  // The locked-original flag counts only together with the preview flag. Without the latter
  // nothing is published and the driver ends up Forming.
  if ((start.flags & kPreviewPublishPreview) != 0) {
    if (!Publish(driver.get(), PreviewMediaKind::kPreview)) return refuse();
    if ((start.flags & kPreviewPublishLockedOriginal) != 0 && !Publish(driver.get(), PreviewMediaKind::kLockedOriginal)) {
      return refuse();
    }
  }
  const std::string name = driver->name;
  std::shared_ptr<void> watch;
  // Without a watch nothing would take the media down at the sender's end, so a missing hook
  // refuses the start as well. The callback carries a copy of the name, not the driver, because
  // the driver may be gone when the report comes.
  if (!mHooks.watchSender ||
      !mHooks.watchSender(senderPid, [this, name] { SenderEnded(name); }, &watch)) {
    return refuse();
  }
  driver->senderWatch = std::move(watch);
  // A sender that ended before the watch began may have left its number to another process.
  if (driver->sources.sender.HasExited()) return refuse();
  driver->status = driver->media.empty() ? DriverStatus::kForming : DriverStatus::kRunning;
  WriteLogMessage("Preview of %s started for process %d, media published: %zu\n", EscapeLogText(name.c_str()).c_str(),
                  static_cast<int>(senderPid), driver->media.size());
  mDrivers[name] = std::move(driver);
  return kIOReturnSuccess;
}

// Adds the file before attaching, since Attach is given the file's path inside the media folder,
// and undoes both steps if attaching fails.
bool PreviewController::Publish(Driver* driver, PreviewMediaKind kind) {
  const std::string kindName = kind == PreviewMediaKind::kPreview ? kPreviewDiskMediumName : kLockedOriginalMediumName;
  // These pointers lead into the heap-allocated Driver, so they stay valid when Start moves its
  // unique_ptr into the map. They end with the Driver, which is why reads must be stopped before
  // it is erased.
  PreviewReadSources sources{&driver->sources.original, &driver->sources.sender, &driver->sources.originalDirect};
  auto medium = std::make_shared<PreviewMedium>(driver->name, kindName, driver->sources.original.SizeBytes(),
                                                std::make_unique<PreviewReadPath>(driver->start, kind, sources));
  if (!mFileSystem->Add(medium)) return false;
  const std::string path = PreviewMediumPath(mRuntimeDir, driver->name, kindName);
  const int attached = medium->Loop().Attach(path, true, true);
  if (attached != 0) {
    WriteLogMessage("Preview of %s: the %s could not be attached to a loop device (%d)\n",
                    EscapeLogText(driver->name.c_str()).c_str(), kindName.c_str(), attached);
    // Waits out any read the attempt has begun before the medium is given up.
    medium->StopServing();
    mFileSystem->Remove(medium.get());
    return false;
  }
  driver->media.push_back(std::move(medium));
  return true;
}

// Leaves the files and the map entry in place; RemoveWhenReleased takes those once the devices are
// gone. Serving stops first, so nothing read during the later steps can fill the cache again.
void PreviewController::TakeDown(Driver* driver, bool unmount) {
  for (const auto& medium : driver->media) {
    medium->StopServing();
    const std::string device = medium->Loop().Name();
    // Unmounting goes by device name, and a loop device that was let go can be given to another
    // file, so the medium must still be attached.
    if (unmount && !device.empty() && medium->Loop().IsAttached() && mHooks.unmountDevice) {
      mHooks.unmountDevice(device);
    }
    // What a holder of the device has cached would otherwise still be read without a failure.
    medium->Loop().DropCachedData();
    medium->Loop().Release();
  }
  driver->status = DriverStatus::kStopped;
}

bool PreviewController::WaitForRelease(const Driver& driver) const {
  for (int look = 0;; ++look) {
    bool released = true;
    for (const auto& medium : driver.media) released = released && medium->Loop().IsReleased();
    if (released) return true;
    if (look == kReleaseLooks) return false;
    std::this_thread::sleep_for(kReleaseLookInterval);
  }
}

// All or nothing: one held device keeps both files and the driver. An unknown name counts as
// removed.
bool PreviewController::RemoveWhenReleased(const std::string& name) {
  auto found = mDrivers.find(name);
  if (found == mDrivers.end()) return true;
  Driver& driver = *found->second;
  for (const auto& medium : driver.media) {
    if (!medium->Loop().IsReleased()) return false;
  }
  // The files go only after the devices, which read from them.
  for (const auto& medium : driver.media) mFileSystem->Remove(medium.get());
  WriteLogMessage("Preview of %s removed\n", EscapeLogText(name.c_str()).c_str());
  mDrivers.erase(found);
  return true;
}

// Can be repeated: an unknown name succeeds, and a driver already stopped is only waited for and
// tried again. Nothing is unmounted here, so a mounted preview keeps its device; the driver then
// stays listed as Stopped, blocks a new start of that name, and is left to Collect.
PreviewResult PreviewController::Stop(const std::string& name) {
  auto found = mDrivers.find(name);
  if (found == mDrivers.end()) return kIOReturnSuccess;
  if (found->second->status != DriverStatus::kStopped) TakeDown(found->second.get(), false);
  WaitForRelease(*found->second);
  if (RemoveWhenReleased(name)) return kIOReturnSuccess;
  WriteLogMessage("Preview of %s stopped; a device of it is still held\n", EscapeLogText(name.c_str()).c_str());
  return kIOReturnSuccess;
}

void PreviewController::SenderEnded(const std::string& name) {
  auto found = mDrivers.find(name);
  if (found == mDrivers.end() || found->second->status == DriverStatus::kStopped) return;
  // A report that arrives after the name went to a new sender is not that sender's.
  if (!found->second->sources.sender.HasExited()) return;
  WriteLogMessage("Preview of %s: its sender ended; its media go\n", EscapeLogText(name.c_str()).c_str());
  // Unlike Stop, this unmounts and does not wait; a device that is still held is left to Collect.
  TakeDown(found->second.get(), true);
  RemoveWhenReleased(name);
}

void PreviewController::StopAll() {
  // RemoveWhenReleased erases from the map, so the names are copied before the loop that calls it.
  // Each turn erases at most its own name, so later ones are still found.
  std::vector<std::string> names;
  for (const auto& [name, driver] : mDrivers) names.push_back(name);
  for (const std::string& name : names) {
    auto found = mDrivers.find(name);
    if (found->second->status != DriverStatus::kStopped) TakeDown(found->second.get(), true);
    RemoveWhenReleased(name);
  }
}

void PreviewController::Collect() {
  std::vector<std::string> stopped;
  for (const auto& [name, driver] : mDrivers) {
    // The status has to be checked: a Forming driver has no media, so RemoveWhenReleased would see
    // nothing held and erase it while its sender still runs.
    if (driver->status == DriverStatus::kStopped) stopped.push_back(name);
  }
  for (const std::string& name : stopped) RemoveWhenReleased(name);
}

// An original sda with its preview on loop0 and no locked original gives "sda", "Running", "loop0"
// and "-", separated by tabs.
std::string PreviewController::Status(const std::string& name) const {
  const auto line = [](const Driver& driver) {
    std::string preview = "-";
    std::string locked = "-";
    for (const auto& medium : driver.media) {
      const std::string device = medium->Loop().Name().empty() ? "-" : medium->Loop().Name();
      (medium->Kind() == kPreviewDiskMediumName ? preview : locked) = device;
    }
    return std::make_pair(preview, locked);
  };
  if (!name.empty()) {
    auto found = mDrivers.find(name);
    if (found == mDrivers.end()) return {};
    const Driver& driver = *found->second;
    return StatusWord(driver.status == DriverStatus::kRunning, driver.status == DriverStatus::kStopped);
  }
  std::string text;
  for (const auto& [driverName, driver] : mDrivers) {
    const auto [preview, locked] = line(*driver);
    text += driverName + "\t" +
            StatusWord(driver->status == DriverStatus::kRunning, driver->status == DriverStatus::kStopped) + "\t" +
            preview + "\t" + locked + "\n";
  }
  return text;
}
