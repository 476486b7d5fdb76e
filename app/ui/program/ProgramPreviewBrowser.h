// The preview browser as the program's hosts drive it: started on a rebuild's preview or a
// tested volume, quit, and heard when its window closes. Main thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class PreviewBrowserRemote;

class ProgramPreviewBrowser {
 public:
  ProgramPreviewBrowser();
  ~ProgramPreviewBrowser();

  // 0, or the failed start's status (2184 when it gave none).
  int32_t ShowRebuildPreview(const std::string& originalBSDName, const std::string& previewBSDName, bool booted);
  int32_t ShowFileTestsPreview(const std::string& bsdName, bool booted);
  int32_t QuitForRebuild();
  int32_t QuitForFileTests();
  // False without a session bus.
  bool ObserveQuitting(std::function<void()> onQuitting);

 private:
  std::unique_ptr<PreviewBrowserRemote> mRemote;
};
