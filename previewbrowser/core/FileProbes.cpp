// The probes over the platform layer's attribute, flag, access and mount-table calls.
#include "FileProbes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "AppleAttributeNames.h"
#include "AttributeList.h"
#include "DiskArbitration.h"
#include "ItemProbes.h"
#include "hfs/HFSRecordSwap.h"
#include "host/AttributeLists.h"
#include "host/SystemVersion.h"

namespace {

constexpr int kNoSuchMediaStatus = -1;
constexpr int kSizeUnreadableStatus = 2;
constexpr int kSizeTooWideStatus = 34;
// Callers pass buffers of this size without stating it, so it can't grow without changing them
// all. The terminator is counted, which leaves 127 bytes for a name.
constexpr size_t kBSDNameSize = 128;
constexpr size_t kMarkerPathLimit = 2047;

// The low half goes first whatever the machine's byte order: 0x500000007 becomes {7, 5}.
void SplitID(uint64_t id, uint32_t out[2]) {
  out[0] = static_cast<uint32_t>(id);
  out[1] = static_cast<uint32_t>(id >> 32);
}

// Finder information from disk order to host order in the layout told.
void ToHostFinderInfo(const uint8_t in[32], bool isFile, uint8_t out[32]) {
  // The swap works in place, so the bytes are copied first and the caller's attributes stay in
  // disk order.
  memcpy(out, in, 32);
  SwapFinderInfo(out, isFile, 0);
}

// The four statuses below are folded into success, so an item without a readable fork doesn't make
// the whole size query fail. Lengths above INT64_MAX are clamped, because a plain cast would turn
// them negative.
int ResourceLength(const char* path, int64_t* length) {
  uint64_t size = 0;
  int status = MacAttributeLengthAtPath(path, kMacResourceForkAttribute, &size);
  // No fork, no attributes on this file system, or no right to read them: no resource fork.
  if (status == ENODATA || status == ENOTSUP || status == EOPNOTSUPP || status == EACCES) status = 0;
  *length = static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX));
  return status;
}

// The attributes, without the Finder information and the entry count when they may not be read
// (a folder or file this user may not read still has the rest).
int ReadAttributesAsAllowed(const char* path, bool followLinks, unsigned what, ObjectAttributes* a) {
  int status = ReadObjectAttributes(path, followLinks, what, a);
  // Only EACCES earns a second try, and only the two restricted requests are dropped; others, such
  // as the parent or the resource fork's length, are asked for again. The second status is final.
  if (status == EACCES) status = ReadObjectAttributes(path, followLinks, what & ~(kReadFinderInfo | kReadEntryCount), a);
  return status;
}

}  // namespace

// The flags are two bytes at offset 8 in file and folder layouts alike. They are copied out
// because a byte array need not be aligned for a 16-bit read, and they make sense only once the
// information is in host order.
uint16_t FinderFlagsOf(const uint8_t finderInfo[32]) {
  uint16_t flags = 0;
  memcpy(&flags, finderInfo + 8, sizeof flags);
  return flags;
}

int getFileFlags(const char* path, uint32_t* flags) {
  if (!path || !flags) return EINVAL;
  return ReadItemFlags(path, flags);
}

int setFileFlags(const char* path, uint32_t flags) {
  if (!path) return EINVAL;
  return WriteItemFlags(path, flags);
}

int getUserAccess(const char* path, uint32_t* bits, bool followLinks) {
  if (!path || !bits) return EINVAL;
  return ReadUserAccess(path, followLinks, bits);
}

// For an effective root user the answer is true before the path is looked at, so it doesn't prove
// that the item exists. For anyone else a failed probe counts as no access.
bool hasWriteAccess(const char* path, bool followLinks) {
  if (IsEffectiveRoot()) return true;
  uint32_t bits = 0;
  return getUserAccess(path, &bits, followLinks) == 0 && (bits & 2);
}

