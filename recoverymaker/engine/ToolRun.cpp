// Starting Flashwright for a creation and following it to its end.
#include "ToolRun.h"

#include <chrono>
#include <csignal>
#include <thread>

#include "ApplicationCandidates.h"
#include "FileAccess.h"
#include "PropertyListTree.h"
#include "RawDevice.h"
#include "RunnerChild.h"
#include "core/Log.h"
#include "core/UTF8Text.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"

namespace {

// Carries one creation from three list indices to a final status. makeRecoveryDisk takes the
// records, mounts the source and calls runFlashwrightTool, which checks the arguments, starts the
// tool directly or through pkexec, and feeds its output to a ToolOutputReader. The reader moves
// context->stage and the window while the loop polls for a cancel request. When the child has
// ended, the reader's findings and the exit code are weighed into one result, and the volumes are
// then unmounted and mounted again as needed.
constexpr uint32_t kMountSeconds = 30;
constexpr double kMonitorWait = 1.5;
constexpr double kEndedWait = 0.1;
constexpr size_t kReadChunk = 4096;

// An absolute path without empty, "." or ".." components.
bool IsPlainAbsolutePath(const std::string& path) {
  if (path.size() < 2 || path[0] != '/') return false;
  size_t start = 1;
  // The bound includes path.size() so that a trailing slash is seen as an empty component: for
  // "/a/" the last round starts at 3, finds nothing and refuses the path, while "/a" ends after
  // its only component.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string component = path.substr(start, slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = slash + 1;
  }
  return true;
}

bool IsProductBundle(const std::string& path) {
  PropertyListNode root;
  if (ReadPropertyListTree((path + "/Contents/Info.plist").c_str(), kInfoPlistMaxBytes, &root, nullptr) != 0)
    return false;
  // A bundle whose property list cannot be read, or whose identifier is absent or not a string, is
  // refused like one with a foreign identifier.
  const PropertyListNode* identifier = root.Find("CFBundleIdentifier");
  return identifier && identifier->kind == PropertyListNode::kString &&
         EqualTextNoCase(identifier->text, kProductBundleIdentifier);
}

bool IsDeviceName(const std::string& name) {
  // The length limit also guarantees that CopyField stores the name uncut in the context's fixed
  // field.
  return !name.empty() && name.size() < kMakerBSDNameSize && CheckKernelDeviceName(name.c_str(), nullptr) == 0;
}

// Whether the application lies on the destination's volume.
bool isApplicationOnDestination(const std::string& applicationPath, const char* destination) {
  char mountPoint[kMakerMountPointSize] = {};
  // A destination without a mount point cannot hold the application under any path, so the answer
  // is no.
  if (GetMountPoint(destination, mountPoint, sizeof mountPoint) != 0) return false;
  const std::string resolved = ResolvedPath(applicationPath.c_str());
  std::string root = mountPoint;
  // The closing slash keeps a volume from matching its neighbour: "/Volumes/BK/" is no prefix of
  // "/Volumes/BK 1/App", though "/Volumes/BK" would be.
  if (root != "/" && !root.empty() && root.back() != '/') root += '/';
  return root != "/" && resolved.compare(0, root.size(), root) == 0;
}

}  // namespace

// The path is only put together; whether a tool exists there shows when the child is started. The
// status pointer may be null, and an empty result marks failure.
std::string getToolPath(const std::string& bundlePath, StatusCode* status) {
  std::string path = bundlePath + "/Contents/MacOS/" + kFlashToolName;
  if (bundlePath.empty() || path.size() > kToolPathMax) {
    if (status) *status = kToolPathMissing;
    return {};
  }
  if (status) *status = 0;
  return path;
}

StatusCode BuildToolArguments(const std::string& destination, const RecoverySourceCandidate* source,
                              const std::string& imagePath, const std::string& applicationPath,
                              const std::string& resourcePath, const std::string& description,
                              std::vector<std::string>* arguments) {
  if (!arguments) return kParamErr;
  // Cleared before the checks, so that a refused call leaves no old arguments behind.
  arguments->clear();
  if (destination.empty() || !source || source->bsdName[0] == '\0' || imagePath.empty() || applicationPath.empty() ||
      resourcePath.empty())
    return kToolLaunchArgumentMissing;
  // Tested apart from the missing values, so that an overlong or wrongly encoded path gets its own
  // status.
  if (applicationPath.size() > kToolArgumentMax || !IsValidUTF8(applicationPath) || resourcePath.size() > kToolArgumentMax)
    return kToolApplicationPathUnusable;
  // The tool erases the first device and reads the second: both must be kernel block devices.
  if (!IsDeviceName(destination) || !IsDeviceName(source->bsdName)) return kInvalidArgumentErr;
  if (!IsPlainAbsolutePath(imagePath) || !IsPlainAbsolutePath(applicationPath) || !IsProductBundle(applicationPath))
    return kInvalidArgumentErr;
  *arguments = {destination, source->bsdName, imagePath, applicationPath, resourcePath};
  // The arguments are positional, so the optional one comes last and its absence shifts none of
  // the others.
  if (!description.empty()) arguments->push_back(description.substr(0, kToolArgumentMax));
  return kNoErr;
}

