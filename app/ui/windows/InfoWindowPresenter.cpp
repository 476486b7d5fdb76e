// The information windows' texts.
#include "InfoWindowPresenter.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTextDocument>
#include <limits>

#include "DiskQueries.h"
#include "DriveList.h"
#include "FileVaultInfoClass.h"
#include "RebuildConditions.h"
#include "RichText.h"
#include "SmartDeviceList.h"
#include "SystemFacts.h"
#include "common/FoundationAdditions.h"
#include "core/Log.h"
#include "host/MountTable.h"
#include "host/SystemVersion.h"

namespace {

// Looks up one record in the drive, S.M.A.R.T. device or FileVault list and turns it into label
// and value lines, one string per text view. Each Build function returns early with known false
// and empty texts when its list has no such record; after that, known stays true however many
// values turn out to be unreadable. Lines are appended in display order through AddLine, and a
// view's last line is added without a line end. InfoRTFData works later, on the finished texts the
// window hands back to it.
QString InfoText(const char* key) { return QCoreApplication::translate("InfoWindow", key); }
QString Unavailable() { return InfoText("Unavailable"); }
QString YesNo(bool yes) { return yes ? InfoText("Yes") : InfoText("No"); }

// One line: the label (ending in ": \t"), the value and, unless it is a view's last, "\n".
void AddLine(QString* text, const char* label, const QString& value, bool lineEnd = true) {
  // The label is also the translation key and carries the tab that moves the value to the tab
  // stop, so a translation has to keep the tab.
  text->append(InfoText(label));
  text->append(value);
  if (lineEnd) text->append(QLatin1Char('\n'));
}

QString Utf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The installed system version of a volume from its mount point.
QString InstalledSystemVersion(const char* bsdName) {
  char mountPoint[1024] = {};
  // A failed call and an empty path are treated alike. The mount state then picks the wording:
  // "none" for a volume that is mounted but gave no path, otherwise the text saying it is not
  // mounted.
  if (GetMountPointForBSDName(bsdName, mountPoint, sizeof mountPoint) != 0 || mountPoint[0] == '\0')
    return IsVolumeMounted(bsdName) ? InfoText("none") : InfoText("Unavailable - not mounted");
  uint16_t major = 0, minor = 0, patch = 0;
  std::string build;
  // A major version of 0 counts as no system, even when the read succeeded.
  if (!ReadVolumeSystemVersion(mountPoint, &major, &minor, &patch, &build) || major == 0) return InfoText("none");
  QString version = QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(patch);
  // The build is optional: 10, 6, 8 with build "X1" reads "10.6.8 (X1)", and without a build just
  // "10.6.8".
  if (!build.empty()) version += QStringLiteral(" (%1)").arg(Utf8(build));
  return version;
}

}  // namespace

ComputerFacts CurrentComputerFacts() {
  const SystemFacts system = ReadSystemFacts();
  ComputerFacts facts;
  facts.systemVersion = Utf8(system.systemVersion);
  facts.safeBoot = IsSafeBoot();
  std::string model;
  // Null stands for the serial number, which is not wanted here. On failure the model stays empty,
  // and ComputerFactsText puts its error wording in place of it.
  if (CopyMacModelAndSerialNumber(&model, nullptr) == 0) facts.model = Utf8(model);
  facts.installedRAM = system.installedMemory.value_or(0);
  return facts;
}

QString ComputerFactsText(const ComputerFacts& facts) {
  QString text;
  QString version =
      facts.systemVersion.isEmpty() ? InfoText("Unavailable due to system services error") : facts.systemVersion;
  // Added after the fallback is chosen, so safe mode is still reported when the version could not
  // be read.
  if (facts.safeBoot) version += InfoText(" - booted in safe mode");
  AddLine(&text, "Running System Version: \t", version);
  AddLine(&text, "Model: \t", facts.model.isEmpty() ? InfoText("Unavailable due to system services error") : facts.model);
  AddLine(&text, "Installed RAM: \t", CreateFormattedByteString(facts.installedRAM, 0));
  return text;
}

