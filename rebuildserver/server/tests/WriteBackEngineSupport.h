// What the write-back engine's tests share: small populated volumes of every kind, the
// scavenge and build of one on a loop device as the session makes them, the write-back driven
// as the write-back step drives it (plan, engine, bitmap, the completion update done by the
// test), the judges' view of a volume before and after, and a progress receiver that counts
// steps and cancels on demand.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DirectoryBuilderClass.h"
#include "DirectoryCopyClass.h"
#include "volume/VolumeHandle.h"
#include "ScavengeResults.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "WriteBackSpacePlan.h"
#include "core/ProgressUpdater.h"
#include "volume/VolumeHeaderLocation.h"

namespace wbtest {

// Counts what the engine reports; cancels from the cancelAfter-th poll on (0: never).
class EngineProgress : public ProgressUpdaterClass {
 public:
  void SetStepCount(uint32_t total) override { stepCount = total; }
  void AddSteps(uint32_t count) override { steps += count; }
  void SetDeterminate(uint8_t) override {}
  void Idle() override {}
  void CompletePhase(uint8_t) override { ++phasesCompleted; }
  bool IsCancelRequested() override { return cancelAfter != 0 && ++polls >= cancelAfter; }
  uint32_t stepCount = 0;
  uint64_t steps = 0;
  int phasesCompleted = 0;
  uint64_t polls = 0;
  uint64_t cancelAfter = 0;
};

// A small volume of the kind (ClassicHFS made with hfsutils), filled with a few folders of
// files of several sizes; a fragmented volume when fragment is not 0; with manyFiles, that many
// more small files with long names (HFS Plus), which spread the catalog over dozens of nodes.
// Returns the image path.
std::string MakeFilledVolume(const bwtest::TempDir& dir, bwtest::VolumeKind kind, unsigned fragment = 0,
                             unsigned manyFiles = 0);

// A volume scavenged and built in memory, with what the write-back needs.
struct BuiltVolume {
  BuiltVolume();
  ~BuiltVolume();
  BuiltVolume(const BuiltVolume&) = delete;
  BuiltVolume& operator=(const BuiltVolume&) = delete;

  VolumeInfoBlock header{};   // after the build: the rebuilt header (host order)
  ScavengeResults results;
  VolumeHandle volume;        // the device the scavenge and the build read (outlives the builder)
  DirectoryBuilderClass builder;
  WrapperGeometry wrapper;
  uint64_t volumeOffset = 0;  // bytes from the image's start to the volume (wrapped: the embedded one)
  bool isHFSPlus = false;
  StatusCode scavengeStatus = -1;
  StatusCode buildStatus = -1;

  RAMBTreeClass* Catalog() { return &builder.StateForTests().mFinalCatalogTree; }
  RAMBTreeClass* Extents() { return &builder.StateForTests().mFinalExtentsTree; }
  RAMBTreeClass* Attributes();
  GrowableBuffer* Bitmap();
};
// Scavenges and builds the volume on the device (a loop device over its image).
void ScavengeAndBuild(const std::string& device, const std::string& image, BuiltVolume* out);

// The plan as the write-back step makes it.
struct WriteBackRun {
  bool safe = false;                  // the plan placed every copy
  DirectoryCopyPlan plan;
  StatusCode writeStatus = -1;        // WriteDirectorySafely or WriteDirectoryInPlace
  StatusCode bitmapStatus = -1;       // WriteVolumeBitmap (not run after a failed write)
  int callbacks = 0;                  // phase-one callbacks
};
enum class WriteWay { AsPlanned, InPlace };
// On the volume given, or on a handle opened on the device named.
WriteBackRun RunWriteBack(DirectoryCopyClass& engine, VolumeHandle& volume, BuiltVolume& built, WriteWay way);
WriteBackRun RunWriteBack(DirectoryCopyClass& engine, const std::string& device, BuiltVolume& built, WriteWay way);

// The completion update the write-back step makes after the bitmap: both header copies marked
// cleanly unmounted and consistent (on the image, its loop device detached).
void MarkClean(const std::string& image, const BuiltVolume& built);
// The attributes of the volume's primary and alternate headers, read from the image.
uint32_t PrimaryAttributes(const std::string& image, const BuiltVolume& built);
uint32_t AlternateAttributes(const std::string& image, const BuiltVolume& built);

// What the judges read of a volume: The Sleuth Kit's tree and every file's data fork as its
// size and digest, the journal's own files left out (HFS: hfsutils' listing and files).
struct JudgedView {
  std::vector<std::string> items;
  std::vector<std::string> contents;
};
// withContents false: the listing only.
JudgedView Judge(const std::string& image, bool isHFSPlus, uint64_t volumeOffset, bool withContents);
// Every regular file of the host tree MakeFilledVolume filled an HFS Plus volume from, as
// Judge gives the contents.
std::vector<std::string> TreeContents(const bwtest::TempDir& dir);

// The whole image's bytes.
std::string ImageBytes(const std::string& image);
// The allocation blocks in which two images differ (blocks of the volume at volumeOffset);
// offsets outside the allocation blocks are given as -1 once.
std::vector<int64_t> ChangedBlocks(const std::string& before, const std::string& after, const BuiltVolume& built);
// Whether block n is in use in the bitmap.
bool BlockInUse(const GrowableBuffer* bitmap, uint64_t block);

}  // namespace wbtest