bool hasReadAccess(const char* path, bool followLinks) {
  if (IsEffectiveRoot()) return true;
  uint32_t bits = 0;
  return getUserAccess(path, &bits, followLinks) == 0 && (bits & 4);
}

// The caller's record is written only after both reads succeed. The fork has no allocated size of
// its own here, so its length stands in: 5000 data bytes in 8192 allocated, with a 300-byte fork,
// give totals of 5300 and 8492.
int getFileSizes(const char* path, FileSizeAttrs* sizes) {
  if (!path || !sizes) return kProbeParamErr;
  ObjectAttributes a;
  int status = ReadObjectAttributes(path, false, 0, &a);
  if (status != 0) return status;
  FileSizeAttrs s;
  s.length = kFileSizeAttrsSize;
  s.dataLength = static_cast<int64_t>(a.dataLength);
  s.dataAllocatedSize = static_cast<int64_t>(a.dataAllocatedSize);
  if ((status = ResourceLength(path, &s.resourceLength)) != 0) return status;
  s.resourceAllocatedSize = s.resourceLength;
  s.totalSize = s.dataLength + s.resourceLength;
  s.totalAllocatedSize = s.dataAllocatedSize + s.resourceAllocatedSize;
  if (s.length != kFileSizeAttrsSize) return EINVAL;
  *sizes = s;
  return 0;
}

namespace {

// The attributes and the inode's identity of one item, links not followed (the identity from
// the same look-up as the attributes).
int ReadItem(const char* path, unsigned what, ObjectAttributes* a, ItemIdentity* identity) {
  const int status = ReadAttributesAsAllowed(path, false, what, a);
  if (status == 0) {
    *identity = {};
    // The identity is filled from the attributes already read, not by a second look-up, so both
    // describe the same inode even if the path is replaced meanwhile.
    identity->device = a->device;
    identity->inode = a->objectID;
  }
  return status;
}

// The fields the file and folder records share, Finder information in the record's layout.
template <class Record>
int FillShared(const char* path, const ObjectAttributes& a, const ItemIdentity& identity, bool isFile, Record* r) {
  r->name = a.name;
  r->deviceID = static_cast<uint32_t>(identity.device);
  r->objectType = a.objectType;
  SplitID(a.objectID, r->objectID);
  SplitID(a.parentID, r->parentID);
  r->creationTime = a.creationTime;
  r->modificationTime = a.modificationTime;
  // Files and folders lay out these bytes differently, so the caller must pass the kind that
  // matches its record type.
  ToHostFinderInfo(a.finderInfo, isFile, r->finderInfo);
  r->owner = a.owner;
  r->group = a.group;
  r->accessMask = a.accessMask;
  r->userAccess = a.userAccess;
  r->linkCount = a.linkCount;
  // The flags need a look-up of their own. Its status becomes the result, and on failure both
  // callers discard the half-filled record.
  return ReadItemFlags(path, &r->flags);
}

}  // namespace

// The record is built locally and moved out at the end, so a failure leaves the caller's copy as
// it was. The text encoding and backup time are not read and stay zero.
int getFullFileAttrs(const char* path, FullFileAttrs* attrs) {
  if (!path || !attrs) return EINVAL;
  ObjectAttributes a;
  ItemIdentity identity;
  FullFileAttrs r;
  // The resource fork's length comes from the same listing of attributes as the Finder
  // information: one round trip fewer to a FUSE mount for every file.
  int status = ReadItem(path, kReadFinderInfo | kReadParent | kReadResourceForkAttribute, &a, &identity);
  if (status == 0) status = FillShared(path, a, identity, true, &r);
  if (status != 0) return status;
  r.resourceLength = static_cast<int64_t>(std::min<uint64_t>(a.resourceAttributeLength, INT64_MAX));
  r.length = kFullFileAttrsSize;
  r.changeTime = a.changeTime;
  r.accessTime = a.accessTime;
  r.dataLength = static_cast<int64_t>(a.dataLength);
  r.dataAllocatedSize = static_cast<int64_t>(a.dataAllocatedSize);
  r.resourceAllocatedSize = r.resourceLength;
  r.totalSize = r.dataLength + r.resourceLength;
  r.totalAllocatedSize = r.dataAllocatedSize + r.resourceAllocatedSize;
  if (r.length < kFullFileAttrsMinimum) return EINVAL;
  *attrs = std::move(r);
  return 0;
}