VolumeInfoText BuildVolumeInfoText(const char* bsdName, const RebuildConditionsHost& host) {
  VolumeInfoText out;
  const DriveInfoClass* drive = FindDriveByBSDName(bsdName);
  if (!drive) return out;
  out.known = true;

  std::string displayName;
  drive->CopyDisplayName(&displayName);
  out.title = Utf8(displayName);
  QString& basic = out.basic;
  // Only this line gets the substitute word; out.title stays empty, so the caller can tell a
  // nameless drive from one with a name.
  AddLine(&basic, "Name: \t", out.title.isEmpty() ? Unavailable() : out.title);

  // Block size times block count, 0 (unknown) when it does not fit.
  uint64_t capacity = 0;
  // The zero test has to come first because the block size is the divisor. Dividing the limit
  // avoids a product that wraps: with 4096-byte blocks, a count of 2^52 is one too many and leaves
  // the capacity at 0.
  if (drive->mBlockSize != 0 && drive->mBlockCount <= std::numeric_limits<uint64_t>::max() / drive->mBlockSize)
    capacity = drive->mBlockCount * drive->mBlockSize;
  AddLine(&basic, "Capacity: \t", capacity ? CreateFormattedByteString(capacity) : Unavailable());
  // Free space must be non-negative and no larger than a known capacity, or the subtraction for
  // "Used" would wrap to a huge number. Capacity 1000 with 300 free gives 700 used; with 1200 free
  // both lines read "Unavailable".
  const bool freeKnown =
      capacity != 0 && drive->mFreeBytes >= 0 && static_cast<uint64_t>(drive->mFreeBytes) <= capacity;
  AddLine(&basic, "Available: \t",
          freeKnown ? CreateFormattedByteString(static_cast<uint64_t>(drive->mFreeBytes)) : Unavailable());
  AddLine(&basic, "Used: \t",
          freeKnown ? CreateFormattedByteString(capacity - static_cast<uint64_t>(drive->mFreeBytes)) : Unavailable());
  AddLine(&basic, "Mounted: \t", YesNo(IsVolumeMounted(bsdName) != 0));

  // Either flag leaves out the file and folder counts here and the directory size further down,
  // instead of showing them as unavailable.
  const bool countsShown = (drive->mFlags & (kDriveUnsupportedFS | kDriveDamagedMap)) == 0;
  if (countsShown) {
    // The count must stay below the number of blocks: of 500 blocks, 499 files are shown, while
    // 500 are shown as unavailable and logged. A negative count is unavailable too, but is not
    // logged.
    if (drive->mFileCount >= 0 && drive->mFileCount < drive->mTotalBlocks) {
      AddLine(&basic, "Number of Files: \t", FormattedStringWithLongLong(drive->mFileCount));
    } else {
      AddLine(&basic, "Number of Files: \t", Unavailable());
      if (drive->mFileCount >= 0)
        WriteLogMessage("Number of files (%llu) exceeds number of alloc blocks (%llu) for the disk \"%s\"\n",
                        static_cast<unsigned long long>(drive->mFileCount),
                        static_cast<unsigned long long>(drive->mTotalBlocks), EscapeLogText(displayName.c_str()).c_str());
    }
    // Accepts 0 up to 2^30 - 1. A count outside that range reads "Unavailable" and, unlike the
    // file count, leaves no log entry.
    const bool foldersKnown = drive->mFolderCount >= 0 && drive->mFolderCount < (int64_t{1} << 30);
    AddLine(&basic, "Number of Folders: \t",
            foldersKnown ? FormattedStringWithLongLong(drive->mFolderCount) : Unavailable());
  }
  AddLine(&basic, "Installed System Version: \t", InstalledSystemVersion(bsdName));
  // The answer depends on the host as well as on the disk, so the same volume can read differently
  // when the window is rebuilt.
  AddLine(&basic, "Can Be Rebuilt: \t", YesNo(CanRebuild(host, bsdName, nullptr)), false);

  QString& advanced = out.advanced;
  QString fileSystem = Utf8(FileSystemString(*drive));
  if (fileSystem.isEmpty()) fileSystem = Unavailable();
  // Follows the fallback, so an encrypted volume whose file system is unknown still shows that it
  // is encrypted.
  if (drive->mFlags & kDriveEncrypted) fileSystem += InfoText(" (Encrypted)");
  AddLine(&advanced, "File System: \t", fileSystem);
  QString identifier = Utf8(drive->BSDName());
  int order = -1;
  // order starts at -1 and is used only if the comparison succeeds, so a failed version check
  // leaves the identifier plain. With a count of 2, "disk2" becomes "disk2  (2 disk logical)".
  if (CompareOSVersion(10, 7, 0, &order) == 0 && order >= 0 && drive->mCoreStorageDiskCount != 0)
    identifier += InfoText("  (%1 disk logical)").arg(drive->mCoreStorageDiskCount);
  AddLine(&advanced, "Disk Identifier: \t", identifier);
  AddLine(&advanced, "Sector Size: \t", CreateFormattedByteString(drive->mBlockSize, 0));
  // The drive's attribute and the mount's read-only flag are separate facts; either one alone
  // makes the answer "No".
  const bool writable = (drive->mAttributes & kDriveAttributeNotWritable) == 0 && (drive->mFlags & kDriveReadOnlyMount) == 0;
  AddLine(&advanced, "Writable: \t", YesNo(writable));
  uint8_t mounted = 0, unmountable = 0, hasVolume = 0, unlockable = 0;
  // The outputs count only when the call returns 0. A volume that is not mounted therefore reads
  // "No", whatever its unmountable value.
  const bool canUnmount =
      drive->GetMountState(&mounted, &unmountable, &hasVolume, &unlockable) == 0 && mounted && unmountable;
  AddLine(&advanced, "Unmountable: \t", YesNo(canUnmount));
  std::string interconnect, location;
  const bool haveInterconnect = drive->CopyInterconnect(&interconnect, &location) == 0;
  AddLine(&advanced, "Connection Type: \t", haveInterconnect && !location.empty() ? Utf8(location) : Unavailable());
  AddLine(&advanced, "Media Type: \t", haveInterconnect && !interconnect.empty() ? Utf8(interconnect) : Unavailable());
  if (countsShown) {
    // A negative value means unknown. Both are tested before the casts, which would otherwise turn
    // -1 into an enormous size, and one unknown value makes the whole line "Unavailable".
    const int64_t used = drive->GetDirectoryUsedBytes(), total = drive->GetDirectoryTotalBytes();
    AddLine(&advanced, "Directory Size: \t",
            used < 0 || total < 0 ? Unavailable()
                                  : InfoText("%1 used out of %2 total")
                                        .arg(CreateFormattedByteString(static_cast<uint64_t>(used)),
                                             CreateFormattedByteString(static_cast<uint64_t>(total))));
  }
  char uuid[64] = {};
  QString uuidText;
  // A failed query and an empty UUID are kept apart: the first reads "Unavailable", the second
  // "<None>". The angle brackets are literal and need a view that shows plain text.
  if (CopyMediaUUIDForBSDName(bsdName, uuid) != 0)
    uuidText = Unavailable();
  else
    uuidText = uuid[0] ? QString::fromLatin1(uuid) : InfoText("<None>");
  AddLine(&advanced, "UUID: \t", uuidText, false);
  return out;
}

