// Part of DirectoryBuilderClass: attributes (the extended-attribute stage).
// Extended attributes and access-control lists: every scavenged attribute record (trusted
// list first, then the salvaged one) checked against the new catalog and moved into the new
// attributes tree, the owners' has-attributes and has-security flags set where attributes
// survive.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "protocol/BuilderReportItems.h"
#include "DirectoryBuilderClass.h"
#include "ScavengeResults.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "core/ProgressUpdater.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"

namespace {

// Attribute key: {u16 key length, u16 pad, u32 file ID, u32 start block, u16 name length, name}.
constexpr size_t kKeyFileID = 4;
constexpr size_t kKeyStartBlock = 8;
constexpr size_t kKeyNameLength = 12;
constexpr size_t kKeyName = 14;

// Owner record flags.
constexpr uint16_t kHasAttributes = 0x04;
constexpr uint16_t kHasSecurity = 0x08;

// The file-security block of an ACL attribute (big-endian): magic, owner and group
// identifiers, entry count, flags, then 24-byte entries.
constexpr uint32_t kSecurityMagic = 0x012CC16D;
constexpr size_t kSecurityCount = 36;
constexpr uint64_t kSecurityHeaderSize = 44;
constexpr uint64_t kSecurityEntrySize = 24;
constexpr uint32_t kNoEntryList = 0xFFFFFFFF;

// Repair bits of an attribute: name repaired, record type repaired, length repaired.
constexpr uint16_t kNameRepaired = 0x1;
constexpr uint16_t kTypeRepaired = 0x2;
constexpr uint16_t kLengthRepaired = 0x4;

constexpr uint32_t kFirstOwnerlessID = 16;

// An attribute whose name begins with this replaces an earlier record of the same key.
constexpr char16_t kReplacingPrefix[] = u"com.apple.metadata:";
constexpr size_t kReplacingPrefixUnits = 19;

bool HasReplacingName(const uint8_t* key) {
  if (LoadU16(key + kKeyNameLength) < kReplacingPrefixUnits) return false;
  for (size_t i = 0; i < kReplacingPrefixUnits; ++i)
    if (LoadU16(key + kKeyName + 2 * i) != kReplacingPrefix[i]) return false;
  return true;
}

// Whether key names the ACL attribute of its own file ID (the security key with that ID).
bool IsACLKey(const uint8_t* key, const uint8_t* securityKey) {
  const size_t length = size_t(LoadU16(securityKey)) + 2;
  if (LoadU16(key) != LoadU16(securityKey)) return false;
  if (LoadU32(key + kKeyStartBlock) != LoadU32(securityKey + kKeyStartBlock)) return false;
  return std::memcmp(key + kKeyNameLength, securityKey + kKeyNameLength, length - kKeyNameLength) == 0;
}

// Checks the file-security block of an ACL attribute; logs what is wrong with it.
bool IsBadACL(const uint8_t* record, uint16_t recordLength) {
  const int64_t length = int64_t(recordLength) - int64_t(hfsplusattr::kInlineData);
  const uint8_t* data = record + hfsplusattr::kInlineData;
  if (length <= int64_t(kSecurityHeaderSize) - 1) {
    WriteLogMessage("ACL - Data is too small (%d).\n", int(length));
    return true;
  }
  const uint32_t magic = LoadBE32(data);
  if (magic != kSecurityMagic) {
    WriteLogMessage("ACL - Bad magic value %x.\n", magic);
    return true;
  }
  // 64 bits: a hostile count must not wrap the size it claims.
  const uint32_t count = LoadBE32(data + kSecurityCount);
  if (count != kNoEntryList && uint64_t(length) < uint64_t(count) * kSecurityEntrySize + kSecurityHeaderSize) {
    WriteLogMessage("ACL - Buffer overflow (%d entries too big for %d bytes).\n", int(count), int(length));
    return true;
  }
  return false;
}

}  // namespace

StatusCode DirectoryBuilderClass::AddAttributes() {
  if (!mHasAttributesTree || !mScavengeResultsPtr) return kNoErr;
  StatusCode status = AddAttributeList(mScavengeResultsPtr->mAttributeDataRecords);
  if (status == kNoErr) status = AddAttributeList(mScavengeResultsPtr->mSalvagedAttributeDataRecords);
  return status;
}

