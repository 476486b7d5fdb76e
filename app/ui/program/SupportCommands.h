// What the Support menu carries out: the option bits it keeps, the two partition-map repairs of
// the disk selected in the Directory view and the dumps of a disk's directory data into a file.
// Every sector is read and written by the rebuild server (the global link); the program opens
// no disk itself.
#pragma once
#include <QString>
#include <QUrl>
#include <cstdint>

class MainWindowController;
class PlixAppController;
class QAction;

// The bits of SupportOptions::flags: the Support menu is shown, then the seven options the next
// rebuild reads.
namespace supportoption {
inline constexpr uint32_t kCurrentlyShown = 1u << 0;
inline constexpr uint32_t kIgnoreAltVIB = 1u << 1;
inline constexpr uint32_t kIgnoreMainVIB = 1u << 2;
inline constexpr uint32_t kDeleteDesktopFiles = 1u << 3;
inline constexpr uint32_t kClearJunkedVHs = 1u << 4;
inline constexpr uint32_t kClearJournalingBit = 1u << 5;
inline constexpr uint32_t kVIBGetFromJournalBit = 1u << 6;
inline constexpr uint32_t kRescueBigTMDriveBit = 1u << 7;
inline constexpr uint32_t kAllOptions = 0xFEu;
}  // namespace supportoption

// The Support menu's item tags.
namespace supporttag {
inline constexpr int kIgnoreAltVIB = 9002;
inline constexpr int kIgnoreMainVIB = 9003;
inline constexpr int kDeleteDesktopFiles = 9004;
inline constexpr int kSaveDirectoryData = 9005;
inline constexpr int kSaveVolumeInformation = 9006;
inline constexpr int kClearJunkedVHs = 9007;
inline constexpr int kClearJournalingBit = 9008;
inline constexpr int kVIBGetFromJournalBit = 9009;
inline constexpr int kRescueBigTMDriveBit = 9010;
inline constexpr int kRepairGPTFromBackup = 9011;
inline constexpr int kWriteNewMBR = 9012;
}  // namespace supporttag

// The option bit a toggle item stores its state into; 0 for a tag that is no toggle.
uint32_t SupportOptionBitForTag(int tag);

// A menu item's state: off, on, or mixed (anything else). The item keeps it in a property of its
// own and shows it as its check mark (on: checked); Qt's own toggling of the mark on a click is
// overridden by the state the controller sets.
inline constexpr int kMenuItemOff = 0;
inline constexpr int kMenuItemOn = 1;
inline constexpr int kMenuItemMixed = -1;
int MenuItemState(const QAction* item, int stateWhenUnset = kMenuItemOff);
void SetMenuItemState(QAction* item, int state);

// The sections of the two dumps.
inline constexpr uint32_t kDirectoryDataSections = 0x33FF;
inline constexpr uint32_t kVolumeInformationSections = 0x103D;

// No disk to repair or it does not qualify (ENODEV); no server link (EINVAL); no drive record
// (ENXIO); a destination that is no local path of at most 2047 bytes (ENOENT).
inline constexpr int32_t kSupportNoDiskErr = 19;
inline constexpr int32_t kSupportNoLinkErr = 22;
inline constexpr int32_t kSupportNoRecordErr = 6;
inline constexpr int32_t kSupportBadPathErr = 2;

enum class PartitionMapRepair { kNewMBR, kGPTFromBackup };

// Repairs the partition map of the disk selected in window's Directory view, which must be the
// current view and whose drive record must be flagged as having a damaged map. Success shows
// alert 2531; every failure logs why and shows alert 2532 with the status. The status.
int32_t RepairSelectedPartitionMap(MainWindowController* window, PartitionMapRepair repair);

// Sends one dump request for the device bsdName to the rebuild server: the file at destination,
// written in transfers of at most maxBytesPerWrite bytes. The link's status, else the server's
// result.
int32_t DumpDirPartsWait(uint32_t sectionFlags, const QUrl& destination, uint32_t maxBytesPerWrite,
                         const char* bsdName);

// The dump of the disk selected in window: the save panel (its default name, title and prompt,
// each may be empty), then the dump under a progress sheet. A failure shows alert 1003 with the
// status. app's busy count rises for the whole command and the index manager is suspended. The
// status (0 too when the user cancelled the panel).
int32_t DumpSelectedDiskParts(PlixAppController* app, MainWindowController* window, uint32_t sectionFlags,
                              const QString& defaultName, const QString& title, const QString& prompt);
