// WrapperClass: the HFS wrapper around an embedded HFS Plus volume between the 'Wrp1' check and
// the 'Wrp3' rebuild. The check opens the wrapper's own catalog and looks for its System and
// Finder files and the root folder's name; the rebuild writes a fresh wrapper (bitmap, extents
// overflow tree recording the embedded volume, catalog with the root folder and the two system
// files, master directory blocks) in place around the untouched embedded volume.
#pragma once
#include <cstdint>
#include <vector>

#include "core/StatusCodes.h"
#include "volume/VolumeHeaderLocation.h"

// Report items of the wrapper.
constexpr uint32_t kReportWrapperDamaged = 0x49D449D5;     // items 18900, 18901
constexpr uint32_t kReportWrapperSystemNine = 0x49D849D9;  // items 18904, 18905
constexpr uint32_t kWrapperCatalogSubCode = 1890201;
constexpr uint32_t kWrapperSystemFilesSubCode = 1890202;
constexpr uint32_t kWrapperWriteIOErrorSubCode = 1090002;

class WrapperClass {
 public:
  WrapperClass();
  WrapperClass(const WrapperClass&) = delete;
  WrapperClass& operator=(const WrapperClass&) = delete;

  // Checks the wrapper of the validated master directory block (host order). The check's
  // status, else the unmount's; kNotAWrapperErr when the block is no HFS
  // wrapper. A missing block or name
  // leaves kParamErr in mStatus and answers 0.
  StatusCode Validate(const VolumeInfoBlock* mdbBlock, const char* bsdName, bool checkSystemFiles);
  // Writes a fresh wrapper around the embedded volume. mStatus when already set.
  StatusCode Rebuild();

  VolumeInfoBlock mMDB{};
  VolumeInfoBlock* mMDBPtr = &mMDB;
  StatusCode mStatus = 0;
  uint8_t mNeedsRebuild = 0;
  uint8_t mIOErrorSeen = 0;
  char mBSDName[128] = {};
  uint8_t mCheckSystemFiles = 0;
  // Whether the last rebuild wrote anything to the device (the final header rewrite is made
  // only then).
  uint8_t mWroteWrapper = 0;

 private:
  StatusCode CheckSystemFiles();
  StatusCode RebuildCore();
  StatusCode RewriteHeaders(StatusCode result);
  void ReportDamage(uint32_t messageCode, uint32_t subCode);
  void ReportWriteError();
  StatusCode WriteBothHeaders();
  StatusCode LoadSystemData(std::vector<uint8_t>* data, uint64_t* size);
  uint8_t mUnmounted = 0;
};
