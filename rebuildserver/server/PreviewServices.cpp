// The standard preview services: the media registry and the preview driver's control port.
#include "PreviewServices.h"

#include "PreviewController.h"
#include "PreviewDriverLink.h"
#include "host/PreviewMediaRegistry.h"

namespace {
constexpr double kDriverEndSeconds = 5;
}  // namespace

bool PreviewServicesClass::PreviewMediaExist() { return AnyPreviewMediaExist(); }

StatusCode PreviewServicesClass::ResolveAbandonedPreviews() {
  if (PreviewControllerClass* current = CurrentPreviewController()) return current->ResolveAbandonedPreviews();
  PreviewControllerClass temporary(true);
  return temporary.ResolveAbandonedPreviews();
}

StatusCode PreviewServicesClass::FindPreviewController(bool* found, bool* badVersion) {
  return FindPreviewDriver(found, badVersion);
}

StatusCode PreviewServicesClass::TerminatePreviewController() {
  bool found = false, badVersion = false;
  const StatusCode lookup = FindPreviewDriver(&found, &badVersion);
  if (!found && !badVersion) return lookup;
  return TerminatePreviewDriver(kDriverEndSeconds);
}

StatusCode PreviewServicesClass::UnloadPreviewKext() {
  // The driver ends by itself after 'TERM'; this waits for its end.
  return WaitForPreviewDriverEnd(kDriverEndSeconds);
}