int getFullDirectoryAttrs(const char* path, FullDirectoryAttrs* attrs) {
  if (!path || !attrs) return EINVAL;
  ObjectAttributes a;
  ItemIdentity identity;
  FullDirectoryAttrs r;
  // The entry count is one of the requests dropped when access is denied, so a folder the user may
  // not read still yields a record.
  int status = ReadItem(path, kReadFinderInfo | kReadParent | kReadEntryCount, &a, &identity);
  if (status == 0) status = FillShared(path, a, identity, false, &r);
  if (status != 0) return status;
  r.length = kFullDirectoryAttrsSize;
  r.changeTime = a.changeTime;
  r.accessTime = a.accessTime;
  // The permanent ID is the same number as the object ID.
  SplitID(a.objectID, r.permanentID);
  r.entryCount = a.entryCount;
  r.mountStatus = a.isMountRoot ? 1 : 0;
  if (r.length < kFullDirectoryAttrsMinimum) return EINVAL;
  *attrs = std::move(r);
  return 0;
}

int getItemNameAndType(const char* path, char* name, size_t nameSize, bool* isFolder,
                       ItemIdentityAttrs* attrs, bool followLinks) {
  if (!path) return kProbeParamErr;
  ObjectAttributes a;
  int status = ReadAttributesAsAllowed(path, followLinks, kReadFinderInfo | kReadParent, &a);
  if (status != 0) return status;
  ItemIdentity identity;
  // This is a second look-up, needed for the device number; it must use the same followLinks as
  // the first, or a link's name could be paired with its target's device.
  if ((status = ReadItemIdentity(path, followLinks, &identity)) != 0) return status;
  // A nameless item is refused before any output is written, so callers never see a partly filled
  // result.
  if (a.name.empty()) return EINVAL;
  if (isFolder) *isFolder = a.objectType == kObjectTypeDirectoryValue;
  // The name is cut by bytes to leave room for the terminator: "Documents" with a nameSize of 8
  // becomes "Documen". A cut may fall inside a multi-byte character.
  if (name && nameSize > 0) {
    size_t n = std::min(a.name.size(), nameSize - 1);
    memcpy(name, a.name.data(), n);
    name[n] = '\0';
  }
  if (attrs) {
    ItemIdentityAttrs r;
    r.length = kItemIdentityAttrsSize;
    r.name = a.name;
    r.deviceID = static_cast<uint32_t>(identity.device);
    r.objectType = a.objectType;
    SplitID(a.objectID, r.objectID);
    SplitID(a.parentID, r.parentID);
    // The file layout is used even when the item is a folder, as the record's definition says.
    ToHostFinderInfo(a.finderInfo, true, r.finderInfo);
    *attrs = std::move(r);
  }
  return 0;
}

int getVolumeName(const char* mountPoint, char* buffer, size_t size) {
  if (!mountPoint || !buffer || size == 0) return kProbeParamErr;
  char name[256] = {};
  StatusCode status = GetVolumeName(mountPoint, name, sizeof name);
  if (status != 0) return status;
  // The terminator is counted, so the byte overwritten below is already zero when the label fits.
  // With a size of 4, "Data" is cut to "Dat".
  size_t length = strnlen(name, sizeof name) + 1;
  size_t n = std::min(size, length);
  memcpy(buffer, name, n);
  buffer[n - 1] = '\0';
  return 0;
}

bool isDirectoryHardLink(const char*, const FullDirectoryAttrs*) { return false; }

