// Part of CatNodeScavengerClass: record classification and duplicates.
// The catalog's record classification: which list a record goes to, which hard-link private
// items are left out, and which of two records claiming one file ID survives, with the filters
// (a bitmap, later an exact set) that keep the duplicate test linear.
#include <cstdlib>
#include <cstring>

#include "CatNodeScavengerClass.h"
#include "SalvagedRecords.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "names/KeyOrder.h"

namespace {

// The fields of a file record that the duplicate test compares, host order.
struct FileIdentity {
  uint32_t id = 0;
  uint32_t createDate = 0;
  uint32_t modifyDate = 0;
  // Both extent pointers point into the record that was read, so they hold only as long as its
  // bytes stay in place.
  const uint8_t* dataExtents = nullptr;
  const uint8_t* rsrcExtents = nullptr;
  uint32_t extentBytes = 0;
};

// Also serves as the type test: false for anything but a file record of full size. DuplicateTest
// then keeps the record untested, and the list walks pass over such entries, which is how threads
// on the same list are skipped.
bool ReadFileIdentity(bool hfsPlus, const uint8_t* data, uint32_t length, FileIdentity* out) {
  if (hfsPlus) {
    if (length < hfspluscat::kFileRecordSize || int16_t(LoadU16(data)) != hfspluscat::kFileRecord) return false;
    out->id = LoadU32(data + hfspluscat::kFileID);
    out->createDate = LoadU32(data + hfspluscat::kCreateDate);
    out->modifyDate = LoadU32(data + hfspluscat::kCreateDate + 4);
    out->dataExtents = data + hfspluscat::kDataFork + hfsplusfork::kExtents;
    out->rsrcExtents = data + hfspluscat::kResourceFork + hfsplusfork::kExtents;
    out->extentBytes = hfsplusext::kRecordSize;
    return true;
  }
  if (length < hfscat::kFileRecordSize || LoadU16(data) != hfscat::kFileRecord) return false;
  out->id = LoadU32(data + hfscat::kFileNumber);
  out->createDate = LoadU32(data + hfscat::kFileCreateDate);
  out->modifyDate = LoadU32(data + hfscat::kFileCreateDate + 4);
  out->dataExtents = data + hfscat::kDataExtents;
  out->rsrcExtents = data + hfscat::kRsrcExtents;
  out->extentBytes = hfsext::kRecordSize;
  return true;
}

// Whether two extent records are equal and name at least one block. Empty records (a fork
// never written, most resource forks) are alike in every file and say nothing of identity.
bool SameAllocatedExtents(bool hfsPlus, const uint8_t* a, const uint8_t* b, uint32_t bytes) {
  // As the bytes are equal, looking for a nonzero block count in one of the two is enough. A
  // 12-byte HFS record is read at offsets 0, 4 and 8.
  if (std::memcmp(a, b, bytes) != 0) return false;
  const size_t descriptor = hfsPlus ? hfsplusext::kDescriptorSize : hfsext::kDescriptorSize;
  for (size_t at = 0; at + descriptor <= bytes; at += descriptor) {
    const uint32_t count = hfsPlus ? LoadU32(a + at + hfsplusext::kBlockCount) : LoadU16(a + at + hfsext::kBlockCount);
    if (count != 0) return true;
  }
  return false;
}

}  // namespace

// What was held is given up first, so a failed call leaves the filter empty, not unchanged. A size
// of 0 just empties it.
StatusCode CatNodeScavengerClass::FilterBits::Allocate(size_t size) {
  Release();
  if (size == 0) return kNoErr;
  // calloc takes a block this large straight from the system, whose pages are zeros already.
  mBytes = static_cast<uint8_t*>(std::calloc(size, 1));
  if (mBytes == nullptr) return kMemFullErr;
  mSize = size;
  return kNoErr;
}

void CatNodeScavengerClass::FilterBits::Release() {
  std::free(mBytes);
  mBytes = nullptr;
  mSize = 0;
}