ToolCommand BuildToolCommand(const std::string& toolPath, const std::vector<std::string>& toolArguments,
                             const ToolAuthorization& authorization) {
  ToolCommand command;
  if (authorization.asRoot) {
    command.program = toolPath;
    command.arguments = toolArguments;
    return command;
  }
  // Keeps the final slash: "/A/Contents/MacOS/Tool" gives "/A/Contents/MacOS/". pkexec is given
  // the launcher in that folder, and the launcher gets the tool's bare name followed by the tool's
  // own arguments.
  const std::string folder = toolPath.substr(0, toolPath.rfind('/') + 1);
  command.program = authorization.pkexecPath;
  command.arguments = {folder + kMakerLauncherName, kFlashToolName};
  command.arguments.insert(command.arguments.end(), toolArguments.begin(), toolArguments.end());
  command.throughPkexec = true;
  return command;
}

std::string BuildDescriptionText(const RecoverySourceCandidate& source, const ApplicationCandidate& application) {
  std::string text = "  Zarvex Brindlewick Recovery Maker: macOS Recovery: ";
  text += "\"" + source.displayName + "\"";
  text += " Version " + source.version + " Build " + source.build;
  text += "\n  Application: " + application.name + " Version: " + application.version + " From: " + application.path;
  return text;
}

// The order sets the precedence. A failure read from the output says more than an exit code and
// wins. The two pkexec codes get their special meaning only when pkexec was used; otherwise they
// pass through as the tool's own. The erase notice counts last: with exit code 0 it gives 6011,
// with exit code 5 the answer stays 5.
StatusCode CreationOutcome(StatusCode readerStatus, bool sawEraseNotice, int32_t exitCode, bool throughPkexec) {
  if (readerStatus != 0) return readerStatus;
  if (throughPkexec && exitCode == kPkexecDismissed) return kCreationCanceled;
  if (throughPkexec && exitCode == kPkexecNotAuthorized) return kCreationNotAuthorized;
  if (exitCode != 0) return exitCode;
  if (sawEraseNotice) return kToolErasedAfterFailure;
  return kNoErr;
}

