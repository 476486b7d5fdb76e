// Part of DirectoryBuilderClass: folder hierarchy (one folder record).
// One folder into the working catalog: the check and repair of a folder record (root, private
// hard-link folders, directory inodes, names, mode and flags), its insert with its thread, the
// folder made from a thread when only the thread survived, and the HFS Plus root's name.
#include <algorithm>
#include <cstring>

#include "protocol/BuilderReportItems.h"
#include "DirectoryBuilderClass.h"
#include "ScavengeResults.h"
#include "SpecialNameTable.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSDates.h"
#include "hfs/HFSFormat.h"
#include "names/KeyOrder.h"
#include "names/TextEncodings.h"
#include "volume/CatalogLookup.h"

namespace {

// Record flags (HFS Plus).
constexpr uint16_t kFlagLocked = 0x01;
constexpr uint16_t kFlagThreadExists = 0x02;
constexpr uint16_t kFlagHasAttributes = 0x04;
constexpr uint16_t kFlagHasSecurity = 0x08;
constexpr uint16_t kFlagLinkChain = 0x20;
// Mask for records read with confidence 0: bits 2 to 6 survive, while 0x01, 0x02 and everything
// from 0x80 up is cleared and counted as a repair.
constexpr uint16_t kFlagsKeptUntrusted = 0x7C;
// Finder flags, file mode and owner flags.
constexpr uint16_t kFinderInvisible = 0x4000;
constexpr uint16_t kFinderNameLocked = 0x1000;
constexpr uint16_t kModeTypeMask = 0xF000;
constexpr uint16_t kModeDirectory = 0x4000;
constexpr uint16_t kModeSticky = 0x0200;
constexpr uint8_t kOwnerImmutable = 0x02;
constexpr uint32_t kMacUnicodeEncoding = 126;

// Bits of a folder's repair-flag word.
constexpr uint32_t kRepairName = 1u << 0;
constexpr uint32_t kRepairScavenged = 1u << 1;
constexpr uint32_t kRepairMoved = 1u << 2;
constexpr uint32_t kRepairEncoding = 1u << 5;
constexpr uint32_t kRepairReservedWords = 1u << 13;
constexpr uint32_t kRepairRecordFlags = 1u << 14;
constexpr uint32_t kRepairNameClash = 1u << 19;
constexpr uint32_t kRepairMode = 1u << 20;
constexpr uint32_t kRepairMadeFromThread = 1u << 21;

// The build stops with this when names that differ only in case meet on a case-insensitive volume.
constexpr StatusCode kCaseOnlyNameClash = kBuilderFileRecordsStopped;

// Four characters short of the 31 an HFS name can hold, which leaves room for a number added to
// the name.
constexpr uint32_t kHFSClashNameLimit = 27;
// The volume name field of the HFS master directory block is a length byte and 27 characters, and
// the root folder's name has to fit it.
constexpr uint8_t kHFSRootNameLimit = 27;
constexpr uint8_t kHFSNameLimit = 31;
constexpr size_t kHFSFolderReserved = 54;  // 16 reserved bytes of an HFS folder record
constexpr size_t kHFSReservedBytes = 16;
constexpr uint16_t kReplacementUnit = '?';

// Folders with these numbers are not flagged as made from a thread. Numbers 12 and 13 are also the
// ones AddFolderRecord expects for the file-link and directory-link folders.
bool IsBuilderFolderCNID(uint32_t cnid) { return cnid >= 10 && cnid <= 13; }

// Names in this form keep their length in element 0 and the text from element 1. The cap of 255
// bounds the copy whatever count the key holds.
void ReadKeyName(const uint8_t* key, uint16_t* name) {
  name[0] = std::min<uint16_t>(LoadU16(key + 6), 255);
  std::memcpy(name + 1, key + 8, 2 * size_t(name[0]));
}

// Leaves the parent ID at key + 2 alone, so the parent may be set before or after. The key length
// does not count its own two bytes: a 5-unit name gives 6 + 10 = 16.
void WriteKeyName(uint8_t* key, const uint16_t* name) {
  const uint16_t count = std::min<uint16_t>(name[0], 255);
  StoreU16(key + 6, count);
  std::memcpy(key + 8, name + 1, 2 * size_t(count));
  StoreU16(key, uint16_t(6 + 2 * count));
}

}  // namespace

