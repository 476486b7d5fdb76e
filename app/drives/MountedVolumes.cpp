// Names and attributes of mounted local volumes.
#include "MountedVolumes.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "DiskArbitration.h"
#include "DiskInterconnect.h"
#include "FileAccess.h"
#include "MediaProbe.h"
#include "PlixServerComm.h"
#include "RawDevice.h"
#include "VolumeSpace.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "names/UTFConversion.h"

namespace {

constexpr uint32_t kHeaderReadTicks = 7200;
constexpr uint32_t kSectorBytes = 512;
// The header sector: byte 1024 of the volume.
constexpr uint64_t kHeaderSector = vhdr::kOffsetInVolume / kSectorBytes;

// The last component of a path without its trailing slashes; empty for "/" or "".
std::string LastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The loop above leaves a lone "/", whose slash at 0 gives an empty rest; "/mnt/disk//" becomes
  // "/mnt/disk" and gives "disk".
  const size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return last;
}

// Figures of an HFS Plus header or an HFS master directory block (512 bytes, disk order) over
// the file system's. False when the sector is neither or its numbers make no volume.
bool TakeHeaderFigures(const uint8_t* sector, MountedVolumeAttributes* a) {
  const uint16_t signature = LoadBE16(sector);
  if (signature == vhdr::kHFSPlusSignature || signature == vhdr::kHFSXSignature) {
    const uint32_t blockSize = LoadBE32(sector + vhdr::kBlockSize);
    const uint32_t totalBlocks = LoadBE32(sector + vhdr::kTotalBlocks);
    const uint32_t freeBlocks = LoadBE32(sector + vhdr::kFreeBlocks);
    // The block size must be a power of two: 4096 & 4095 is 0, but 6144 & 6143 is 4096 and is
    // refused. The tests come before the first assignment, so a refused header leaves the file
    // system's figures untouched.
    if (blockSize < kSectorBytes || (blockSize & (blockSize - 1)) != 0 || freeBlocks > totalBlocks) return false;
    a->signature = signature;
    a->headerAttributes = LoadBE32(sector + vhdr::kAttributes);
    a->creationDate = LoadBE32(sector + vhdr::kCreateDate);
    a->modificationDate = LoadBE32(sector + vhdr::kModifyDate);
    a->fileCount = LoadBE32(sector + vhdr::kFileCount);
    a->folderCount = LoadBE32(sector + vhdr::kFolderCount);
    a->minimumAllocation = blockSize;
    a->allocationClump = LoadBE32(sector + vhdr::kDataClumpSize);
    // The count is widened before multiplying. A power of two in 32 bits is at most 2^31 and the
    // count is below 2^32, so the product fits a signed 64-bit value.
    a->volumeSize = static_cast<int64_t>(uint64_t{totalBlocks} * blockSize);
    a->spaceFree = a->spaceAvailable = static_cast<int64_t>(uint64_t{freeBlocks} * blockSize);
    return true;
  }
  if (signature == mdb::kHFSSignature) {
    const uint32_t blockSize = LoadBE32(sector + mdb::kAlBlkSiz);
    const uint16_t totalBlocks = LoadBE16(sector + mdb::kNmAlBlks);
    const uint16_t freeBlocks = LoadBE16(sector + mdb::kFreeBks);
    // HFS needs only a multiple of 512 here, so 1536 is accepted although it is no power of two.
    // This branch leaves headerAttributes at 0.
    if (blockSize == 0 || blockSize % kSectorBytes != 0 || freeBlocks > totalBlocks) return false;
    a->signature = signature;
    a->creationDate = LoadBE32(sector + mdb::kCrDate);
    a->modificationDate = LoadBE32(sector + mdb::kLsMod);
    a->fileCount = LoadBE32(sector + mdb::kFilCnt);
    a->folderCount = LoadBE32(sector + mdb::kDirCnt);
    a->minimumAllocation = blockSize;
    a->allocationClump = LoadBE32(sector + mdb::kClpSiz);
    a->volumeSize = static_cast<int64_t>(uint64_t{totalBlocks} * blockSize);
    a->spaceFree = a->spaceAvailable = static_cast<int64_t>(uint64_t{freeBlocks} * blockSize);
    return true;
  }
  return false;
}

}  // namespace