bool isHiddenItem(const char* name, bool isFile, int* status) {
  int last = 0;
  bool hidden = false;
  if (!name) {
    last = EINVAL;
  } else if (name[0] == '.') {
    // The dot test touches no file, so the status stays 0 even for a missing item. Only the first
    // byte counts: "docs/.x" would not match, hence the need for a bare name.
    hidden = true;
  } else {
    uint32_t flags = 0;
    // A failure here doesn't end the probe. The Finder information is still tried, and its status
    // replaces this one.
    last = getFileFlags(name, &flags);
    if (last == 0 && (flags & kHiddenFlag)) {
      hidden = true;
    } else {
      uint8_t info[32] = {};
      last = GetFinderInfoAttribute(name, info);
      // GetFinderInfoAttribute turns the bytes by the item's own kind; the flags word sits
      // at byte 8 in both layouts.
      (void)isFile;
      if (last == 0 && (FinderFlagsOf(info) & kFinderInvisibleBit)) hidden = true;
    }
  }
  if (status) *status = last;
  return hidden;
}

// "/dev/sda1" gives "sda1", and a source without a slash is taken whole. A source that is empty or
// ends in a slash gives an empty buffer and an error.
int mountSourceBasename(const char* mountSource, char* buffer) {
  if (!mountSource || !buffer) return kProbeParamErr;
  const char* slash = strrchr(mountSource, '/');
  const char* base = slash ? slash + 1 : mountSource;
  if (!*base) {
    buffer[0] = '\0';
    return kProbeParamErr;
  }
  size_t n = strnlen(base, kBSDNameSize - 1);
  memcpy(buffer, base, n);
  buffer[n] = '\0';
  return 0;
}

int bsdNameForPath(const char* path, char* buffer) {
  if (!path || !buffer) return kProbeParamErr;
  // Emptied first, so a failed mount look-up leaves an empty string and not the buffer's old
  // content.
  buffer[0] = '\0';
  std::string source;
  int status = ReadMountPointOfPath(path, nullptr, &source, nullptr);
  if (status != 0) return status;
  status = mountSourceBasename(source.c_str(), buffer);
  if (status != 0) buffer[0] = '\0';
  return status;
}

int getSystemVersion(uint16_t* major, uint16_t* minor, uint16_t* bugFix) {
  uint16_t a = 0, b = 0, c = 0;
  StatusCode status = GetOSVersion(&a, &b, &c);
  if (status != 0) return status;
  if (major) *major = a;
  if (minor) *minor = b;
  if (bugFix) *bugFix = c;
  return 0;
}

int mediaIsWritable(const char* bsdName, bool* writable) {
  bool flag = true;
  int status = bsdName ? ReadBlockDeviceWritable(bsdName, &flag) : EINVAL;
  if (status != 0) {
    // An unknown device is still reported as writable; only the status tells the two cases apart.
    if (writable) *writable = true;
    return kNoSuchMediaStatus;
  }
  if (writable) *writable = flag;
  return 0;
}

int ramDiskInfo(const char* bsdName, bool* isRAM, uint64_t* size) {
  bool ram = false;
  if (isRAM) *isRAM = false;
  int status = bsdName ? ReadRAMDiskFacts(bsdName, &ram, nullptr) : EINVAL;
  // Success here doesn't prove that the medium exists: isRAM is false and the size is left
  // untouched.
  if (status != 0) return 0;  // no such medium
  if (isRAM) *isRAM = ram;
  // The size is read only for a RAM disk and only on request. The preset of 16,777,216 bytes stays
  // in place if that read fails.
  if (ram && size) {
    *size = 0x1000000;
    uint64_t bytes = 0;
    status = ReadRAMDiskFacts(bsdName, &ram, &bytes);
    if (status == ERANGE) return kSizeTooWideStatus;
    if (status != 0) return kSizeUnreadableStatus;
    *size = bytes;
  }
  return 0;
}