StatusCode runFlashwrightTool(RecoveryContext* context, const std::string& destination,
                              const RecoverySourceCandidate* source, const std::string& imagePath,
                              const std::string& applicationPath, const ToolAuthorization* authorization,
                              const std::string& description) {
  if (!context) return kParamErr;
  StatusCode status = 0;
  // A null authorization leaves the path empty, which the test below answers together with the
  // other missing values, before the context is changed.
  const std::string toolPath = authorization ? getToolPath(authorization->bundlePath, &status) : std::string();
  if (toolPath.empty() || destination.empty() || !source || imagePath.empty() || !authorization ||
      applicationPath.empty())
    return kToolLaunchArgumentMissing;
  // updateCopyProgressFromVolume finds the volume through this name. The mount point kept from an
  // earlier run is cleared so that files are not counted on the wrong volume.
  CopyField(context->destination, sizeof context->destination, destination);
  context->destinationMountPoint[0] = '\0';
  std::vector<std::string> arguments;
  status = BuildToolArguments(destination, source, imagePath, applicationPath, authorization->resourcePath,
                              description, &arguments);
  if (status != 0) {
    context->stage = kStageEnd;
    return status;
  }
  // An earlier run leaves the stage at its end, where the reader would parse no line of this one.
  context->stage = kStageSetup;
  const ToolCommand command = BuildToolCommand(toolPath, arguments, *authorization);
  RunnerChild child;
  RunnerChildOptions options;
  options.standardOutput = ChildOutput::kPipe;
  status = child.Start(command.program, command.arguments, options);
  if (status != 0) {
    context->stage = kStageEnd;
    return status;
  }

  ToolOutputReader reader(context);
  bool canceled = false;
  char chunk[kReadChunk];
  // The output until its end: every byte is read so that the tool never waits on the pipe.
  for (;;) {
    // Asked between reads, so that a tool that floods its output can be stopped too.
    if (!canceled && authorization->cancelRequested && authorization->cancelRequested()) {
      // The whole process group is signalled, not just the direct child. The loop then goes on
      // reading until the output closes, and the flag keeps the signal from being sent twice.
      child.SignalGroup(SIGKILL);
      canceled = true;
    }
    int error = 0;
    const ssize_t n = child.ReadOutput(chunk, sizeof chunk, &error);
    if (n > 0) {
      // The answer is not needed here: a failure stays in the reader, and reading continues after
      // it.
      reader.Feed(chunk, static_cast<size_t>(n));
      continue;
    }
    // Zero is the end of the output and EAGAIN only means nothing has arrived yet; other errors
    // end the reading too.
    if (n == 0 || error != EAGAIN) break;
    if (context->mainWindow) context->mainWindow->Pump(0);
    child.WaitForEvent(kMonitorWait);
  }
  int32_t code = 0;
  // The output can close before the process ends, so its exit code is waited for separately, with
  // the window and the cancel request still served.
  while (!child.HasEnded(&code)) {
    if (!canceled && authorization->cancelRequested && authorization->cancelRequested()) {
      child.SignalGroup(SIGKILL);
      canceled = true;
    }
    if (context->mainWindow) context->mainWindow->Pump(0);
    std::this_thread::sleep_for(std::chrono::duration<double>(kEndedWait));
  }
  context->stage = kStageEnd;
  // A failure the tool had already reported outranks the cancel. Otherwise the exit code of the
  // killed child is ignored.
  if (canceled && reader.Status() == 0) return kCreationUserCanceled;
  const StatusCode outcome = CreationOutcome(reader.Status(), reader.SawEraseNotice(), code, command.throughPkexec);
  if (outcome != 0) {
    WriteLogMessage("Flashwright ended with status %d, erase notice %d, result %d\n", static_cast<int>(code),
                    reader.SawEraseNotice() ? 1 : 0, static_cast<int>(outcome));
  }
  return outcome;
}

StatusCode makeRecoveryDisk(RecoveryContext* context, long applicationIndex, long flashIndex, long recoveryIndex,
                            const ToolAuthorization* authorization, ProgressView* mainWindow) {
  if (!context) return kParamErr;
  context->mainWindow = mainWindow;
  context->creationRunning = true;
  StatusCode result = 0;
  StatusCode mountStatus = 0;
  StatusCode unmountStatus = 0;
  // These shared pointers keep the three records alive for the whole run, even if a list is
  // rebuilt while the window is pumped.
  const auto application = ApplicationAt(context, applicationIndex);
  const auto flashDrive = FlashDriveAt(context, flashIndex);
  const auto source = RecoverySourceAt(context, recoveryIndex);
  if (!application || !flashDrive || !source) {
    result = kCreationRecordMissing;
  } else {
    // Tested before anything is mounted or started: the tool erases the destination, and the
    // application would go with it.
    if (isApplicationOnDestination(application->path, flashDrive->bsdName)) {
      result = kCreationApplicationOnDestination;
    } else {
      result = MountDisk(source->bsdName, kMountSeconds);
      if (result == 0) {
        const std::string description = BuildDescriptionText(*source, *application);
        // Looked at again after the mount, because a drive or the application may have gone since
        // the lists were built.
        if (!IsDeviceMounted(source->bsdName) || !IsDeviceMounted(flashDrive->bsdName) ||
            !PathExists(application->path.c_str())) {
          result = kCreationNotAvailable;
        } else {
          result = runFlashwrightTool(context, flashDrive->bsdName, source.get(), source->imagePath,
                                      application->path, authorization, description);
        }
      }
    }
    // Done after a failed run as well: the source is unmounted if it is mounted, and the
    // destination is mounted if the run left it unmounted.
    if (IsDeviceMounted(source->bsdName)) unmountStatus = UnmountDisk(source->bsdName, kMountSeconds, false, false);
    if (!IsDeviceMounted(flashDrive->bsdName)) mountStatus = MountDisk(flashDrive->bsdName, kMountSeconds);
  }
  context->creationRunning = false;
  // The creation's own failure comes first, then the destination's mount, then the source's
  // unmount. A finished disk whose source could not be unmounted therefore still answers non-zero.
  if (result != 0) return result;
  if (mountStatus != 0) return mountStatus;
  return unmountStatus;
}
