// The controller's Support menu: its options, the partition-map repairs and the directory dumps.
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include "MainWindowController.h"
#include "PlixServerComm.h"
#include "SupportCommands.h"
#include "SupportMenu.h"
#include "app/core/PlixAppController.h"
#include "common/Environment.h"
#include "common/NotificationCenter.h"
#include "core/Log.h"

namespace {

// The menu bar an item of the Support menu sits in, else the main window's.
QMenuBar* SupportMenuBarOf(QAction* item, MainWindowController* window) {
  // The walk starts at the item's parent, so a menu nested in other menus still leads up to its
  // bar. A null item skips the loop and goes straight to the window.
  for (QObject* up = item ? item->parent() : nullptr; up != nullptr; up = up->parent()) {
    if (auto* bar = qobject_cast<QMenuBar*>(up)) return bar;
  }
  // The cast gives null when the window's menu widget is not a QMenuBar, so callers can receive
  // null here even with a window.
  return window ? qobject_cast<QMenuBar*>(window->menuWidget()) : nullptr;
}

// Removes the Support menu once the item's own signal has returned (the menu owns the item).
void RemoveSupportMenuSoon(QMenuBar* menuBar) {
  // A zero delay runs the lambda on a later pass of the event loop, after the current handler has
  // unwound. QPointer turns null if the bar is destroyed in between, so no dangling pointer is
  // handed on.
  QTimer::singleShot(0, [bar = QPointer<QMenuBar>(menuBar)] { SupportMenu::DeleteSupportMenu(bar.data()); });
}

// The new state of a toggled item: off becomes on, anything else off.
int SupportToggledState(int state) { return state == kMenuItemOff ? kMenuItemOn : kMenuItemOff; }

}  // namespace

// May be called again: a token of 0 means nothing is registered yet, and older observers are
// removed first so that one notification is not handled twice.
void PlixAppController::RegisterSupportObservers() {
  NotificationCenter& center = NotificationCenter::Default();
  if (mSupportShownObserver != 0) center.RemoveObserver(mSupportShownObserver);
  if (mSupportRemovedObserver != 0) center.RemoveObserver(mSupportRemovedObserver);
  // The callbacks hold a guarded pointer instead of this, so a notification arriving after the
  // controller is gone does nothing.
  const QPointer<PlixAppController> self(this);
  mSupportShownObserver = center.AddObserver(kSupportOptionsMenuShownNotification, nullptr, [self](const Notification&) {
    if (self) self->SupportMenuShownNotificationHandler();
  });
  mSupportRemovedObserver =
      center.AddObserver(kSupportOptionsMenuRemovedNotification, nullptr, [self](const Notification&) {
        if (self) self->SupportMenuRemovedNotificationHandler();
      });
  // The tokens are copied because destroyed is emitted from the QObject destructor, when the
  // controller's own members no longer exist.
  const NotificationCenter::Token shown = mSupportShownObserver, removed = mSupportRemovedObserver;
  connect(this, &QObject::destroyed, [shown, removed] {
    NotificationCenter::Default().RemoveObserver(shown);
    NotificationCenter::Default().RemoveObserver(removed);
  });
}

// The order matters: ClearSupportOptions also drops kCurrentlyShown, so that bit has to be set
// after it. Each showing thus starts with the options off.
void PlixAppController::SupportMenuShownNotificationHandler() {
  ClearSupportOptions();
  mSupportOptions.flags |= supportoption::kCurrentlyShown;
}

void PlixAppController::SupportMenuRemovedNotificationHandler() { ClearSupportOptions(); }

// The item is toggled before its kind is known. An option keeps the new state, mirrored in
// mSupportOptions.flags: an item that was off turns on and sets its bit, and choosing it again
// clears both. The save and repair items are commands, so they are switched back to off below.
void PlixAppController::SupportMenuItemChosen(QAction* item) {
  if (item == nullptr) return;
  const int state = SupportToggledState(MenuItemState(item));
  SetMenuItemState(item, state);
  const bool on = state == kMenuItemOn;
  const int tag = item->data().toInt();
  // A tag with a nonzero bit is an option and ends here; zero means the switch has to decide.
  if (const uint32_t bit = SupportOptionBitForTag(tag)) {
    if (on)
      mSupportOptions.flags |= bit;
    else
      mSupportOptions.flags &= ~bit;
    return;
  }
  switch (tag) {
    case supporttag::kSaveDirectoryData:
    case supporttag::kSaveVolumeInformation: {
      SetMenuItemState(item, kMenuItemOff);
      // Found before the work starts, so the item is not needed once the dump has run.
      QMenuBar* bar = SupportMenuBarOf(item, mMainWindowController);
      // When this check holds, the dump is skipped, but the menu is still removed.
      if (!BootedFromRHDMissingSupportForBuildSDK()) {
        if (tag == supporttag::kSaveDirectoryData)
          DumpDirParts(kDirectoryDataSections, tr("Directory File"), tr("Save Directory Data"), QString());
        else
          DumpDirParts(kVolumeInformationSections, tr("Volume Information File"), tr("Save Volume Information"),
                       QString());
      }
      RemoveSupportMenuSoon(bar);
      break;
    }
    case supporttag::kRepairGPTFromBackup:
    case supporttag::kWriteNewMBR: {
      SetMenuItemState(item, kMenuItemOff);
      QMenuBar* bar = SupportMenuBarOf(item, mMainWindowController);
      // The status of either repair is not looked at here, so the menu goes whatever the outcome.
      if (tag == supporttag::kWriteNewMBR)
        WriteNewMBRToDevice();
      else
        ReplaceGPMFromBackupGPM();
      RemoveSupportMenuSoon(bar);
      break;
    }
    default:
      WriteLogMessage("Invalid support menu option: %d\n", tag);
      break;
  }
}

