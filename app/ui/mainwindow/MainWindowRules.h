// The main window's decisions, without widgets: which toolbar items are enabled and what the
// multi-purpose item says, what Alt changes, what a key does, and how the window is moved and
// resized when a tool view or the banner changes its height.
#pragma once
#include <QRect>
#include <QString>
#include <Qt>
#include <cstdint>
#include <functional>
#include <optional>

class DriveInfoClass;

// The tool views, in toolbar order.
enum class MainTool { kNone = -1, kDirectory = 0, kFiles = 1, kHardware = 2 };

// The toolbar items' identifiers (also the actions' object names) and the texts they show.
inline const QString kDirectoryToolIdentifier = QStringLiteral("Directory");
inline const QString kFilesToolIdentifier = QStringLiteral("Files");
inline const QString kHardwareToolIdentifier = QStringLiteral("Hardware");
inline const QString kInfoToolIdentifier = QStringLiteral("Info");
inline const QString kUnmountToolIdentifier = QStringLiteral("Unmount");
inline const QString kEjectToolIdentifier = QStringLiteral("Eject");
inline const QString kUnmountLabel = QStringLiteral("Unmount");
inline const QString kForceUnmountLabel = QStringLiteral("Force Unmount");
inline const QString kMountLabel = QStringLiteral("Mount");
inline const QString kUnlockLabel = QStringLiteral("Unlock");
inline const QString kUnmountImage = QStringLiteral("Unmount");
inline const QString kMountImage = QStringLiteral("Mount");
inline const QString kPlainRebuildTitle = QStringLiteral("Rebuild");
inline const QString kCustomRebuildTitle = QStringLiteral("Rebuild...");
// The Hardware view's tab on which "Info" shows the selected disk.
inline const QString kManualTabIdentifier = QStringLiteral("Manual");

// What the toolbar is decided from.
struct ToolbarFacts {
  bool appActive = false;
  bool initializationComplete = false;
  // Alt held while the application is not busy.
  bool optionHeld = false;
  MainTool current = MainTool::kNone;
  QString selectedBSDName;
  QString selectedTabIdentifier;
  bool driveListExists = false;
  // The selected drive's record, when there is one.
  bool haveDrive = false;
  uint64_t flags = 0;
  uint32_t attributes = 0;
  // The record's mount state, when it could be read.
  bool mountStateRead = false;
  bool mounted = false;
  bool unmountable = false;
  bool mountable = false;
  bool unlockable = false;
  // Asked only when the drive facts cannot decide "Eject".
  std::function<bool(const QString&)> ejectableOrExternal;
  // The "Unmount" item's label and image now (kept when the item is disabled while mounted).
  QString unmountLabel = kUnmountLabel;
  QString unmountImage = kUnmountImage;
};

// Fills the drive part of facts from a record (null: no record).
void SetDriveFacts(ToolbarFacts* facts, const DriveInfoClass* drive);

struct ToolbarState {
  bool toolsEnabled = false;  // "Directory", "Files", "Hardware"
  bool infoEnabled = false;
  bool unmountEnabled = false;
  QString unmountLabel;
  QString unmountImage;
  bool ejectEnabled = false;
};

ToolbarState DecideToolbarState(const ToolbarFacts& facts);

// Alt counts only while the application is not busy.
bool EffectiveOption(bool altHeld, bool busy);
// The rebuild button's title for Alt.
QString RebuildTitleForOption(bool option);
// The "Unmount" item's label after Alt changed: only "Unmount" and "Force Unmount" switch.
QString UnmountLabelForOption(const QString& current, bool option);

// What a key pressed in the main window does.
enum class MainWindowKey {
  kPassOn,
  kSwallow,
  kRescanDisks,
  kStartPreviewBrowser,
  kStartTextViewer,
  // The program this key starts elsewhere does not exist on this system: a failed launch.
  kMissingProgram,
};
MainWindowKey DecideKey(int key, Qt::KeyboardModifiers modifiers);

// The tool for a toolbar index; kNone for any other value.
MainTool ToolForIndex(int index);

// A window resize that keeps the top edge in place. frame and available are frames in screen
// coordinates (y grows downwards). No resize for a zero change. When the window grows
// taller and the grown frame does not fit the available area, the window first moves to the
// fitted position at its height then, and then takes the fitted frame.
struct WindowResizePlan {
  bool resize = false;
  std::optional<QRect> firstMove;
  QRect finalFrame;
};
WindowResizePlan PlanWindowResize(const QRect& frame, int deltaWidth, int deltaHeight, const QRect& available);