// Acts only on an empty key name and returns false otherwise, leaving the encoding untouched. The
// sources are tried in order: the Unicode volume name, the Pascal volume name converted to
// Unicode, then the special name for an untitled volume. Whenever it returns true, the encoding
// has been set to suit the name chosen.
bool DirectoryBuilderClass::FixRootFolderName(uint8_t* key, uint32_t* encoding) {
  if (LoadU16(key + 6) != 0) return false;
  uint16_t name[kUnicodeNameUnits] = {};
  if (mUnicodeVolumeName[0] != 0) {
    name[0] = std::min<uint16_t>(mUnicodeVolumeName[0], 255);
    // A colon is the path separator of classic Mac OS and cannot stand in a name, so it becomes a
    // question mark.
    for (uint16_t i = 1; i <= name[0]; ++i) name[i] = mUnicodeVolumeName[i] == ':' ? kReplacementUnit : mUnicodeVolumeName[i];
    *encoding = mTextEncoding;
  } else if (mVolumeName[0] != 0) {
    uint8_t pascal[256] = {};
    pascal[0] = mVolumeName[0];
    for (uint16_t i = 1; i <= pascal[0]; ++i) pascal[i] = mVolumeName[i] == ':' ? '?' : mVolumeName[i];
    uint32_t inForce = mTextEncoding;
    // If the volume's encoding cannot be set, the conversion runs under encoding 0. inForce
    // follows that change, so the encoding handed back is the one the name was really converted
    // with.
    if (SetTextEncoding(inForce) != kNoErr) {
      inForce = 0;
      SetTextEncoding(0);
    }
    if (ConvertPascalToUnicode(pascal, name) == kNoErr) {
      *encoding = inForce;
    } else {
      // Dropping whatever a failed conversion left behind lets the test below fall through to the
      // untitled name.
      name[0] = 0;
    }
  }
  if (name[0] == 0) *encoding = GetSpecialName(specialname::kUntitled, name, nullptr);
  WriteKeyName(key, name);
  return true;
}

// Builds a key and a minimal folder record from the thread, then hands both to AddFolderRecord,
// which checks them like a folder read from disk. A thread's key carries the folder's own CNID in
// the parent field, while its data holds the real parent and the name. Fields not stored here stay
// zero.
StatusCode DirectoryBuilderClass::AddFolderFromThread(const uint8_t* threadKey, const uint8_t* thread, uint32_t encoding,
                                                      uint16_t confidence) {
  const uint32_t cnid = KeyParent(threadKey);
  uint8_t key[kCatalogKeyRoom] = {};
  uint8_t record[kCatalogRecordBufferSize] = {};
  bool repaired = false;
  uint16_t recordLength = 0;
  if (mIsHFSPlus) {
    uint32_t count = LoadU16(thread + hfspluscat::kThreadNameLength);
    uint16_t name[kUnicodeNameUnits] = {};
    // An empty name becomes a single question mark. Each change made to the thread's name sets
    // repaired, which AddFolderRecord turns into the name repair flag.
    if (count == 0) {
      name[0] = 1;
      name[1] = kReplacementUnit;
      repaired = true;
    } else {
      // The cap must come before the copy, because the stored count decides how many bytes are
      // moved.
      if (count > hfspluscat::kMaxThreadNameLength) {
        count = hfspluscat::kMaxThreadNameLength;
        repaired = true;
      }
      name[0] = uint16_t(count);
      std::memcpy(name + 1, thread + hfspluscat::kThreadName, 2 * size_t(count));
    }
    SetKeyParent(key, LoadU32(thread + hfspluscat::kThreadParentID));
    WriteKeyName(key, name);
    // The volume header keeps its creation date in local time, while HFS Plus catalog records use
    // UTC, hence the conversion. The root gets the same value that AddFolderRecord compares it
    // with, so its date check finds no difference.
    const uint32_t date = cnid == hfsid::kRootFolderID
                              ? LocalToUTCHFSDate(LoadU32(static_cast<const uint8_t*>(mVolumeHeaderPtr) + vhdr::kCreateDate))
                              : mBuildDate;
    StoreU16(record, uint16_t(hfspluscat::kFolderRecord));
    StoreU32(record + hfspluscat::kFolderID, cnid);
    StoreU32(record + hfspluscat::kCreateDate, date);
    // The four bytes after the creation date are the content modification date, which gets the
    // same value.
    StoreU32(record + hfspluscat::kCreateDate + 4, date);
    StoreU32(record + hfspluscat::kTextEncoding, encoding);
    recordLength = hfspluscat::kFolderRecordSize;
  } else {
    const uint32_t parent = LoadU32(thread + hfscat::kThreadParentID);
    const uint8_t* pascal = thread + hfscat::kThreadName;
    uint8_t length = pascal[0];
    uint8_t* name = key + 7;
    if (length == 0) {
      length = 1;
      name[0] = uint8_t(kReplacementUnit);
      repaired = true;
    } else {
      // A child of the root's parent is the root itself, whose name must also fit the volume name
      // field: a 31-character name is cut to 27 there and kept whole elsewhere.
      const uint8_t limit = parent == hfsid::kRootParentID ? kHFSRootNameLimit : kHFSNameLimit;
      if (length > limit) {
        length = limit;
        repaired = true;
      }
      std::memcpy(name, pascal + 1, length);
    }
    for (uint8_t i = 0; i < length; ++i)
      if (name[i] == ':') {
        name[i] = '?';
        repaired = true;
      }
    // The length byte leaves itself out but covers the reserved byte, the parent ID and the name's
    // length byte: 8 characters give 14.
    key[0] = uint8_t(6 + length);
    key[1] = 0;
    SetKeyParent(key, parent);
    key[6] = length;
    // HFS catalog dates are in local time, unlike those of HFS Plus.
    const uint32_t date = UTCToLocalHFSDate(mBuildDate);
    StoreU16(record, hfscat::kFolderRecord);
    StoreU32(record + hfscat::kFolderID, cnid);
    StoreU32(record + hfscat::kFolderCreateDate, date);
    StoreU32(record + hfscat::kFolderCreateDate + 4, date);
    recordLength = hfscat::kFolderRecordSize;
  }
  return AddFolderRecord(key, record, recordLength, confidence, 0, !IsBuilderFolderCNID(cnid), repaired);
}

