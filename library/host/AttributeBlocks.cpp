// The common attribute block over the platform's attribute reads and writes.
#include "AttributeBlocks.h"

#include <cstring>

#include "AppleAttributeNames.h"
#include "AttributeList.h"
#include "ItemProbes.h"
#include "hfs/HFSRecordSwap.h"

namespace {

// Direction argument for SwapFinderInfo: the read path turns disk bytes into host order, the write
// paths turn them back.
constexpr int32_t kToHost = 0;
constexpr int32_t kToDisk = 1;

}  // namespace

// The record is built in a local and copied out only after both look-ups succeed, so a failure
// leaves the caller's block as it was. Text encoding and backup time are not filled in and keep
// their zero defaults.
StatusCode GetCommonAttributeBlock(const char* path, CommonAttributeBlock* block, bool isFile) {
  if (!path || !block) return kParamErr;
  ObjectAttributes a;
  int status = ReadObjectAttributes(path, false, kReadFinderInfo, &a);
  uint32_t flags = 0;
  if (status == 0) status = ReadItemFlags(path, &flags);
  if (status != 0) return status;
  CommonAttributeBlock b;
  b.length = kCommonAttributeBlockSize;
  b.creationTime = a.creationTime;
  b.modificationTime = a.modificationTime;
  b.changeTime = a.changeTime;
  b.accessTime = a.accessTime;
  memcpy(b.finderInfo, a.finderInfo, sizeof b.finderInfo);
  SwapFinderInfo(b.finderInfo, isFile, kToHost);
  b.owner = a.owner;
  b.group = a.group;
  b.accessMode = a.accessMask;
  b.flags = flags;
  *block = b;
  return 0;
}

// The swap works on a local copy, so the caller's reply stays in host order. The reply's length is
// not read: 32 bytes are written whatever it says.
StatusCode SetFinderInfoAttribute(const char* path, const FinderInfoReply* reply, bool isFile) {
  if (!path || !reply) return kParamErr;
  uint8_t disk[32];
  memcpy(disk, reply->finderInfo, sizeof disk);
  SwapFinderInfo(disk, isFile, kToDisk);
  return SetMacAttributeAtPath(path, kMacFinderInfoAttribute, disk, sizeof disk);
}

// The steps stop at the first failure and nothing is rolled back: if writing the times fails, the
// Finder information, owner and mode already written remain.
StatusCode SetCommonAttributeBlock(const char* path, const CommonAttributeBlock* block, bool isFile) {
  if (!path || !block) return kParamErr;
  // Only the item's kind is needed here: one look-up, not its whole attribute list.
  ItemIdentity identity;
  int status = ReadItemIdentity(path, false, &identity);
  if (status != 0) return status;
  // Links take neither user attributes nor flags on Linux.
  const bool link = identity.isLink;
  // The reply's length can stay 0, since SetFinderInfoAttribute uses only the 32 bytes.
  FinderInfoReply reply;
  memcpy(reply.finderInfo, block->finderInfo, sizeof reply.finderInfo);
  const uint8_t none[32] = {};
  // An item without Finder information is not given an empty one.
  if (!link && memcmp(block->finderInfo, none, sizeof none) != 0) status = SetFinderInfoAttribute(path, &reply, isFile);
  if (status == 0) status = WriteItemOwnerAndMode(path, block->owner, block->group, block->accessMode);
  if (status == 0) status = WriteObjectTimes(path, false, &block->modificationTime, &block->accessTime);
  if (status == 0 && !link) status = WriteItemFlags(path, block->flags);
  return status;
}

void CopyBoundedBytes(const void* source, size_t sourceLength, void* destination, size_t destinationSize) {
  if (!source || !destination || sourceLength == 0 || destinationSize == 0) return;
  // The smaller size wins: 10 source bytes into a 4-byte destination copy 4. The two ranges must
  // not overlap, as memcpy requires.
  memcpy(destination, source, sourceLength < destinationSize ? sourceLength : destinationSize);
}
