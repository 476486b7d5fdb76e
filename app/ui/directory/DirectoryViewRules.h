// What the Directory view decides, without widgets: the drive popup's items and the names
// beside them, the drive's information lines, the rebuild status lines and the Rebuild
// button, the Directory Optimization Index text and level, the banners a running rebuild's
// reports give, and the options the custom rebuild sheet chooses. The widget controller shows
// these and forwards the user's acts; tests drive them through tables.
#pragma once
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DriveList.h"
#include "FileVaultInfoClass.h"
#include "RebuildConditions.h"
#include "common/DiskChangeNotifications.h"

// The notifications the view posts and observes beside the drive list's and the index's.
inline const QString kRebuildDiskNotification = QStringLiteral("RebuildDiskNotification");
inline const QString kRebuildBSDNameKey = QStringLiteral("RebuildBSDNameKey");
inline const QString kDriveStateChangedNotification = QStringLiteral("DriveStateChangedNotification");
inline const QString kRebuildIOErrorCountNotification = QStringLiteral("RebuildIOErrorCountNotification");
inline const QString kRebuildVMThrashingStateNotification = QStringLiteral("RebuildVMThrashingStateNotification");
inline const QString kRebuildDiskImageNotification = QStringLiteral("RebuildDiskImageNotification");
inline const QString kRebuildDidFinishNotification = QStringLiteral("RebuildDidFinishNotification");
inline const QString kShowWarningBannerNotification = QStringLiteral("ShowWarningBannerNotification");
inline const QString kShowCriticalBannerNotification = QStringLiteral("ShowCriticalBannerNotification");
inline const QString kHideBannerNotification = QStringLiteral("HideBannerNotification");
// The userInfo key naming the drive whose state changed, the one under which the banner notifications carry their text, and the one under
// which the rebuild's reports carry their value (a count, or a bool for memory pressure).
inline const QString kDriveStateBSDNameKey = QStringLiteral("BSDName");
inline const QString kBannerTextKey = QStringLiteral("BannerText");
inline const QString kNotificationValueKey = QStringLiteral("Value");

// The separator's parallel name.
inline constexpr char kSeparatorParallelName[] = "--";
// Identifiers of user FileVault images begin with this text.
inline constexpr char kFileVaultIdentifierPrefix[] = "File Vault";
// The Rebuild button's titles: plain, and with Alt held (the sheet comes first).
inline constexpr char kRebuildTitle[] = "Rebuild";
inline constexpr char kRebuildWithOptionsTitle[] = "Rebuild...";
// The id of the sheet's case-sensitive choice; any other id is case-insensitive.
inline constexpr int kCaseSensitiveChoiceId = 2;
// Application error raised when there is no drive list to build the popup from.
inline constexpr int32_t kNoDriveListAppError = 2700;
inline constexpr int32_t kNoDriveListOSError = -50;
// Numbered alert shown when the rebuild cannot be asked for, with its reason codes.
inline constexpr int32_t kServiceUnavailableAlert = 1003;
inline constexpr char kServerDeadReason[] = "3";
inline constexpr char kUnknownTargetReason[] = "22";
// How many I/O errors of a running rebuild make the critical banner.
inline constexpr uint32_t kIOErrorBannerThreshold = 3;
// The banner type the memory-pressure banner has (the warning banner).
inline constexpr int kWarningBannerType = 1;

// One item of the drive popup.
struct DrivePopupItem {
  enum class Kind { kDrive, kUnknownDrive, kSeparator, kFileVault, kNoDisks };
  Kind kind = Kind::kDrive;
  QString title;     // plain text; empty for the separator
  std::string name;  // the parallel name (empty for "No Disks Available", which has none)
};

struct DrivePopupPlan {
  std::vector<DrivePopupItem> items;
  // The parallel names, one per item that has one, at the item's index.
  std::vector<std::string> parallelNames;
  int countedItems = 0;         // drive items (FileVault items do not count)
  bool popupEnabled = false;
  bool rebuildEnabled = true;   // false: "No Disks Available" disables the button too
  std::vector<std::string> logLines;
};

