// Byte-order conversion of catalog, extents and attributes records, alone and as tree records
// (key plus content).
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSRecordSwap.h"
#include "hfs/HFSSwap.h"
#include "hfs/SwapFields.h"

using namespace swapfields;

namespace {

// Converts catalog, extents and attributes records in place between disk and host byte order,
// field by field. A tree-record function swaps the key first, finds the content from the resulting
// key size, then swaps a 4-byte child pointer (index record) or passes the content to the matching
// record function (leaf). Types and lengths that steer the work must be read through ReadBefore16
// or ReadBefore32 before their own fields are swapped. The direction serves only for those reads
// and for validation, since the swap calls are the same both ways.
bool BadDirection(int32_t direction) {
  return direction != kSwapDiskToHost && direction != kSwapHostToDisk;
}

// Has no length check of its own, so callers must first prove that the whole fork structure lies
// inside the record. Each extent is a 32-bit start block and a 32-bit block count, hence two words
// per extent.
void SwapForkData(void* fork) {
  SwapInPlace64(At(fork, hfsplusfork::kLogicalSize));
  SwapInPlace32(At(fork, hfsplusfork::kClumpSize));
  SwapInPlace32(At(fork, hfsplusfork::kTotalBlocks));
  Swap32s(fork, hfsplusfork::kExtents, 2 * hfsplusext::kExtentsPerRecord);
}

// Fields shared by HFS Plus folder and file records: the five dates and the BSD info.
void SwapDatesAndBSDInfo(void* record) {
  Swap32s(record, hfspluscat::kCreateDate, hfspluscat::kDateCount);
  SwapInPlace32(At(record, hfspluscat::kOwnerID));
  SwapInPlace32(At(record, hfspluscat::kGroupID));
  // The admin and owner flags ahead of the file mode are single bytes and need no swap.
  SwapInPlace16(At(record, hfspluscat::kFileMode));
  SwapInPlace32(At(record, hfspluscat::kSpecial));
}

// The content after a key: an index record's child pointer needs 4 bytes.
StatusCode ContentAfterKey(uint32_t length, uint16_t keySize, uint32_t* contentLength) {
  // The first test keeps the unsigned subtraction from wrapping. With an 18-byte key, a length of
  // 22 leaves exactly 4 bytes and passes, while 20 leaves 2 and fails. The 4 bytes also cover the
  // record type that leaf callers read next.
  if (keySize > length || length - keySize < 4) return kBTInvalidNodeErr;
  *contentLength = length - keySize;
  return kNoErr;
}

}  // namespace

// Files start with two 32-bit codes, folders with a rectangle of four 16-bit values; the flags and
// the location follow in both. The direction is only validated, and info must be large enough
// because no length is passed.
StatusCode SwapFinderInfo(void* info, bool isFile, int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  if (isFile) {
    SwapInPlace32(At(info, finderinfo::kFileType));
    SwapInPlace32(At(info, finderinfo::kFileCreator));
  } else {
    Swap16s(info, finderinfo::kFolderRect, 4);
  }
  SwapInPlace16(At(info, finderinfo::kFlags));
  Swap16s(info, finderinfo::kLocation, 2);
  return kNoErr;
}

// The fixed direction is valid, so the call cannot fail and its status can be dropped; the swap
// also serves the way back.
void SwapFndrFileInfo(void* info) { SwapFinderInfo(info, true, kSwapDiskToHost); }

// Treats the first 14 bytes as seven 16-bit words whatever they hold. A 32-bit file type A B C D
// would become B A D C here, not D C B A as in the file branch of SwapFinderInfo.
void SwapFinderInfoWords(void* info) { Swap16s(info, 0, 7); }

StatusCode SwapHFSPlusFolderRecord(void* record, uint32_t length, int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  if (length < hfspluscat::kFolderRecordSize) return kBTInvalidNodeErr;
  SwapInPlace16(At(record, hfspluscat::kRecordType));
  SwapInPlace16(At(record, hfspluscat::kFlags));
  SwapInPlace32(At(record, hfspluscat::kFolderValence));
  SwapInPlace32(At(record, hfspluscat::kFolderID));
  SwapDatesAndBSDInfo(record);
  // The status is ignored because the direction, its sole cause of failure, was checked at the
  // top.
  SwapFinderInfo(At(record, hfspluscat::kUserInfo), false, direction);
  SwapInPlace32(At(record, hfspluscat::kTextEncoding));
  SwapInPlace32(At(record, hfspluscat::kFolderCount));
  return kNoErr;
}

