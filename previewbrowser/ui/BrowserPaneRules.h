// What a browser pane decides without widgets or a folder to look at: which names of a folder
// are listed and in which order, how a name and a size read, when the up button is enabled,
// and, for the window, where linked navigation sends the other pane and which pane reveals an
// item.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace BrowserPaneRules {

// The names of folder the pane lists: every name whose item is not hidden, "Library" even
// when hidden, and every name while showHidden is on. Names are bytes as the folder holds them.
std::vector<std::string> ListedNames(const std::string& folder, const std::vector<std::string>& names,
                                     bool showHidden);
// Sorts names the way the list shows them: by the current locale's case-insensitive order of
// their text (bytes that are not UTF-8 read as U+FFFD), equal texts by their bytes.
void SortForDisplay(std::vector<std::string>& names);
// A name's text for the user; invalid UTF-8 shows as U+FFFD.
QString NameText(const std::string& name);

// The text a row shows for name. With extensions off a folder loses the extension of a
// package ("Tools.app" reads "Tools", "v1.2" stays) and any other item its path extension
// ("notes.txt" reads "notes"). An empty name reads "Missing File".
QString DisplayName(const std::string& name, bool isFolder, bool showExtensions);

// "999 bytes" below 1,000; from 1,000 on "1.00 KB (1,000 bytes)".
QString SizeText(uint64_t bytes);
// "<decimal>   (<binary>)", the volume figures' form.
QString VolumeFigureText(uint64_t bytes);

// The up button is enabled only while folder starts with the chosen volume's mount point and
// is longer than it (component by component, so "/mnt/a" is not below "/mnt/ab").
bool UpButtonEnabled(const std::optional<std::string>& folder, const std::optional<std::string>& mountPoint);

// Linked navigation: the folder the other pane shows when a pane announces announcedFolder,
// re-rooted from its volume onto the volume of otherFolder; nothing (the other pane shows
// nothing) when either is missing or the re-rooting fails.
std::optional<std::string> LinkedFolder(const std::optional<std::string>& announcedFolder,
                                        const std::optional<std::string>& otherFolder);

// Which panes reveal an item on the volume itemBSDName, given the BSD names of the volumes the
// panes have chosen (empty when none): each pane whose volume it is, the left when neither.
struct RevealPanes {
  bool left = false;
  bool right = false;
};
RevealPanes RevealTargets(const std::string& itemBSDName, const std::string& leftBSDName,
                          const std::string& rightBSDName);

}  // namespace BrowserPaneRules
