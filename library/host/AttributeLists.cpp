// Attribute records of files, folders and volumes.
#include "host/AttributeLists.h"

#include <cstring>

#include "AttributeList.h"
#include "core/ByteOrder.h"
#include "hfs/VolumeSignatures.h"

namespace {

// This bit is used in two arrays: in the valid array it says the answer is known, in the
// capabilities array it is the answer.
constexpr uint32_t kFormatCaseSensitive = 0x100;
constexpr uint32_t kMountStatusMountPoint = 1;

// Finder information between disk and host order (the conversion is its own inverse): a
// file's type and creator as 32-bit words or a folder's rectangle as four 16-bit words,
// then flags and location. The second 16 bytes stay as they are.
void ConvertFinderInfo(uint8_t* info, bool isFile) {
  // Both branches cover the same first 8 bytes but swap them in different units, so a wrong isFile
  // scrambles them: a file has words at 0 and 4, a folder has halfwords at 0, 2, 4 and 6. Bytes 14
  // and 15 are not swapped in either case.
  if (isFile) {
    SwapInPlace32(info + 0);
    SwapInPlace32(info + 4);
  } else {
    for (int i = 0; i < 4; ++i) SwapInPlace16(info + 2 * i);
  }
  SwapInPlace16(info + 8);   // flags
  SwapInPlace16(info + 10);  // location v
  SwapInPlace16(info + 12);  // location h
}

// Records hold an ID as two 32-bit words. The low 32 bits go first and the second word is always
// zero, so ID 42 becomes {42, 0}.
void SplitID(uint64_t id, uint32_t out[2]) {
  out[0] = static_cast<uint32_t>(id);
  out[1] = 0;
}

bool IsFolder(const ObjectAttributes& a) { return a.objectType == kObjectTypeDirectory; }

// Builds the mount flag word from the separate booleans. A volume counts as local when it has a
// device name.
uint32_t MountFlagsOf(const VolumeAttributes& v) {
  uint32_t flags = 0;
  if (v.readOnly) flags |= kMountReadOnly;
  if (v.noExec) flags |= kMountNoExec;
  if (v.noSuid) flags |= kMountNoSuid;
  if (v.noDev) flags |= kMountNoDev;
  if (!v.deviceName.empty()) flags |= kMountLocal;
  return flags;
}

// Whether names differ by case is known here only for the HFS family, from the signature.
void SetFormatCapabilities(uint32_t signature, uint32_t* capabilities, uint32_t* valid) {
  // For any other signature neither array is touched, so the valid bit stays clear and a reader
  // can tell "unknown" from "not case-sensitive". HFSX sets the bit in both arrays; the rest of
  // the family sets it only in valid. The bits are OR-ed in, so callers must clear the record
  // first.
  if (!IsHFSFamilySignature(signature)) return;
  valid[kVolumeCapabilitiesFormat] |= kFormatCaseSensitive;
  if (signature == kSignatureHFSX) capabilities[kVolumeCapabilitiesFormat] |= kFormatCaseSensitive;
}

// The fields the file and the folder records share.
template <class Record>
void CopyCommonAttributes(const ObjectAttributes& a, bool isFile, Record* record) {
  // The attributes must have been read with kReadFinderInfo and kReadParent, as both callers do,
  // because the Finder information and the parent ID are copied without a check. The record needs
  // a 32-byte finderInfo and two-word ID fields.
  record->name = a.name;
  record->objectType = a.objectType;
  SplitID(a.objectID, record->objectID);
  SplitID(a.parentID, record->parentID);
  record->creationTime = a.creationTime;
  record->modificationTime = a.modificationTime;
  memcpy(record->finderInfo, a.finderInfo, 32);
  ConvertFinderInfo(record->finderInfo, isFile);
  record->owner = a.owner;
  record->group = a.group;
  record->accessMask = a.accessMask;
  record->flags = a.flags;
  record->userAccess = a.userAccess;
  record->linkCount = a.linkCount;
}

// Passes false for the link argument on behalf of every object reader here, so a final link is
// read as itself. The caller's bit mask names the costlier parts it wants; 0 asks for none of
// them.
StatusCode ReadObject(const char* path, unsigned what, ObjectAttributes* a) {
  return ReadObjectAttributes(path, false, what, a);
}

}  // namespace

// Gives the low 32 bits of the object ID, the same value SplitID puts in its first word. The
// output is written only on success.
StatusCode GetFileID(const char* path, uint32_t* fileID) {
  if (!path || !fileID) return kInvalidArgumentErr;
  ObjectAttributes a;
  StatusCode status = ReadObject(path, 0, &a);
  if (status == kNoErr) *fileID = static_cast<uint32_t>(a.objectID);
  return status;
}

