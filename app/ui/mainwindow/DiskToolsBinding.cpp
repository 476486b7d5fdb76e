/*
 * Connects the main window's info, unmount and eject commands to the disk tools. Attach hands the
 * window a set of hooks; each hook passes a disk name to the shared tools object, and those that
 * depend on modifier keys read them at the moment of the call. In the other direction, the tools
 * are built with this binding and can ask it which view is current, run the drive-list spinner or
 * show the support sheet.
 */
#include "DiskToolsBinding.h"

#include <QGuiApplication>

#include "MainWindowController.h"
#include "MainWindowRules.h"

DiskToolsBinding::DiskToolsBinding(MainWindowController* window, DiskToolsBindingEnvironment environment)
    : mWindow(window), mEnv(std::move(environment)), mTools(this) {
  // Fills in the real keyboard when the environment brings no source of its own, so Modifiers can
  // call the function without checking it.
  if (!mEnv.keyboardModifiers) mEnv.keyboardModifiers = [] { return QGuiApplication::keyboardModifiers(); };
}

Qt::KeyboardModifiers DiskToolsBinding::Modifiers() const { return mEnv.keyboardModifiers(); }

// The hooks capture this object by pointer, so it has to outlive the window's use of them.
MainWindowDiskTools DiskToolsBinding::Hooks() {
  MainWindowDiskTools hooks;
  hooks.canInfo = [this](const QString& name) { return mTools.CanShowInfo(name); };
  hooks.canUnmount = [this](const QString& name) {
    return mTools.UnmountState(name, Modifiers().testFlag(Qt::AltModifier)).enabled;
  };
  hooks.canEject = [this](const QString& name) { return mTools.CanEject(name); };
  hooks.doInfo = [this](const QString& name) {
    const Qt::KeyboardModifiers keys = Modifiers();
    mTools.Info(name, keys.testFlag(Qt::ShiftModifier), keys.testFlag(Qt::AltModifier));
  };
  hooks.doUnmount = [this](const QString& name) {
    mTools.UnmountTool(name, Modifiers().testFlag(Qt::AltModifier));
  };
  hooks.doEject = [this](const QString& name) { mTools.Eject(name); };
  return hooks;
}

void DiskToolsBinding::Attach() { mWindow->SetDiskTools(Hooks()); }

DiskToolView DiskToolsBinding::CurrentView() const {
  switch (mWindow->CurrentTool()) {
    case MainTool::kDirectory:
      return DiskToolView::kDirectory;
    case MainTool::kFiles:
      return DiskToolView::kFiles;
    case MainTool::kHardware:
      return DiskToolView::kHardware;
    case MainTool::kNone:
      break;
  }
  return DiskToolView::kNone;
}

void DiskToolsBinding::SetDriveListSpinnerRunning(bool running) {
  MainWindowTool* directory = mWindow->Tool(MainTool::kDirectory);
  // The window may have no Directory tool; the spinner request is then dropped.
  if (!directory) return;
  if (running) {
    directory->StartDriveListSpinner();
  } else {
    directory->StopDriveListSpinner();
  }
}

bool DiskToolsBinding::HardwareManualTabSelected() const {
  const MainWindowTool* hardware = mWindow->Tool(MainTool::kHardware);
  return hardware && hardware->SelectedTabIdentifier() == kManualTabIdentifier;
}

void DiskToolsBinding::ShowSupportOptionsSheet() {
  mWindow->ShowSupportOptionsSheet(mEnv.supportMenuBar, mEnv.supportOptionChosen);
}

// Reports that no modifier is held, whatever the keyboard's real state, so the window goes back to
// its plain titles.
void DiskToolsBinding::RestoreOptionTitles() { mWindow->FlagsChanged(Qt::NoModifier); }

void DiskToolsBinding::IORegistryChanged() {
  // The callback is optional; without one, the change goes unreported.
  if (mEnv.driveListChanged) mEnv.driveListChanged();
}
