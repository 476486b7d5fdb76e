// What a session and its progress updater ask of the running server: turns of its run loop
// from a long step, the user's cancel, its timers, its localized strings, and whether preview
// media remain. The server implements it; the session and the progress updater know nothing
// else of the server.
#pragma once
#include <cstddef>

#include "core/StatusCodes.h"

class ServerControlClass {
 public:
  virtual ~ServerControlClass() = default;

  // Cooperative yields of long steps; the second also says whether a cancel came in.
  virtual void Yield() = 0;
  virtual bool YieldAndCheckCancel() = 0;
  virtual void ResetTimers() = 0;
  virtual void ClearCancel() = 0;
  // The bundle's localized string of the table "ServerLocalizable".
  virtual StatusCode CopyLocalizedString(const char* key, char* output, size_t size) = 0;
  // The path of a resource of the bundle by name.
  virtual StatusCode GetResourcePath(const char* name, char* output, size_t size) = 0;
  // Whether preview media still read the rebuilt directory from the server's memory.
  virtual bool PreviewMediaExist() = 0;
  // Clears preview disks left standing; the status of the attempt.
  virtual StatusCode ResolveAbandonedPreviews() = 0;
};

// The running server (null outside one).
ServerControlClass* GetServerControl();
