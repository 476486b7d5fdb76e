// The main window's decisions: toolbar state, Alt titles, keys and window resizes.
#include "MainWindowRules.h"

#include <algorithm>

#include "DriveInfoClass.h"

namespace {

// Turns plain values into the main window's decisions, with no widget touched here. A caller fills
// the drive part of the facts with SetDriveFacts and passes them to DecideToolbarState, which
// starts with everything disabled and enables items one by one. The Alt, key and tool index
// functions map one input to one answer. PlanWindowResize works out the frames for a change of
// size. Nothing is kept between calls, so the caller passes in the current label, image and frame.
constexpr uint64_t kAppleFileSystemKinds = kDriveAPFSVolume | kDriveAPFSCaseSensitive | kDriveAPFSContainer |
                                           kDriveAPFSNeedsNewerOS;
constexpr uint64_t kNotEjectableHere = kDriveEncrypted | kDriveCoreStorageLV | kAppleFileSystemKinds;

bool ShowsDrives(MainTool tool) { return tool == MainTool::kDirectory || tool == MainTool::kFiles; }

}  // namespace

void SetDriveFacts(ToolbarFacts* facts, const DriveInfoClass* drive) {
  facts->haveDrive = drive != nullptr;
  facts->flags = drive ? drive->mFlags : 0;
  facts->attributes = drive ? drive->mAttributes : 0;
  // Cleared before either early return, so facts reused for another drive never keep the previous
  // drive's mount state. If the read fails, flags and attributes stay filled, and Info can still
  // be decided from them.
  facts->mountStateRead = false;
  facts->mounted = facts->unmountable = facts->mountable = facts->unlockable = false;
  if (!drive) return;
  uint8_t mounted = 0, unmountable = 0, hasVolume = 0, unlockable = 0;
  if (drive->GetMountState(&mounted, &unmountable, &hasVolume, &unlockable) != 0) return;
  facts->mountStateRead = true;
  facts->mounted = mounted != 0;
  facts->unmountable = unmountable != 0;
  facts->mountable = hasVolume != 0;
  facts->unlockable = unlockable != 0;
}

ToolbarState DecideToolbarState(const ToolbarFacts& facts) {
  ToolbarState state;
  state.unmountLabel = facts.unmountLabel;
  state.unmountImage = facts.unmountImage;
  // While the application is inactive or still initializing, every item is off, but the Unmount
  // item keeps its present label and image.
  if (!facts.appActive || !facts.initializationComplete) return state;
  state.toolsEnabled = true;

  const bool selected = !facts.selectedBSDName.isEmpty();
  const bool driveView = facts.driveListExists && ShowsDrives(facts.current);

  if (driveView) {
    // A selection without a record still enables Info; a record disables it only when it carries
    // one of the Apple file system flags.
    state.infoEnabled = selected && (!facts.haveDrive || (facts.flags & kAppleFileSystemKinds) == 0);
  } else {
    state.infoEnabled = facts.current == MainTool::kHardware &&
                        facts.selectedTabIdentifier == kManualTabIdentifier && selected;
  }

  if (driveView && selected && facts.haveDrive && facts.mountStateRead) {
    // The order matters: mounted is tested before unlockable, so a mounted volume never offers
    // Unlock. One that is mounted but not unmountable keeps its label and is disabled.
    if (facts.mounted && facts.unmountable) {
      state.unmountEnabled = true;
      state.unmountLabel = facts.optionHeld ? kForceUnmountLabel : kUnmountLabel;
      state.unmountImage = kUnmountImage;
    } else if (facts.mounted) {
      state.unmountEnabled = false;
    } else if (facts.unlockable) {
      state.unmountEnabled = true;
      state.unmountLabel = kUnlockLabel;
      state.unmountImage = kMountImage;
    } else {
      state.unmountEnabled = facts.mountable;
      state.unmountLabel = kMountLabel;
      state.unmountImage = kMountImage;
    }
  }

  if (driveView) {
    state.ejectEnabled = selected && facts.haveDrive && facts.mountStateRead && !facts.unlockable &&
                         (facts.flags & kNotEjectableHere) == 0 &&
                         (facts.attributes & kDriveAttributeEjectable) != 0;
  } else {
    // The callback is tested first because calling an empty std::function throws.
    state.ejectEnabled = selected && facts.ejectableOrExternal && facts.ejectableOrExternal(facts.selectedBSDName);
  }
  return state;
}

bool EffectiveOption(bool altHeld, bool busy) { return altHeld && !busy; }

QString RebuildTitleForOption(bool option) { return option ? kCustomRebuildTitle : kPlainRebuildTitle; }

QString UnmountLabelForOption(const QString& current, bool option) {
  // Mount and Unlock match neither test and come back unchanged.
  if (option && current == kUnmountLabel) return kForceUnmountLabel;
  if (!option && current == kForceUnmountLabel) return kUnmountLabel;
  return current;
}

MainWindowKey DecideKey(int key, Qt::KeyboardModifiers modifiers) {
  switch (key) {
    case Qt::Key_R:
      return (modifiers & Qt::ControlModifier) ? MainWindowKey::kRescanDisks : MainWindowKey::kSwallow;
    case Qt::Key_F3:
    case Qt::Key_F4:
    case Qt::Key_F7:
      return MainWindowKey::kMissingProgram;
    case Qt::Key_F6:
      return MainWindowKey::kStartPreviewBrowser;
    case Qt::Key_F9:
      return MainWindowKey::kSwallow;
    case Qt::Key_F10:
      return MainWindowKey::kStartTextViewer;
    default:
      return MainWindowKey::kPassOn;
  }
}

MainTool ToolForIndex(int index) {
  switch (index) {
    case 0:
      return MainTool::kDirectory;
    case 1:
      return MainTool::kFiles;
    case 2:
      return MainTool::kHardware;
    default:
      return MainTool::kNone;
  }
}

WindowResizePlan PlanWindowResize(const QRect& frame, int deltaWidth, int deltaHeight, const QRect& available) {
  WindowResizePlan plan;
  if (deltaWidth == 0 && deltaHeight == 0) return plan;
  plan.resize = true;
  // Each side is kept at 1 or more, so a large negative delta cannot produce an empty frame.
  QRect grown(frame.x(), frame.y(), std::max(1, frame.width() + deltaWidth), std::max(1, frame.height() + deltaHeight));
  plan.finalFrame = grown;
  if (deltaHeight <= 0 || !available.isValid()) return plan;

  // Fit the grown frame on the screen: no taller than the area, its bottom inside it, then
  // its top inside it.
  QRect fitted = grown;
  // Only the vertical extent is fitted. With an area of y 0, height 800, a frame at y 300, height
  // 400, growing by 200 would end at 899, past 799, so it moves up to y 200. The first move is
  // then y 200, height 400, and the final frame y 200, height 600.
  if (fitted.height() > available.height()) fitted.setHeight(available.height());
  if (fitted.bottom() > available.bottom()) fitted.moveBottom(available.bottom());
  if (fitted.top() < available.top()) fitted.moveTop(available.top());
  if (fitted != grown) {
    plan.firstMove = QRect(fitted.x(), fitted.y(), fitted.width(), std::max(1, fitted.height() - deltaHeight));
    plan.finalFrame = fitted;
  }
  return plan;
}