// Mends copies of the key and record, claims the CNID, settles the parent, inserts the folder and
// finally its thread, built from the key as inserted. The caller's buffers are not changed. A
// folder dropped because its CNID is taken still returns kNoErr, so success does not prove that a
// record went in. Confidence 0 marks a record whose flags are trusted less.
StatusCode DirectoryBuilderClass::AddFolderRecord(uint8_t* catalogKey, uint8_t* inRecord, uint16_t recordLength,
                                                  uint16_t confidence, uint32_t repairFlags, bool madeFromThread,
                                                  bool nameRepaired) {
  const bool plus = mIsHFSPlus;
  const uint16_t folderType = plus ? uint16_t(hfspluscat::kFolderRecord) : hfscat::kFolderRecord;
  const uint16_t size = uint16_t(plus ? hfspluscat::kFolderRecordSize : hfscat::kFolderRecordSize);
  if (!catalogKey || !inRecord || recordLength < size || RecordType(inRecord) != folderType)
    return kBuilderWrongRecordKind;

  // Work on copies with room for the longest key and record, the key's lengths made consistent.
  uint8_t key[kCatalogKeyRoom] = {};
  uint8_t record[kCatalogRecordBufferSize] = {};
  std::memcpy(record, inRecord, size);
  if (plus) {
    const uint16_t keyLength = LoadU16(catalogKey);
    // The name count is held to what the key length can cover. With a key length of 20 and a count
    // of 10, (20 - 6) / 2 allows 7 units, so the count becomes 7. A key length under 6 gives an
    // empty name, and 516 is the length for 255 units.
    uint16_t count = std::min<uint16_t>(LoadU16(catalogKey + 6), 255);
    count = keyLength < 6 ? 0 : std::min<uint16_t>(count, uint16_t((std::min<uint16_t>(keyLength, 516) - 6) / 2));
    std::memcpy(key + 2, catalogKey + 2, 4);
    StoreU16(key + 6, count);
    std::memcpy(key + 8, catalogKey + 8, 2 * size_t(count));
    StoreU16(key, uint16_t(6 + 2 * count));
  } else {
    uint8_t count = std::min<uint8_t>(catalogKey[6], kHFSNameLimit);
    // The same rule for byte names: key length 12 with a name length of 9 leaves 6 characters.
    count = catalogKey[0] < 6 ? 0 : std::min<uint8_t>(count, uint8_t(catalogKey[0] - 6));
    std::memcpy(key + 2, catalogKey + 2, 4);
    key[6] = count;
    std::memcpy(key + 7, catalogKey + 7, count);
    key[0] = uint8_t(6 + count);
  }

  const uint32_t cnid = RecordCNID(record);
  // Both numbers must match. A record with the root's CNID under some other parent gets none of
  // the root's repairs.
  const bool isRoot = cnid == hfsid::kRootFolderID && KeyParent(key) == hfsid::kRootParentID;
  // Compares by the volume's own rule, so on a case-insensitive volume keys differing only in case
  // count as equal.
  auto keysEqual = [&](const uint8_t* a, const uint8_t* b) {
    if (!plus) return CompareHFSCatalogKeys(a, b) == 0;
    return (mCaseSensitive ? CompareBinaryCatalogKeys(a, b) : CompareCatalogKeys(a, b)) == 0;
  };

  uint32_t flags = 0;
  bool nameFixed = nameRepaired;
  bool rootDateFixed = false, rootInvisible = false, rootNameLockCleared = false;
  bool takenAsFileLinkFolder = false, takenAsDirLinkFolder = false;
  bool dirInode = false, inodeMinus = false, moved = false;
  uint32_t inodeNumber = 0;
  uint32_t encodingBefore = 0;

  if (plus) {
    // Taken before any repair, so the encoding is flagged once, and only if the final value
    // differs from the one read.
    encodingBefore = LoadU32(record + hfspluscat::kTextEncoding);
    uint8_t* finderFlags = record + hfspluscat::kUserInfo + finderinfo::kFlags;
    if (isRoot) {
      const uint32_t headerDate =
          LocalToUTCHFSDate(LoadU32(static_cast<const uint8_t*>(mVolumeHeaderPtr) + vhdr::kCreateDate));
      const uint32_t created = LoadU32(record + hfspluscat::kCreateDate);
      // The larger date is found first because unsigned subtraction would wrap. A gap of whole
      // hours, as time zones or daylight saving produce, is accepted: 7200 seconds passes, while
      // 7260 leaves 60 and the header's date is stored.
      const uint32_t difference = created > headerDate ? created - headerDate : headerDate - created;
      if (difference % 3600 != 0) {
        StoreU32(record + hfspluscat::kCreateDate, headerDate);
        rootDateFixed = true;
      }
      uint16_t finder = LoadU16(finderFlags);
      if (finder & kFinderInvisible) {
        finder &= uint16_t(~kFinderInvisible);
        rootInvisible = true;
      }
      if (finder & kFinderNameLocked) {
        // The lock stays only while the root holds the file that asks for it.
        uint8_t probe[kCatalogKeyRoom] = {};
        MakeCatalogKey(hfsid::kRootFolderID, 21, probe);
        const void* entry = nullptr;
        DecodedEntry decoded;
        FoundInList which;
        QFList* files = mScavengeResultsPtr ? mScavengeResultsPtr->mCatalogFileRecords : nullptr;
        QFList* salvaged = mScavengeResultsPtr ? mScavengeResultsPtr->mSalvagedCatalogFileRecords : nullptr;
        StatusCode status =
            FindCatalogEntryInLists(files, salvaged, probe, CatalogMatch::ByNamePrefix, &entry, &decoded, &which);
        // Not found is an ordinary answer here and clears the lock below. Another error ends the
        // build, since it says nothing about whether the file exists.
        if (status != kNoErr && status != kBTRecordNotFoundErr) return status;
        if (status == kBTRecordNotFoundErr) {
          finder &= uint16_t(~kFinderNameLocked);
          rootNameLockCleared = true;
        }
      }
      StoreU16(finderFlags, finder);
      uint32_t encoding = LoadU32(record + hfspluscat::kTextEncoding);
      if (FixRootFolderName(key, &encoding)) {
        nameFixed = true;
        StoreU32(record + hfspluscat::kTextEncoding, encoding);
      }
    }

    const uint32_t hint = LoadU32(record + hfspluscat::kTextEncoding);
    // A nonzero encoding that belongs to script 0 is folded into plain 0.
    if (hint != 0 && TextEncodingToScript(hint) == 0) StoreU32(record + hfspluscat::kTextEncoding, 0);

    uint16_t name[kUnicodeNameUnits] = {};
    ReadKeyName(key, name);
    // Must precede the private-folder tests below, so that a folder whose name carries the suffix
    // can still match their keys. The name array keeps the old text, which is why it is read from
    // the key again further down.
    if (KeyParent(key) == hfsid::kRootFolderID && EndsWithSpecialName(name, specialname::kDisabledSuffix))
      StripSpecialSuffix(key, specialname::kDisabledSuffix);

    // Each role goes to the first folder with the matching key. Once the ID is nonzero, a later
    // folder of the same name takes the ordinary path.
    const bool fileLinkFolder = mFileLinkFolderID == 0 && keysEqual(key, mFileLinkFolderKey);
    const bool dirLinkFolder = !fileLinkFolder && mDirLinkFolderID == 0 && keysEqual(key, mDirLinkFolderKey);
    if (fileLinkFolder || dirLinkFolder) {
      // The volume's own private folder keeps its CNID; no name or encoding checks.
      if (fileLinkFolder) {
        // Set before the CNID is claimed, and taken back below if the claim shows a duplicate.
        mFileLinkFolderID = cnid;
        takenAsFileLinkFolder = true;
      } else {
        mDirLinkFolderID = cnid;
        takenAsDirLinkFolder = true;
      }
      StoreU32(record + hfspluscat::kCreateDate, mRootCreateDate);
      StoreU16(finderFlags, uint16_t(LoadU16(finderFlags) | kFinderInvisible | kFinderNameLocked));
      if (LoadU32(record + hfspluscat::kTextEncoding) != kMacUnicodeEncoding)
        StoreU32(record + hfspluscat::kTextEncoding, 0);
      const uint8_t owner = record[hfspluscat::kOwnerFlags];
      const uint16_t mode = LoadU16(record + hfspluscat::kFileMode);
      // The file-link folder needs 0x4000 and the directory-link folder 0x4200. For the latter,
      // mode 0x41ED lacks the sticky bit and becomes 0x43ED: the type bits are replaced and the
      // permissions kept.
      const uint16_t wanted = fileLinkFolder ? kModeDirectory : uint16_t(kModeDirectory | kModeSticky);
      const uint32_t ownCNID = fileLinkFolder ? 12 : 13;
      // Flags are mended in either case, but a folder already numbered 12 or 13 for its role is
      // mended without a report.
      if (cnid != ownCNID && (!(owner & kOwnerImmutable) || (mode & wanted) != wanted))
        ReportFolderItem(MessageCodeFor(reportitem::kFolderFlagsRepaired), cnid);
      record[hfspluscat::kOwnerFlags] = uint8_t(owner | kOwnerImmutable);
      // The mode is mended along with the owner flags, or the next build would report the same
      // folder again for the directory bit it still lacks.
      StoreU16(record + hfspluscat::kFileMode, uint16_t((mode & ~kModeTypeMask) | wanted));
    } else {
      if (CheckUnicodeName(key)) nameFixed = true;
      if (RenameDotNames(key)) nameFixed = true;
      bool renamed = false;
      // Runs last, because the encoding has to suit the name left by the two checks before it.
      ChooseNameEncoding(false, key, record, &renamed);
      if (renamed) nameFixed = true;
    }

    const uint16_t mode = LoadU16(record + hfspluscat::kFileMode);
    // Mode 0 means none was recorded and stays. A mode of another type, such as 0x81ED for a
    // regular file, is cleared whole. The private folders pass, having just been given the
    // directory type.
    if (mode != 0 && (mode & kModeTypeMask) != kModeDirectory) {
      StoreU16(record + hfspluscat::kFileMode, 0);
      flags |= kRepairMode;
    }

    // Read again because the steps above may have changed the name in the key.
    ReadKeyName(key, name);
    uint32_t number = 0;
    bool minus = false;
    if (!takenAsFileLinkFolder && !takenAsDirLinkFolder && ParseInodeName(name, false, true, &number, &minus)) {
      dirInode = true;
      // The name must carry the folder's own CNID. An inode named for 57 with CNID 90 is renamed
      // for 90, while inodeNumber stays 57, so RegisterInode receives both the old number and the
      // new one. A number of 0 is replaced by the CNID.
      if (number != cnid || minus) {
        if (StatusCode status = MakeInodeName(false, cnid, false, key); status != kNoErr) return status;
        nameFixed = true;
      }
      inodeNumber = number == 0 ? cnid : number;
      inodeMinus = minus;
    } else if (mFileLinkFolderID != 0 && KeyParent(key) == mFileLinkFolderID &&
               ParseInodeName(name, true, false, &number, &minus)) {
      // A folder bearing a file inode's name does not belong in the file-link folder. Rescued
      // Items has to exist before its ID can be used as the parent.
      if (StatusCode status = EnsureRescuedItems(); status != kNoErr) return status;
      SetKeyParent(key, mRescuedItemsID);
      moved = true;
    }

    if (confidence == 0 && !dirInode) {
      const uint16_t recordFlags = LoadU16(record + hfspluscat::kFlags);
      if (recordFlags & kFlagLinkChain) {
        // The link-chain flag and the special field go together: wherever this method clears the
        // flag, it zeroes the field too.
        StoreU16(record + hfspluscat::kFlags, uint16_t(recordFlags & ~kFlagLinkChain));
        StoreU32(record + hfspluscat::kSpecial, 0);
      }
    }
  } else {
    uint8_t* finderFlags = record + hfscat::kFolderUserInfo + finderinfo::kFlags;
    if (isRoot) {
      uint16_t finder = LoadU16(finderFlags);
      if (finder & kFinderInvisible) rootInvisible = true;
      if (finder & kFinderNameLocked) rootNameLockCleared = true;
      // On HFS both bits are cleared from the root without looking for a file that would justify
      // the name lock.
      StoreU16(finderFlags, uint16_t(finder & ~(kFinderInvisible | kFinderNameLocked)));
      if (FixHFSRootName(key)) nameFixed = true;
    } else {
      if (key[6] == 0) {
        GetSpecialPascalName(specialname::kUntitled, key + 6);
        // The name call fills only the Pascal string at key + 6, so the key length has to be
        // brought into line here.
        key[0] = uint8_t(6 + key[6]);
        nameFixed = true;
      }
      if (RenameDotNames(key)) nameFixed = true;
    }
  }

  // A CNID taken already: the record is dropped.
  if (StatusCode status = ClaimCNID(cnid); status == kBuilderDuplicateCNID) {
    // A duplicate read with confidence 0 is dropped without a report.
    if (confidence != 0)
      ReportItemWithFlag(false, cnid, MessageCodeFor(reportitem::kFolderDuplicateCNID), kFolderDuplicateCNIDBit);
    // Gives the role back, so that a later folder with the right key can still take it.
    if (takenAsFileLinkFolder && mFileLinkFolderID == cnid) mFileLinkFolderID = 0;
    if (takenAsDirLinkFolder && mDirLinkFolderID == cnid) mDirLinkFolderID = 0;
    return kNoErr;
  } else if (status != kNoErr) {
    return status;
  }

  // The root's repairs are reported only after the claim, so a dropped record reports nothing.
  if (rootInvisible) ReportVolumeItem(MessageCodeFor(reportitem::kRootInvisible), 0);
  if (rootNameLockCleared) ReportVolumeItem(MessageCodeFor(reportitem::kRootNameLocked), 0);
  if (rootDateFixed) ReportVolumeItem(MessageCodeFor(reportitem::kRootCreateDate), 0);

  // Of the caller's repair flags only the name and scavenged bits are taken over; the others are
  // ignored.
  if (nameFixed || (repairFlags & kRepairName)) flags |= kRepairName;
  if (plus && LoadU32(record + hfspluscat::kTextEncoding) != encodingBefore) flags |= kRepairEncoding;
  flags |= repairFlags & kRepairScavenged;
  if (madeFromThread) flags |= kRepairMadeFromThread;

  bool parentMoved = false;
  if (StatusCode status = EnsureParent(key, isRoot, dirInode, confidence, &parentMoved); status != kNoErr)
    return status;
  if (parentMoved || moved) {
    if (!dirInode) {
      flags |= kRepairMoved;
    } else {
      // An inode that has changed parent loses its link chain instead of being flagged as moved.
      StoreU16(record + hfspluscat::kFlags, uint16_t(LoadU16(record + hfspluscat::kFlags) & ~kFlagLinkChain));
      StoreU32(record + hfspluscat::kSpecial, 0);
    }
  }

  if (plus) {
    uint16_t recordFlags = LoadU16(record + hfspluscat::kFlags);
    // For example, 0x82 becomes 0 and is flagged, while 0x24 passes this test untouched.
    if (confidence == 0 && (recordFlags & ~kFlagsKeptUntrusted) != 0) {
      recordFlags &= kFlagsKeptUntrusted;
      flags |= kRepairRecordFlags;
    }
    if (recordFlags & (kFlagLocked | kFlagThreadExists)) {
      recordFlags &= uint16_t(~(kFlagLocked | kFlagThreadExists));
      flags |= kRepairRecordFlags;
    }
    // These two bits are cleared without being counted as a repair.
    recordFlags &= uint16_t(~(kFlagHasAttributes | kFlagHasSecurity));
    StoreU16(record + hfspluscat::kFlags, recordFlags);
  } else {
    key[1] = 0;
    uint8_t* reserved = record + kHFSFolderReserved;
    if (std::any_of(reserved, reserved + kHFSReservedBytes, [](uint8_t b) { return b != 0; })) {
      std::memset(reserved, 0, kHFSReservedBytes);
      flags |= kRepairReservedWords;
    }
    if (LoadU16(record + hfscat::kFolderFlags) != 0) {
      StoreU16(record + hfscat::kFolderFlags, 0);
      flags |= kRepairRecordFlags;
    }
  }

  ResetRescuedItemFinderInfo(KeyParent(key), record);
  bool threadThere = false;
  // Checked before the insert, so a folder whose number already has a thread is dropped without
  // leaving a record behind.
  if (StatusCode status = HasThread(cnid, false, &threadThere); status != kNoErr) return status;
  if (threadThere) {
    ReportItemWithFlag(false, cnid, MessageCodeFor(reportitem::kFolderDuplicateCNID), kFolderDuplicateCNIDBit);
    return kNoErr;
  }

  const uint32_t encoding = plus ? LoadU32(record + hfspluscat::kTextEncoding) : 0;
  StatusCode status = InsertCatalogRecord(key, record, size);
  if (status == kBTDuplicateRecordErr) {
    bool renamed = false;
    const uint32_t parent = KeyParent(key);
    if (plus && dirInode && mDirLinkFolderID != 0 && parent == mDirLinkFolderID) {
      // A second inode of the same name is no inode: it goes to Rescued Items.
      if (status = EnsureRescuedItems(); status != kNoErr) return status;
      StoreU16(record + hfspluscat::kFlags, uint16_t(LoadU16(record + hfspluscat::kFlags) & ~kFlagLinkChain));
      StoreU32(record + hfspluscat::kSpecial, 0);
      SetKeyParent(key, mRescuedItemsID);
      ResetRescuedItemFinderInfo(mRescuedItemsID, record);
      // From here on it is treated as a plain folder: it skips RegisterInode and its repairs are
      // reported directly.
      dirInode = false;
      flags |= kRepairMoved;
    } else if (cnid != 10 && cnid != 11) {
      flags |= kRepairNameClash;
      const bool rescueFolder = (mRescuedItemsID != 0 && parent == mRescuedItemsID) ||
                                (mDamagedItemsID != 0 && parent == mDamagedItemsID);
      // Only a clash between trusted, ordinary folders can stop the build. Inodes, folders in
      // Rescued or Damaged Items, and builds that are converting case or have met scavenging I/O
      // errors go straight to numbering.
      if (plus && !mCaseSensitive && !mConvertingCase && confidence != 0 && !dirInode && !rescueFolder &&
          !mScavengeIOErrors) {
        uint8_t holder[kCatalogKeyRoom] = {};
        status = mCatalogTree.SearchRecord(key, 0, holder, nullptr, 0, nullptr, nullptr, nullptr);
        if (status != kNoErr && status != kBTRecordNotFoundErr) return status;
        // The tree search ignored case, so a binary difference from the key found means the names
        // differ only in case, like Notes and notes. Identical names go on to be numbered.
        if (status == kNoErr && CompareBinaryCatalogKeys(key, holder) != 0) return kCaseOnlyNameClash;
      }
    }
    // The key is used again below for the special-folder tests and the thread, so it must hold the
    // name that was actually inserted.
    status = InsertWithNumberedName(key, record, size, kHFSClashNameLimit, encoding, &renamed);
  }
  if (status != kNoErr) return status;

  bool duplicateInode = false;
  if (dirInode) {
    // The repair flags of an inode travel with the registration, not through ReportFolderRepairs.
    status = RegisterInode(false, inodeNumber, KeyParent(key), cnid, flags, inodeMinus, &duplicateInode);
    if (status != kNoErr) return status;
  } else {
    ReportFolderRepairs(cnid, flags);
  }

  // Stored after the date repair, so the private folders, which copy this value, get the mended
  // date.
  if (plus && isRoot) mRootCreateDate = LoadU32(record + hfspluscat::kCreateDate);
  // Tests the key as inserted, so a folder renamed because of a clash does not take either role.
  if (mTrashesID == 0 && keysEqual(key, mTrashesKey)) {
    mTrashesID = cnid;
  } else if (mVolumeSettingsFolderID == 0 && keysEqual(key, mVolumeSettingsFolderKey)) {
    mVolumeSettingsFolderID = cnid;
  }

  uint8_t threadKey[kCatalogKeyRoom] = {};
  uint8_t thread[kCatalogRecordBufferSize] = {};
  MakeThreadKey(cnid, plus, threadKey);
  uint16_t threadSize = 0;
  if (plus) {
    // Parent and name come from the final key, because moves and renames may have changed both
    // since the record was read.
    const uint16_t count = std::min<uint16_t>(LoadU16(key + 6), 255);
    StoreU16(thread, uint16_t(hfspluscat::kFolderThreadRecord));
    StoreU32(thread + hfspluscat::kThreadParentID, KeyParent(key));
    StoreU16(thread + hfspluscat::kThreadNameLength, count);
    std::memcpy(thread + hfspluscat::kThreadName, key + 8, 2 * size_t(count));
    // An HFS Plus thread is only as long as its name needs: 4 units add 8 bytes. The HFS thread
    // below has a fixed size, with zeros after the name.
    threadSize = uint16_t(hfspluscat::kThreadName + 2 * count);
  } else {
    const uint8_t count = std::min<uint8_t>(key[6], kHFSNameLimit);
    StoreU16(thread, hfscat::kFolderThreadRecord);
    StoreU32(thread + hfscat::kThreadParentID, KeyParent(key));
    thread[hfscat::kThreadName] = count;
    std::memcpy(thread + hfscat::kThreadName + 1, key + 7, count);
    threadSize = hfscat::kThreadRecordSize;
    if (isRoot) {
      // The volume name in the master directory block must equal the root folder's name. All 28
      // bytes are zeroed first, so nothing of a longer old name remains.
      uint8_t* volumeName = static_cast<uint8_t*>(mVolumeHeaderPtr) + mdb::kVN;
      std::memset(volumeName, 0, size_t(kHFSRootNameLimit) + 1);
      volumeName[0] = std::min<uint8_t>(count, kHFSRootNameLimit);
      std::memcpy(volumeName + 1, key + 7, volumeName[0]);
    }
  }
  if (status = InsertCatalogRecord(threadKey, thread, threadSize); status != kNoErr) return status;

  if (duplicateInode) {
    // Another inode keeps the number: this one becomes a plain folder in Rescued Items.
    if (status = EnsureRescuedItems(); status != kNoErr) return status;
    StoreU16(record + hfspluscat::kFlags, uint16_t(LoadU16(record + hfspluscat::kFlags) & ~kFlagLinkChain));
    StoreU32(record + hfspluscat::kSpecial, 0);
    // The move waits until both the folder and its thread are in the catalog.
    if (status = MoveCatalogRecord(key, record, size, mRescuedItemsID, nullptr, cnid); status != kNoErr) return status;
    // Inodes skipped the direct report above, so this folder's repairs are reported here, with the
    // move added.
    ReportFolderRepairs(cnid, flags | kRepairMoved);
  }
  return kNoErr;
}