// Chooses an item by tag through the same path as a direct choice, so its state and flags change
// alike. The first match wins; a missing menu or unknown tag changes nothing.
void PlixAppController::SupportOptionChosen(QMenuBar* menuBar, int tag) {
  QAction* support = SupportMenu::SupportMenuItem(menuBar);
  QMenu* menu = support ? support->menu<QMenu*>() : nullptr;
  if (menu == nullptr) return;
  for (QAction* item : menu->actions()) {
    if (item->data().toInt() == tag) {
      SupportMenuItemChosen(item);
      return;
    }
  }
}

bool PlixAppController::ValidateSupportMenuItem(QAction* item) {
  if (item == nullptr) return false;
  // Printing is off wherever the Print item was pointed at the controller.
  if (item == mPrintMenuItem) return false;
  return true;
}

void PlixAppController::CopySupportOptions(SupportOptions* options) const {
  // The caller gets a snapshot: later toggles do not show in it, and a null pointer is ignored.
  if (options) *options = mSupportOptions;
}

void PlixAppController::ClearSupportOptions() {
  // Only these bits are cleared; any others in flags survive.
  mSupportOptions.flags &= ~(supportoption::kCurrentlyShown | supportoption::kAllOptions);
}

// A null item toggles nothing and just sends the current setting to the server again.
void PlixAppController::DisallowMountingOfDisks(QAction* item) {
  if (item != nullptr) {
    const int state = MenuItemState(item, mDisallowMounting ? kMenuItemOn : kMenuItemOff);
    if (state == kMenuItemOff) {
      SetMenuItemState(item, kMenuItemOn);
      mDisallowMounting = true;
    } else if (state == kMenuItemOn) {
      SetMenuItemState(item, kMenuItemOff);
      mDisallowMounting = false;
    }
  }
  // Sent after the member is updated, so the server gets the new value. A failure is only logged;
  // the item and mDisallowMounting keep their new state.
  const int32_t status = ServerCommDisallowMounting(GlobalServerComm(), mDisallowMounting ? 1 : 0);
  if (status != 0)
    WriteLogMessage("The rebuild server could not be told whether disks may mount. (%d)\n", static_cast<int>(status));
}

// Unlike the mounting choice, this one is kept only in the item and mDisallowReplacing, with no
// message to the server, so a null item has nothing to do.
void PlixAppController::DisallowReplacingOfRebuiltfDisks(QAction* item) {
  if (item == nullptr) return;
  const int state = MenuItemState(item, mDisallowReplacing ? kMenuItemOn : kMenuItemOff);
  if (state == kMenuItemOff) {
    SetMenuItemState(item, kMenuItemOn);
    mDisallowReplacing = true;
  } else if (state == kMenuItemOn) {
    SetMenuItemState(item, kMenuItemOff);
    mDisallowReplacing = false;
  }
}

// Shares its routine with ReplaceGPMFromBackupGPM; only the repair kind differs, and the status is
// passed back unchanged.
int32_t PlixAppController::WriteNewMBRToDevice() {
  return RepairSelectedPartitionMap(mMainWindowController, PartitionMapRepair::kNewMBR);
}

int32_t PlixAppController::ReplaceGPMFromBackupGPM() {
  return RepairSelectedPartitionMap(mMainWindowController, PartitionMapRepair::kGPTFromBackup);
}

int32_t PlixAppController::DumpDirParts(uint32_t sectionFlags, const QString& defaultName, const QString& title,
                                        const QString& prompt) {
  return DumpSelectedDiskParts(this, mMainWindowController, sectionFlags, defaultName, title, prompt);
}

int32_t PlixAppController::DumpDirPartsWait(uint32_t sectionFlags, const QUrl& destination, uint32_t maxBytesPerWrite,
                                            const char* bsdName) {
  // The leading :: is essential: without it the name would find this member, which would call
  // itself without end.
  return ::DumpDirPartsWait(sectionFlags, destination, maxBytesPerWrite, bsdName);
}