StatusCode SwapHFSPlusFileRecord(void* record, uint32_t length, int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  if (length < hfspluscat::kFileRecordSize) return kBTInvalidNodeErr;
  SwapInPlace16(At(record, hfspluscat::kRecordType));
  SwapInPlace16(At(record, hfspluscat::kFlags));
  SwapInPlace32(At(record, hfspluscat::kFileReserved1));
  SwapInPlace32(At(record, hfspluscat::kFileID));
  SwapDatesAndBSDInfo(record);
  SwapFinderInfo(At(record, hfspluscat::kUserInfo), true, direction);
  SwapInPlace32(At(record, hfspluscat::kTextEncoding));
  SwapForkData(At(record, hfspluscat::kDataFork));
  SwapForkData(At(record, hfspluscat::kResourceFork));
  return kNoErr;
}

StatusCode SwapHFSPlusThreadRecord(void* record, uint32_t length, int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  if (length < hfspluscat::kThreadMinSize) return kBTInvalidNodeErr;
  const uint32_t nameLength = ReadBefore16(At(record, hfspluscat::kThreadNameLength), direction);
  // Each name unit takes 2 bytes, so a 5-unit name needs 10 bytes beyond kThreadMinSize. Spare
  // bytes after the name are accepted, unlike in a catalog key, whose length must match exactly.
  if (nameLength > hfspluscat::kMaxThreadNameLength ||
      length < hfspluscat::kThreadMinSize + 2 * nameLength)
    return kBTInvalidNodeErr;
  SwapInPlace16(At(record, hfspluscat::kRecordType));
  SwapInPlace32(At(record, hfspluscat::kThreadParentID));
  SwapInPlace16(At(record, hfspluscat::kThreadNameLength));
  Swap16s(record, hfspluscat::kThreadName, nameLength);
  return kNoErr;
}

// The type must be the host-order value, read before the swap, because the chosen function also
// swaps the type field inside the record.
StatusCode SwapHFSPlusCatalogRecord(int16_t type, void* record, uint32_t length, int32_t direction) {
  switch (type) {
    case hfspluscat::kFolderRecord:
      return SwapHFSPlusFolderRecord(record, length, direction);
    case hfspluscat::kFileRecord:
      return SwapHFSPlusFileRecord(record, length, direction);
    case hfspluscat::kFolderThreadRecord:
    case hfspluscat::kFileThreadRecord:
      return SwapHFSPlusThreadRecord(record, length, direction);
    default:
      // A bad direction takes precedence over an unknown type, the same order of errors as in the
      // functions called above.
      return BadDirection(direction) ? kInvalidArgumentErr : kBTInvalidNodeErr;
  }
}

StatusCode SwapHFSFolderRecord(void* record, uint32_t length, int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  if (length < hfscat::kFolderRecordSize) return kBTInvalidNodeErr;
  SwapInPlace16(At(record, hfscat::kRecordType));
  SwapInPlace16(At(record, hfscat::kFolderFlags));
  SwapInPlace16(At(record, hfscat::kFolderValence));
  SwapInPlace32(At(record, hfscat::kFolderID));
  Swap32s(record, hfscat::kFolderCreateDate, 3);
  SwapFinderInfo(At(record, hfscat::kFolderUserInfo), false, direction);
  return kNoErr;
}

StatusCode SwapHFSFileRecord(void* record, uint32_t length, int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  if (length < hfscat::kFileRecordSize) return kBTInvalidNodeErr;
  SwapInPlace16(At(record, hfscat::kRecordType));
  SwapFinderInfo(At(record, hfscat::kFileUserInfo), true, direction);
  SwapInPlace32(At(record, hfscat::kFileNumber));
  SwapInPlace16(At(record, hfscat::kDataStartBlock));
  SwapInPlace32(At(record, hfscat::kDataLogicalLength));
  SwapInPlace32(At(record, hfscat::kDataPhysicalLength));
  SwapInPlace16(At(record, hfscat::kRsrcStartBlock));
  SwapInPlace32(At(record, hfscat::kRsrcLogicalLength));
  SwapInPlace32(At(record, hfscat::kRsrcPhysicalLength));
  Swap32s(record, hfscat::kFileCreateDate, 3);
  SwapInPlace16(At(record, hfscat::kFileClumpSize));
  // HFS extents are pairs of 16-bit values, start block and block count, where HFS Plus has 32-bit
  // pairs.
  Swap16s(record, hfscat::kDataExtents, 2 * hfsext::kExtentsPerRecord);
  Swap16s(record, hfscat::kRsrcExtents, 2 * hfsext::kExtentsPerRecord);
  return kNoErr;
}

