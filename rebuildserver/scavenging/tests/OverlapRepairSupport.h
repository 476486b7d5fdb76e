// What the overlap repair tests share: small populated HFS Plus volumes on loop devices, the
// root's files found and edited through the volume's own trees (two files made to share
// blocks as a rebuild leaves them, Finder types set, free space used up), and a progress
// receiver that records the totals and steps it is given.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AfterWriteRepairs.h"
#include "BuildFindings.h"
#include "RebuiltDirectory.h"
#include "volume/VolumeHandle.h"
#include "LoopDevice.h"
#include "TempDir.h"
#include "core/ProgressUpdater.h"

namespace overlaptest {

// One item of the host tree copied onto the volume: a file of data, a folder, or a symbolic
// link (data is its target).
struct HostItem {
  std::string path;
  enum Kind { File, Folder, Symlink } kind = File;
  std::string data;
};

// A populated 16 MB HFS Plus volume (4 KiB blocks) on a loop device.
struct Volume {
  Volume(const bwtest::TempDir& dir, const std::vector<HostItem>& items);
  std::string image;
  std::unique_ptr<bwtest::LoopDevice> loop;
  std::string Device() const { return loop->Name(); }
};

// A root item's CNID and its data fork's first extent (0s for a folder).
struct RootItem {
  uint32_t cnid = 0;
  BuilderExtent first{};
  uint32_t dataBlocks = 0;
};
RootItem FindRootItem(const std::string& device, const std::string& name);
// Points the data fork of `changed` (whose blocks fit in one extent) at `blocks` blocks of the
// other item starting `offset` blocks into its first extent, and gives up its own blocks in the
// bitmap: the two then share blocks as a rebuilt directory leaves them.
void ShareBlocks(const std::string& device, const std::string& changed, const std::string& other, uint32_t offset);
// Sets a root file's Finder type and creator.
void SetFinderType(const std::string& device, const std::string& name, const char (&type)[5],
                   const char (&creator)[5]);
// Marks every free block of the volume in use; the extents that were free.
std::vector<BuilderExtent> UseAllFreeSpace(const std::string& device);
// Frees every other block of the extents (which no file owns): free space in one-block runs.
void FreeEveryOtherBlock(const std::string& device, const std::vector<BuilderExtent>& extents);
// Every extent of a root file's data fork, its overflow records included.
std::vector<BuilderExtent> DataExtents(const std::string& device, const std::string& name);
// The volume header's attribute bits and free block count.
uint32_t HeaderAttributes(const std::string& device);
uint32_t HeaderFreeBlocks(const std::string& device);

// Records what the overlap repair gives the progress object.
class RecordingProgress : public ProgressUpdaterClass {
 public:
  void SetStepCount(uint32_t) override {}
  void AddSteps(uint32_t count) override { added += count; }
  void ResetStepCount(uint32_t total) override { resetTotal = total; }
  void CompletePhase(uint8_t) override { ++phasesCompleted; }
  void SetDeterminate(uint8_t) override {}
  void Idle() override {}
  uint64_t added = 0;
  int64_t resetTotal = -1;
  int phasesCompleted = 0;
};

// The repairs after the write on the volume's device, over a rebuilt directory without trees
// and a findings record that holds only an overlap map of the pairs given (in the map's order)
// and the special names a build hands over; no builder is involved.
struct RepairsOn {
  RepairsOn(const std::string& device, const std::vector<OverlapPair>& pairs);
  // The pairs not yet worked off.
  size_t PairsLeft() const;
  VolumeHandle volume;
  RebuiltDirectory rebuilt;
  std::unique_ptr<BuildFindings> findings;
  std::unique_ptr<AfterWriteRepairs> repairs;
};

// A findings record's contents for an HFS Plus volume with the special names a build hands over.
BuildFindings::Contents HFSPlusFindings();

}  // namespace overlaptest
