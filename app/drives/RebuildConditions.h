// Whether the directory of a drive of the drive list, or of a FileVault image of the
// encrypted-volume list, can be rebuilt now, with the reasons the Directory view and the
// information windows show in green or red, and the name of a drive's file system. Computed
// afresh on every call from the records and four answers of the application controller.
// Main thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "DriveInfoClass.h"
#include "FileVaultInfoClass.h"

// The ready colour is the calibrated RGB (0.13, 0.47, 0.1), alpha 1; the other is the
// system red.
enum class RebuildStatusColor : uint8_t { kReady, kRed };
inline constexpr double kReadyColorRed = 0.13;
inline constexpr double kReadyColorGreen = 0.47;
inline constexpr double kReadyColorBlue = 0.1;

// One reason line.
struct RebuildStatus {
  bool canRebuild = false;
  RebuildStatusColor color = RebuildStatusColor::kRed;
  std::string reason;
  bool operator==(const RebuildStatus&) const = default;
};

// What the application controller answers about the operations running now.
class RebuildConditionsHost {
 public:
  virtual ~RebuildConditionsHost() = default;
  // A rebuild or file test operation exists, or the rebuild server is busy with a task other
  // than a disk-image rebuild or a drive-list build.
  virtual bool isBusy() const = 0;
  virtual bool isRebuilding() const = 0;
  virtual bool isRebuildingDiskImage() const = 0;
  // The status of the drive's last rebuild since the application started (matched by BSD
  // name and creation date); false when there was none.
  virtual bool resultCodeOfDrive(const DriveInfoClass& drive, int32_t* code) const = 0;
  virtual std::string appName() const = 0;
};

// The answer for a BSD name of the drive list, else an identifier of the encrypted-volume
// list (a drive wins); false with no lines for an unknown or null name. reasons (optional)
// is emptied first.
bool CanRebuild(const RebuildConditionsHost& host, const char* name, std::vector<RebuildStatus>* reasons);
bool CanRebuildDrive(const RebuildConditionsHost& host, const DriveInfoClass* drive,
                     std::vector<RebuildStatus>* reasons);
bool CanRebuildFileVault(const RebuildConditionsHost& host, const FileVaultInfoClass* fileVault,
                         std::vector<RebuildStatus>* reasons);
// The name of the drive's file system ("Mac OS Extended (Journaled)", ...).
std::string FileSystemString(const DriveInfoClass& drive);
