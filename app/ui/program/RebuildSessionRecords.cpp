// The controller's records of the rebuilds of one run.
#include "RebuildSessionRecords.h"

#include <cstring>

// Keeps the outcomes of a run's rebuilds in a plain vector and converts the fixed-size data around
// them: the server's finish record, the saved report's path and the disk-image request. Entries
// are searched in the order they were added, so the first match wins and a later duplicate stays
// hidden behind it. The request's name is cut from its stored path, so the path has to be in place
// first.
void RebuildSessionResults::RemoveForDisk(const std::string& bsdName) {
  if (bsdName.empty()) return;
  for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
    if (it->bsdName == bsdName) {
      // Erasing invalidates the iterator, so the loop has to be left at once.
      mEntries.erase(it);
      return;
    }
  }
}

void RebuildSessionResults::UpdateForCompletedRebuild(const std::string& bsdName, uint32_t oldDate, uint32_t newDate,
                                                      int32_t resultCode, bool finishedSuccessfully) {
  for (RebuildResultInfo& entry : mEntries) {
    if (entry.bsdName != bsdName) continue;
    // With old date 100 and new date 200, an entry dated 100 becomes 200; the same report arriving
    // again matches on 200 and adds no duplicate.
    if (entry.driveCreationDate != newDate && entry.driveCreationDate != oldDate) continue;
    entry.driveCreationDate = newDate;
    entry.resultCode = (resultCode == 0 && !finishedSuccessfully) ? -128 : resultCode;
    return;
  }
  mEntries.push_back({bsdName, newDate, resultCode});
}

std::optional<int32_t> RebuildSessionResults::ResultCodeOf(const std::string& bsdName, uint32_t creationDate) const {
  for (const RebuildResultInfo& entry : mEntries)
    if (entry.driveCreationDate == creationDate && entry.bsdName == bsdName) return entry.resultCode;
  return std::nullopt;
}

std::optional<RebuildFinishRecord> ParseRebuildFinishRecord(const uint8_t* data, size_t length) {
  // The exact length makes every fixed offset below, up to 131, readable.
  if (data == nullptr || length != kRebuildFinishedRecordSize) return std::nullopt;
  RebuildFinishRecord message;
  // The name field is 128 bytes; a record without its terminator gives its first 127.
  size_t nameLength = 0;
  while (nameLength < 127 && data[nameLength] != 0) ++nameLength;
  message.bsdName.assign(reinterpret_cast<const char*>(data), nameLength);
  message.journalNotRestored = data[128] != 0;
  message.externalJournalMoved = data[129] != 0;
  message.previewMediaRemain = data[130] != 0;
  message.couldNotMount = data[131] != 0;
  return message;
}

QString AutosaveReportPath(const QString& mountPoint, const QString& prefix, const QString& dateText) {
  QString date = dateText;
  date.replace(QLatin1Char(':'), QLatin1Char('.'));
  date.replace(QLatin1Char('/'), QLatin1Char('.'));
  // A '/' in the prefix would name a folder, so it is replaced too: "A/B " with "1/2 10:30" gives
  // "A.B 1.2 10.30".
  QString name = prefix + date;
  name.replace(QLatin1Char('/'), QLatin1Char('.'));
  return mountPoint + QLatin1Char('/') + name + QStringLiteral(".txt");
}

bool SetDiskImageRequestPath(RebuildDiskImageRequest* request, const std::string& path) {
  // One byte stays free for the terminator: 2047 bytes fit, 2048 are refused and leave the request
  // unchanged.
  if (path.size() >= sizeof(request->imagePath)) return false;
  std::memset(request->imagePath, 0, sizeof(request->imagePath));
  std::memcpy(request->imagePath, path.data(), path.size());
  SetDiskImageRequestName(request);
  return true;
}

void SetDiskImageRequestName(RebuildDiskImageRequest* request) {
  const size_t pathLength = strnlen(request->imagePath, sizeof(request->imagePath) - 1);
  size_t start = 0;
  // For "/a/b.dmg" start ends at 3 and the name is "b.dmg"; a path ending in '/' gives an empty
  // name.
  for (size_t i = 0; i < pathLength; ++i)
    if (request->imagePath[i] == '/') start = i + 1;
  size_t nameLength = pathLength - start;
  if (nameLength > sizeof(request->imageName) - 1) nameLength = sizeof(request->imageName) - 1;
  std::memset(request->imageName, 0, sizeof(request->imageName));
  std::memcpy(request->imageName, request->imagePath + start, nameLength);
}
