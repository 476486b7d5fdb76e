// The application object's bundle paths, Help, menu validation and Support option.
#include "ApplicationObject.h"

#include <QDesktopServices>

#include "FileAccess.h"
#include "SupportOptionsCodes.h"
#include "app/core/AppException.h"
#include "app/core/BKApplication.h"
#include "common/MainBundle.h"
#include "common/ProcessUtils.h"

namespace ApplicationObject {

namespace {

// Locates the programs inside the main bundle, opens the manual and answers whether a menu item is
// enabled. The bundle paths are put together as text without a look at the disk, so a path that is
// not empty can still lead nowhere; OpenManual therefore checks before it starts anything.
// Failures in OpenManual travel as exceptions up to ShowHelp, which reports them. The document
// opener and the Support option are shared by the whole process and have no lock.
int64_t gSupportOption = 0;

// The opener is created empty at the first call and returned by reference, so SetDocumentOpener
// can assign to it.
DocumentOpener& Opener() {
  static DocumentOpener opener;
  return opener;
}

// "B/Contents/<folder>/<name>.<extension>", or empty without a bundle.
std::string BundleItemPath(const char* folder, const char* name, const char* extension) {
  const std::string bundle = MainBundlePath();
  if (bundle.empty()) return {};
  return bundle + "/Contents/" + folder + "/" + name + "." + extension;
}

// The manual viewer is not where it should be, or did not start.
constexpr int32_t kHelpMissing = 1002;

// The executable a bundle's information dictionary names, inside its Contents/MacOS; empty
// when the name is missing or would lead out of that folder.
std::string HelpBundleExecutable(const std::string& bundle) {
  const std::string name = BundleInfoString(bundle, "CFBundleExecutable");
  // A name such as "../Other" contains a slash and is refused, as are "." and "..", so the joined
  // path stays a direct entry of MacOS.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return {};
  return bundle + "/Contents/MacOS/" + name;
}

// Tries the desktop's viewer first, unless started from a disc or Recovery system, and falls
// through to the bundled viewer when that reports failure. Returning normally means one of them
// was started; every other way out raises an error.
void OpenManual(bool bootedFromDiscOrRHD) {
  const std::string manual = MainBundleResourcePath(kManualResourceName, kManualResourceType);
  if (manual.empty()) RAISE_APP_ERROR(kHelpMissing, 0);
  if (!bootedFromDiscOrRHD) {
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(manual));
    // An empty opener tests as false, which selects the desktop's own service.
    const bool opened = Opener() ? Opener()(url) : QDesktopServices::openUrl(url);
    if (opened) return;
  }
  const std::string bundle = HelpAppPath();
  if (bundle.empty() || !PathExists(bundle.c_str())) RAISE_APP_ERROR(kHelpMissing, 0);
  const std::string executable = HelpBundleExecutable(bundle);
  if (executable.empty() || !PathExists(executable.c_str())) RAISE_APP_ERROR(kHelpMissing, 0);
  if (LaunchDetached(executable.c_str()) != 0) RAISE_APP_ERROR(kHelpMissing, 0);
}

}  // namespace

std::string PreviewAppPath() { return BundleItemPath("Helpers", "Brindlewick Preview", "app"); }
std::string HelpAppPath() { return BundleItemPath("Helpers", "BrindlewickHelp", "app"); }
// Built by hand because BundleItemPath forms only a folder and one item in it, while this path
// goes on into the viewer's own bundle.
std::string TextViewerAppExecutablePath() {
  const std::string bundle = MainBundlePath();
  if (bundle.empty()) return {};
  return bundle + "/Contents/Helpers/Tallyscope.app/Contents/MacOS/Tallyscope";
}
std::string PreviewKextPath() { return BundleItemPath("PlugIns", "BrindlewickPreview", "kext"); }

void SetDocumentOpener(DocumentOpener opener) { Opener() = std::move(opener); }

void ShowHelp(bool bootedFromDiscOrRHD) {
  try {
    OpenManual(bootedFromDiscOrRHD);
  } catch (...) {
    // Has to be called inside the handler, where the exception is still the current one. Nothing
    // is passed on, so a menu action can call ShowHelp directly.
    BKApplication::ReportCurrentException(__LINE__);
  }
}

bool ValidateMenuItem(MenuAction action, int tag, const MenuFacts& facts, bool ownState) {
  // The tag outranks the action and the item's own state: 9005 gives true even for an item that is
  // disabled now, while 0 goes on to the switch.
  if (tag >= kFirstSupportOptionTag && tag <= kLastSupportOptionTag) return true;
  switch (action) {
    case MenuAction::kQuit:
      return !facts.busy && !facts.previewDisk;
    case MenuAction::kOther:
      break;
  }
  return ownState;
}

int64_t SupportOption() { return gSupportOption; }
void SetSupportOption(int64_t option) { gSupportOption = option; }

}  // namespace ApplicationObject
