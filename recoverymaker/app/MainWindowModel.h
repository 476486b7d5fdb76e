// The main window's decisions without widgets: the popups' default selections and titles,
// whether the button reads "Recreate", whether a chosen pair may not be combined, and the
// button's state and tooltip.
#pragma once
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RecoveryContext.h"

// The file a recovery disk made by the maker holds at its root.
inline constexpr char kRecoverySignatureFile[] = "/.com.zarvex.brindlewick.bootable";
inline constexpr char kInstallationFolder[] = "/System/Installation/CDIS/";

long pickBestBrindlewickToSelect(const std::vector<std::shared_ptr<ApplicationCandidate>>& list);
long pickBestRHDToSelect(const std::vector<std::shared_ptr<RecoverySourceCandidate>>& list);
// hasSignature tells whether a drive's volume holds the recovery signature file.
long pickBestFlashToSelect(const std::vector<std::shared_ptr<FlashDriveCandidate>>& list,
                           const std::function<bool(const FlashDriveCandidate&)>& hasSignature);

QString ApplicationItemTitle(const ApplicationCandidate& application);
QString RecoverySourceItemTitle(const RecoverySourceCandidate& source);
QString FlashDriveItemTitle(const FlashDriveCandidate& drive);

// Whether the volume mounted at mountPoint already is a recovery disk.
bool IsRecoveryDiskAt(const std::string& mountPoint);
// The volume of a flash drive: whether it holds the signature file.
bool HasRecoverySignature(const FlashDriveCandidate& drive);

// A 5.0 application with a source of macOS 10.13 or later cannot be combined.
bool IsIncompatibleCombination(const ApplicationCandidate& application, const RecoverySourceCandidate& source);

struct CopyButtonState {
  bool enabled = false;
  QString title;
  QString toolTip;
};
CopyButtonState CopyButtonStateFor(bool allListsFilled, bool recreate);
