// Fills an empty HFS Plus or HFSX volume, as mkfs.hfsplus leaves it (plain, journaled or case
// sensitive), with a host folder tree, the way mke2fs -d fills ext4. Folders, files with their
// data, symbolic links, extended attributes (inline or as fork data), resource forks and Finder
// info are stored as macOS stores them; host files sharing an inode become one inode file in
// the private "HFS+ Private Data" folder with a link file for each name. Every check comes
// before the first write, so a refused tree leaves the volume as it was.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BlockAllocator.h"
#include "BlockWriter.h"
#include "CatalogRecords.h"
#include "io/DiskDevice.h"
#include "hfs/HFSKeys.h"
#include "HostTree.h"
#include "TreeBuilder.h"
#include "volume/VolumeHeaderLocation.h"

class VolumeWriter {
 public:
  // Reads the volume on the kernel block device and checks that it is an HFS Plus or HFSX
  // volume holding nothing but its root folder (and its journal's files). fragmentBlocks > 0
  // lays out every fork in extents of at most that many blocks. Throws PopulateError.
  VolumeWriter(const std::string& bsdName, uint32_t fragmentBlocks);
  ~VolumeWriter();

  // Copies the tree into the volume. Throws PopulateError.
  void Populate(const HostTree& tree);

 private:
  struct ForkPlan;
  struct AttributePlan;
  struct ItemPlan;
  struct KeptRecord {
    TreeBytes key;
    TreeBytes data;
  };

  void ReadVolumeHeader();
  void CheckJournal();
  void ReadCatalog();
  std::vector<uint8_t> ReadAllocationFile();

  void PlanItems(const HostTree& tree);
  void CheckNameCollisions();
  void PlanAttributes(const HostTree& tree);
  void AllocateForks();
  CatalogCommon CommonFor(const ItemPlan& plan, const HostTree& tree);
  void BuildCatalog(TreeBuilder& catalog, const HostTree& tree);
  void BuildExtents(TreeBuilder& extents);
  void BuildAttributes(TreeBuilder& attributes);
  // Lays out a rebuilt tree over its special file (grown where needed) and queues its bytes.
  void PlaceTree(TreeBuilder& tree, HFSPlusForkData& fork, const std::string& what);
  // Writes the forks, the B-tree files and the allocation file.
  void WriteEverything();
  void WriteFork(BlockWriter& writer, const ForkPlan& fork, const std::string& what);
  void WriteVolumeHeaders();

  DiskDevice mDevice;
  uint32_t mFragmentBlocks;
  VolumeInfoBlock mHeader{};  // host order
  uint32_t mBlockSize = 0;
  uint32_t mTotalBlocks = 0;
  bool mHFSX = false;
  KeyCompareProc mCatalogOrder = nullptr;
  HFSPlusForkData mAllocationFork, mExtentsFork, mCatalogFork, mAttributesFork;
  // Every extent of a catalog that grew past its eight (fragmented volumes only).
  ExtentList mCatalogExtents;
  TreeGeometry mExtentsGeometry, mCatalogGeometry, mAttributesGeometry;

  HFSName mVolumeName;
  std::vector<KeptRecord> mKeptRecords;   // the root thread, the journal's files and threads
  std::vector<HFSName> mKeptRootNames;    // the journal's files

  std::vector<ItemPlan> mPlans;           // mPlans[0] is the root folder
  int mPrivateFolder = -1;                // plan of the hard links' private folder
  uint32_t mNextCatalogID = 0;
  uint64_t mEncodings = 0;                // encodingsBitmap bits of the names written
  uint32_t mRootCreateDate = 0;           // HFS date (UTC) the root folder was created
  uint32_t mPrivateFolderDate = 0;        // HFS date of the private folder and the link files
  uint32_t mDateAdded = 0;                // Unix date every copied item was added

  std::unique_ptr<BlockAllocator> mAllocator;
  std::vector<std::pair<HFSPlusForkData*, std::vector<uint8_t>>> mTreeFiles;
};
