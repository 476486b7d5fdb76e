// The header and the extents overflow and catalog B-trees of one volume on a device, opened
// together: the header is read at the device's start (the HFS Plus volume inside an HFS wrapper
// is found through the wrapper's embedded extent) and both trees opened on the files the
// header names, with the node checks and key orders of the volume's kind.
#pragma once
#include <cstdint>

#include "volume/DiskFileBTreeClass.h"
#include "volume/DiskFileIOClass.h"
#include "core/StatusCodes.h"
#include "volume/VolumeHeaderLocation.h"

enum class VolumeKindWanted {
  HFSPlus,  // an HFS Plus or HFSX volume, plain or inside an HFS wrapper
  HFS,      // the HFS volume at the device's start (a wrapper itself included)
  Any,      // HFS Plus where there is one, else HFS
};

class VolumeTrees {
 public:
  VolumeTrees() = default;
  ~VolumeTrees() { Close(); }
  VolumeTrees(const VolumeTrees&) = delete;
  VolumeTrees& operator=(const VolumeTrees&) = delete;

  // 0; kVolumeVersionErr when HFS Plus is wanted and the volume is not 'H+' version 4 or 'HX'
  // version 5 (with Any: an HFS Plus or HFSX header of another version); kNoHFSHeaderErr when HFS
  // is wanted and sector 2 holds no master directory block, when Any finds no header at all, or
  // when a wrapper's inner header is missing; kParamErr for a missing name; the statuses of the
  // header read, the file mapping and the trees. On failure nothing stays open.
  StatusCode Open(const char* bsdName, VolumeKindWanted kind);
  // The same on a device given (a volume handle's): the trees read through copies of it.
  StatusCode Open(const DiskDevice& device, VolumeKindWanted kind);
  // The fewest node buffers the catalog tree's cache keeps (for the next Open; 0: the default).
  void SetCatalogNodeBuffers(uint32_t count) { mCatalogTree.SetMinimumNodeBuffers(count); }
  // Closes both trees and their files; the first failure of the trees.
  StatusCode Close();

  bool IsOpen() const { return mOpen; }
  bool IsHFSPlus() const { return mIsHFSPlus; }
  VolumeInfoBlock* Header() { return &mHeader; }
  // Sectors from the device's start to the volume (the embedded volume of a wrapper).
  uint32_t EmbeddedOffset() const { return mEmbeddedOffset; }
  DiskFileBTreeClass* Catalog() { return &mCatalogTree; }
  DiskFileBTreeClass* Extents() { return &mExtentsTree; }

 private:
  StatusCode ReadHeader(const DiskDevice& device, VolumeKindWanted kind);

  VolumeInfoBlock mHeader{};
  uint32_t mEmbeddedOffset = 0;
  bool mIsHFSPlus = false;
  bool mOpen = false;
  DiskFileIOClass mExtentsFile, mCatalogFile;
  DiskFileBTreeClass mExtentsTree, mCatalogTree;
};
