// The preview driver process: serves the preview media of the rebuild server named at its
// start. Started as `BrindlewickPreviewDriver --server PATH` by that server (its starter, the
// parent process); it mounts the media file system on "preview" in the runtime folder, opens
// the control port "com_zarvex_PreviewController" once it is ready, and serves until 'TERM'
// or until no preview is left and its starter has ended. SIGTERM, SIGINT and SIGHUP take
// every preview down and end it.
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DiskArbitration.h"
#include "ExecutablePath.h"
#include "FileAccess.h"
#include "FuseFileServer.h"
#include "LoopDevices.h"
#include "MessagePort.h"
#include "PreviewController.h"
#include "ProcessExitSource.h"
#include "ProcessSelf.h"
#include "RunLoop.h"
#include "SignalEvents.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "host/MountTable.h"
#include "host/PreviewMediaNames.h"

namespace {

// How often the stopped previews are looked at when nothing else happens.
constexpr double kCollectSeconds = 0.2;
// Mounts taken off one device at most (a device mounted more than once).
constexpr int kMaxUnmounts = 8;

MessageBytes NumberBytes(const std::vector<uint32_t>& numbers) {
  MessageBytes bytes(numbers.size() * 4);
  for (size_t i = 0; i < numbers.size(); ++i) std::memcpy(bytes.data() + 4 * i, &numbers[i], 4);
  return bytes;
}

void UnmountDevice(const std::string& device) {
  for (int i = 0; i < kMaxUnmounts; ++i) {
    char mountPoint[1024];
    if (GetMountPoint(device.c_str(), mountPoint, sizeof mountPoint) != 0) return;
    const int status = UnmountMountPoint(mountPoint, true);
    WriteLogMessage("Preview device %s unmounted from %s (%d)\n", device.c_str(), EscapeLogText(mountPoint).c_str(),
                    status);
    if (status != 0) return;
  }
}

// A watch of a sender that leaves the run loop with its last owner.
struct SenderWatch {
  std::shared_ptr<ProcessExitSource> source;
  ~SenderWatch() {
    if (source) RunLoop::Current().RemoveSource(source, kRunLoopDefaultMode);
  }
};

int Usage() {
  WriteLogMessage("usage: BrindlewickPreviewDriver --server PATH\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  InitLog("BrindlewickPreviewDriver");
  if (argc != 3 || std::string(argv[1]) != "--server" || argv[2][0] != '/') return Usage();
  const std::string serverPath = ResolvedPath(argv[2]);
  if (!RunsAsRoot()) {
    WriteLogMessage("The preview driver needs root\n");
    return 1;
  }
  RunLoop& runLoop = RunLoop::Current();
  bool done = false;

  // Its starter: once it has ended and no preview is left, the driver ends.
  bool starterGone = false;
  auto starter = ProcessExitSource::Create(ParentProcessID(), [&starterGone](pid_t) { starterGone = true; });
  if (!starter) starterGone = true;
  if (starter) runLoop.AddSource(starter, kRunLoopDefaultMode);

  auto signals = SignalSource::Create(
      {SignalNumberForName("SIGTERM"), SignalNumberForName("SIGINT"), SignalNumberForName("SIGHUP"),
       SignalNumberForName("SIGPIPE")},
      [&done](int number) {
        if (number != SignalNumberForName("SIGPIPE")) done = true;
      });
  if (signals) runLoop.AddSource(signals, kRunLoopDefaultMode);

  // The peer whose message is being handled: the port checks it right before each message.
  int32_t currentPeer = 0;
  const auto check = [&serverPath, &currentPeer](const MessagePortPeer& peer) {
    currentPeer = 0;
    if (peer.uid != 0 || GetProcessExecutablePath(static_cast<int>(peer.pid)) != serverPath) {
      WriteLogMessage("Preview controller: dropped a peer (process %d, user %u)\n", static_cast<int>(peer.pid),
                      static_cast<unsigned>(peer.uid));
      return false;
    }
    currentPeer = static_cast<int32_t>(peer.pid);
    return true;
  };

  std::vector<std::function<void()>> pending;  // senders' ends, handled between turns
  PreviewControllerHooks hooks;
  hooks.watchSender = [&pending, &runLoop](int32_t pid, std::function<void()> onExit, std::shared_ptr<void>* watch) {
    auto source = ProcessExitSource::Create(pid, [&pending, onExit](pid_t) { pending.push_back(onExit); });
    if (!source) return false;
    runLoop.AddSource(source, kRunLoopDefaultMode);
    auto holder = std::make_shared<SenderWatch>();
    holder->source = std::move(source);
    *watch = holder;
    return true;
  };
  hooks.unmountDevice = UnmountDevice;

  const std::string runtimeDir = MessagePortRuntimeFolder();
  std::unique_ptr<PreviewController> controller;
  PreviewMediaFileSystem fileSystem;
  bool terminate = false;
  bool nameTaken = false;
  MessagePortRef port = MessagePortCreateLocal(
      kPreviewControllerPortName,
      [&](const MessagePortRef&, uint32_t messageID, const MessageBytes& data) -> std::optional<MessageBytes> {
        if (!controller) return std::nullopt;
        if (messageID == kPreviewVersionMessage) {
          return NumberBytes({kPreviewControllerVersion, kPreviewControllerAddressSpace});
        }
        if (messageID == kPreviewStatusMessage) {
          std::string name(data.begin(), data.end());
          if (!name.empty() && name.back() == '\0') name.pop_back();
          const std::string text = controller->Status(name);
          return MessageBytes(text.begin(), text.end());
        }
        bool ends = false;
        const PreviewResult result = controller->HandleCommand(data.data(), data.size(), currentPeer, &ends);
        if (ends) terminate = true;
        return NumberBytes({result});
      },
      check, &nameTaken);
  if (!port) {
    WriteLogMessage(nameTaken ? "Another preview driver serves this runtime folder\n"
                              : "The preview driver's port could not be made\n");
    return 1;
  }

  const std::string mediaFolder = PreviewMediaFolder(runtimeDir);
  const int prepared = PrepareOwnerOnlyMountFolder(mediaFolder);
  FuseFileServer server;
  std::string message;
  const int mounted = prepared != 0 ? prepared : server.Start(&fileSystem, mediaFolder, "brindlewick-preview", &message);
  if (mounted != 0) {
    WriteLogMessage("The preview media could not be mounted on %s (%d %s)\n", EscapeLogText(mediaFolder.c_str()).c_str(),
                    mounted, message.c_str());
    MessagePortInvalidate(port);
    return 1;
  }
  const uint64_t mediaDevice = server.DeviceNumber();
  hooks.readsOwnMedia = [mediaDevice](const std::string& device) {
    return mediaDevice != 0 && BlockDeviceReadsFileSystem(device, mediaDevice);
  };
  controller = std::make_unique<PreviewController>(runtimeDir, &fileSystem, hooks);
  MessagePortScheduleWithRunLoop(port, runLoop, kRunLoopDefaultMode);
  WriteLogMessage("Preview driver serving %s\n", EscapeLogText(serverPath.c_str()).c_str());

  while (!done && !terminate) {
    runLoop.RunInMode(kRunLoopDefaultMode, kCollectSeconds, false);
    std::vector<std::function<void()>> ends;
    ends.swap(pending);
    for (const auto& end : ends) end();
    controller->Collect();
    if (starterGone && !controller->HasDrivers()) done = true;
  }

  MessagePortInvalidate(port);
  controller->StopAll();
  controller.reset();
  server.Stop();
  RemoveMountFolder(mediaFolder);
  WriteLogMessage("Preview driver ended\n");
  return 0;
}
