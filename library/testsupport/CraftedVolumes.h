// Test-only making of volumes with contents no Debian tool writes, and of damaged copies:
// a volume image opened with its trees (through the image file, or a loop device where a test needs a
// kernel name); a file's fork replaced by
// given bytes in extents of a chosen size with free gaps between them (so that a long fork
// needs extents overflow records); headers written back into an image; raw edits of B-tree
// nodes and leaf records as they lie on the disk (big-endian), made without the library.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ForkImages.h"
#include "LoopDevice.h"
#include "SpecialFileTrees.h"
#include "volume/VolumeHandle.h"
#include "volume/VolumeHeaderLocation.h"
#include "volume/VolumeTrees.h"

namespace bwtest {

// How a test volume is opened: its image file directly, or a loop device over it (read-write
// unless asked) for a test that hands a kernel name on.
enum class OpenThrough { ImageFile, LoopDevice };

// A volume image opened through a volume handle, its header and trees open.
class OpenedVolume {
 public:
  explicit OpenedVolume(const std::string& image, bool readOnly = false,
                        VolumeKindWanted kind = VolumeKindWanted::Any,
                        OpenThrough through = OpenThrough::ImageFile);
  ~OpenedVolume();
  // The loop device's kernel name; throws for a volume opened through its image file.
  const std::string& Device() const;
  VolumeHandle& Volume() { return mVolume; }
  VolumeTrees& Trees() { return *mTrees; }
  bool IsHFSPlus() const { return mTrees->IsHFSPlus(); }
  // The attributes tree (HFS Plus volumes that have one), opened on first use.
  BTreeAbstractClass* Attributes();
  // Closes the trees and detaches the device.
  void Close();

 private:
  std::unique_ptr<LoopDevice> mLoop;
  std::string mDevice;
  VolumeHandle mVolume;
  // Replaced by a fresh one on Close: a closed tree file still holds its copy of the device, and
  // with it the loop device open, which would keep the kernel from letting the image go.
  std::optional<VolumeTrees> mTrees{std::in_place};
  std::unique_ptr<DiskFileIOClass> mAttributesFile;
  std::unique_ptr<DiskFileBTreeClass> mAttributesTree;
};

// The host-order header the library reads at a volume offset of an image file; and writing a
// host-order header back to the primary and alternate places of the volume (the alternate at
// the volume's last sectors: totalBlocks x blockSize - 1024 for HFS Plus, the image's end for
// HFS), in disk order.
VolumeInfoBlock ImageHeader(const std::string& image, uint64_t volumeSector = 0);
void WriteImageHeader(const std::string& image, const VolumeInfoBlock& header, uint64_t volumeSector = 0);

// The allocation bitmap of the volume as the image holds it (the bytes covering totalBlocks
// bits, rounded up to sectors), and writing it back (HFS Plus: through the allocation file's
// own extents; HFS: from sector 3).
std::string ImageBitmap(const std::string& image, uint64_t volumeSector = 0);
void WriteImageBitmap(const std::string& image, const std::string& bitmap, uint64_t volumeSector = 0);

// Replaces fork forkType (0 data, 0xFF resource) of file cnid on the HFS Plus volume of the
// image by bytes, allocated from free blocks in extents of at most maxExtentBlocks blocks with
// one free block left between extents; overflow records are written for the extents past the
// eighth; the bitmap is rebuilt and the header's free count written back. Returns the extents
// (allocation blocks) of the new fork. Throws when something fails.
struct BlockRun {
  uint32_t start = 0;
  uint32_t count = 0;
};
std::vector<BlockRun> ReplaceFork(const std::string& image, uint32_t cnid, uint8_t forkType, const std::string& bytes,
                                  uint32_t maxExtentBlocks);

// Raw edits of a special file's B-tree in the image (the file as the header's extents give it):
// edit gets the whole file (disk order) and its header and returns whether it changed it.
void EditTreeFile(const std::string& image, TreeKind kind,
                  const std::function<bool(std::string& file, const BTreeHeader& header)>& edit);
// Each leaf record in leaf-chain order (record: the key's length field onward, size: up to the
// next record), until edit returns true; false when none was edited.
bool EditLeafRecord(const std::string& image, TreeKind kind,
                    const std::function<bool(uint8_t* record, size_t size)>& edit);
// Byte offset of a leaf record's data from the record's start (the key rounded up to even).
size_t RecordDataOffset(const uint8_t* record, bool hfsPlus);

}  // namespace bwtest
