// Starting the two servers: one sequence for start-up and for the watchdog's restarts.
#include <QString>

#include "MediaNotifications.h"
#include "PlixFileTestsComm.h"
#include "PlixServerComm.h"
#include "ProcessSelf.h"
#include "app/core/PlixAppController.h"
#include "core/Log.h"

namespace {

// Locates the server's program and gets the rights to start it. 0, or the status of the step
// that failed; a refusal of the rights is logged and the application quits (no alert).
int32_t LocateAndAuthorizeServer(PlixAppController* app, int32_t (*locate)(char*)) {
  char path[1024] = {};
  if (int32_t status = locate(path); status != 0) return status;
  if (int32_t status = app->GetRootPrivileges(path); status != 0) {
    WriteLogMessage("User did not enter password. (%ld)\n", static_cast<long>(status));
    app->QuitRunning();
    return status;
  }
  return 0;
}

}  // namespace

int32_t PlixAppController::StartRebuildServerLink(ServerCommController* controller, const ServerCommOptions& options,
                                                  bool atStartUp) {
  mRebuildServerComm = new PlixServerComm;
  ServerCommInit(mRebuildServerComm, controller, options);
  if (int32_t status = LocateAndAuthorizeServer(this, LocateRebuildServerExecutable); status != 0) return status;
  if (atStartUp) {
    SetSplashScreenLabel(QStringLiteral("Starting services…"));
    if (::PreviewDiskExists()) SetSplashScreenLabel(QStringLiteral("Cleaning up…"));
  }
  // As root the link starts the server itself; a user's start uses the rights just granted.
  return ServerCommStart(mRebuildServerComm, RunsAsRoot() ? nullptr : authorization());
}

int32_t PlixAppController::StartFileTestsServerLink(bool atStartUp) {
  mFileTestsServer = new PlixFileTestsComm;
  FileTestsCommInit(mFileTestsServer);
  if (int32_t status = LocateAndAuthorizeServer(this, LocateFileTestsServerExecutable); status != 0) return status;
  if (atStartUp) SetSplashScreenLabel(QStringLiteral("Starting services…"));
  // As root the link starts the server itself; a user's start goes through the launcher.
  static const FileTestsAuthorization kUserStart;
  return FileTestsCommStart(mFileTestsServer, RunsAsRoot() ? nullptr : &kUserStart);
}
