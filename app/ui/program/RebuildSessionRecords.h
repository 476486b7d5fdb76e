// The records the controller keeps about the rebuilds of one run: the result of every drive
// rebuilt, the server's end-of-rebuild record as it arrives, the disk-image request, and the
// name of the report saved without asking at the root of a rebuilt volume.
#pragma once
#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One drive rebuilt in this run. The creation date (HFS seconds) identifies the drive across
// renames and re-attachments.
struct RebuildResultInfo {
  std::string bsdName;
  uint32_t driveCreationDate = 0;
  int32_t resultCode = 0;  // 0 success; -128, 2151, 2192 cancelled or not finished; else the error
};

class RebuildSessionResults {
 public:
  // Removes the first entry of that name (nothing for an empty name).
  void RemoveForDisk(const std::string& bsdName);
  // Records a rebuild's end: the first entry of that name whose date is the new or the old one
  // takes the new date and the code (-128 for a code of 0 from a rebuild that did not finish);
  // without one an entry is added with the code as it is.
  void UpdateForCompletedRebuild(const std::string& bsdName, uint32_t oldDate, uint32_t newDate, int32_t resultCode,
                                 bool finishedSuccessfully);
  // The code of the entry with that name and date.
  std::optional<int32_t> ResultCodeOf(const std::string& bsdName, uint32_t creationDate) const;
  const std::vector<RebuildResultInfo>& Entries() const { return mEntries; }

 private:
  std::vector<RebuildResultInfo> mEntries;
};

// The server's end-of-rebuild record ('ROpF'), exactly 132 bytes.
inline constexpr size_t kRebuildFinishedRecordSize = 132;
struct RebuildFinishRecord {
  std::string bsdName;  // at most 127 bytes, up to the first NUL
  bool journalNotRestored = false;
  bool externalJournalMoved = false;
  bool previewMediaRemain = false;
  bool couldNotMount = false;
};
// Nothing when the data is not exactly one record long.
std::optional<RebuildFinishRecord> ParseRebuildFinishRecord(const uint8_t* data, size_t length);

// The path of a report saved without asking: mountPoint "/" prefix date ".txt", where the
// date's ':' and '/' both become '.' so the name stays one file at the volume's root.
QString AutosaveReportPath(const QString& mountPoint, const QString& prefix, const QString& dateText);

// The disk image a rebuild was asked for, from its choice to the end of the rebuild.
struct RebuildDiskImageRequest {
  uint8_t attachedBefore = 2;  // 0 not attached, 1 attached, 2 not yet known
  uint8_t mountedBefore = 2;   // 0, 1, or 2 not yet known
  uint8_t stateBytes[6] = {};
  char bsdName[128] = {};
  char imagePath[2048] = {};
  char imageName[512] = {};
};
// Fills the image path (at most 2047 bytes) and its last component (at most 511); false when
// the path does not fit.
bool SetDiskImageRequestPath(RebuildDiskImageRequest* request, const std::string& path);
// The image name as the text after the path's last '/', at most 511 bytes.
void SetDiskImageRequestName(RebuildDiskImageRequest* request);