StatusCode SwapHFSCatalogRecord(uint16_t type, void* record, uint32_t length, int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  switch (type) {
    case hfscat::kFolderRecord:
      return SwapHFSFolderRecord(record, length, direction);
    case hfscat::kFileRecord:
      return SwapHFSFileRecord(record, length, direction);
    case hfscat::kFolderThreadRecord:
    case hfscat::kFileThreadRecord:
      // Records of 45 bytes or fewer end here with kBTInvalidNodeErr, before SwapHFSCatalogThread
      // can report its own length error.
      if (length <= 45) return kBTInvalidNodeErr;
      return SwapHFSCatalogThread(record, length, direction);
    default:
      return kBTInvalidNodeErr;
  }
}

StatusCode SwapHFSCatalogThread(void* record, uint32_t length, int32_t direction) {
  // Length is tested ahead of direction here, so a short record gives kNameTooLongErrno even when
  // the direction is bad too. The name is a string of single bytes and is not swapped.
  if (length < hfscat::kThreadRecordSize) return kNameTooLongErrno;
  if (BadDirection(direction)) return kInvalidArgumentErr;
  SwapInPlace16(At(record, hfscat::kRecordType));
  SwapInPlace32(At(record, hfscat::kThreadParentID));
  return kNoErr;
}

StatusCode SwapAttrInlineData(void* record, uint32_t length, int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  if (length < hfsplusattr::kInlineMinSize) return kBTInvalidNodeErr;
  // Held in 64 bits so that adding the data offset below cannot wrap, even for a stored size of
  // 0xFFFFFFFF. The attribute's data is left as raw bytes; only its size is checked.
  const uint64_t size = ReadBefore32(At(record, hfsplusattr::kInlineSize), direction);
  if (length < hfsplusattr::kInlineData + size) return kBTInvalidNodeErr;
  SwapInPlace32(At(record, hfsplusattr::kRecordType));
  SwapInPlace32(At(record, hfsplusattr::kInlineSize));
  return kNoErr;
}

StatusCode SwapAttrForkData(void* record, uint32_t length, int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  if (length < hfsplusattr::kForkDataRecordSize) return kBTInvalidNodeErr;
  SwapInPlace32(At(record, hfsplusattr::kRecordType));
  SwapForkData(At(record, hfsplusattr::kForkData));
  return kNoErr;
}

StatusCode SwapAttributeRecord(uint32_t type, void* record, uint32_t length, int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  switch (type) {
    case hfsplusattr::kInlineDataRecord:
      return SwapAttrInlineData(record, length, direction);
    case hfsplusattr::kForkDataRecord:
      return SwapAttrForkData(record, length, direction);
    case hfsplusattr::kExtentsRecord:
      // This record type has no function of its own, so its length check and swap are done in
      // place.
      if (length < hfsplusattr::kExtentsRecordSize) return kBTInvalidNodeErr;
      SwapInPlace32(At(record, hfsplusattr::kRecordType));
      Swap32s(record, hfsplusattr::kExtents, 2 * hfsplusext::kExtentsPerRecord);
      return kNoErr;
    default:
      return kBTInvalidNodeErr;
  }
}

StatusCode SwapHFSPlusExtentRecord(void* record, uint32_t length, int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  if (length < hfsplusext::kRecordSize) return kBTInvalidNodeErr;
  // The record has no type field: the extents start at offset 0.
  Swap32s(record, 0, 2 * hfsplusext::kExtentsPerRecord);
  return kNoErr;
}

StatusCode SwapHFSExtentRecord(void* record, uint32_t length, int32_t direction) {
  if (BadDirection(direction)) return kInvalidArgumentErr;
  if (length < hfsext::kRecordSize) return kBTInvalidNodeErr;
  Swap16s(record, 0, 2 * hfsext::kExtentsPerRecord);
  return kNoErr;
}

