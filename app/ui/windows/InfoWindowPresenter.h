// What the information windows of a volume, a whole device and a user FileVault image show,
// without widgets: label/value lines built from the drive list, the S.M.A.R.T. device list and
// the FileVault list, a few facts about this computer, and the RTF text saved or copied.
#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>

class RebuildConditionsHost;

// Every text view's one left tab stop, in points: the values line up in a column.
inline constexpr double kInfoTabStopPoints = 160.0;

// The facts about this computer each window ends with.
struct ComputerFacts {
  QString systemVersion;  // empty: the system could not tell
  bool safeBoot = false;
  QString model;          // empty: unknown
  uint64_t installedRAM = 0;
};

// This computer's facts: os-release's name, the firmware's product name, the installed memory.
ComputerFacts CurrentComputerFacts();
QString ComputerFactsText(const ComputerFacts& facts);

struct VolumeInfoText {
  bool known = false;     // the drive list has the BSD name
  QString title;          // the display name; empty when the drive has none
  QString basic;
  QString advanced;
};
// The volume window's two texts for a BSD name of the drive list.
VolumeInfoText BuildVolumeInfoText(const char* bsdName, const RebuildConditionsHost& host);

struct DeviceInfoText {
  bool known = false;     // the S.M.A.R.T. device list has the whole disk
  QString title;
  QString device;
};
// The device window's text for a whole disk's BSD name.
DeviceInfoText BuildDeviceInfoText(const char* bsdName);
// The "Partition Layout" value of a scheme code (1 GUID, 2 Apple, 3 Windows; else empty).
QString PartitionLayoutValue(uint32_t scheme);
// A device's volume names ("A, B") one per line in the value column.
QString VolumeListValue(const std::string& names);

struct FileVaultInfoText {
  bool known = false;
  QString text;
};
// The FileVault window's text for an identifier of the FileVault list.
FileVaultInfoText BuildFileVaultInfoText(const char* identifier);

// The file name the save panel proposes for a window title.
QString InfoSaveNameProposal(const QString& title);
// The saved or copied text: the product's name and version, the date and time, a blank line,
// then the window's texts; as RTF.
QByteArray InfoRTFData(const QString& shortVersion, const QDateTime& now, const QString& textContents);