bool CatNodeScavengerClass::MatchLinkName(const uint8_t* nameUnits, uint32_t nameLength, bool temp, bool dir,
                                          int64_t* number, bool* negative) {
  const char* prefix = dir ? "dir_" : temp ? "temp" : "iNode";
  const uint32_t prefixLength = uint32_t(std::strlen(prefix));
  if (number != nullptr) *number = 0;
  if (negative != nullptr) *negative = false;
  // nameLength counts 16-bit units, and at least one must follow the prefix, so "iNode" alone
  // fails.
  if (nameLength <= prefixLength) return false;
  for (uint32_t i = 0; i < prefixLength; ++i)
    if (FoldUnicodeUnit(LoadU16(nameUnits + 2 * i)) != FoldUnicodeUnit(uint16_t(uint8_t(prefix[i])))) return false;
  uint32_t i = prefixLength;
  bool minus = false;
  // The sign is reported apart from the number: "iNode-12" gives 12 with negative true, and
  // "iNode-" fails for want of a digit.
  if (LoadU16(nameUnits + 2 * i) == '-') {
    minus = true;
    ++i;
  }
  if (i >= nameLength) return false;
  int64_t value = 0;
  for (; i < nameLength; ++i) {
    const uint16_t unit = LoadU16(nameUnits + 2 * i);
    if (unit < '0' || unit > '9') return false;
    // Once the value reaches 2^40, further digits are checked but not added, so a long name cannot
    // overflow 64 bits.
    if (value < (int64_t(1) << 40)) value = value * 10 + (unit - '0');
  }
  if (number != nullptr) *number = value;
  if (negative != nullptr) *negative = minus;
  return true;
}

bool CatNodeScavengerClass::IsLinkFile(const uint8_t* data) {
  const uint32_t type = LoadU32(data + hfspluscat::kUserInfo + finderinfo::kFileType);
  const uint32_t creator = LoadU32(data + hfspluscat::kUserInfo + finderinfo::kFileCreator);
  if ((type == FourCC("hlnk") || type == FourCC("HLNK")) && creator == FourCC("hfs+")) return true;
  // Type fdrp with creator MACS is also that of plain alias files, so a link needs flag 0x0020 or
  // a special field above 15 as well: 16 passes, 15 without the flag does not.
  return type == FourCC("fdrp") && creator == FourCC("MACS") &&
         ((LoadU16(data + hfspluscat::kFlags) & 0x0020) != 0 || LoadU32(data + hfspluscat::kSpecial) > 15);
}

bool CatNodeScavengerClass::IsPrivateLinkItem(const uint8_t* key, const uint8_t* data, uint32_t dataLength) const {
  if (!mHFSPlus) return false;
  const uint32_t keyNameLength = LoadU16(key + hfskey::kPlusCatNameLength);
  const uint8_t* keyName = key + hfskey::kPlusCatName;
  switch (int16_t(LoadU16(data))) {
    case hfspluscat::kFolderRecord:
      return MatchLinkName(keyName, keyNameLength, false, true, nullptr, nullptr);
    // A thread's key carries no name, so the name comes from its data, after a check that 2 bytes
    // per unit fit in dataLength.
    case hfspluscat::kFolderThreadRecord: {
      const uint32_t nameLength = LoadU16(data + hfspluscat::kThreadNameLength);
      if (hfspluscat::kThreadName + 2 * nameLength > dataLength) return false;
      return MatchLinkName(data + hfspluscat::kThreadName, nameLength, false, true, nullptr, nullptr);
    }
    case hfspluscat::kFileRecord:
      return MatchLinkName(keyName, keyNameLength, false, false, nullptr, nullptr) ||
             MatchLinkName(keyName, keyNameLength, true, false, nullptr, nullptr) || IsLinkFile(data);
    default:
      return false;
  }
}

bool CatNodeScavengerClass::ClassifyRecord(const uint8_t* record, uint32_t length, QFList* listA, QFList* listB,
                                           QFList* listC, QFList* listD, uint16_t level, int32_t* listChoice) {
  *listChoice = 0;
  const uint8_t* data = nullptr;
  uint32_t dataLength = 0;
  if (CheckCatalogRecord(record, length, &data, &dataLength) != kNoErr) return false;
  return ClassifyCatalogRecord(record, data, dataLength, listA, listB, listC, listD, level, listChoice);
}

