// Connects the disk tools to the main window: the window's toolbar asks the tools whether
// "Info", "Unmount" and "Eject" may be used for the selected drive and calls them with the
// Shift and Alt keys as they are held, and the tools reach what the window owns (its current
// view, the Directory view's spinner, the Support options sheet, the Alt titles) through it.
#pragma once
#include <QString>
#include <functional>

#include "DiskToolsController.h"
#include "MainWindowTool.h"
#include "SupportMenu.h"

class MainWindowController;
class QMenuBar;

// What the binding asks of the rest of the application. Absent entries do nothing, and the
// keys are read from the keyboard.
struct DiskToolsBindingEnvironment {
  // The disks changed: the application rebuilds its drive list.
  std::function<void()> driveListChanged;
  // The menu bar the Support options sheet adds its options to, and what a chosen one does.
  QMenuBar* supportMenuBar = nullptr;
  SupportMenu::OptionChosen supportOptionChosen;
  // The keys held in the event being handled.
  std::function<Qt::KeyboardModifiers()> keyboardModifiers;
};

class DiskToolsBinding final : public DiskToolsHost {
 public:
  // The window must outlive the binding, and the binding the hooks it gives the window.
  DiskToolsBinding(MainWindowController* window, DiskToolsBindingEnvironment environment = {});

  // Gives the window the toolbar hooks over this binding's tools.
  void Attach();
  MainWindowDiskTools Hooks();
  DiskToolsController& Tools() { return mTools; }

  // ---- DiskToolsHost
  DiskToolView CurrentView() const override;
  void SetDriveListSpinnerRunning(bool running) override;
  bool HardwareManualTabSelected() const override;
  void ShowSupportOptionsSheet() override;
  void RestoreOptionTitles() override;
  void IORegistryChanged() override;

 private:
  Qt::KeyboardModifiers Modifiers() const;

  MainWindowController* mWindow;
  DiskToolsBindingEnvironment mEnv;
  DiskToolsController mTools;
};