QString PartitionLayoutValue(uint32_t scheme) {
  // Other codes give an empty string. BuildDeviceInfoText tests for the unknown scheme beforehand
  // and drops the whole line.
  switch (scheme) {
    case kVolumeNamesSchemeGUID: return InfoText("GUID Partition Table");
    case kVolumeNamesSchemeApple: return InfoText("Apple Partition Map");
    case kVolumeNamesSchemeFDisk: return InfoText("Windows Partitioning Scheme");
    default: return QString();
  }
}

QString VolumeListValue(const std::string& names) {
  // The tab after each line break puts the next name under the first one: "A, B" becomes "A,", a
  // new line, a tab and "B".
  return Utf8(names).replace(QStringLiteral(", "), QStringLiteral(",\n\t"));
}

DeviceInfoText BuildDeviceInfoText(const char* bsdName) {
  DeviceInfoText out;
  const SmartDeviceRecord* device = FindSmartDevice(bsdName);
  if (!device) return out;
  out.known = true;
  // Trimming removes padding around the model name; a name made only of blanks becomes empty and
  // so reads "Unavailable".
  out.title = Utf8(device->modelName).trimmed();
  QString& text = out.device;
  AddLine(&text, "Name: \t", out.title.isEmpty() ? Unavailable() : out.title);
  AddLine(&text, "Size: \t", CreateFormattedByteString(device->size));
  AddLine(&text, "Disk Identifier: \t", Utf8(device->wholeDiskBSDName));
  const RegistryEntryRef wholeDisk = FindWholeDiskEntry(bsdName);
  uint32_t blockSize = 0;
  uint64_t blockCount = 0;
  // When the query fails this line is left out altogether, so the number of lines in the view
  // varies.
  if (GetDeviceBlockSizeAndCount(bsdName, wholeDisk, &blockSize, &blockCount) == 0)
    AddLine(&text, "Sector Size: \t", CreateFormattedByteString(blockSize, 0));
  AddLine(&text, "Writable: \t", YesNo(device->writable));
  AddLine(&text, "Ejectable: \t", YesNo(IsEjectableOrExternal(wholeDisk, bsdName)));
  AddLine(&text, "Connection Type: \t", device->interconnectText.empty() ? Unavailable() : Utf8(device->interconnectText));
  AddLine(&text, "Media Type: \t", Utf8(device->mediumType));
  AddLine(&text, "Location: \t", device->locationText.empty() ? Unavailable() : Utf8(device->locationText));
  uint32_t scheme = kVolumeNamesSchemeUnknown;
  std::string names;
  uint16_t count = 0;
  // This call supplies the partition scheme; the volume names shown below come from the device
  // record. Without a registry entry the scheme keeps its unknown start value and the layout line
  // is omitted.
  if (wholeDisk) CopyDeviceVolumeNames(wholeDisk, ", ", nullptr, &names, &count, &scheme);
  if (scheme != kVolumeNamesSchemeUnknown) AddLine(&text, "Partition Layout: \t", PartitionLayoutValue(scheme));
  AddLine(&text, "Volumes: \t", device->volumeNames.empty() ? Unavailable() : VolumeListValue(device->volumeNames), false);
  return out;
}

