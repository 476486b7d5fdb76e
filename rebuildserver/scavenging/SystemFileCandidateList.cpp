// The System-file candidate list: packing, reading back and re-parenting its entries.
#include "SystemFileCandidateList.h"

#include <algorithm>
#include <cstring>

#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace {
// Keeps file entries in one packed byte list that grows at its end and can be walked. AddRecord
// takes the values from a catalog record and passes them to Add, which builds one entry and
// appends it. Next and ReplaceParent step from entry to entry by the stored length, so both depend
// on the padding Add applies. Next continues from a shared read cursor that Add sets back to the
// start, while ReplaceParent walks from the front and leaves the cursor alone.
constexpr size_t kFixedPart = 16;  // length, flags, type, CNID, parent
}

StatusCode SystemFileCandidateList::Add(uint16_t finderFlags, uint32_t fileType, uint32_t cnid, uint32_t parent,
                                        const void* name) {
  // Zeroed, so the pad byte behind an entry of odd length is 0.
  uint8_t entry[kFixedPart + 2 + 2 * 255 + 1] = {};
  size_t length;
  if (mUnicodeNames) {
    // Capping the count before the copy keeps a larger stored count from overrunning entry.
    uint16_t count = std::min<uint16_t>(LoadU16(name), 255);
    StoreU16(entry + kFixedPart, count);
    std::memcpy(entry + kFixedPart + 2, static_cast<const uint8_t*>(name) + 2, 2 * size_t(count));
    length = kFixedPart + 2 + 2 * size_t(count);
  } else {
    uint8_t count = std::min<uint8_t>(*static_cast<const uint8_t*>(name), 31);
    entry[kFixedPart] = count;
    std::memcpy(entry + kFixedPart + 1, static_cast<const uint8_t*>(name) + 1, count);
    length = kFixedPart + 1 + count;
  }
  StoreU16(entry, uint16_t(length));
  StoreU16(entry + 2, finderFlags);
  StoreU32(entry + 4, fileType);
  StoreU32(entry + 8, cnid);
  StoreU32(entry + 12, parent);
  // The stored length stays unpadded: a Pascal name of 4 characters gives 16 + 1 + 4 = 21, and the
  // entry occupies 22 bytes.
  size_t padded = (length + 1) & ~size_t(1);
  if (StatusCode status = mEntries.Append(entry, padded); status != kNoErr) return status;
  // The totals move only after a successful Append, so a failed one stays invisible to the walks.
  mBytesUsed += padded;
  ++mEntryCount;
  mReadCursor = 0;
  return kNoErr;
}

StatusCode SystemFileCandidateList::AddRecord(const uint8_t* catalogKey, const uint8_t* fileRecord) {
  if (mUnicodeNames) {
    uint16_t name[256] = {};
    uint16_t count = std::min<uint16_t>(LoadU16(catalogKey + 6), 255);
    name[0] = count;
    std::memcpy(name + 1, catalogKey + 8, 2 * size_t(count));
    const uint8_t* info = fileRecord + hfspluscat::kUserInfo;
    return Add(LoadU16(info + finderinfo::kFlags), LoadU32(info + finderinfo::kFileType), LoadU32(fileRecord + 8),
               LoadU32(catalogKey + 2), name);
  }
  const uint8_t* info = fileRecord + hfscat::kFileUserInfo;
  return Add(LoadU16(info + finderinfo::kFlags), LoadU32(info + finderinfo::kFileType),
             LoadU32(fileRecord + hfscat::kFileNumber), LoadU32(catalogKey + 2), catalogKey + 6);
}

bool SystemFileCandidateList::Next(SystemFileCandidate* entry) {
  if (mReadCursor + kFixedPart > mBytesUsed) return false;
  const uint8_t* p = mEntries.Data() + mReadCursor;
  size_t length = LoadU16(p);
  size_t padded = (length + 1) & ~size_t(1);
  // A bad length ends the walk with the cursor unmoved, so further calls return false too.
  if (length < kFixedPart + 1 || mReadCursor + padded > mBytesUsed) return false;
  *entry = SystemFileCandidate{};
  entry->finderFlags = LoadU16(p + 2);
  entry->fileType = LoadU32(p + 4);
  entry->cnid = LoadU32(p + 8);
  entry->parent = LoadU32(p + 12);
  if (mUnicodeNames) {
    uint16_t count = std::min<uint16_t>(LoadU16(p + kFixedPart), uint16_t((length - kFixedPart - 2) / 2));
    entry->unicodeName[0] = count;
    std::memcpy(entry->unicodeName + 1, p + kFixedPart + 2, 2 * size_t(count));
  } else {
    uint8_t count = std::min<uint8_t>(p[kFixedPart], uint8_t(length - kFixedPart - 1));
    entry->pascalName[0] = count;
    std::memcpy(entry->pascalName + 1, p + kFixedPart + 1, count);
  }
  mReadCursor += padded;
  return true;
}

void SystemFileCandidateList::ReplaceParent(uint32_t oldCNID, uint32_t newCNID) {
  for (uint64_t at = 0; at + kFixedPart <= mBytesUsed;) {
    uint8_t* p = mEntries.Data() + at;
    size_t length = LoadU16(p);
    // A length of 0 would otherwise leave the position unchanged and the loop would never end.
    if (length < kFixedPart + 1) break;
    if (LoadU32(p + 12) == oldCNID) StoreU32(p + 12, newCNID);
    at += (length + 1) & ~size_t(1);
  }
}
