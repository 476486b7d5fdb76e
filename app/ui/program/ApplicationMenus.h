// The application's menu bar: its menus and items with their tags, validated as a menu opens.
#pragma once
#include "SupportMenu.h"

class PlixAppController;
class QAction;
class QMainWindow;
class QMenuBar;

// The items' object names: the action each one performs (the controller's items are told
// apart by them in its own validation).
namespace MenuItemName {
inline constexpr char kAbout[] = "showAboutWindow:";
inline constexpr char kQuit[] = "terminate:";
inline constexpr char kRebuildDiskImage[] = "rebuildDiskImage:";
inline constexpr char kSave[] = "saveDocument:";
inline constexpr char kPrint[] = "print:";
inline constexpr char kDisallowMounting[] = "disallowMountingOfDisks:";
inline constexpr char kDisallowReplacing[] = "disallowReplacingOfRebuiltfDisks:";
inline constexpr char kHelp[] = "showHelp:";
inline constexpr char kSupportOption[] = "supportMenuItemChosen:";
}  // namespace MenuItemName

// Builds the menu bar into window, its items acting on controller.
void InstallApplicationMenus(PlixAppController* controller, QMainWindow* window);

// What a chosen Support option does: the controller is handed the option's item of the menu
// bar's Support menu.
SupportMenu::OptionChosen SupportOptionChosenHandler(PlixAppController* controller, QMenuBar* menuBar);