// Differs from GetFileID only in the code for null arguments, kParamErr here. The check must come
// before the call, or GetFileID would answer with its own code.
StatusCode GetObjectID(const char* path, uint32_t* objectID) {
  if (!path || !objectID) return kParamErr;
  return GetFileID(path, objectID);
}

StatusCode GetVolumeName(const char* path, char* name, size_t nameSize) {
  if (!path || !name || nameSize == 0) return kInvalidArgumentErr;
  // The buffer is made an empty string first, so it is terminated even when the read fails or the
  // volume has no name.
  name[0] = '\0';
  VolumeAttributes v;
  StatusCode status = ReadVolumeAttributes(path, &v);
  if (status != kNoErr) return status;
  if (v.name.empty()) return kInvalidArgumentErr;
  // The strict comparison keeps one byte for the terminator. With nameSize 5 a 9-character name is
  // cut to 4 characters, and so is a 5-character one.
  size_t length = v.name.size() < nameSize ? v.name.size() : nameSize - 1;
  memcpy(name, v.name.data(), length);
  name[length] = '\0';
  // A shortened name is still left in the buffer, but the status reports the cut.
  return length == v.name.size() ? kNoErr : kInvalidArgumentErr;
}

StatusCode FillVolumeAttributes(const char* path, VolumeAttributesRecord* record) {
  if (!path || !record) return kInvalidArgumentErr;
  *record = {};
  VolumeAttributes v;
  StatusCode status = ReadVolumeAttributes(path, &v);
  if (status != kNoErr) return status;
  record->creationTime = v.creationTime;
  record->modificationTime = v.modificationTime;
  // The signature is worked out from the volume's header sector, and it also decides the
  // capability bits set below.
  record->signature = VolumeSignatureOfHeaderSector(v.volumeHeader.data(), v.volumeHeader.size());
  record->spaceFree = static_cast<int64_t>(v.spaceFree);
  record->spaceAvailable = static_cast<int64_t>(v.spaceAvailable);
  record->minimumAllocation = static_cast<int64_t>(v.minimumAllocation);
  record->allocationClump = static_cast<int64_t>(v.allocationClump);
  record->fileCount = v.fileCount;
  record->folderCount = v.folderCount;
  record->mountPoint = v.mountPoint;
  record->name = v.name;
  record->mountFlags = MountFlagsOf(v);
  record->mountedDevice = v.mountedDevice;
  SetFormatCapabilities(record->signature, record->capabilities, record->capabilitiesValid);
  return kNoErr;
}

// A smaller version of FillVolumeAttributes, without sizes, counts, mount point or device. Both
// use the same helpers for signature, mount flags and capabilities, so their answers agree; change
// those helpers rather than one caller.
StatusCode GetVolumeInfo(const char* path, VolumeInfoRecord* record) {
  if (!path || !record) return kParamErr;
  *record = {};
  VolumeAttributes v;
  StatusCode status = ReadVolumeAttributes(path, &v);
  if (status != kNoErr) return status;
  record->creationTime = v.creationTime;
  record->signature = VolumeSignatureOfHeaderSector(v.volumeHeader.data(), v.volumeHeader.size());
  record->name = v.name;
  record->mountFlags = MountFlagsOf(v);
  SetFormatCapabilities(record->signature, record->capabilities, record->capabilitiesValid);
  return kNoErr;
}

StatusCode GetFinderInfoAndDates(const char* path, FinderInfoDatesRecord* record) {
  if (!path || !record) return kInvalidArgumentErr;
  *record = {};
  ObjectAttributes a;
  StatusCode status = ReadObject(path, kReadFinderInfo, &a);
  if (status != kNoErr) return status;
  record->creationTime = a.creationTime;
  record->modificationTime = a.modificationTime;
  memcpy(record->finderInfo, a.finderInfo, 32);
  // The item's own type picks the layout here, so the caller need not know whether the path is a
  // file or a folder.
  ConvertFinderInfo(record->finderInfo, !IsFolder(a));
  return kNoErr;
}

StatusCode SetFinderInfoAndDates(const char* path, const FinderInfoDatesRecord* record) {
  if (!path || !record) return kInvalidArgumentErr;
  ObjectAttributes a;
  // This read is only for the item's kind, which decides how the Finder information is swapped; no
  // optional parts are requested.
  StatusCode status = ReadObject(path, 0, &a);
  if (status != kNoErr) return status;
  uint8_t diskOrder[32];
  memcpy(diskOrder, record->finderInfo, 32);
  ConvertFinderInfo(diskOrder, !IsFolder(a));
  status = WriteFinderInfo(path, false, diskOrder);
  if (status != kNoErr) return status;
  // Only the modification time is written; the record's creation time is ignored. If this step
  // fails, the new Finder information is already in place.
  return WriteObjectTimes(path, false, &record->modificationTime, nullptr);
}

