// DiskDumpClass: copies a volume's metadata, raw as it lies on the disk, into one file for
// support: the partition map area, boot blocks, master directory blocks, HFS Plus headers, the
// bitmap or allocation file, the extents and catalog B-trees and the journal. Each section
// begins with a 512-byte label block; unreadable sectors are replaced by label blocks naming
// them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "OwnedOutputFile.h"
#include "core/StatusCodes.h"
#include "volume/VolumeHeaderLocation.h"

class DiskDevice;
class VolumeHandle;

// Section flags of a dump request.
namespace dumpsection {
constexpr uint32_t kPartitionMap = 0x0001;
constexpr uint32_t kBootBlocks = 0x0002;
constexpr uint32_t kMasterDirectoryBlock = 0x0004;
constexpr uint32_t kAlternateMasterDirectoryBlock = 0x0008;
constexpr uint32_t kPlusVolumeHeader = 0x0010;
constexpr uint32_t kPlusAlternateHeader = 0x0020;
constexpr uint32_t kHFSExtentsTree = 0x0040;
constexpr uint32_t kHFSCatalogTree = 0x0080;
constexpr uint32_t kPlusExtentsTree = 0x0100;
constexpr uint32_t kPlusCatalogTree = 0x0200;
constexpr uint32_t kHFSBitmap = 0x0400;
constexpr uint32_t kPlusAllocationFile = 0x0800;
constexpr uint32_t kJournal = 0x1000;
}  // namespace dumpsection

// A target path that exists and is not a regular file (EEXIST): refused, left as it is.
constexpr StatusCode kDumpTargetRefusedErr = 17;

// The largest journal inside a volume that is copied, in sectors.
constexpr uint64_t kMaxDumpedJournalSectors = 131072;

class DiskDumpClass {
 public:
  // The dump of the volume, which the caller keeps open while the object lives. A device the
  // dump finds mounted is unmounted for it and mounted again afterwards; an image file is never
  // mounted by kernel name.
  explicit DiskDumpClass(VolumeHandle& volume);
  ~DiskDumpClass();
  DiskDumpClass(const DiskDumpClass&) = delete;
  DiskDumpClass& operator=(const DiskDumpClass&) = delete;

  // Writes the sections of flags into a new file at outputPath owned by owner and group, with
  // transfers of at most bufferSize bytes. kInvalidArgumentErr for no flags or a zero buffer size; the volume
  // learning's status; the output file's (a target that exists and is not a regular file is
  // refused with kDumpTargetRefusedErr and left as it is); else the first failing section's status, else the
  // close's.
  StatusCode Dump(uint32_t flags, const char* outputPath, uint32_t bufferSize, uint32_t owner, uint32_t group);
  // Makes the output file as its owner would (OwnedOutputFile::CreateAs) with these
  // supplementary groups, for a dump another process asked for.
  void CreateOutputAsOwner(std::vector<uint32_t> groups) {
    mCreateAsOwner = true;
    mOwnerGroups = std::move(groups);
  }

  uint32_t mSectionFlags = 0;
  VolumeHandle& mVolume;
  OwnedOutputFile mOutput;
  uint8_t mIsHFSPlus = 0;
  uint8_t mIsWrapper = 0;
  uint8_t mWasMounted = 0;
  VolumeInfoBlock mFirst{};
  VolumeInfoBlock mSecond{};
  uint8_t mBlock[512] = {};
  VolumeInfoBlock* mMDB = &mFirst;
  VolumeInfoBlock* mVolumeHeader = &mSecond;
  uint64_t mMaxBytesPerWrite = 0;

 private:
  StatusCode LearnVolume();
  StatusCode CreateOutput(const char* path, uint32_t owner, uint32_t group);
  // One label block: the text repeated to 512 bytes. 0, or kIOErrno when the write fails.
  StatusCode WriteLabel(const std::string& text);
  StatusCode WriteBytes(const void* data, uint64_t length);
  StatusCode ErrorBlock(StatusCode status);

  StatusCode DumpPartitionMap();
  StatusCode DumpBootBlocks();
  StatusCode DumpOneSector(const char* label, uint64_t sector, bool labelFailureIsOK);
  StatusCode DumpHFSBitmap();
  StatusCode DumpSpecialFile(const char* label, uint32_t fileID, bool hfsPlus, bool labelFailureIsOK);
  StatusCode DumpAlternateHeader();
  void DumpJournal();
  void CopyJournalSectors(const DiskDevice& device, uint64_t first, uint64_t count);
  void MountAgainIfWasMounted();

  uint64_t mVolumeStart = 0;  // S: the HFS Plus volume's first device sector
  bool mCreateAsOwner = false;
  std::vector<uint32_t> mOwnerGroups;
};