StatusCode GetVolumeNameForBSDName(const char* bsdName, char* cName, VolumeUnicodeName* unicodeName,
                                   std::string* name) {
  // The outputs are emptied before the first check, so each early return leaves them empty.
  if (cName) cName[0] = '\0';
  if (unicodeName) *unicodeName = {};
  if (name) name->clear();
  if (!bsdName || CheckKernelDeviceName(bsdName, nullptr) != 0) return kInvalidArgumentErr;
  std::vector<MountTableEntry> mounts;
  if (FindDeviceMounts(bsdName, &mounts) != 0) return kNoMountTableErr;
  if (mounts.empty()) return kNoErr;
  std::string text;
  MediaProbeResult probe;
  if (ProbeMediaPreferringDatabase(bsdName, &probe) == 0) text = probe.label;
  if (text.empty()) text = LastComponent(mounts.front().target);
  // One byte is held back for the terminator that the memcpy below copies along.
  text = CutUTF8(text, kVolumeNameCStringSize - 1);
  if (cName) memcpy(cName, text.c_str(), text.size() + 1);
  if (unicodeName) {
    // Whole characters only: a name longer than 255 units keeps those that fit.
    std::string rest = text;
    size_t bytes = 0;
    // Each failed try drops the last character and converts again: 300 ASCII letters fail 45 times
    // and fit at 255. Cutting whole characters keeps a surrogate pair from being split. Without a
    // terminator all 255 units can be used.
    while (!rest.empty() &&
           UTF8ToUnicode(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), unicodeName->unicode, &bytes,
                         sizeof unicodeName->unicode, 0, kUTFNoNullTerm) == kUTFNameTooLong)
      rest = CutUTF8(rest, rest.size() - 1);
    // The converter counts bytes, the record counts 16-bit units.
    unicodeName->length = static_cast<uint16_t>(rest.empty() ? 0 : bytes / 2);
  }
  if (name) *name = text;
  return kNoErr;
}

StatusCode GetVolumeAttributes(const char* mountPoint, MountedVolumeAttributes* attributes) {
  if (!mountPoint || !attributes) return kParamErr;
  *attributes = {};
  const std::string target = ResolvedPath(mountPoint);
  std::vector<MountTableEntry> table;
  if (ReadMountTable(&table) != 0) return kNoMountTableErr;
  const MountTableEntry* mount = nullptr;
  for (const MountTableEntry& e : table)
    if (e.target == target) mount = &e;  // the last one stacked at a place is the one seen there
  if (!mount) return kNoSuchEntryErr;

  // The figures are gathered in a local record and moved out at the end, so a failure on the way
  // leaves the caller's record at its defaults.
  MountedVolumeAttributes a;
  VolumeSpace space;
  const int spaceStatus = GetVolumeSpace(target.c_str(), &space);
  if (spaceStatus != 0) return spaceStatus;
  // Dividing the limit avoids the overflow that multiplying could cause; for 4096-byte blocks, at
  // most 2^51 - 1 blocks pass. Since free blocks may not exceed the total, the free space fits
  // too. A block size of 0 is kept away from the division.
  if (space.blockSize > INT64_MAX || (space.blockSize != 0 && space.totalBlocks > INT64_MAX / space.blockSize) ||
      space.freeBlocks > space.totalBlocks)
    return kInvalidArgumentErr;
  a.minimumAllocation = a.allocationClump = static_cast<int64_t>(space.blockSize);
  a.volumeSize = static_cast<int64_t>(space.totalBlocks * space.blockSize);
  a.spaceFree = a.spaceAvailable = static_cast<int64_t>(space.freeBlocks * space.blockSize);
  a.mountPoint = mount->target;
  a.readOnly = mount->readOnly;
  // This name is the fallback; a label found by the probe below replaces it.
  a.name = LastComponent(mount->target);

  std::string device;
  // A mount whose device has no kernel name keeps the file system's figures and the name from its
  // mount point.
  if (KernelNameForDevice(mount->device, &device) == 0) {
    a.deviceName = device;
    MediaProbeResult probe;
    if (ProbeMediaPreferringDatabase(device.c_str(), &probe) == 0 && !probe.label.empty()) a.name = probe.label;
    uint8_t sector[kSectorBytes] = {};
    PlixServerComm* link = GlobalServerComm();
    // The volume's sector 2 (1024 / 512) is read. Without a link, after a failed read or with a
    // header that is refused, the figures set above stand, so the result is not checked.
    if (link && ServerCommReadBlocks(link, device.c_str(), kHeaderSector, kSectorBytes, sector, 0,
                                     kHeaderReadTicks) == 0)
      TakeHeaderFigures(sector, &a);
  }
  *attributes = std::move(a);
  return kNoErr;
}
