// The application's menu bar: its menus and items with their tags, validated as a menu opens.
#pragma once

class PlixAppController;
class QMainWindow;

// Builds the menu bar into window, its items acting on controller.
void InstallApplicationMenus(PlixAppController* controller, QMainWindow* window);
