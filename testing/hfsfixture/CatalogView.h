// What hfsfixture's list and cat share: a volume image attached read-only on a loop device
// with its header and catalog and extents trees open, and the look-up of an item by its folder
// and name. The items of a catalog and the escaping of paths are the test support's
// (CatalogListing.h), so that the tests list trees built in memory the same way.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CatalogListing.h"
#include "LoopDevice.h"
#include "core/StatusCodes.h"
#include "volume/VolumeHandle.h"
#include "volume/VolumeTrees.h"

namespace hfsfixture {

// An image file on a read-only loop device and the volume on it (HFS Plus, HFSX, classic HFS,
// or the HFS Plus volume inside an HFS wrapper).
class ImageVolume {
 public:
  // Throws std::runtime_error with a message when the image cannot be attached or opened.
  explicit ImageVolume(const std::string& image);
  ~ImageVolume();

  // The loop device's, opened once: the trees and every fork read through copies of it.
  const DiskDevice& Device() const { return mVolume.Device(); }
  VolumeTrees& Trees() { return mTrees; }
  bool IsHFSPlus() const { return mTrees.IsHFSPlus(); }

 private:
  std::unique_ptr<bwtest::LoopDevice> mLoop;
  VolumeHandle mVolume;
  VolumeTrees mTrees;
};

// The items of a catalog and the escaping of paths, shared with the tests.
using bwtest::CatalogItem;
using bwtest::EscapePath;
using bwtest::ItemFromRecord;
using bwtest::ItemKind;
using bwtest::UnescapePath;

// The folder or file record at (parent, name); name is UTF-8 with ':' for a '/' in the name.
// 0, kBTRecordNotFoundErr when there is none, or the conversion's or the tree's status.
StatusCode LookUpItem(ImageVolume& volume, uint32_t parentID, const std::string& name, CatalogItem* item,
                      std::vector<uint8_t>* keyOut);

}  // namespace hfsfixture
