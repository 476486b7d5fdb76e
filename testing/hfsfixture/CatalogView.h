// What hfsfixture's list and cat share: a volume image attached read-only on a loop device
// with its header and catalog and extents trees open, the items of its catalog (kind, CNID,
// fork sizes, link targets), names between the catalog and UTF-8, and the escaping of paths.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LoopDevice.h"
#include "core/StatusCodes.h"
#include "volume/VolumeTrees.h"

namespace hfsfixture {

// An image file on a read-only loop device and the volume on it (HFS Plus, HFSX, classic HFS,
// or the HFS Plus volume inside an HFS wrapper).
class ImageVolume {
 public:
  // Throws std::runtime_error with a message when the image cannot be attached or opened.
  explicit ImageVolume(const std::string& image);
  ~ImageVolume();

  const std::string& DeviceName() const { return mDeviceName; }
  VolumeTrees& Trees() { return mTrees; }
  bool IsHFSPlus() const { return mTrees.IsHFSPlus(); }

 private:
  std::unique_ptr<bwtest::LoopDevice> mLoop;
  std::string mDeviceName;
  VolumeTrees mTrees;
};

enum class ItemKind { Folder, File, Symlink, HardLink, DirLink };

// One folder or file record of the catalog.
struct CatalogItem {
  ItemKind kind = ItemKind::File;
  uint32_t cnid = 0;
  uint32_t parentID = 0;
  std::string name;          // UTF-8, '/' inside the name shown as ':'
  uint64_t dataSize = 0;
  uint64_t rsrcSize = 0;
  uint32_t linkTarget = 0;   // a hard link's inode, a directory link's folder
};

// Reads a catalog record found in the tree (its key and data, host order) as an item; false for
// threads and records too short to be folders or files.
bool ItemFromRecord(const uint8_t* key, const uint8_t* record, uint16_t size, bool isHFSPlus, CatalogItem* item);

// The folder or file record at (parent, name); name is UTF-8 with ':' for a '/' in the name.
// 0, kBTRecordNotFoundErr when there is none, or the conversion's or the tree's status.
StatusCode LookUpItem(ImageVolume& volume, uint32_t parentID, const std::string& name, CatalogItem* item,
                      std::vector<uint8_t>* keyOut);

// Paths: '\' as "\\", control characters and DEL as "\xNN"; Unescape reverses it (false for a
// malformed escape).
std::string EscapePath(const std::string& path);
bool UnescapePath(const std::string& text, std::string* path);

}  // namespace hfsfixture