// The popup for a drive list (null: none, which throws the "App Error" 2700/-50) and the
// FileVault list, whose images are listed only when listFileVaults is true and it has one.
DrivePopupPlan PlanDrivePopup(const DriveList* list, const FileVaultList* fileVaults, bool listFileVaults);

// The parallel name at index; nothing for a negative index or one past the names.
std::optional<std::string> ParallelNameAt(const std::vector<std::string>& names, int index);
// The first index whose parallel name equals name; -1 when none.
int IndexOfParallelName(const std::vector<std::string>& names, const std::string& name);

// One line of the drive information, without its bullet and newline.
struct DriveInfoLine {
  QString text;
  bool red = false;
};
// The interconnect line for CopyInterconnect's answer (status and both texts); empty when
// the location adds no line.
QString InterconnectLine(int32_t status, const std::string& interconnect, const std::string& location);
// The S.M.A.R.T. line for a status; nothing for a status that adds no line.
std::optional<DriveInfoLine> SmartStatusLine(uint32_t status);
// The lines for a FileVault record or a drive record (mounted: the volume is mounted now).
std::vector<DriveInfoLine> FileVaultInfoLines(const FileVaultInfoClass& fileVault);
std::vector<DriveInfoLine> DriveInfoLines(const DriveInfoClass& drive, bool mounted);
// The lines for a parallel name: a FileVault identifier, else a drive of the list; none for
// an unknown name.
std::vector<DriveInfoLine> DriveInfoLinesForName(const std::string& name);
// Every line as rich text: "• " and the line, escaped, a red line's text in red, "<br>" after
// each; names from disks never become markup.
QString DriveInfoRichText(const std::vector<DriveInfoLine>& lines);
// The same as plain text ("• line\n" each).
QString DriveInfoPlainText(const std::vector<DriveInfoLine>& lines);

// The rebuild status of the selected name (nothing: no selection).
struct DriveStatusPlan {
  std::vector<RebuildStatus> reasons;
  bool rebuildEnabled = false;
  int iconYOffset = 0;  // added to the icon's loaded frame
};
DriveStatusPlan PlanDriveStatus(const std::optional<std::string>& selected, const RebuildConditionsHost& host);

// The index text and level.
struct DOIDisplay {
  QString text;
  int level = 0;           // 0 .. 10
  bool spinner = false;    // shown and running (a calculation is queued or runs)
  std::optional<int64_t> loggedError;  // "DOI error: %ld" goes to the log
};
DOIDisplay DOIDisplayFor(int32_t indexValue, std::optional<int64_t> errorCode);

// Banners from a running rebuild's reports.
std::optional<QString> IOErrorBannerText(uint32_t count, bool cancelRequested);
enum class MemoryBannerAct { kNone, kShowWarning, kHide };
MemoryBannerAct MemoryPressureBannerAct(bool thrashing, bool bannerDisplayed, int bannerType, bool cancelRequested);
QString MemoryPressureBannerText();

// Whether a DriveStateChangedNotification about object concerns the selected name.
bool DriveStateConcernsSelection(const std::optional<std::string>& selected, const std::string& object);

// The rebuild options the application controller keeps.
struct RebuildOptions {
  bool fullScavenging = false;
  bool extendedReport = false;
  bool userChoseForceCase = false;
  bool forcedCaseIsInsensitive = true;
  bool operator==(const RebuildOptions&) const = default;
};
// The options after the custom rebuild sheet's Rebuild.
RebuildOptions OptionsFromSheet(bool scavenge, bool forceCase, int caseChoiceId);

// What a rebuild of a parallel name starts.
enum class RebuildTargetKind { kFileVault, kDrive, kNone };
struct RebuildTarget {
  RebuildTargetKind kind = RebuildTargetKind::kNone;
  std::string imagePath;  // a FileVault image's path
};
RebuildTarget ResolveRebuildTarget(const std::optional<std::string>& name);