StatusCode DirectoryBuilderClass::AddAttributeList(QFList* list) {
  if (!list) return kNoErr;
  const size_t dataRoom = mScavengeResultsPtr && mScavengeResultsPtr->mAttributesNodeSize > 0
                              ? size_t(mScavengeResultsPtr->mAttributesNodeSize)
                              : size_t(mAttributesTree.GetNodeSize());
  std::vector<uint8_t> data;
  try {
    data.resize(std::max<size_t>(dataRoom, hfsplusattr::kForkDataRecordSize));
  } catch (const std::bad_alloc&) {
    return kMemFullErr;
  }
  // Each round takes the front entry out of the list, so the loop ends with the list.
  while (list->Count() > 0) {
    QFListIterator it(list);
    void* entry = it.First();
    if (!entry) break;
    uint8_t key[kAttributeKeyRoom] = {};
    std::fill(data.begin(), data.end(), 0);
    DecodedEntry decoded;
    if (StatusCode status = TakeEntry(list, entry, key, data.data(), sizeof key, data.size(), &decoded);
        status != kNoErr)
      return status;
    if (decoded.keyLength >= kKeyName && decoded.dataLength >= 4) {
      const uint32_t type = LoadU32(data.data());
      if (type == hfsplusattr::kInlineDataRecord || type == hfsplusattr::kForkDataRecord) {
        if (StatusCode status =
                AddAttributeRecord(key, data.data(), decoded.dataLength, decoded.confidence, decoded.flags);
            status != kNoErr)
          return status;
      }
    }
    ProgressIdle();
    if (ProgressIsCancelRequested()) return kUserCanceledErr;
  }
  return kNoErr;
}

