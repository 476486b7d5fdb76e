// WrapperClass: the HFS wrapper around an embedded HFS Plus volume between the 'Wrp1' check and
// the 'Wrp3' rebuild. The check opens the wrapper's own catalog and looks for its System and
// Finder files and the root folder's name; the rebuild writes a fresh wrapper (bitmap, extents
// overflow tree recording the embedded volume, catalog with the root folder and the two system
// files, master directory blocks) in place around the untouched embedded volume.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/StatusCodes.h"
#include "protocol/ReportItemCatalog.h"
#include "volume/VolumeHeaderLocation.h"

class DiskDevice;
class VolumeHandle;

// Report items of the wrapper.
constexpr uint32_t kReportWrapperDamaged = reportcatalog::CodeFor(reportcatalog::kWrapperDamaged);
constexpr uint32_t kReportWrapperSystemNine = reportcatalog::CodeFor(reportcatalog::kWrapperSystemNine);
constexpr uint32_t kWrapperCatalogSubCode = reportcatalog::kSubWrapperCatalog;
constexpr uint32_t kWrapperSystemFilesSubCode = reportcatalog::kSubWrapperSystemFiles;
constexpr uint32_t kWrapperWriteIOErrorSubCode = reportcatalog::kSubReadErrorWrapperWrite;

// Finds the path of a resource of the server's bundle by name (what the server's
// GetResourcePath answers).
using WrapperResourcePathProc = std::function<StatusCode(const char* name, char* output, size_t size)>;

class WrapperClass {
 public:
  WrapperClass();
  WrapperClass(const WrapperClass&) = delete;
  WrapperClass& operator=(const WrapperClass&) = delete;

  // Checks the wrapper of the validated master directory block (host order) on the volume,
  // which the object keeps for the rebuild (the caller keeps it open meanwhile); reports go to
  // the volume's report sink. The check's status, else the unmount's; kNotAWrapperErr when the
  // block is no HFS wrapper. A missing block or a volume without a device leaves kParamErr in
  // mStatus and answers 0.
  StatusCode Validate(const VolumeInfoBlock* mdbBlock, VolumeHandle& volume, bool checkSystemFiles);
  // Writes a fresh wrapper around the embedded volume, its System file's data found through
  // resourcePath (no System file without one). mStatus when already set.
  StatusCode Rebuild(const WrapperResourcePathProc& resourcePath);

  VolumeInfoBlock mMDB{};
  VolumeInfoBlock* mMDBPtr = &mMDB;
  StatusCode mStatus = 0;
  uint8_t mNeedsRebuild = 0;
  uint8_t mIOErrorSeen = 0;
  VolumeHandle* mVolumePtr = nullptr;
  uint8_t mCheckSystemFiles = 0;
  // Whether the last rebuild wrote anything to the device (the final header rewrite is made
  // only then).
  uint8_t mWroteWrapper = 0;

 private:
  StatusCode CheckSystemFiles();
  StatusCode RebuildCore(const WrapperResourcePathProc& resourcePath);
  StatusCode RewriteHeaders(StatusCode result);
  void ReportDamage(uint32_t messageCode, uint32_t subCode);
  void ReportWriteError();
  StatusCode WriteBothHeaders();
  StatusCode LoadSystemData(const WrapperResourcePathProc& resourcePath, std::vector<uint8_t>* data, uint64_t* size);
  DiskDevice& Device();
  const char* Label() const;
  uint8_t mUnmounted = 0;
};
