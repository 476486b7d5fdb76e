// Finding, starting, waiting for, addressing and quitting the product's other programs, which
// are known by the four-character signature in their bundle's information dictionary.
#pragma once
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <cstdint>
#include <string>
#include <vector>

#include "common/DistributedNotifications.h"

// The signature that stands for none.
inline constexpr uint32_t kUnknownSignature = FourCharCode("????");
inline constexpr uint32_t kApplicationType = FourCharCode("APPL");
// What a helper posts once it has finished launching.
inline constexpr const char kProcessInitializationCompleteNotification[] = "ProcessInitializationCompleteNotification";

namespace ProcessUtils {

// The user's processes whose executable lies in a bundle of that signature and package type.
bool IsProcessRunning(uint32_t signature, uint32_t type);
bool IsAppRunning(uint32_t signature);
// There is no Finder here.
bool IsFinderRunning();
// Another process than originalPID (one of the user's) has the signature.
bool CheckForDuplicateProcesses(uint32_t signature, int32_t originalPID);
// Brings the program with the signature forward by sending it the activate event: 0 when no
// such program runs, else the send's status.
int16_t MakeFrontProcess(uint32_t signature);
// The signature of the bundle holding path ('????' when there is no bundle or it has none).
uint32_t AppSignature(const std::string& path);

// Turn the calling thread's run loop between tests (0.2 s).
bool WaitForProcess(uint32_t signature, double launchTime, double timeoutSeconds);
bool WaitUntilProcessNotRunning(uint32_t signature, double launchTime, double timeoutSeconds);

// The initialization-complete flag: cleared before a helper is started, set by the helper's
// notification (taken only from a process started here), waited for with 0.5 s turns: 0 once
// set, 60 when the time is up.
void PrepareForProcessLaunch();
void ProcessInitializationComplete(const ReceivedNotification& notification);
int32_t WaitForProcessInitializationComplete(double timeoutSeconds);
// Listens for the notification on the session bus; false without one.
bool ObserveProcessInitializationComplete();
// Whether a process ID is one that LaunchDetached started.
bool WasStartedHere(int32_t pid);

// Starts the program at appPath (an executable, normally inside its bundle) detached, with
// file, when not empty, as its one argument (never read by a shell). Waits up to 20 s for a
// program of its bundle's signature to run, then gives the run loop one turn of up to 4 s.
// False when nothing executable is at the path or no process could be made.
bool LaunchApp(const std::string& appPath, const std::string& file);

// Events without reply to the program with the signature: 3 when it does not run. The
// parameters go with the event only when both arrays are given, non-empty and of one count.
int32_t SendAppleEvent(uint32_t eventClass, uint32_t eventID, uint32_t signature, int64_t timeoutTicks,
                       const QVariantList& params, const std::vector<uint32_t>& keywords);
int32_t SendAppleEvent(uint32_t eventClass, uint32_t eventID, uint32_t signature, int64_t timeoutTicks,
                       const QVariant& param, uint32_t keyword);
// The quit event ('aevt', 'quit'): 0 when the program does not run.
int32_t TellAppToQuit(uint32_t signature, int64_t timeoutTicks);

}  // namespace ProcessUtils

// Starts the program at path detached (see LaunchDetachedProgram) and remembers its process
// as one started here. 0; 22 without a path; 3 when no process could be made.
int32_t LaunchDetached(const char* path, int32_t* launchedPid = nullptr);
// The same with arguments after the program's own path.
int32_t LaunchDetached(const char* path, const std::vector<std::string>& arguments, int32_t* launchedPid);