StatusCode GetCompareAttributes(const char* path, CompareAttributeBlock* block) {
  if (!path || !block) return kInvalidArgumentErr;
  *block = {};
  ObjectAttributes a;
  StatusCode status = ReadObject(path, kReadFinderInfo | kReadResourceFork | kReadParent, &a);
  if (status != kNoErr) return status;
  CopyCommonAttributes(a, true, block);
  block->dataLength = static_cast<int64_t>(a.dataLength);
  block->dataAllocatedSize = static_cast<int64_t>(a.dataAllocatedSize);
  block->resourceLength = static_cast<int64_t>(a.resourceLength);
  block->resourceAllocatedSize = static_cast<int64_t>(a.resourceAllocatedSize);
  // Totals add both forks: 1000 data bytes and 200 resource bytes give 1200. The allocated total
  // is summed the same way from the allocated sizes.
  block->totalSize = block->dataLength + block->resourceLength;
  block->allocatedSize = block->dataAllocatedSize + block->resourceAllocatedSize;
  return kNoErr;
}

StatusCode GetFileAttributes(const char* path, FileAttributesRecord* record) {
  // GetCompareAttributes does the null check and clears the record, so the record may be touched
  // only after it has returned kNoErr.
  const StatusCode status = GetCompareAttributes(path, record);
  if (status != kNoErr) return status;
  // The kind is known only after the read, so a folder's values are already in the record and are
  // cleared again before the error is returned.
  if (record->objectType == kObjectTypeDirectory) {
    *record = {};
    return kInvalidArgumentErr;
  }
  return kNoErr;
}

StatusCode GetDirectoryAttributes(const char* path, DirectoryAttributesRecord* record) {
  if (!path || !record) return kInvalidArgumentErr;
  *record = {};
  ObjectAttributes a;
  StatusCode status = ReadObject(path, kReadFinderInfo | kReadEntryCount | kReadParent, &a);
  if (status != kNoErr) return status;
  // Once this test has passed, the folder layout can be passed as a constant below. A file leaves
  // the record cleared.
  if (!IsFolder(a)) return kInvalidArgumentErr;
  CopyCommonAttributes(a, false, record);
  // The permanent ID is the object ID again, not a separate value.
  SplitID(a.objectID, record->permanentID);
  record->entryCount = a.entryCount;
  record->mountStatus = a.isMountRoot ? kMountStatusMountPoint : 0;
  return kNoErr;
}

StatusCode GetDirectoryCounts(const char* path, DirectoryCountsRecord* record) {
  if (!path || !record) return kInvalidArgumentErr;
  *record = {};
  ObjectAttributes a;
  // Asks for the entry count alone, which spares the Finder information and parent look-ups that
  // GetDirectoryAttributes needs.
  StatusCode status = ReadObject(path, kReadEntryCount, &a);
  if (status != kNoErr) return status;
  if (!IsFolder(a)) return kInvalidArgumentErr;
  record->objectType = a.objectType;
  SplitID(a.objectID, record->objectID);
  record->linkCount = a.linkCount;
  record->entryCount = a.entryCount;
  return kNoErr;
}

// The buffer must hold 32 bytes. It is filled only after a successful read, so on failure it keeps
// its old contents, unlike the record readers, which clear theirs first.
StatusCode GetFinderInfo(const char* path, uint8_t* finderInfo) {
  if (!path || !finderInfo) return kInvalidArgumentErr;
  ObjectAttributes a;
  StatusCode status = ReadObject(path, kReadFinderInfo, &a);
  if (status != kNoErr) return status;
  memcpy(finderInfo, a.finderInfo, 32);
  ConvertFinderInfo(finderInfo, !IsFolder(a));
  return kNoErr;
}

// Same result as GetFinderInfo, but null arguments give kParamErr.
StatusCode GetFinderInfoAttribute(const char* path, uint8_t* finderInfo) {
  if (!path || !finderInfo) return kParamErr;
  return GetFinderInfo(path, finderInfo);
}

StatusCode GetFileTimes(const char* path, FileTimesRecord* record) {
  if (!path || !record) return kParamErr;
  *record = {};
  ObjectAttributes a;
  StatusCode status = ReadObject(path, 0, &a);
  if (status != kNoErr) return status;
  record->modificationTime = a.modificationTime;
  record->changeTime = a.changeTime;
  record->accessTime = a.accessTime;
  return kNoErr;
}

// Writes back two of the three times that GetFileTimes returns; the record's change time is
// ignored.
StatusCode SetFileTimes(const char* path, const FileTimesRecord* record) {
  if (!path || !record) return kParamErr;
  return WriteObjectTimes(path, false, &record->modificationTime, &record->accessTime);
}