bool CatNodeScavengerClass::ClassifyCatalogRecord(const uint8_t* key, const uint8_t* data, uint32_t dataLength,
                                                  QFList* listA, QFList* listB, QFList* listC, QFList* listD,
                                                  uint16_t level, int32_t* listChoice) {
  (void)listB;
  (void)listD;
  *listChoice = 0;
  if (dataLength < 2) return false;
  const uint16_t type = LoadU16(data);
  if (!mHFSPlus) {
    switch (type) {
      case hfscat::kFileThreadRecord:
        *listChoice = 1;
        return true;
      case hfscat::kFolderRecord:
      case hfscat::kFolderThreadRecord:
        *listChoice = 2;
        return true;
      case hfscat::kFileRecord:
        if (!DuplicateTest(data, dataLength, listA, listC, level)) return false;
        *listChoice = 1;
        return true;
      default:
        return false;
    }
  }
  switch (int16_t(type)) {
    case hfspluscat::kFolderRecord:
    case hfspluscat::kFolderThreadRecord:
      if (mExcludeLinkItems && IsPrivateLinkItem(key, data, dataLength)) return false;
      *listChoice = 2;
      return true;
    case hfspluscat::kFileRecord:
      // This must come before DuplicateTest, which marks the ID as seen and may remove a listed
      // rival: a record that is to be left out must not displace one that is kept.
      if (mExcludeLinkItems && IsPrivateLinkItem(key, data, dataLength)) return false;
      if (!DuplicateTest(data, dataLength, listA, listC, level)) return false;
      *listChoice = 1;
      return true;
    case hfspluscat::kFileThreadRecord: {
      if (dataLength < hfspluscat::kThreadMinSize) return false;
      const uint32_t nameLength = LoadU16(data + hfspluscat::kThreadNameLength);
      if (dataLength > hfspluscat::kThreadMinSize + 2 * nameLength && mThreadCNIDListPtr != nullptr) {
        // A thread record's key holds the file's own ID in the parent ID field.
        const uint32_t id = LoadU32(key + hfskey::kPlusCatParentID);
        if (mThreadIDsSeen.insert(id).second) {
          uint8_t bytes[4];
          StoreU32(bytes, id);
          // If the append fails the ID is forgotten again, so that a later thread with the same ID
          // can try once more.
          if (mThreadCNIDListPtr->Append(bytes, 4) != kNoErr) mThreadIDsSeen.erase(id);
        }
      }
      return false;
    }
    default:
      return false;
  }
}

bool CatNodeScavengerClass::DuplicateTest(const uint8_t* data, uint32_t dataLength, QFList* listA, QFList* listC,
                                          uint16_t level) {
  FileIdentity identity;
  if (!ReadFileIdentity(mHFSPlus, data, dataLength, &identity)) return true;
  const int32_t seen = TestAndSetCNID(identity.id, listA, listC);
  if (seen <= 0) return true;  // new, or the filter could not answer: kept without the test
  bool superseded = ResolveDuplicate(listA, data, dataLength, level);
  // A win over a rival in listA returns false too, so listC is still searched and a record can
  // displace one entry in each.
  if (!superseded && listC != nullptr) superseded = ResolveDuplicate(listC, data, dataLength, level);
  // Counts each HFS Plus hit that the new record survives, whether it met no rival or removed one.
  if (!superseded && mHFSPlus) CountFalseHit(identity.id, listA, listC);
  return !superseded;
}

// Only the first entry that shares the ID and also a creation date or allocated extents is judged;
// entries with the same ID but neither in common are not treated as copies.
bool CatNodeScavengerClass::ResolveDuplicate(QFList* list, const uint8_t* data, uint32_t dataLength, uint16_t level) {
  if (list == nullptr) return false;
  FileIdentity incoming;
  if (!ReadFileIdentity(mHFSPlus, data, dataLength, &incoming)) return false;
  for (QFListNode* node = list->Head(); node != nullptr; node = node->mNextPtr) {
    ScavengedRecordView view;
    if (!ReadScavengedEntry(node->mItemPtr, &view)) continue;
    FileIdentity rival;
    if (!ReadFileIdentity(mHFSPlus, view.data, view.dataLength, &rival) || rival.id != incoming.id) continue;
    // Copies of one file: the same creation date, or the same blocks in either fork.
    if (rival.createDate != incoming.createDate &&
        !SameAllocatedExtents(mHFSPlus, rival.dataExtents, incoming.dataExtents, incoming.extentBytes) &&
        !SameAllocatedExtents(mHFSPlus, rival.rsrcExtents, incoming.rsrcExtents, incoming.extentBytes))
      continue;
    // The later modification date wins: 400 loses to a listed 500, while 600 removes it. On a tie
    // a salvaged record loses; otherwise the listed entry stays only if its level is lower, so
    // level 3 loses to a listed 2 but replaces a listed 3 or 4.
    if (incoming.modifyDate < rival.modifyDate ||
        (incoming.modifyDate == rival.modifyDate && (level == kSalvagedLevel || view.level < level)))
      return true;
    // Returning at once matters, as the loop must not step on from a node just removed. The
    // harvested count drops with the entry but is held at 0.
    RemoveScavengedEntry(list, node->mItemPtr);
    if (mHarvestedRecordCount > 0) --mHarvestedRecordCount;
    return false;
  }
  return false;
}

