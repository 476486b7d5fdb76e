// What the alias rewrite tests share: a populated HFS Plus volume whose folder "Shared" is
// turned, on the disk, into a directory inode with link files pointing at it (their alias
// forks 400 bytes, so that the build lists them for the rewrite); a link fork moved onto
// another file's block; the build as the session runs it on the device; an in-place
// write-back of the builder's final trees, bitmap and header that stands in for the
// replacement step; and a volume held in the mounted state.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "DirectoryBuilderClass.h"
#include "ScavengeResults.h"
#include "TempDir.h"
#include "volume/VolumeHeaderLocation.h"

namespace aliastest {

// The size of the alias forks the host tree gives the links.
constexpr size_t kShortAliasSize = 400;
// Bytes of the file "Other" (several 512-byte blocks).
constexpr size_t kOtherSize = 12 * 1024;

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
std::string MakeLinkedVolume(const bwtest::TempDir& dir, int linkCount, LinkedItems* items);
// Points the resource fork of the link at the first block of Other's data fork (on the device).
void ShareForkWithOther(const std::string& device, uint32_t link, uint32_t other);

// The scavenged bundle, released with the object.
struct Scavenged {
  Scavenged() { ClearScavengeResults(&results); }
  ~Scavenged() { ReleaseScavengeResults(&results); }
  Scavenged(const Scavenged&) = delete;
  Scavenged& operator=(const Scavenged&) = delete;
  VolumeInfoBlock header{};
  ScavengeResults results;
};
// Scavenges the volume on the device and builds its directory as the session does; the status
// of the build (the scavenging must succeed).
StatusCode BuildOnDevice(DirectoryBuilderClass& builder, const std::string& device, Scavenged* scavenged);

// Writes the final catalog, extents and attributes trees into the forks the rebuilt header
// names, the rebuilt bitmap into the allocation file and the header (marked cleanly
// unmounted) into both places, as the replacement step would for a volume with room in
// place. Fails the test when a fork needs overflow records.
void WriteBackInPlace(DirectoryBuilderClass& builder, const std::string& device);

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

}  // namespace aliastest
