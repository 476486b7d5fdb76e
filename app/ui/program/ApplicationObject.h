// What the application object gives the rest of the program beside its exception reports: the
// paths of the programs the bundle carries, the manual (Help), which menu items may be chosen,
// and the number of the hidden Support menu's current option.
#pragma once
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <string>

namespace ApplicationObject {

// Paths inside the main bundle B; empty when the bundle is unknown.
std::string PreviewAppPath();               // B/Contents/Helpers/Brindlewick Preview.app
std::string HelpAppPath();                  // B/Contents/Helpers/BrindlewickHelp.app
std::string TextViewerAppExecutablePath();  // B/Contents/Helpers/Tallyscope.app/Contents/MacOS/Tallyscope
std::string PreviewKextPath();              // B/Contents/PlugIns/BrindlewickPreview.kext

// The manual: the bundle's resource "Brindlewick Manual" of type "pdf".
inline constexpr const char kManualResourceName[] = "Brindlewick Manual";
inline constexpr const char kManualResourceType[] = "pdf";

// Opens a document with the desktop's viewer: whether that worked.
using DocumentOpener = std::function<bool(const QUrl&)>;
// Replaces the desktop's viewer (tests); an empty one restores it.
void SetDocumentOpener(DocumentOpener opener);

// Help: the manual in the desktop's viewer, or, started from the boot disc or a Recovery system
// (or when the viewer fails), in the bundle's manual viewer. A missing manual or viewer, or a
// viewer that cannot be started, shows alert 1003.
void ShowHelp(bool bootedFromDiscOrRHD);

// What a menu item does, as far as its validation is concerned.
enum class MenuAction {
  kOther,  // keeps its own enabled state
  kQuit,
};

// What menu validation reads of the application.
struct MenuFacts {
  bool busy = false;         // a rebuild or file test, or server tasks (not a drive-list build)
  bool previewDisk = false;  // a preview disk is published
};

// Whether an item of that action is enabled: the Support menu's options (tags 9002-9012)
// always, Quit only while nothing is busy and no preview disk is published, any other item as
// its own state says.
bool ValidateMenuItem(MenuAction action, int tag, const MenuFacts& facts, bool ownState);

// The hidden Support menu's current option (0 at launch).
int64_t SupportOption();
void SetSupportOption(int64_t option);

}  // namespace ApplicationObject
