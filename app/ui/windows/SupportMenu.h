// The hidden Support menu of the main menu bar: the item tagged 9001, titled "Support", whose
// submenu holds the one option support has switched on. Showing and removing it are announced
// with SupportOptionsMenuShownNotification and SupportOptionsMenuRemovedNotification.
#pragma once
#include <functional>

class QAction;
class QMenuBar;

inline constexpr char kSupportOptionsMenuShownNotification[] = "SupportOptionsMenuShownNotification";
inline constexpr char kSupportOptionsMenuRemovedNotification[] = "SupportOptionsMenuRemovedNotification";

namespace SupportMenu {

// Called with an option's tag when its item is chosen.
using OptionChosen = std::function<void(int tag)>;

// The menu bar's item tagged 9001, or null.
QAction* SupportMenuItem(QMenuBar* menuBar);
// Appends the Support item when there is none; posts the shown notification.
void AddSupportMenu(QMenuBar* menuBar);
// Removes the Support item when there is one; posts the removed notification.
void DeleteSupportMenu(QMenuBar* menuBar);
// Gives the Support item a new submenu holding only the option tag. False, with the Support menu
// removed, for a tag that names no option; false and nothing done when there is no Support item.
bool AddSupportMenuItem(QMenuBar* menuBar, int tag, OptionChosen chosen);

}  // namespace SupportMenu