int32_t CatNodeScavengerClass::TestAndSetCNID(uint32_t fileID, QFList* listA, QFList* listC) {
  if (mCNIDSet) {
    bool present = false;
    const StatusCode status = mCNIDSet->Contains(fileID, &present);
    if (status == kNoErr) {
      if (present) return 1;
      if (mCNIDSet->Add(fileID) == kNoErr) return 0;
    }
    // The exact set ran out of memory: back to a bitmap built from the lists.
    mCNIDSet.reset();
    // The rebuilt bitmap already has fileID's bit set, so whether it was seen before is lost;
    // answering 1 sends the caller to the lists, which can tell.
    if (RebuildBitmap(fileID, listA, listC) != kNoErr) return -1;
    return 1;
  }
  if (mCNIDBitmap.Empty()) {
    if (mCNIDBitmap.Allocate(kSmallCNIDBitmapBytes) != kNoErr) return -1;
    mCNIDMask = kSmallCNIDMask;
  }
  // With the small mask, ID 20 is bit 20: byte 2, mask 0x08. ID 0x1000014 lands on the same bit
  // and reads as seen.
  const uint32_t bit = fileID & mCNIDMask;
  uint8_t& byte = mCNIDBitmap.Data()[bit >> 3];
  const uint8_t mask = uint8_t(0x80 >> (bit & 7));
  const bool seen = (byte & mask) != 0;
  byte |= mask;
  return seen ? 1 : 0;
}

// Fills whichever filter is active, the set coming first. Only the set can make this fail;
// unreadable entries and non-files are passed over.
bool CatNodeScavengerClass::AddListIDsToFilter(QFList* list) {
  if (list == nullptr) return true;
  for (QFListNode* node = list->Head(); node != nullptr; node = node->mNextPtr) {
    ScavengedRecordView view;
    FileIdentity identity;
    if (!ReadScavengedEntry(node->mItemPtr, &view) ||
        !ReadFileIdentity(mHFSPlus, view.data, view.dataLength, &identity))
      continue;
    if (mCNIDSet) {
      if (mCNIDSet->Add(identity.id) != kNoErr) return false;
    } else if (!mCNIDBitmap.Empty()) {
      const uint32_t bit = identity.id & mCNIDMask;
      mCNIDBitmap.Data()[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
    }
  }
  return true;
}

// Callers drop mCNIDSet first, or the listed IDs would go to the set and not the bitmap. The mask
// changes only with a successful allocation, since a mask wider than the bitmap would index past
// its end.
StatusCode CatNodeScavengerClass::RebuildBitmap(uint32_t fileID, QFList* listA, QFList* listC) {
  mCNIDBitmap.Release();
  StatusCode status = kMemFullErr;
  if (mFalseHitCount > kFalseHitLimit - 1) {
    status = mCNIDBitmap.Allocate(kLargeCNIDBitmapBytes);
    if (status == kNoErr) mCNIDMask = kLargeCNIDMask;
  }
  if (status != kNoErr) {
    status = mCNIDBitmap.Allocate(kSmallCNIDBitmapBytes);
    if (status != kNoErr) return status;
    mCNIDMask = kSmallCNIDMask;
  }
  AddListIDsToFilter(listA);
  AddListIDsToFilter(listC);
  const uint32_t bit = fileID & mCNIDMask;
  mCNIDBitmap.Data()[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
  return kNoErr;
}

void CatNodeScavengerClass::CountFalseHit(uint32_t fileID, QFList* listA, QFList* listC) {
  ++mFalseHitCount;
  // Equality makes the switch a single attempt: the count goes on past 100, so a set that failed
  // is not tried again on later hits.
  if (mFalseHitCount != kFalseHitLimit || mCNIDSet) return;
  mCNIDBitmap.Release();
  auto set = std::make_unique<CNIDSet>();
  bool ok = set->Create() == kNoErr;
  if (ok) {
    // The set must be the member before the lists are added, because AddListIDsToFilter writes to
    // mCNIDSet when there is one.
    mCNIDSet = std::move(set);
    ok = AddListIDsToFilter(listA) && AddListIDsToFilter(listC) && mCNIDSet->Add(fileID) == kNoErr;
  }
  if (!ok) {
    mCNIDSet.reset();
    // By now the count is 100, so the rebuild tries the large bitmap first, where IDs share a bit
    // only when 0x10000000 apart rather than 0x1000000.
    RebuildBitmap(fileID, listA, listC);
  }
}
