// What the server process needs of the preview services: whether preview media exist,
// clearing media left standing, and the preview driver's presence, termination and end.
// The standard services ask the media registry and the driver's control port; tests put
// other answers in their place.
#pragma once
#include "core/StatusCodes.h"

class PreviewServicesClass {
 public:
  virtual ~PreviewServicesClass() = default;
  // True when a "Preview Disk" or "Locked Original Disk" medium exists.
  virtual bool PreviewMediaExist();
  // Unmounts and stops the preview media that exist (through a temporary controller).
  virtual StatusCode ResolveAbandonedPreviews();
  // Looks the controller up: *found when one of the expected version is there; status kPreviewControllerVersionErr
  // (with *badVersion) when only one of another version is.
  virtual StatusCode FindPreviewController(bool* found, bool* badVersion);
  // Sends the controller the terminate command (the one found, or the bad-version one).
  virtual StatusCode TerminatePreviewController();
  // Waits for the driver's end after its termination.
  virtual StatusCode UnloadPreviewKext();
};
