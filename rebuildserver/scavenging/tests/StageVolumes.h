// What the scavenging stage's volume tests share: running the stage over a volume image on a
// loop device, reading what the harvest holds, and the independent views of the same volume
// (hfsfixture list, The Sleuth Kit, the trees' own header records read from the image bytes).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "DirectoryScavengerClass.h"
#include "ScavengeResults.h"
#include "core/ProgressUpdater.h"

namespace scavtest {

// A progress receiver that asks to cancel after a number of idle calls (never when 0).
class TestProgress : public ProgressUpdaterClass {
 public:
  explicit TestProgress(uint64_t cancelAfterIdles = 0) : mCancelAfter(cancelAfterIdles) {}
  void SetStepCount(uint32_t) override {}
  void AddSteps(uint32_t) override {}
  void SetDeterminate(uint8_t) override {}
  void Idle() override { ++mIdles; }
  bool IsCancelRequested() override { return mCancelAfter != 0 && mIdles >= mCancelAfter; }
  uint64_t Idles() const { return mIdles; }

 private:
  uint64_t mCancelAfter;
  uint64_t mIdles = 0;
};

// One run of the stage over an image (attached read-only to a loop device for the run).
struct StageRun {
  StageRun() { ClearScavengeResults(&results); }
  ~StageRun() { ReleaseScavengeResults(&results); }
  StageRun(const StageRun&) = delete;
  StageRun& operator=(const StageRun&) = delete;

  StatusCode status = -1;
  int32_t privateCode = 0;
  ScavengeResults results;
  bool ioError = false;
  int32_t trust = -1;
  uint64_t idles = 0;   // progress idle calls of the run
  bool attributesDamaged = false;
  // The trust report sent: message code, sub code, disk value, one entry per sender call
  // (0 for the end of the entry).
  std::vector<uint32_t> report;
};
void RunStage(const std::string& image, StageRun* run, bool force = false, uint64_t cancelAfterIdles = 0);
// The same on a device given by its kernel name; with headerDevice, the volume header (and
// where the volume starts) is read from that device instead, as the session's header
// validator would give it.
void RunStageOnDevice(const std::string& device, StageRun* run, bool force = false, uint64_t cancelAfterIdles = 0,
                      const std::string& headerDevice = "",
                      const std::function<void(VolumeInfoBlock*)>& editHeader = nullptr);

// What the harvest holds of the catalog.
struct CatalogHarvest {
  std::set<uint32_t> items;           // CNIDs of folder and file records
  std::set<uint32_t> folderThreads;   // CNIDs named by folder threads (HFS: and file threads)
  std::multiset<uint16_t> levels;     // every entry's level
  size_t salvaged = 0;                // entries in the salvage lists
};
CatalogHarvest ReadCatalogHarvest(const ScavengeResults& results, bool hfsPlus);

// The keys of every extents record, harvested or salvaged: (file ID, fork type, start block).
std::set<std::tuple<uint32_t, uint8_t, uint32_t>> ExtentKeys(const ScavengeResults& results);
// The keys of every attribute record, harvested or salvaged: (file ID, start block, name).
std::set<std::tuple<uint32_t, uint32_t, std::u16string>> AttributeKeys(const ScavengeResults& results);

// Every entry of a list (null: none).
std::vector<const void*> Entries(const QFList* list);
size_t CountOf(const QFList* list);

// The CNIDs hfsfixture list shows, and those fls shows (its metadata files left out).
std::set<uint32_t> ListedCNIDs(const std::string& image);
std::set<uint32_t> FlsCNIDs(const std::string& image);

// The leaf record count a B-tree's header record gives, read from the image's bytes
// (fileID 3, 4 or 8) of a plain HFS Plus volume; -1 when the file is absent.
int64_t HeaderLeafRecords(const std::string& image, uint32_t fileID);
// The image byte ranges a plain HFS Plus volume's special file covers (its header record's
// extents).
std::vector<std::pair<uint64_t, uint64_t>> SpecialFileBytes(const std::string& image, uint32_t fileID);

}  // namespace scavtest
