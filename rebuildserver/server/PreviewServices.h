// What the server process needs of the preview services: whether preview media exist,
// clearing media left standing, and the preview controller's presence, termination and
// unloading. Until the preview subsystem exists, the standard services report that no
// preview media and no controller exist; tests put other answers in their place.
#pragma once
#include "core/StatusCodes.h"

class PreviewServicesClass {
 public:
  virtual ~PreviewServicesClass() = default;
  // True when a "Preview Disk" or "Locked Original Disk" medium exists.
  virtual bool PreviewMediaExist() { return false; }
  // Unmounts and stops the preview media that exist (through a temporary controller).
  virtual StatusCode ResolveAbandonedPreviews() { return 0; }
  // Looks the controller up: *found when one of the expected version is there; status kPreviewControllerVersionErr
  // (with *badVersion) when only one of another version is.
  virtual StatusCode FindPreviewController(bool* found, bool* badVersion) {
    *found = false;
    *badVersion = false;
    return 0;
  }
  // Sends the controller the terminate command (the one found, or the bad-version one).
  virtual StatusCode TerminatePreviewController() { return 0; }
  virtual StatusCode UnloadPreviewKext() { return 0; }
};
