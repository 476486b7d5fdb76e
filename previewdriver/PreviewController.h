// The preview controller: the driver process's face to the rebuild server. It takes the
// commands of the control port, keeps one driver per previewed original (its decoded 'STRP',
// its sources and its published media), publishes the media as files of the media file
// system attached to loop devices, and takes them down on 'STOP', when the sender ends, or
// when the driver process ends.
//
// The control port "com_zarvex_PreviewController" (in the runtime folder) serves root peers
// running the server's executable only. Each message is a request; by its message id:
//   'VERS'  answers two 32-bit numbers in this machine's order: the version, 500, and the
//           address space, 64.
//   'STAT'  the drivers' status as text. With a name as the data (a trailing NUL allowed):
//           that driver's status word, "Forming" (started, its preview medium not published:
//           flag 0x02 alone), "Running" (its preview medium published) or "Stopped" (stopped
//           by 'STOP' or the sender's end, a loop device of it still held somewhere); empty
//           when the name has no driver. With no data: one line per driver,
//           "<name>\t<status>\t<preview device>\t<locked-original device>\n", a device being
//           "-" when that medium is not published.
//   other   the data is one command ('STRP', 'STOP', 'TERM', in either byte order, the code
//           included); the answer is its 32-bit result in this machine's order.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PreviewMediaFileSystem.h"
#include "PreviewStartSources.h"
#include "protocol/PreviewCommands.h"

inline constexpr const char kPreviewControllerPortName[] = "com_zarvex_PreviewController";
inline constexpr uint32_t kPreviewControllerVersion = 500;
inline constexpr uint32_t kPreviewControllerAddressSpace = 64;
// Message ids of the requests that are no command.
inline constexpr uint32_t kPreviewVersionMessage = FourCC("VERS");
inline constexpr uint32_t kPreviewStatusMessage = FourCC("STAT");
// 'TERM' while media exist.
inline constexpr PreviewResult kIOReturnBusy = 0xE00002D5;

// What the controller asks of the system around it; the driver process gives the real
// services, so that the controller's rules can be followed step by step.
struct PreviewControllerHooks {
  // Starts watching the sender; onExit runs (on the driver's thread) once it has ended.
  // False when it cannot be watched.
  std::function<bool(int32_t pid, std::function<void()> onExit, std::shared_ptr<void>* watch)> watchSender;
  // Unmounts whatever is mounted from the device (a preview the sender mounted).
  std::function<void(const std::string& deviceName)> unmountDevice;
  // Whether reads of the device would come back to the media file system (a preview of a
  // preview, or of a device resting on one, would wait on the very thread that serves it).
  std::function<bool(const std::string& deviceName)> readsOwnMedia;
};

class PreviewController {
 public:
  // runtimeDir: the folder whose "preview" folder the media file system is mounted on.
  PreviewController(std::string runtimeDir, PreviewMediaFileSystem* fileSystem, PreviewControllerHooks hooks);
  ~PreviewController();
  PreviewController(const PreviewController&) = delete;
  PreviewController& operator=(const PreviewController&) = delete;

  // Handles one command from the process senderPid. *terminate is set when a 'TERM' was
  // accepted: the driver process is to end.
  PreviewResult HandleCommand(const uint8_t* bytes, size_t length, int32_t senderPid, bool* terminate);
  // The answer to 'STAT' (see above).
  std::string Status(const std::string& name) const;

  // Takes away the stopped drivers whose media's loop devices are gone; called now and then.
  void Collect();
  // Whether any driver is left (running, or stopped with a device still held).
  bool HasDrivers() const { return !mDrivers.empty(); }
  // Whether any medium is left.
  bool HasMedia() const;
  // The sender of the named driver ended (the watch's report): its media fail every read,
  // are unmounted and let go, and go once their devices are gone.
  void SenderEnded(const std::string& name);
  // Stops every driver as at the sender's end (the driver process ends).
  void StopAll();

 private:
  enum class DriverStatus { kForming, kRunning, kStopped };
  struct Driver {
    std::string name;
    PreviewStartCommand start;
    PreviewStartSources sources;
    std::vector<std::shared_ptr<PreviewMedium>> media;
    std::shared_ptr<void> senderWatch;
    DriverStatus status = DriverStatus::kForming;
  };

  PreviewResult Start(const PreviewStartCommand& start, int32_t senderPid);
  PreviewResult Stop(const std::string& name);
  // Publishes one medium of the driver; false (nothing left of it) on any failure.
  bool Publish(Driver* driver, PreviewMediaKind kind);
  // Stops serving every medium, unmounts what is mounted from them when asked, drops the
  // devices' cached data and lets them go.
  void TakeDown(Driver* driver, bool unmount);
  // Waits a little for the driver's devices to be let go; whether they were.
  bool WaitForRelease(const Driver& driver) const;
  // Removes the driver when every device of it is gone; true when it was removed.
  bool RemoveWhenReleased(const std::string& name);
  // Whether the device is one of this controller's media (a preview of a preview would
  // read through the very thread that serves it).
  bool IsOwnMedium(const std::string& deviceName) const;

  const std::string mRuntimeDir;
  PreviewMediaFileSystem* const mFileSystem;
  PreviewControllerHooks mHooks;
  std::map<std::string, std::unique_ptr<Driver>> mDrivers;
};
