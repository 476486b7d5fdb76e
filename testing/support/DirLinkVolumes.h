// Volumes with directory hard links made on the disk for the tests of the alias rewrite: a
// populated HFS Plus volume whose folder "Shared" is turned into a directory inode with link
// files pointing at it (their alias forks 400 bytes, short of the 464 an alias holds), a link
// fork moved onto another file's block, read-backs of catalog records and resource forks, and
// a device held in the mounted state.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "TempDir.h"

namespace bwtest {

// The size of the alias forks the host tree gives the links.
constexpr size_t kShortAliasSize = 400;
// Bytes of the file "Other" (several 512-byte blocks).
constexpr size_t kOtherSize = 12 * 1024;
// The name MakeLinkedVolume gives the volume.
inline constexpr char kLinkedVolumeName[] = "Aliases";

// The CNIDs of the volume's items.
struct LinkedItems {
  uint32_t inode = 0;               // the folder "Shared", now "dir_N" in the private folder
  std::vector<uint32_t> links;      // "Link 0", "Link 1", ...
  uint32_t other = 0;               // "Other"
  std::string otherBytes;           // its data fork
};

// An image (8 MiB, 512-byte blocks) populated with "Shared" (holding two files), "Other",
// and linkCount files "Link N" typed as directory links with a 400-byte resource fork; then,
// on the device, "Shared" becomes the directory inode and the link files its links.
std::string MakeLinkedVolume(const TempDir& dir, int linkCount, LinkedItems* items);
// Points the resource fork of the link at the first block of Other's data fork (on the device).
void ShareForkWithOther(const std::string& device, uint32_t link, uint32_t other);

// The catalog record of a CNID on the volume (host order; empty when missing).
std::vector<uint8_t> CatalogRecordOf(const std::string& device, uint32_t cnid);
// The first bytes of a file's resource fork and its logical length, read through the volume
// file reader by CNID.
std::string ResourceForkOf(const std::string& device, uint32_t cnid, size_t bytes, uint64_t* logicalSize);
// The image's bytes.
std::string ImageBytes(const std::string& image);

// Holds the device in the mounted state for the object's life: a FUSE block-device mount
// (no server answers it; nothing reads through it) puts it in the mount table under the
// device's number and claims the device exclusively, as a mounted volume does.
class MountedState {
 public:
  MountedState(const std::string& devicePath, const std::string& mountPoint);
  ~MountedState();
  MountedState(const MountedState&) = delete;
  MountedState& operator=(const MountedState&) = delete;
  bool Mounted() const { return mMounted; }

 private:
  int mFuseFD = -1;
  bool mMounted = false;
  std::string mMountPoint;
};

}  // namespace bwtest
