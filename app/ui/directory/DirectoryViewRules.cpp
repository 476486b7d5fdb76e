// The Directory view's decisions (see DirectoryViewRules.h).
#include "DirectoryViewRules.h"

#include <QCoreApplication>
#include <cstring>

#include "common/FoundationAdditions.h"
#include "core/AppException.h"
#include "host/MountTable.h"

namespace {

// Looks the key up in the "DirectoryView" translation context. Qt returns the key itself when no
// translation is loaded, which is why the tests can compare with the English texts.
QString DirText(const char* key) { return QCoreApplication::translate("DirectoryView", key); }
QString ProgressText(const char* key) { return QCoreApplication::translate("ProgressLocalizable", key); }
// The length is passed explicitly, so a zero byte inside the text does not cut it short. Bytes
// that are not valid UTF-8 become replacement characters instead of failing.
QString FromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
// Compares whole texts without regard to case: "EXTERNAL" equals "External", but
// "Internal/External" does not equal "Internal". The second text has to be Latin-1.
bool SameText(const std::string& a, const char* b) {
  return QString::fromStdString(a).compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}
// Kept apart from the translated "[unknown]" shown in the popup: this one is compared with what
// the record answers, so it must not go through DirText.
constexpr char kRecordUnknownName[] = "[unknown]";

// A search that may start at position 0 and nowhere later, so it is a plain prefix test. A text
// shorter than the prefix gives false.
bool HasPrefix(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Makes one pass over the drives, then optionally one over the FileVaults, appending to items and
// parallelNames in step. Callers go from a popup index to a name through that pairing, so whatever
// adds a named item must also add its name at the same position.
DrivePopupPlan PlanDrivePopup(const DriveList* list, const FileVaultList* fileVaults, bool listFileVaults) {
  // A missing list is an error, while an empty list is a normal state that ends in the "No Disks
  // Available" item.
  if (!list) RAISE_APP_ERROR(kNoDriveListAppError, kNoDriveListOSError);
  DrivePopupPlan plan;
  for (const auto& drive : *list) {
    if (!drive) continue;
    // An attached FileVault image is left out of the drives, whether it is recognised by the
    // record's interface or by its device name. It adds neither an item nor a name, so the indexes
    // after it stay aligned.
    if (drive->mInterface == kInterfaceFileVaultImage || IsAttachedFileVaultDevice(drive->BSDName().c_str())) continue;
    DrivePopupItem item;
    item.name = drive->BSDName();
    std::string displayName;
    drive->CopyDisplayName(&displayName);
    // The record answers "[unknown]" when it has neither display nor volume name.
    if (!displayName.empty() && displayName != kRecordUnknownName) {
      item.kind = DrivePopupItem::Kind::kDrive;
      item.title = FromUtf8(displayName);
    } else {
      item.kind = DrivePopupItem::Kind::kUnknownDrive;
      item.title = DirText("[unknown]");
      // The log line identifies the drive by its BSD name because there is no usable title. It is
      // collected in the plan and not written here, which keeps this function free of output.
      plan.logLines.push_back("Menu: Unknown device: '" + item.name + "'\n");
    }
    // The name has to be copied before the item is moved into the list on the next line, because
    // the move may leave item.name empty.
    plan.parallelNames.push_back(item.name);
    plan.items.push_back(std::move(item));
    // Known and unknown drives both count. This number decides below whether the popup can be used
    // at all.
    ++plan.countedItems;
  }
  if (listFileVaults && fileVaults && !fileVaults->empty()) {
    plan.items.push_back({DrivePopupItem::Kind::kSeparator, QString(), kSeparatorParallelName});
    // The separator takes up an index in the popup, so it needs an entry here too. With three
    // drives it sits at index 3 and the first FileVault at 4; without the entry each FileVault
    // would resolve to its neighbour's name.
    plan.parallelNames.push_back(kSeparatorParallelName);
    for (const auto& fileVault : *fileVaults) {
      if (!fileVault) continue;
      DrivePopupItem item;
      item.kind = DrivePopupItem::Kind::kFileVault;
      // Two images of one owner get the same title, so a selection has to be told apart by the
      // identifier in item.name and not by this text.
      item.title = DirText("%1's FileVault").arg(FromUtf8(fileVault->mOwnerName));
      item.name = fileVault->CreateIdentifierString();
      plan.parallelNames.push_back(item.name);
      plan.items.push_back(std::move(item));
    }
  }
  // FileVault items do not keep the popup enabled: with no drives but one FileVault, the plan
  // holds the separator, the FileVault and "No Disks Available", and both the popup and the button
  // are disabled.
  if (plan.countedItems > 0) {
    plan.popupEnabled = true;
  } else {
    // This item gets no parallel name. Since it comes last, it shifts no other index, and its own
    // index equals the number of names.
    plan.items.push_back({DrivePopupItem::Kind::kNoDisks, DirText("No Disks Available"), std::string()});
    plan.popupEnabled = false;
    plan.rebuildEnabled = false;
  }
  return plan;
}

// Gives nothing for the "No Disks Available" item as well, whose index lies one past the names.
// With two names, index 1 gives the second and index 2 gives nothing.
std::optional<std::string> ParallelNameAt(const std::vector<std::string>& names, int index) {
  if (index < 0 || static_cast<size_t>(index) >= names.size()) return std::nullopt;
  return names[static_cast<size_t>(index)];
}

// The comparison is exact, including case. The result can be used directly as a popup index,
// because names and items run in parallel.
int IndexOfParallelName(const std::vector<std::string>& names, const std::string& name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// The status is tested first, so a failed query gives the unknown-device line even when the texts
// look usable. Location decides next, and the interconnect matters just for external disks. An
// unlisted location such as "Network" gives an empty string, which DriveInfoLines drops.
QString InterconnectLine(int32_t status, const std::string& interconnect, const std::string& location) {
  if (status != 0) return DirText("This disk is an unknown device type.");
  if (SameText(location, "Internal")) return DirText("This disk is an internal disk.");
  if (SameText(location, "External")) {
    if (SameText(interconnect, "USB")) return DirText("This disk is an external USB disk.");
    if (SameText(interconnect, "FireWire")) return DirText("This disk is an external FireWire disk.");
    if (SameText(interconnect, "Thunderbolt")) return DirText("This disk is an external Thunderbolt disk.");
    return DirText("This disk is an external disk.");
  }
  if (SameText(location, "Internal/External")) return DirText("This disk is an expansion disk.");
  if (SameText(location, "SoftRAID")) return DirText("This disk is a SoftRAID disk.");
  if (SameText(location, "File")) return DirText("This disk is a disk image file.");
  return QString();
}

// The flag in each result asks for red text. Statuses without a case here, 0 among them, give no
// line, so a drive that reports nothing useful is not described as either good or bad.
std::optional<DriveInfoLine> SmartStatusLine(uint32_t status) {
  switch (status) {
    case kSmartOK: return DriveInfoLine{DirText("S.M.A.R.T. Status is OK"), false};
    case kSmartFailurePredicted: return DriveInfoLine{DirText("S.M.A.R.T. Status indicates failure!"), true};
    case kSmartTooHot: return DriveInfoLine{DirText("This disk is running too hot!"), true};
    case kSmartBadBlocks: return DriveInfoLine{DirText("This disk has bad blocks!"), true};
    default: return std::nullopt;
  }
}

std::vector<DriveInfoLine> FileVaultInfoLines(const FileVaultInfoClass& fileVault) {
  std::vector<DriveInfoLine> lines;
  lines.push_back({DirText("This is a user account FileVault."), false});
  lines.push_back({DirText("This FileVault is %1 in size.").arg(CreateFormattedByteString(fileVault.GetSize())), false});
  lines.push_back({fileVault.HasFlags(kFileVaultInUse) ? DirText("This FileVault is currently in use.")
                                                       : DirText("This FileVault is not currently in use."),
                   false});
  return lines;
}

// Appends the lines in display order: connection, size, mount state, file system, Core Storage,
// S.M.A.R.T. Size and mount state are present for each drive; the others appear when the record
// supports them. The caller supplies the mount state, so the record's flags merely refine it.
std::vector<DriveInfoLine> DriveInfoLines(const DriveInfoClass& drive, bool mounted) {
  std::vector<DriveInfoLine> lines;
  std::string interconnect, location;
  const int32_t status = drive.CopyInterconnect(&interconnect, &location);
  const QString where = InterconnectLine(status, interconnect, location);
  if (!where.isEmpty()) lines.push_back({where, false});

  // A block count that would overflow the product shows the largest size rather than a wrapped one.
  uint64_t bytes = 0;
  // The block size is widened to 64 bits before multiplying. On overflow the builtin returns true
  // and leaves the wrapped product in bytes, which is then replaced.
  if (__builtin_mul_overflow(static_cast<uint64_t>(drive.mBlockSize), drive.mBlockCount, &bytes)) bytes = UINT64_MAX;
  lines.push_back({DirText("This disk is %1 in size.").arg(CreateFormattedByteString(bytes)), false});

  if (mounted) {
    // Read-only is mentioned when the mount is read-only although the drive itself is not marked
    // as not writable. With both flags set, the line just says that the disk is mounted.
    const bool readOnly = (drive.mFlags & kDriveReadOnlyMount) && !(drive.mFlags & kDriveNotWritable);
    lines.push_back({readOnly ? DirText("This disk is mounted read-only.") : DirText("This disk is mounted."), false});
  } else {
    lines.push_back({DirText("This disk is not mounted."), false});
  }

  const std::string fileSystem = FileSystemString(drive);
  if (!fileSystem.empty()) {
    QString line = DirText("%1").arg(FromUtf8(fileSystem));
    // The suffix is added here for APFS volumes and containers. An encrypted drive with neither
    // flag gets no suffix on this line; a Core Storage volume can get it on its own line below.
    if ((drive.mFlags & kDriveEncrypted) && (drive.mFlags & (kDriveAPFSVolume | kDriveAPFSContainer)))
      line += DirText(" (Encrypted)");
    lines.push_back({line, false});
  }

  // One of these flags is enough to suppress the Core Storage line, even when the logical-volume
  // flag is set.
  constexpr uint64_t kNotPlainLogicalVolume = kDriveNewFormat | kDriveNeedsNewerOS | kDriveCoreStorageOffline |
                                              kDriveUnsupportedFS | kDriveDamagedMap | kDriveAPFSVolume |
                                              kDriveAPFSCaseSensitive;
  if ((drive.mFlags & kDriveCoreStorageLV) && !(drive.mFlags & kNotPlainLogicalVolume)) {
    QString line = DirText("Core Storage Volume");
    if (drive.mFlags & kDriveEncrypted) line += DirText(" (Encrypted)");
    lines.push_back({line, false});
  }

  if (auto smart = SmartStatusLine(drive.mSmartStatus)) lines.push_back(*smart);
  return lines;
}

// The FileVault list is asked before the drive list, the same order as in ResolveRebuildTarget, so
// the information shown and the rebuild started refer to the same kind of target for a name.
std::vector<DriveInfoLine> DriveInfoLinesForName(const std::string& name) {
  if (const FileVaultInfoClass* fileVault = FindFileVaultByIdentifier(name.c_str())) return FileVaultInfoLines(*fileVault);
  if (const DriveInfoClass* drive = FindDriveByBSDName(name.c_str()))
    return DriveInfoLines(*drive, IsVolumeMounted(name.c_str()) != 0);
  return {};
}

QString DriveInfoRichText(const std::vector<DriveInfoLine>& lines) {
  QString html;
  for (const DriveInfoLine& line : lines) {
    html += QStringLiteral("\u2022 ");
    // Escaping comes before the span is added. In the opposite order the span's own tags would be
    // escaped and shown as text.
    const QString text = line.text.toHtmlEscaped();
    if (line.red) {
      html += QStringLiteral("<span style=\"color:#ff0000\">") + text + QStringLiteral("</span>");
    } else {
      html += text;
    }
    html += QStringLiteral("<br>");
  }
  return html;
}

// Nothing is escaped here, and the red flag has no effect on the result.
QString DriveInfoPlainText(const std::vector<DriveInfoLine>& lines) {
  QString text;
  for (const DriveInfoLine& line : lines) text += QStringLiteral("\u2022 ") + line.text + QLatin1Char('\n');
  return text;
}

DriveStatusPlan PlanDriveStatus(const std::optional<std::string>& selected, const RebuildConditionsHost& host) {
  DriveStatusPlan plan;
  if (!selected) return plan;
  // CanRebuild gives the verdict and also fills plan.reasons, so this call must come before the
  // offset is worked out from the number of reasons.
  const bool can = CanRebuild(host, selected->c_str(), &plan.reasons);
  // A running rebuild disables the button even when the selected drive itself could be rebuilt.
  plan.rebuildEnabled = can && !host.isRebuilding();
  // No reason or one reason moves the icon by 8; two or more leave it where it was loaded.
  plan.iconYOffset = plan.reasons.size() < 2 ? 8 : 0;
  return plan;
}

// Index values with a meaning of their own choose the text directly and ignore errorCode. The
// remaining ones, which are 0, -7, values below -8 and values above 10, fall through to the error
// code. Level stays 0 unless the index is 1 to 10.
DOIDisplay DOIDisplayFor(int32_t indexValue, std::optional<int64_t> errorCode) {
  // Just the low 16 bits count: 65546 is 65536 + 10 and is therefore treated as index 10.
  const int16_t index = static_cast<int16_t>(indexValue);
  DOIDisplay out;
  if (index == 10) {
    out.text = DirText("An Index of %1 indicates the directory is very efficient. Rebuilding is not necessary to "
                       "improve efficiency").arg(index);
    out.level = 10;
  } else if (index == 9) {
    out.text = DirText("An Index of %1 indicates the directory is relatively efficient. Rebuild this disk to improve "
                       "efficiency and repair any damage that may exist.").arg(index);
    out.level = 9;
  } else if (index >= 5 && index <= 8) {
    out.text = DirText("An Index of %1 indicates the directory is not efficient. Rebuild this disk to improve "
                       "efficiency and repair any damage that may exist.").arg(index);
    out.level = index;
  } else if (index >= 1 && index <= 4) {
    out.text = DirText("An Index of %1 indicates the directory is very inefficient. Rebuild this disk to improve "
                       "efficiency and repair any damage that may exist.").arg(index);
    out.level = index;
  } else if (index == -1 || index == -3) {
    out.text = DirText("Calculation of the Directory Optimization Index was paused.");
  } else if (index == -2) {
    out.text = DirText("Calculating the Directory Optimization Index to determine the efficiency of the "
                       "directory\u2026");
    // Index -2 is the one value that turns the spinner on; the paused values -1 and -3 leave it
    // off.
    out.spinner = true;
  } else if (index == -4) {
    out.text = DirText("A Directory Optimization Index cannot be calculated for this disk because it is not mounted. "
                       "This may indicate a damaged directory or hardware malfunction.");
  } else if (index == -5) {
    out.text = DirText("A Directory Optimization Index could not be calculated for this disk because the file system "
                       "on this disk is not supported.");
  } else if (index == -6) {
    out.text = DirText("A Directory Optimization Index can not be calculated for any user FileVault that has not "
                       "been opened and mounted.");
  } else if (index == -8) {
    out.text = DirText("Calculation of the Directory Optimization Index has been disabled.");
  } else {
    // A missing code is treated as 0, which no case below handles, so the text ends in "(0)".
    const int64_t code = errorCode.value_or(0);
    switch (code) {
      case 2401:
        out.text = DirText("A Directory Optimization Index could not be calculated for this disk because there is not "
                           "enough memory available.");
        break;
      case 2402:
        out.text = DirText("A Directory Optimization Index could not be calculated for this disk because of a damaged "
                           "directory. Rebuild this disk as soon as possible to repair the damage.");
        break;
      case 2403:
        out.text = DirText("A Directory Optimization Index could not be calculated for this disk because of a disk "
                           "malfunction. Rebuild this disk as soon as possible to recover your files.");
        break;
      case 2405:
        out.text = DirText("A Directory Optimization Index could not be calculated for this disk because the file "
                           "system on this disk is not supported.");
        break;
      case 2406:
        out.text = DirText("A Directory Optimization Index could not be calculated for this disk because access to "
                           "this disk is restricted.");
        break;
      default:
        out.text = DirText("A Directory Optimization Index could not be calculated for this disk because of an "
                           "unexpected error. (%1)").arg(code);
        break;
    }
    // Set for handled and unexpected codes alike, including 0, so its presence tells the caller
    // that the error path was taken.
    out.loggedError = code;
  }
  if (out.level < 0 || out.level > 10) out.level = 0;
  return out;
}

// With the threshold at 3, counts 0 to 2 give nothing and 3 gives the text with that count. Once
// cancelling has been requested, no count gives a banner.
std::optional<QString> IOErrorBannerText(uint32_t count, bool cancelRequested) {
  if (count < kIOErrorBannerThreshold || cancelRequested) return std::nullopt;
  return ProgressText("Speed reduced by disk malfunction: %1").arg(count);
}

// A warning is not shown over a banner that is already up, whatever its type. Hiding ignores the
// cancel request, so a warning raised before cancelling can still be taken down afterwards.
MemoryBannerAct MemoryPressureBannerAct(bool thrashing, bool bannerDisplayed, int bannerType, bool cancelRequested) {
  if (thrashing) return (!bannerDisplayed && !cancelRequested) ? MemoryBannerAct::kShowWarning : MemoryBannerAct::kNone;
  return (bannerDisplayed && bannerType == kWarningBannerType) ? MemoryBannerAct::kHide : MemoryBannerAct::kNone;
}

QString MemoryPressureBannerText() { return ProgressText("Speed reduced by lack of memory"); }

// With no selection, or with a FileVault selected, a change of any drive counts. A FileVault's
// identifier is not a device name, so it could not be matched with object directly. Otherwise the
// names must be equal: "sdb" does not concern "sdb1".
bool DriveStateConcernsSelection(const std::optional<std::string>& selected, const std::string& object) {
  if (!selected) return true;
  return *selected == object || HasPrefix(*selected, kFileVaultIdentifierPrefix);
}

// The case choice is stored even when forceCase is false, so userChoseForceCase has to be read
// first. An id of -1 counts as case-insensitive. The sheet does not set extendedReport, which
// keeps its default of false.
RebuildOptions OptionsFromSheet(bool scavenge, bool forceCase, int caseChoiceId) {
  RebuildOptions options;
  options.fullScavenging = scavenge;
  options.userChoseForceCase = forceCase;
  options.forcedCaseIsInsensitive = caseChoiceId != kCaseSensitiveChoiceId;
  return options;
}

// An absent or unknown name gives kNone with an empty path. A drive gives kDrive, also without a
// path, since the caller already has its name.
RebuildTarget ResolveRebuildTarget(const std::optional<std::string>& name) {
  RebuildTarget target;
  if (!name) return target;
  if (const FileVaultInfoClass* fileVault = FindFileVaultByIdentifier(name->c_str())) {
    target.kind = RebuildTargetKind::kFileVault;
    char path[kFileVaultTextSize] = {};
    fileVault->CopyImagePath(path);
    // The length is bounded by the buffer, so a path that fills it without a terminating zero is
    // not read past its end.
    target.imagePath.assign(path, strnlen(path, sizeof path));
    return target;
  }
  if (FindDriveByBSDName(name->c_str())) target.kind = RebuildTargetKind::kDrive;
  return target;
}
