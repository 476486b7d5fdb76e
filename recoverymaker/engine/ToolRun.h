// A creation: the chosen records checked, the recovery source mounted, the description text
// built, Flashwright started (as root directly, otherwise through pkexec and the maker's root
// launcher) and its output read until it ends; the outcome is the reader's status, the erase
// notice and the tool's exit status together.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "RecoveryContext.h"
#include "ToolProgress.h"

inline constexpr const char kFlashToolName[] = "Flashwright";
// The root launcher pkexec runs for the maker, beside the tool in Contents/MacOS.
inline constexpr const char kMakerLauncherName[] = "BrindlewickMakerLauncher";
// Longest tool path; longest application, resource and description argument.
constexpr size_t kToolPathMax = 1023;
constexpr size_t kToolArgumentMax = 2047;

// Statuses of the preparation.
constexpr StatusCode kCreationRecordMissing = 22;
constexpr StatusCode kCreationApplicationOnDestination = 6008;
constexpr StatusCode kCreationNotAvailable = 5008;
// pkexec's own statuses: the user dismissed the dialog, or was not authorized.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;
constexpr StatusCode kCreationCanceled = -60006;
constexpr StatusCode kCreationNotAuthorized = -60005;
// A run the user ended.
constexpr StatusCode kCreationUserCanceled = -128;

// How the tool is started: the maker's bundle, whether the maker runs as root, the pkexec
// program, and a question asked between reads whether the user asked to stop.
struct ToolAuthorization {
  std::string bundlePath;    // ".../Brindlewick Recovery Maker.app"
  std::string resourcePath;  // its Contents/Resources
  bool asRoot = false;
  std::string pkexecPath = "/usr/bin/pkexec";
  std::function<bool()> cancelRequested;
};

// bundlePath + "/Contents/MacOS/Flashwright"; *status 0, or 6006 when it would pass 1023 bytes.
std::string getToolPath(const std::string& bundlePath, StatusCode* status);

// The tool's six arguments. 6000 when one that must be there is missing; 6004 when the
// application path or the resource path passes 2047 bytes or is not UTF-8; 22 when a BSD name
// is no kernel block-device name, the image path is not below the volume's root, or the
// application path is not an absolute path to a bundle of the product.
StatusCode BuildToolArguments(const std::string& destination, const RecoverySourceCandidate* source,
                              const std::string& imagePath, const std::string& applicationPath,
                              const std::string& resourcePath, const std::string& description,
                              std::vector<std::string>* arguments);

// The program and arguments that start the tool: the tool itself as root; otherwise pkexec,
// the launcher beside the tool, the tool's name and its arguments.
struct ToolCommand {
  std::string program;
  std::vector<std::string> arguments;
  bool throughPkexec = false;
};
ToolCommand BuildToolCommand(const std::string& toolPath, const std::vector<std::string>& toolArguments,
                             const ToolAuthorization& authorization);

// The description kept in the recovery volume's signature file.
std::string BuildDescriptionText(const RecoverySourceCandidate& source, const ApplicationCandidate& application);

// The run's outcome from what the reader concluded and how the tool ended: the reader's status
// first; then the tool's exit status (pkexec's refusals as their rights statuses); a run that
// announced the erase yet exited with 0 is kToolErasedAfterFailure.
StatusCode CreationOutcome(StatusCode readerStatus, bool sawEraseNotice, int32_t exitCode, bool throughPkexec);

// Starts the tool and reads its output until it ends. The tool is always waited for: after a
// failure status its output is still read (for the erase notice) until it exits.
StatusCode runFlashwrightTool(RecoveryContext* context, const std::string& destination,
                              const RecoverySourceCandidate* source, const std::string& imagePath,
                              const std::string& applicationPath, const ToolAuthorization* authorization,
                              const std::string& description);

// The whole creation with the records at the three indices.
StatusCode makeRecoveryDisk(RecoveryContext* context, long applicationIndex, long flashIndex, long recoveryIndex,
                            const ToolAuthorization* authorization, ProgressView* mainWindow);