VolumeFamily VolumeFamilyOf(const std::string& type, const std::string& rootType) {
  if (type == "hfs" || type == "hfsplus" || type == "fuseblk.hfsplus" || type == "fuse.hfsplus")
    return VolumeFamily::kHFS;
  if (type == "apfs" || type == "fuse.fsapfsmount") return VolumeFamily::kAPFS;
  auto family = [](const std::string& t) -> std::string {
    if (t == "ext2" || t == "ext3" || t == "ext4") return "ext";
    if (t == "xfs" || t == "btrfs") return t;
    return "";
  };
  std::string mine = family(type);
  // The empty check keeps two unknown types from matching each other. With an ext4 root an ext3
  // volume matches, since both are "ext", but an xfs volume does not.
  if (!mine.empty() && mine == family(rootType)) return VolumeFamily::kRoot;
  return VolumeFamily::kNone;
}

bool HidesLowFileNumbers(const char* path) {
  std::string type;
  // No root type is needed, because the HFS answer doesn't depend on it. If the mount can't be
  // found, the answer is false and low-numbered entries stay visible.
  if (!path || ReadMountPointOfPath(path, nullptr, nullptr, &type) != 0) return false;
  return VolumeFamilyOf(type, "") == VolumeFamily::kHFS;
}

// The order matters: a small RAM disk is hidden even when unmounted, while anything else without a
// mount entry is not hidden. Exactly 6291456 bytes still counts as small. The system's age matters
// only for APFS.
bool VolumeHiddenByRule(const VolumeRuleFacts& f) {
  if (f.ramProbeSucceeded && f.isRAM && f.ramSize <= kSmallRAMDiskBytes) return true;
  if (!f.hasMountEntry) return false;
  if (f.family == VolumeFamily::kNone) return true;
  if (f.markerExists) return true;
  return f.family == VolumeFamily::kAPFS && f.systemOlderThan10_13_4;
}

int volumeHiddenFromBrowser(const char* bsdName, bool* hidden) {
  if (!bsdName || !hidden) return EINVAL;
  *hidden = false;
  VolumeRuleFacts facts;
  facts.ramProbeSucceeded = ramDiskInfo(bsdName, &facts.isRAM, &facts.ramSize) == 0;
  // The same test as the first rule, made early to spare reading the mount table.
  if (facts.ramProbeSucceeded && facts.isRAM && facts.ramSize <= kSmallRAMDiskBytes) {
    *hidden = true;
    return 0;
  }
  std::vector<MountTableEntry> table;
  // An unreadable table leaves the volume listed, with status 0.
  if (ReadMountTable(&table) != 0) return 0;
  const MountTableEntry* entry = nullptr;
  std::string rootType;
  for (const auto& e : table) {
    char base[kBSDNameSize] = {};
    // The first matching mount wins, but the loop runs on because the entry for "/" may come later
    // and its type is needed for the family.
    if (!entry && mountSourceBasename(e.source.c_str(), base) == 0 && strcmp(base, bsdName) == 0) entry = &e;
    if (e.target == "/") rootType = e.fileSystemType;
  }
  if (!entry) return 0;
  facts.hasMountEntry = true;
  uint16_t major = 0, minor = 0, bugFix = 0;
  bool failed = getSystemVersion(&major, &minor, &bugFix) != 0;
  // A version that can't be read counts as old. 10.13.3 is older, while 10.13.4 and 11.0 are not.
  facts.systemOlderThan10_13_4 = failed || major < 10 || (major == 10 && minor < 13) ||
                                 (major == 10 && minor == 13 && bugFix <= 3);
  facts.family = VolumeFamilyOf(entry->fileSystemType, rootType);
  // A volume of no known family is hidden anyway, so its marker is not looked for.
  if (facts.family != VolumeFamily::kNone) {
    std::string marker = entry->target + kHideMarker;
    if (marker.size() <= kMarkerPathLimit) {
      ItemIdentity identity;
      // Links are followed, so a dangling link doesn't count as a marker. Any failed look-up, or a
      // path over the limit, also counts as no marker.
      facts.markerExists = ReadItemIdentity(marker.c_str(), true, &identity) == 0;
    }
  }
  *hidden = VolumeHiddenByRule(facts);
  return 0;
}