FileVaultInfoText BuildFileVaultInfoText(const char* identifier) {
  FileVaultInfoText out;
  const FileVaultInfoClass* record = FindFileVaultByIdentifier(identifier);
  if (!record) return out;
  out.known = true;
  QString& text = out.text;
  AddLine(&text, "Description: \t", InfoText("This is a user account FileVault"));
  AddLine(&text, "In Use: \t", YesNo(record->HasFlags(kFileVaultInUse)));
  AddLine(&text, "Size: \t", CreateFormattedByteString(record->GetSize()));
  // One buffer serves both calls. The first text is copied into a QString before CopyPath writes
  // over it, so the order of these steps matters.
  char buffer[kFileVaultTextSize] = {};
  record->CopyResidesOn(buffer);
  AddLine(&text, "Resides On: \t", QString::fromUtf8(buffer));
  record->CopyPath(buffer);
  AddLine(&text, "Path: \t", QString::fromUtf8(buffer));
  const std::string fileName = record->CopyFileName();
  AddLine(&text, "File Name: \t", fileName.empty() ? Unavailable() : Utf8(fileName));
  const uint16_t type = record->GetImageType();
  // Sparse images and sparse bundles share one description; any other type reads "Unknown".
  AddLine(&text, "File Type: \t",
          type == kFileVaultSparseImage || type == kFileVaultSparseBundle ? InfoText("Encrypted Sparse Disk Image")
                                                                          : InfoText("Unknown"));
  const QDateTime modified = QDateTime::fromSecsSinceEpoch(record->GetModificationDate());
  // Date and time are formatted separately so that the date can be long and the time short, both
  // in the user's locale and local time.
  AddLine(&text, "Last Modified: \t",
          QLocale().toString(modified.date(), QLocale::LongFormat) + QLatin1Char(' ') +
              QLocale().toString(modified.time(), QLocale::ShortFormat),
          false);
  return out;
}

// The title is joined on rather than passed to arg, so a "%1" in a disk's name stays as it is.
// "Backup" gives "Backup Info".
QString InfoSaveNameProposal(const QString& title) { return title + InfoText(" %1").arg(InfoText("Info")); }

QByteArray InfoRTFData(const QString& shortVersion, const QDateTime& now, const QString& textContents) {
  QString text = InfoText("Brindlewick %1\n").arg(shortVersion);
  text += QLocale().toString(now, QLocale::ShortFormat);
  text += QStringLiteral("\n\n");
  text += textContents;
  QTextDocument document;
  // Set as plain text so that a disk name containing something like "<b>" is kept literally and
  // not read as markup.
  document.setPlainText(text);
  return WriteRichText(document);
}