StatusCode DirectoryBuilderClass::AddAttributeRecord(uint8_t* key, uint8_t* record, uint16_t recordLength,
                                                     uint16_t confidence, uint16_t repairFlags) {
  const bool nameRepaired = FixAttributeName(key);
  uint16_t repairs = uint16_t(repairFlags | (nameRepaired ? kNameRepaired : 0));
  const uint32_t fileID = LoadU32(key + kKeyFileID);
  const uint32_t type = LoadU32(record);
  const size_t least = type == hfsplusattr::kForkDataRecord ? hfsplusattr::kForkDataRecordSize
                                                            : hfsplusattr::kInlineMinSize;
  if (recordLength < least) return kNoErr;

  // The owner, through its thread in the new catalog.
  const bool hasOwner = fileID == hfsid::kRootFolderID || fileID >= kFirstOwnerlessID;
  bool ownerIsFile = false;
  uint8_t ownerKey[kCatalogKeyRoom] = {};
  uint8_t owner[kCatalogRecordBufferSize] = {};
  uint16_t ownerSize = 0;
  if (hasOwner) {
    StatusCode status = GetCatalogRecordByID(&mCatalogTree, true, fileID, ownerKey, owner, 0, &ownerSize);
    if (status == kBTRecordNotFoundErr || status == kParamErr) return kNoErr;
    if (status != kNoErr) return status;
    const uint16_t ownerType = RecordType(owner);
    if (ownerType == hfspluscat::kFileRecord) {
      ownerIsFile = true;
    } else if (ownerType != hfspluscat::kFolderRecord) {
      return kBuilderWrongRecordKind;
    }
  }
  auto report = [&](const ReportItem& fileItem, const ReportItem& folderItem) {
    if (!hasOwner) {
      ReportFolderItem(MessageCodeFor(folderItem), hfsid::kRootFolderID);
    } else {
      const ReportItem& item = ownerIsFile ? fileItem : folderItem;
      ReportItemWithFlag(ownerIsFile, fileID, MessageCodeFor(item), item.flagBit);
    }
  };

  if (type == hfsplusattr::kForkDataRecord) {
    // A later record of a key that stays would leave its claimed blocks without an owner:
    // such a record is dropped before its fork is claimed.
    const bool replaces = !nameRepaired && HasReplacingName(key);
    if (!replaces) {
      StatusCode status = mAttributesTree.SearchRecord(key, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
      if (status == kNoErr) return kNoErr;
      if (status != kBTRecordNotFoundErr) return status;
    }
    uint8_t test[hfsplusattr::kForkDataRecordSize];
    std::memcpy(test, record, sizeof test);
    ForkWalkResult tested;
    if (StatusCode status = WalkAttributeFork(key, test + hfsplusattr::kForkData, true, &tested); status != kNoErr)
      return status;
    // A bad extent past the blocks that already hold the whole value costs nothing of it: the
    // walk cuts the extents there and the attribute stays, reported as repaired. One that cuts
    // into the value drops the attribute.
    const uint64_t logical = LoadU64(record + hfsplusattr::kForkData + hfsplusfork::kLogicalSize);
    const bool cutPastValue = tested.bad && !tested.overlap && !tested.beyond &&
                              tested.blocks * uint64_t(BlockSize()) >= logical;
    if (cutPastValue) repairs |= kLengthRepaired;
    bool dropped = tested.overlap || (tested.bad && !cutPastValue) || tested.beyond;
    if (!dropped) {
      uint8_t* header = static_cast<uint8_t*>(mVolumeHeaderPtr);
      const uint32_t nextAllocation = LoadU32(header + vhdr::kNextAllocation);
      ForkWalkResult claimed;
      if (StatusCode status = WalkAttributeFork(key, record + hfsplusattr::kForkData, false, &claimed);
          status != kNoErr)
        return status;
      if (claimed.overlap) {
        BuilderExtent extents[8];
        LoadBuilderExtents(true, record + hfsplusattr::kForkData + hfsplusfork::kExtents, extents);
        uint16_t name[kUnicodeNameUnits] = {};
        name[0] = std::min<uint16_t>(LoadU16(key + kKeyNameLength), 127);
        for (size_t i = 0; i < name[0]; ++i) name[1 + i] = LoadU16(key + kKeyName + 2 * i);
        if (StatusCode status = FreeAttributeForkBlocks(extents, fileID, name); status != kNoErr) return status;
        StoreU32(header + vhdr::kNextAllocation, nextAllocation);
        dropped = true;
      }
      // Fewer blocks than the value needs: it comes back cut, and that is reported.
      if (claimed.logicalCut) repairs |= kLengthRepaired;
    }
    // A value that cannot be placed whole is dropped, and its owner's report says so.
    if (dropped) {
      report(reportitem::kFileAttributeRepaired, reportitem::kFolderAttributeRepaired);
      return kNoErr;
    }
    // A count told by the fork's sizes brings the value back whole; it is reported repaired.
    if (tested.repaired) repairs |= kLengthRepaired;
  }

  StatusCode status = mAttributesTree.InsertRecord(key, record, recordLength, nullptr);
  if (status == kBTDuplicateRecordErr) {
    if (!nameRepaired && HasReplacingName(key)) return mAttributesTree.ReplaceRecord(key, 0, record, recordLength, nullptr);
    return kNoErr;
  }
  if (status != kNoErr) return status;

  bool removed = false;
  bool badACL = false;
  bool overlappedOwner = false;
  if (hasOwner) {
    uint8_t securityKey[kAttributeKeyRoom];
    std::memcpy(securityKey, mSecurityAttrKey, sizeof securityKey);
    StoreU32(securityKey + kKeyFileID, fileID);
    const bool isACL = IsACLKey(key, securityKey);
    if (isACL) {
      badACL = IsBadACL(record, recordLength);
      if (mOverlapMapPtr && mOverlapMapPtr->created) {
        bool present = false, known = false, unused = false;
        OverlapPair probe{};
        probe.keptCNID = fileID;
        if (status = FindPair(probe, &present, &known, &unused); status != kNoErr) return status;
        overlappedOwner = known;
      }
      removed = overlappedOwner || (badACL && confidence == 0);
    }
    if (removed) {
      if (status = mAttributesTree.DeleteRecord(key); status != kNoErr) return status;
    } else {
      const uint16_t flags = LoadU16(owner + hfspluscat::kFlags);
      const uint16_t wanted = uint16_t(flags | kHasAttributes | (isACL ? kHasSecurity : 0));
      if (wanted != flags) {
        StoreU16(owner + hfspluscat::kFlags, wanted);
        if (status = mCatalogTree.ReplaceRecord(ownerKey, 0, owner, ownerSize, nullptr); status != kNoErr)
          return status;
      }
    }
  }

  if (badACL || overlappedOwner) report(reportitem::kFileBadACL, reportitem::kFolderBadACL);
  if (!removed) {
    for (uint16_t bit : {kNameRepaired, kTypeRepaired, kLengthRepaired})
      if (repairs & bit) report(reportitem::kFileAttributeRepaired, reportitem::kFolderAttributeRepaired);
  }
  return kNoErr;
}
