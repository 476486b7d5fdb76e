// Part of DirectoryBuilderClass: attributes (the working attributes tree).
// Operations on the working attributes tree: a directory inode's first-link attribute and
// moving a file's attributes to a new file ID.
#include <algorithm>
#include <cstdio>
#include <new>
#include <cstring>
#include <vector>

#include "DirectoryBuilderClass.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace {

// At most this much of the record is read, so at most 14 characters of text.
constexpr uint16_t kFirstLinkReadLimit = 30;
// Offset of the file ID in an attribute key, behind the 2-byte key length and 2 bytes of padding.
constexpr size_t kAttrKeyFileID = 4;

}  // namespace

StatusCode DirectoryBuilderClass::GetFirstLink(uint32_t inodeCNID, uint32_t* firstLink) {
  *firstLink = 0;
  if (!mHasAttributesTree) return kBuilderNoAttributesTree;
  // Only the file ID is filled in here; the rest of this shared member key must already be set up.
  StoreU32(mFirstLinkAttrKey + kAttrKeyFileID, inodeCNID);
  uint8_t record[kFirstLinkReadLimit] = {};
  uint16_t size = 0;
  StatusCode status =
      mAttributesTree.SearchRecord(mFirstLinkAttrKey, 0, nullptr, record, sizeof record, &size, nullptr, nullptr);
  if (status != kNoErr) return status;
  uint32_t read = std::min<uint32_t>(size, kFirstLinkReadLimit);
  // A record with no text counts as success with a first link of 0, as does text that is not a
  // plain decimal number. A failed search returns its own status instead.
  if (read <= hfsplusattr::kInlineData) return kNoErr;
  uint32_t textSize = LoadU32(record + hfsplusattr::kInlineSize);
  // The stored size counts the terminating zero, so size 5 means 4 digits. The second bound keeps
  // an oversized value from leading past the bytes read.
  uint32_t characters = textSize == 0 ? 0 : std::min<uint32_t>(textSize - 1, read - hfsplusattr::kInlineData);
  uint64_t value = 0;
  for (uint32_t i = 0; i < characters; ++i) {
    uint8_t c = record[hfsplusattr::kInlineData + i];
    if (c < '0' || c > '9') return kNoErr;
    value = value * 10 + (c - '0');
    // A number beyond 32 bits names no CNID.
    if (value > UINT32_MAX) return kNoErr;
  }
  *firstLink = uint32_t(value);
  return kNoErr;
}

StatusCode DirectoryBuilderClass::SetFirstLink(uint32_t inodeCNID, uint32_t firstLink) {
  if (!mHasAttributesTree) return kBuilderNoAttributesTree;
  StoreU32(mFirstLinkAttrKey + kAttrKeyFileID, inodeCNID);
  char text[16];
  int length = std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(firstLink));
  uint8_t record[hfsplusattr::kInlineData + sizeof text + 1] = {};
  StoreU32(record + hfsplusattr::kRecordType, hfsplusattr::kInlineDataRecord);
  StoreU32(record + hfsplusattr::kInlineSize, uint32_t(length + 1));
  std::memcpy(record + hfsplusattr::kInlineData, text, size_t(length) + 1);
  // The text's zero byte is included and the total rounded up to even: 1234 takes 16 + 4 + 1 = 21
  // bytes, stored as 22. The size field keeps the unrounded 5.
  uint16_t recordSize = uint16_t((hfsplusattr::kInlineData + length + 1 + 1) & ~size_t(1));
  StatusCode status = mAttributesTree.ReplaceRecord(mFirstLinkAttrKey, 0, record, recordSize, nullptr);
  // Replacing comes first, so an existing link is updated and a new record is inserted only where
  // none was found.
  if (status == kBTRecordNotFoundErr) status = mAttributesTree.InsertRecord(mFirstLinkAttrKey, record, recordSize, nullptr);
  return status;
}

StatusCode DirectoryBuilderClass::RenumberAttributes(uint32_t oldFileID, uint32_t newFileID) {
  // Equal IDs must leave here: each record would be put back under the ID being searched, and the
  // loop would never end.
  if (!mHasAttributesTree || oldFileID == newFileID) return kNoErr;
  uint32_t nodeSize = mAttributesTree.GetNodeSize();
  std::vector<uint8_t> work;
  try {
    work.resize(nodeSize);
  } catch (const std::bad_alloc&) {
    return kMemFullErr;
  }
  // Every pass moves one record out of the old file ID, so the walk ends.
  for (;;) {
    uint8_t probe[kAttributeKeyRoom] = {};
    // A key of length 12 has an empty name and start block 0, so it sorts ahead of the file's
    // named attributes.
    StoreU16(probe, 12);
    StoreU32(probe + kAttrKeyFileID, oldFileID);
    uint8_t key[kAttributeKeyRoom] = {};
    uint16_t size = 0;
    StatusCode status =
        mAttributesTree.SearchRecord(probe, 0, key, work.data(), uint16_t(work.size()), &size, nullptr, nullptr);
    // The probe normally matches nothing; the record after the place where the search ended is
    // then the file's first remaining attribute, if it has one.
    if (status == kBTRecordNotFoundErr)
      status = mAttributesTree.GetRecord(1, key, work.data(), uint16_t(work.size()), &size, nullptr, nullptr);
    if (status == kBTRecordNotFoundErr) return kNoErr;
    if (status != kNoErr) return status;
    // Keys sort by file ID first, so a different ID here means that none are left.
    if (LoadU32(key + kAttrKeyFileID) != oldFileID) return kNoErr;
    if (status = mAttributesTree.DeleteRecord(key); status != kNoErr) return status;
    // The name and start block in the key stay as read; only the owner changes. The search starts
    // afresh on the next pass, since the deletion and insertion have altered the tree.
    StoreU32(key + kAttrKeyFileID, newFileID);
    if (status = mAttributesTree.InsertRecord(key, work.data(), size, nullptr); status != kNoErr) return status;
  }
}
