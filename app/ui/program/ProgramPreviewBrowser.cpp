// The preview browser as the program's hosts drive it.
#include "ProgramPreviewBrowser.h"

#include "common/PreviewBrowserRemote.h"

namespace {
// Passes preview requests to the PreviewBrowserRemote it owns, and turns the result of a start
// into a single status number. Quitting and observing hand the remote's answer back unchanged.
constexpr int32_t kPreviewBrowserFailed = 2184;

// A failed start never reads as 0: a failure with status 5 gives 5, one with status 0 gives 2184.
int32_t StartStatus(const PreviewStartResult& result) {
  if (result.ok()) return 0;
  return result.status != 0 ? result.status : kPreviewBrowserFailed;
}
}  // namespace

ProgramPreviewBrowser::ProgramPreviewBrowser() : mRemote(std::make_unique<PreviewBrowserRemote>()) {}
// Defined here, where PreviewBrowserRemote is complete: the header only declares it, and
// unique_ptr needs the whole type to delete it.
ProgramPreviewBrowser::~ProgramPreviewBrowser() = default;

int32_t ProgramPreviewBrowser::ShowRebuildPreview(const std::string& originalBSDName,
                                                  const std::string& previewBSDName, bool booted) {
  return StartStatus(mRemote->ShowRebuildPreview(originalBSDName, previewBSDName, booted));
}

int32_t ProgramPreviewBrowser::ShowFileTestsPreview(const std::string& bsdName, bool booted) {
  return StartStatus(mRemote->ShowFileTestsPreview(bsdName, booted));
}

int32_t ProgramPreviewBrowser::QuitForRebuild() { return mRemote->QuitForRebuild(); }
int32_t ProgramPreviewBrowser::QuitForFileTests() { return mRemote->QuitForFileTests(); }
bool ProgramPreviewBrowser::ObserveQuitting(std::function<void()> onQuitting) {
  return mRemote->ObserveQuitting(std::move(onQuitting));
}