StatusCode SwapHFSPlusCatalogTreeRecord(void* record, uint32_t length, bool isIndex, int32_t direction) {
  uint16_t keySize = 0;
  // Also validates the direction, so this function needs no check of its own. The key is converted
  // before the content is examined, so a later error returns with the key already swapped.
  StatusCode err = SwapHFSPlusCatalogKey(record, length, &keySize, direction);
  uint32_t contentLength = 0;
  if (err == kNoErr) err = ContentAfterKey(length, keySize, &contentLength);
  if (err != kNoErr) return err;
  void* content = At(record, keySize);
  if (isIndex) {
    // An index record's content is the 32-bit number of a child node, with no record type to read.
    SwapInPlace32(content);
    return kNoErr;
  }
  // Must come before the record is swapped; direction tells ReadBefore16 which byte order the
  // field has at this point.
  const int16_t type = int16_t(ReadBefore16(content, direction));
  return SwapHFSPlusCatalogRecord(type, content, contentLength, direction);
}

StatusCode SwapHFSCatalogTreeRecord(void* record, uint32_t length, bool isIndex, int32_t direction) {
  // SwapHFSCatalogKey takes no direction, so it must be checked here, before the key is changed;
  // otherwise an index record would be swapped without any check.
  if (BadDirection(direction)) return kInvalidArgumentErr;
  uint16_t keySize = 0;
  StatusCode err = SwapHFSCatalogKey(record, length, isIndex, &keySize);
  uint32_t contentLength = 0;
  if (err == kNoErr) err = ContentAfterKey(length, keySize, &contentLength);
  if (err != kNoErr) return err;
  void* content = At(record, keySize);
  if (isIndex) {
    SwapInPlace32(content);
    return kNoErr;
  }
  return SwapHFSCatalogRecord(ReadBefore16(content, direction), content, contentLength, direction);
}

// The key always takes 12 bytes, so an index record needs at least 16. Leaf content is a bare
// extent record, so no type is read.
StatusCode SwapHFSPlusExtentsRecord(void* record, uint32_t length, bool isIndex, int32_t direction) {
  uint16_t keySize = 0;
  StatusCode err = SwapHFSPlusExtentKey(record, length, &keySize, direction);
  uint32_t contentLength = 0;
  if (err == kNoErr) err = ContentAfterKey(length, keySize, &contentLength);
  if (err != kNoErr) return err;
  if (isIndex) {
    SwapInPlace32(At(record, keySize));
    return kNoErr;
  }
  return SwapHFSPlusExtentRecord(At(record, keySize), contentLength, direction);
}

StatusCode SwapHFSExtentsRecord(void* record, uint32_t length, bool isIndex, int32_t direction) {
  // Checked up front because SwapHFSExtentKey has no direction to validate. Its key takes 8 bytes,
  // so an index record needs at least 12.
  if (BadDirection(direction)) return kInvalidArgumentErr;
  uint16_t keySize = 0;
  StatusCode err = SwapHFSExtentKey(record, length, &keySize);
  uint32_t contentLength = 0;
  if (err == kNoErr) err = ContentAfterKey(length, keySize, &contentLength);
  if (err != kNoErr) return err;
  if (isIndex) {
    SwapInPlace32(At(record, keySize));
    return kNoErr;
  }
  return SwapHFSExtentRecord(At(record, keySize), contentLength, direction);
}

StatusCode SwapAttributesTreeRecord(void* record, uint32_t length, bool isIndex, int32_t direction) {
  uint16_t keySize = 0;
  StatusCode err = SwapAttributeKey(record, length, &keySize, direction);
  uint32_t contentLength = 0;
  if (err == kNoErr) err = ContentAfterKey(length, keySize, &contentLength);
  if (err != kNoErr) return err;
  void* content = At(record, keySize);
  if (isIndex) {
    SwapInPlace32(content);
    return kNoErr;
  }
  // Attribute record types are 32 bits wide, unlike the 16-bit catalog types; the 4 bytes assured
  // by ContentAfterKey are just enough for this read.
  return SwapAttributeRecord(ReadBefore32(content, direction), content, contentLength, direction);
}
