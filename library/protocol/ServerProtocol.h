// The wire protocol between the application and the rebuild server: message codes, the
// records of the session's step requests and results with their byte layouts, and the
// table of requests with their time-outs. Records travel in host byte order without
// padding; each is written and read field by field at its offsets through its layout
// table, never by copying a structure. Both sides (the server and the application, and
// the command-line client) use this code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "core/ByteOrder.h"
#include "MessagePort.h"
#include "core/StatusCodes.h"

// Port names: the server receives on the local port, the application on the remote one.
inline constexpr const char kServerLocalPortName[] = "com_zarvex_BKRebuildServer_Local";
inline constexpr const char kServerRemotePortName[] = "com_zarvex_BKRebuildServer_Remote";

// The fixed keep-alive answer to 'ACK2', in both directions (a u32 in host order).
inline constexpr uint32_t kKeepAliveAnswer = FourCC("Vrna");

// Send time-out of every message the server sends to the application.
inline constexpr double kServerSendTimeout = 864000.0;

// Requests of the application.
inline constexpr uint32_t kMsgACK2 = FourCC("ACK2");
inline constexpr uint32_t kMsgApBy = FourCC("ApBy");
inline constexpr uint32_t kMsgApNo = FourCC("ApNo");
inline constexpr uint32_t kMsgCNCL = FourCC("CNCL");
inline constexpr uint32_t kMsgQUIT = FourCC("QUIT");
inline constexpr uint32_t kMsgRebS = FourCC("RebS");
inline constexpr uint32_t kMsgRebF = FourCC("RebF");
inline constexpr uint32_t kMsgRebC = FourCC("RebC");
inline constexpr uint32_t kMsgVIB1 = FourCC("VIB1");
inline constexpr uint32_t kMsgWrp1 = FourCC("Wrp1");
inline constexpr uint32_t kMsgWrp3 = FourCC("Wrp3");
inline constexpr uint32_t kMsgBtrR = FourCC("BtrR");
inline constexpr uint32_t kMsgPrvD = FourCC("PrvD");
inline constexpr uint32_t kMsgPrvS = FourCC("PrvS");
inline constexpr uint32_t kMsgDrVy = FourCC("DrVy");
inline constexpr uint32_t kMsgDrCm = FourCC("DrCm");
inline constexpr uint32_t kMsgFCaT = FourCC("FCaT");
inline constexpr uint32_t kMsgBthC = FourCC("BthC");
inline constexpr uint32_t kMsgCtPP = FourCC("CtPP");
inline constexpr uint32_t kMsgCpyD = FourCC("CpyD");
inline constexpr uint32_t kMsgFxOv = FourCC("FxOv");
inline constexpr uint32_t kMsgFxDA = FourCC("FxDA");
inline constexpr uint32_t kMsgRead = FourCC("Read");
inline constexpr uint32_t kMsgWrit = FourCC("Writ");
inline constexpr uint32_t kMsgDvIn = FourCC("DvIn");
inline constexpr uint32_t kMsgRTlW = FourCC("RTlW");
inline constexpr uint32_t kMsgCopy = FourCC("Copy");
inline constexpr uint32_t kMsgDeFL = FourCC("DeFL");
inline constexpr uint32_t kMsgMtDI = FourCC("MtDI");
inline constexpr uint32_t kMsgDmpD = FourCC("DmpD");
inline constexpr uint32_t kMsgTLKx = FourCC("TLKx");
inline constexpr uint32_t kMsgFKxt = FourCC("FKxt");
inline constexpr uint32_t kMsgDmnt = FourCC("Dmnt");
inline constexpr uint32_t kMsgKfsk = FourCC("Kfsk");
inline constexpr uint32_t kMsgBlFV = FourCC("BlFV");
inline constexpr uint32_t kMsgUMtH = FourCC("UMtH");
inline constexpr uint32_t kMsgMtVl = FourCC("MtVl");
inline constexpr uint32_t kMsgUsGr = FourCC("UsGr");
inline constexpr uint32_t kMsgVolN = FourCC("VolN");
inline constexpr uint32_t kMsgSpBn = FourCC("SpBn");
inline constexpr uint32_t kMsgABAN = FourCC("ABAN");

// Messages of the server to the application.
inline constexpr uint32_t kMsgpATH = FourCC("pATH");
inline constexpr uint32_t kMsgVIB2 = FourCC("VIB2");
inline constexpr uint32_t kMsgWrp2 = FourCC("Wrp2");
inline constexpr uint32_t kMsgWrp4 = FourCC("Wrp4");
inline constexpr uint32_t kMsgBtrD = FourCC("BtrD");
inline constexpr uint32_t kMsgVyDn = FourCC("VyDn");
inline constexpr uint32_t kMsgCmDn = FourCC("CmDn");
inline constexpr uint32_t kMsgTLoC = FourCC("TLoC");
inline constexpr uint32_t kMsgCpDD = FourCC("CpDD");
inline constexpr uint32_t kMsgOvDn = FourCC("OvDn");
inline constexpr uint32_t kMsgOvDA = FourCC("OvDA");
inline constexpr uint32_t kMsgROpF = FourCC("ROpF");
inline constexpr uint32_t kMsgPrSC = FourCC("PrSC");
inline constexpr uint32_t kMsgRsPg = FourCC("RsPg");
inline constexpr uint32_t kMsgProg = FourCC("Prog");
inline constexpr uint32_t kMsgPhas = FourCC("Phas");
inline constexpr uint32_t kMsgPhsC = FourCC("PhsC");
inline constexpr uint32_t kMsgOStr = FourCC("OStr");
inline constexpr uint32_t kMsgOStP = FourCC("OStP");
inline constexpr uint32_t kMsgPrBT = FourCC("PrBT");
inline constexpr uint32_t kMsgIOPg = FourCC("IOPg");
inline constexpr uint32_t kMsgVMPg = FourCC("VMPg");
inline constexpr uint32_t kMsgLgSt = FourCC("LgSt");
inline constexpr uint32_t kMsgLgDK = FourCC("LgDK");
inline constexpr uint32_t kMsgLgFD = FourCC("LgFD");
inline constexpr uint32_t kMsgLgFL = FourCC("LgFL");
inline constexpr uint32_t kMsgLgES = FourCC("LgES");
inline constexpr uint32_t kMsgLgP8 = FourCC("LgP8");
inline constexpr uint32_t kMsgLgD8 = FourCC("LgD8");
inline constexpr uint32_t kMsgLgL8 = FourCC("LgL8");
inline constexpr uint32_t kMsgLgF8 = FourCC("LgF8");
inline constexpr uint32_t kMsgLgEn = FourCC("LgEn");

// The four characters of a code, first character from the high byte ("RebS").
std::string CodeToString(uint32_t code);
// The code of a four-character text; false unless it has exactly four characters.
bool CodeFromString(const std::string& text, uint32_t* code);

// ---------------------------------------------------------------------------------------
// Record layouts.

enum class FieldKind : uint8_t {
  kUnsigned,  // unsigned integer of 1, 2, 4 or 8 bytes
  kSigned,    // signed integer of 4 bytes
  kText,      // NUL-terminated UTF-8 in a fixed array, zero-filled behind the terminator
  kBytes,     // raw bytes (volume headers, names, catalog keys and records)
};

struct RecordField {
  const char* name;
  uint32_t offset;        // on the wire
  uint32_t size;          // on the wire, equal to the member's size
  FieldKind kind;
  size_t memberOffset;    // in the record structure
};

struct RecordLayout {
  const char* name;
  uint32_t size;          // total bytes on the wire; bytes no field covers are zero
  const RecordField* fields;
  size_t fieldCount;
};

// Fields sorted, not overlapping, inside the record, and integers of a known width.
constexpr bool RecordFieldsAreSound(const RecordField* fields, size_t count, uint32_t size) {
  uint32_t end = 0;
  for (size_t i = 0; i < count; ++i) {
    const RecordField& f = fields[i];
    if (f.offset < end || f.size == 0) return false;
    end = f.offset + f.size;
    if (end > size) return false;
    if (f.kind == FieldKind::kUnsigned && f.size != 1 && f.size != 2 && f.size != 4 && f.size != 8) return false;
    if (f.kind == FieldKind::kSigned && f.size != 4) return false;
  }
  return true;
}

template <typename Record>
struct RecordTraits;

#define BW_RECORD_FIELD(Record, member, offset, kind)                                              \
  RecordField {                                                                                    \
    #member, offset, static_cast<uint32_t>(sizeof(static_cast<Record*>(nullptr)->member)), \
        FieldKind::kind, offsetof(Record, member)                                                  \
  }

#define BW_RECORD_LAYOUT(Record, wireSize, fieldTable)                                       \
  static_assert(RecordFieldsAreSound(fieldTable, std::size(fieldTable), wireSize),          \
                #Record " layout");                                                         \
  template <>                                                                               \
  struct RecordTraits<Record> {                                                             \
    static constexpr RecordLayout kLayout{#Record, wireSize, fieldTable, std::size(fieldTable)}; \
  }

// The error record at the head of every step result (524 bytes; 512 zero bytes follow the
// three fields).
struct RSError {
  int32_t mPrivateErr;
  int32_t mOSErr;
  uint32_t mLineNum;
};
inline constexpr RecordField kRSErrorFields[] = {
    BW_RECORD_FIELD(RSError, mPrivateErr, 0, kSigned),
    BW_RECORD_FIELD(RSError, mOSErr, 4, kSigned),
    BW_RECORD_FIELD(RSError, mLineNum, 8, kUnsigned),
};
BW_RECORD_LAYOUT(RSError, 524, kRSErrorFields);
inline constexpr uint32_t kRSErrorSize = 524;

// The three fields of an RSError embedded at `at` in another record.
#define BW_RSERROR_FIELDS(Record, member, at)                       \
  BW_RECORD_FIELD(Record, member.mPrivateErr, at, kSigned),         \
      BW_RECORD_FIELD(Record, member.mOSErr, (at) + 4, kSigned),    \
      BW_RECORD_FIELD(Record, member.mLineNum, (at) + 8, kUnsigned)

// 'RebS'
struct StartRebuildRequest {
  char mDeviceName[128];
  uint8_t mWasMounted;
  uint8_t mBootedFromOwnDisc;
  uint8_t mBootDiskLocked;
  uint8_t mAppDiskLocked;
  char mMountPoint[2048];
  char mKextFolder[2048];
  char mAppBundlePath[2048];
};
inline constexpr RecordField kStartRebuildRequestFields[] = {
    BW_RECORD_FIELD(StartRebuildRequest, mDeviceName, 0, kText),
    BW_RECORD_FIELD(StartRebuildRequest, mWasMounted, 128, kUnsigned),
    BW_RECORD_FIELD(StartRebuildRequest, mBootedFromOwnDisc, 129, kUnsigned),
    BW_RECORD_FIELD(StartRebuildRequest, mBootDiskLocked, 130, kUnsigned),
    BW_RECORD_FIELD(StartRebuildRequest, mAppDiskLocked, 131, kUnsigned),
    BW_RECORD_FIELD(StartRebuildRequest, mMountPoint, 134, kText),
    BW_RECORD_FIELD(StartRebuildRequest, mKextFolder, 2182, kText),
    BW_RECORD_FIELD(StartRebuildRequest, mAppBundlePath, 4230, kText),
};
BW_RECORD_LAYOUT(StartRebuildRequest, 6280, kStartRebuildRequestFields);

// 'VIB1'
struct VolumeInfoBlockRequest {
  char mDeviceName[128];
  int32_t mGranularity;
  uint64_t mEmbeddedStart;
  uint64_t mEmbeddedCount;
  uint8_t mEmbeddedMode;
  uint8_t mIgnorePrimary;
  uint8_t mIgnoreAlternate;
  uint8_t mDropOptionalForks;
  uint8_t mScanJournal;
  uint8_t mClearJournaling;
  uint8_t mForce;
  uint8_t mHeaderFromJournal;
  uint8_t mPreferPrimaryForks;
  uint8_t mDiskImage;  // a disk image is being rebuilt
};
inline constexpr RecordField kVolumeInfoBlockRequestFields[] = {
    BW_RECORD_FIELD(VolumeInfoBlockRequest, mDeviceName, 0, kText),
    BW_RECORD_FIELD(VolumeInfoBlockRequest, mGranularity, 128, kSigned),
    BW_RECORD_FIELD(VolumeInfoBlockRequest, mEmbeddedStart, 132, kUnsigned),
    BW_RECORD_FIELD(VolumeInfoBlockRequest, mEmbeddedCount, 140, kUnsigned),
    BW_RECORD_FIELD(VolumeInfoBlockRequest, mEmbeddedMode, 148, kUnsigned),
    BW_RECORD_FIELD(VolumeInfoBlockRequest, mIgnorePrimary, 149, kUnsigned),
    BW_RECORD_FIELD(VolumeInfoBlockRequest, mIgnoreAlternate, 150, kUnsigned),
    BW_RECORD_FIELD(VolumeInfoBlockRequest, mDropOptionalForks, 151, kUnsigned),
    BW_RECORD_FIELD(VolumeInfoBlockRequest, mScanJournal, 152, kUnsigned),
    BW_RECORD_FIELD(VolumeInfoBlockRequest, mClearJournaling, 153, kUnsigned),
    BW_RECORD_FIELD(VolumeInfoBlockRequest, mForce, 154, kUnsigned),
    BW_RECORD_FIELD(VolumeInfoBlockRequest, mDiskImage, 155, kUnsigned),
    BW_RECORD_FIELD(VolumeInfoBlockRequest, mHeaderFromJournal, 156, kUnsigned),
    BW_RECORD_FIELD(VolumeInfoBlockRequest, mPreferPrimaryForks, 157, kUnsigned),
};
BW_RECORD_LAYOUT(VolumeInfoBlockRequest, 160, kVolumeInfoBlockRequestFields);

// 'VIB2'
struct VolumeInfoBlockResponse {
  uint8_t mVolumeHeader[512];
  char mDeviceName[128];
  RSError mResult;
  uint8_t mIOErrorSeen;
  uint8_t mFieldFromAlternate;
  uint8_t mFieldDefaulted;
  uint8_t mForce;
  uint8_t mHeaderFromJournal;
  uint8_t mReportSent;
  int32_t mReadErrorCount;
  int32_t mEmbeddedBlockSize;
  int32_t mPrimaryStatus;
  int32_t mAlternateStatus;
  uint64_t mEmbeddedStart;
  uint64_t mEmbeddedCount;
};
inline constexpr RecordField kVolumeInfoBlockResponseFields[] = {
    BW_RECORD_FIELD(VolumeInfoBlockResponse, mVolumeHeader, 0, kBytes),
    BW_RECORD_FIELD(VolumeInfoBlockResponse, mDeviceName, 512, kText),
    BW_RSERROR_FIELDS(VolumeInfoBlockResponse, mResult, 640),
    BW_RECORD_FIELD(VolumeInfoBlockResponse, mIOErrorSeen, 1164, kUnsigned),
    BW_RECORD_FIELD(VolumeInfoBlockResponse, mFieldFromAlternate, 1165, kUnsigned),
    BW_RECORD_FIELD(VolumeInfoBlockResponse, mFieldDefaulted, 1166, kUnsigned),
    BW_RECORD_FIELD(VolumeInfoBlockResponse, mForce, 1167, kUnsigned),
    BW_RECORD_FIELD(VolumeInfoBlockResponse, mHeaderFromJournal, 1168, kUnsigned),
    BW_RECORD_FIELD(VolumeInfoBlockResponse, mReportSent, 1169, kUnsigned),
    BW_RECORD_FIELD(VolumeInfoBlockResponse, mReadErrorCount, 1170, kSigned),
    BW_RECORD_FIELD(VolumeInfoBlockResponse, mEmbeddedBlockSize, 1174, kSigned),
    BW_RECORD_FIELD(VolumeInfoBlockResponse, mPrimaryStatus, 1178, kSigned),
    BW_RECORD_FIELD(VolumeInfoBlockResponse, mAlternateStatus, 1182, kSigned),
    BW_RECORD_FIELD(VolumeInfoBlockResponse, mEmbeddedStart, 1186, kUnsigned),
    BW_RECORD_FIELD(VolumeInfoBlockResponse, mEmbeddedCount, 1194, kUnsigned),
};
BW_RECORD_LAYOUT(VolumeInfoBlockResponse, 1204, kVolumeInfoBlockResponseFields);

// 'Wrp1'
struct ValidateWrapperRequest {
  char mDeviceName[128];
  uint8_t mCheckOption;
  uint8_t mWrapperMDB[162];
};
inline constexpr RecordField kValidateWrapperRequestFields[] = {
    BW_RECORD_FIELD(ValidateWrapperRequest, mDeviceName, 0, kText),
    BW_RECORD_FIELD(ValidateWrapperRequest, mCheckOption, 652, kUnsigned),
    BW_RECORD_FIELD(ValidateWrapperRequest, mWrapperMDB, 653, kBytes),
};
BW_RECORD_LAYOUT(ValidateWrapperRequest, 816, kValidateWrapperRequestFields);

// 'Wrp3'
struct RebuildWrapperRequest {
  char mDeviceName[128];
};
inline constexpr RecordField kRebuildWrapperRequestFields[] = {
    BW_RECORD_FIELD(RebuildWrapperRequest, mDeviceName, 0, kText),
};
BW_RECORD_LAYOUT(RebuildWrapperRequest, 128, kRebuildWrapperRequestFields);

// 'Wrp2' and 'Wrp4'. Byte 652: 'Wrp2' the wrapper must be rebuilt, 'Wrp4' an I/O error was
// seen; byte 653: 'Wrp2' an I/O error was seen, 'Wrp4' zero.
struct WrapperResponse {
  char mDeviceName[128];
  RSError mResult;
  uint8_t mFirstFlag;
  uint8_t mSecondFlag;
};
inline constexpr RecordField kWrapperResponseFields[] = {
    BW_RECORD_FIELD(WrapperResponse, mDeviceName, 0, kText),
    BW_RSERROR_FIELDS(WrapperResponse, mResult, 128),
    BW_RECORD_FIELD(WrapperResponse, mFirstFlag, 652, kUnsigned),
    BW_RECORD_FIELD(WrapperResponse, mSecondFlag, 653, kUnsigned),
};
BW_RECORD_LAYOUT(WrapperResponse, 656, kWrapperResponseFields);

// 'BtrR'
struct RebuildBTreesRequest {
  char mDeviceName[128];
  uint64_t mVolumeStart;
  uint32_t mVolumeOffset;
  uint64_t mVolumeSectors;
  uint64_t mCacheBudget;
  uint8_t mMakeCaseInsensitiveHFSPlus;
  uint8_t mUseJournalOverlay;
  uint8_t mForce;
  uint8_t mCollectSystemFiles;
  uint8_t mDeleteDesktopFiles;
  uint8_t mClearJunkedVHs;
  uint8_t mChangeCaseSensitivity;
  uint8_t mMakeCaseInsensitive;
  uint8_t mExcludeLinkItems;
  uint8_t mVolumeHeader[512];
  uint8_t mVolumeNamePascal[256];
  uint16_t mVolumeNameLength;
  uint8_t mVolumeNameUnits[510];
};
inline constexpr RecordField kRebuildBTreesRequestFields[] = {
    BW_RECORD_FIELD(RebuildBTreesRequest, mDeviceName, 0, kText),
    BW_RECORD_FIELD(RebuildBTreesRequest, mVolumeStart, 128, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesRequest, mVolumeOffset, 136, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesRequest, mVolumeSectors, 144, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesRequest, mCacheBudget, 152, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesRequest, mMakeCaseInsensitiveHFSPlus, 160, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesRequest, mUseJournalOverlay, 161, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesRequest, mForce, 162, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesRequest, mCollectSystemFiles, 163, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesRequest, mDeleteDesktopFiles, 164, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesRequest, mClearJunkedVHs, 166, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesRequest, mChangeCaseSensitivity, 167, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesRequest, mMakeCaseInsensitive, 168, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesRequest, mExcludeLinkItems, 169, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesRequest, mVolumeHeader, 171, kBytes),
    BW_RECORD_FIELD(RebuildBTreesRequest, mVolumeNamePascal, 683, kBytes),
    BW_RECORD_FIELD(RebuildBTreesRequest, mVolumeNameLength, 939, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesRequest, mVolumeNameUnits, 941, kBytes),
};
BW_RECORD_LAYOUT(RebuildBTreesRequest, 1452, kRebuildBTreesRequestFields);

// 'BtrD'
struct RebuildBTreesResponse {
  uint8_t mVolumeHeader[512];
  int32_t mLowestTrustLevel;
  RSError mResult;
  uint8_t mIOErrors;
  uint8_t mSevereAllocationDamage;
  uint8_t mHasAttributesTree;
  uint8_t mHasDirHardLinks;
  uint8_t mDirLinkLoopFound;
  uint8_t mHasOverlappedFiles;
  uint8_t mUsedFreeSpace;
  uint8_t mAttributesHeldAllocation;
  uint8_t mBinaryCompare;
  uint64_t mOverlapPairs;
  uint64_t mFileInodeCount;
  uint64_t mDirInodeCount;
  uint64_t mDirHardLinkEntries;
  uint64_t mMissingFolders;
  int32_t mDamagedItemsID;
  int32_t mRescuedItemsID;
  char mDamagedItemsName[96];
  char mRescuedItemsName[96];
};
inline constexpr RecordField kRebuildBTreesResponseFields[] = {
    BW_RECORD_FIELD(RebuildBTreesResponse, mVolumeHeader, 0, kBytes),
    BW_RECORD_FIELD(RebuildBTreesResponse, mLowestTrustLevel, 516, kSigned),
    BW_RSERROR_FIELDS(RebuildBTreesResponse, mResult, 520),
    BW_RECORD_FIELD(RebuildBTreesResponse, mIOErrors, 1044, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesResponse, mSevereAllocationDamage, 1045, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesResponse, mHasAttributesTree, 1046, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesResponse, mHasDirHardLinks, 1047, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesResponse, mDirLinkLoopFound, 1048, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesResponse, mHasOverlappedFiles, 1049, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesResponse, mUsedFreeSpace, 1050, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesResponse, mAttributesHeldAllocation, 1051, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesResponse, mBinaryCompare, 1052, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesResponse, mOverlapPairs, 1053, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesResponse, mFileInodeCount, 1061, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesResponse, mDirInodeCount, 1069, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesResponse, mDirHardLinkEntries, 1077, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesResponse, mMissingFolders, 1085, kUnsigned),
    BW_RECORD_FIELD(RebuildBTreesResponse, mDamagedItemsID, 1093, kSigned),
    BW_RECORD_FIELD(RebuildBTreesResponse, mRescuedItemsID, 1097, kSigned),
    BW_RECORD_FIELD(RebuildBTreesResponse, mDamagedItemsName, 1101, kText),
    BW_RECORD_FIELD(RebuildBTreesResponse, mRescuedItemsName, 1197, kText),
};
BW_RECORD_LAYOUT(RebuildBTreesResponse, 1296, kRebuildBTreesResponseFields);

// 'PrvD'
struct StartPreviewRequest {
  char mDeviceName[128];
  uint8_t mLockOriginal;
  uint8_t mRootPatchMode;
  uint8_t mWrapped;
  int32_t mWrapperFirstSector;
  int32_t mWrapperBlockSize;
  int32_t mMediaWaitSeconds;
};
inline constexpr RecordField kStartPreviewRequestFields[] = {
    BW_RECORD_FIELD(StartPreviewRequest, mDeviceName, 0, kText),
    BW_RECORD_FIELD(StartPreviewRequest, mLockOriginal, 128, kUnsigned),
    BW_RECORD_FIELD(StartPreviewRequest, mRootPatchMode, 129, kUnsigned),
    BW_RECORD_FIELD(StartPreviewRequest, mWrapped, 130, kUnsigned),
    BW_RECORD_FIELD(StartPreviewRequest, mWrapperFirstSector, 132, kSigned),
    BW_RECORD_FIELD(StartPreviewRequest, mWrapperBlockSize, 136, kSigned),
    BW_RECORD_FIELD(StartPreviewRequest, mMediaWaitSeconds, 140, kSigned),
};
BW_RECORD_LAYOUT(StartPreviewRequest, 144, kStartPreviewRequestFields);

// 'PrvD' reply
struct StartPreviewResponse {
  RSError mResult;
  char mPreviewName[128];
  char mLockedOriginalName[128];
  uint8_t mLockedOriginalPublished;
};
inline constexpr RecordField kStartPreviewResponseFields[] = {
    BW_RSERROR_FIELDS(StartPreviewResponse, mResult, 0),
    BW_RECORD_FIELD(StartPreviewResponse, mPreviewName, 524, kText),
    BW_RECORD_FIELD(StartPreviewResponse, mLockedOriginalName, 652, kText),
    BW_RECORD_FIELD(StartPreviewResponse, mLockedOriginalPublished, 780, kUnsigned),
};
BW_RECORD_LAYOUT(StartPreviewResponse, 784, kStartPreviewResponseFields);

// 'DrVy'
struct VerifyDirRequest {
  char mDeviceName[128];
  uint16_t mGranularity;
  uint32_t mHeaderFileCount;
  uint32_t mHeaderFolderCount;
  uint8_t mIsOS10_5OrLater;
  int32_t mBlessedFolderID;
};
inline constexpr RecordField kVerifyDirRequestFields[] = {
    BW_RECORD_FIELD(VerifyDirRequest, mDeviceName, 0, kText),
    BW_RECORD_FIELD(VerifyDirRequest, mGranularity, 128, kUnsigned),
    BW_RECORD_FIELD(VerifyDirRequest, mHeaderFileCount, 130, kUnsigned),
    BW_RECORD_FIELD(VerifyDirRequest, mHeaderFolderCount, 134, kUnsigned),
    BW_RECORD_FIELD(VerifyDirRequest, mIsOS10_5OrLater, 191, kUnsigned),
    BW_RECORD_FIELD(VerifyDirRequest, mBlessedFolderID, 192, kSigned),
};
BW_RECORD_LAYOUT(VerifyDirRequest, 196, kVerifyDirRequestFields);

// 'VyDn'
struct VerifyDirResponse {
  RSError mResult;
  uint32_t mFileCount;
  uint32_t mFolderCount;
  uint32_t mNumVisibleItems;
  uint8_t mCanDoSafeCopy;
  uint8_t mCanReplaceDirectory;
  uint8_t mCanFitOverOriginal;
  uint64_t mDiskBlocksForSafeCopy;
};
inline constexpr RecordField kVerifyDirResponseFields[] = {
    BW_RSERROR_FIELDS(VerifyDirResponse, mResult, 0),
    BW_RECORD_FIELD(VerifyDirResponse, mFileCount, 524, kUnsigned),
    BW_RECORD_FIELD(VerifyDirResponse, mFolderCount, 528, kUnsigned),
    BW_RECORD_FIELD(VerifyDirResponse, mNumVisibleItems, 532, kUnsigned),
    BW_RECORD_FIELD(VerifyDirResponse, mCanDoSafeCopy, 536, kUnsigned),
    BW_RECORD_FIELD(VerifyDirResponse, mCanReplaceDirectory, 537, kUnsigned),
    BW_RECORD_FIELD(VerifyDirResponse, mCanFitOverOriginal, 538, kUnsigned),
    BW_RECORD_FIELD(VerifyDirResponse, mDiskBlocksForSafeCopy, 539, kUnsigned),
};
BW_RECORD_LAYOUT(VerifyDirResponse, 548, kVerifyDirResponseFields);

// 'DrCm'
struct CompareDirsRequest {
  uint8_t mIsHFSPlus;
  uint8_t mChangeCaseSensitivity;
  uint8_t mSkipReadTest;
  uint16_t mGranularity;
};
inline constexpr RecordField kCompareDirsRequestFields[] = {
    BW_RECORD_FIELD(CompareDirsRequest, mIsHFSPlus, 0, kUnsigned),
    BW_RECORD_FIELD(CompareDirsRequest, mChangeCaseSensitivity, 1, kUnsigned),
    BW_RECORD_FIELD(CompareDirsRequest, mSkipReadTest, 2, kUnsigned),
    BW_RECORD_FIELD(CompareDirsRequest, mGranularity, 3, kUnsigned),
};
BW_RECORD_LAYOUT(CompareDirsRequest, 8, kCompareDirsRequestFields);

// 'CmDn'
struct CompareDirsResponse {
  RSError mResult;
  uint8_t mVolsCompletelyEqual;
  uint64_t mTestsPerformed;
};
inline constexpr RecordField kCompareDirsResponseFields[] = {
    BW_RSERROR_FIELDS(CompareDirsResponse, mResult, 0),
    BW_RECORD_FIELD(CompareDirsResponse, mVolsCompletelyEqual, 524, kUnsigned),
    BW_RECORD_FIELD(CompareDirsResponse, mTestsPerformed, 525, kUnsigned),
};
BW_RECORD_LAYOUT(CompareDirsResponse, 536, kCompareDirsResponseFields);

// 'FCaT' and 'BthC' replies ('BthC' appends the parent's path).
struct CatalogRecordReply {
  uint8_t mKey[518];
  uint8_t mRecord[520];
};
inline constexpr RecordField kCatalogRecordReplyFields[] = {
    BW_RECORD_FIELD(CatalogRecordReply, mKey, 0, kBytes),
    BW_RECORD_FIELD(CatalogRecordReply, mRecord, 518, kBytes),
};
BW_RECORD_LAYOUT(CatalogRecordReply, 1038, kCatalogRecordReplyFields);

// 'CpyD'
struct CopyDirectoryRequest {
  char mDeviceName[128];
  uint64_t mMaxReadTransfer;
  uint64_t mMaxWriteTransfer;
  int32_t mSafeCopyDecision;
};
inline constexpr RecordField kCopyDirectoryRequestFields[] = {
    BW_RECORD_FIELD(CopyDirectoryRequest, mDeviceName, 0, kText),
    BW_RECORD_FIELD(CopyDirectoryRequest, mMaxReadTransfer, 128, kUnsigned),
    BW_RECORD_FIELD(CopyDirectoryRequest, mMaxWriteTransfer, 136, kUnsigned),
    BW_RECORD_FIELD(CopyDirectoryRequest, mSafeCopyDecision, 144, kSigned),
};
BW_RECORD_LAYOUT(CopyDirectoryRequest, 148, kCopyDirectoryRequestFields);

// 'FxOv'
struct FixOverlapsRequest {
  char mDeviceName[128];
  uint64_t mMaxTransfer;
};
inline constexpr RecordField kFixOverlapsRequestFields[] = {
    BW_RECORD_FIELD(FixOverlapsRequest, mDeviceName, 0, kText),
    BW_RECORD_FIELD(FixOverlapsRequest, mMaxTransfer, 128, kUnsigned),
};
BW_RECORD_LAYOUT(FixOverlapsRequest, 136, kFixOverlapsRequestFields);

// 'FxDA'
struct FixDHLAliasesRequest {
  char mDeviceName[128];
  uint8_t mEjectable;
};
inline constexpr RecordField kFixDHLAliasesRequestFields[] = {
    BW_RECORD_FIELD(FixDHLAliasesRequest, mDeviceName, 0, kText),
    BW_RECORD_FIELD(FixDHLAliasesRequest, mEjectable, 128, kUnsigned),
};
BW_RECORD_LAYOUT(FixDHLAliasesRequest, 132, kFixDHLAliasesRequestFields);

// 'ROpF'
struct RebuildFinishedMessage {
  char mDeviceName[128];
  uint8_t mJournalNotRestored;
  uint8_t mJournalNowInternal;
  uint8_t mPreviewMediaExist;
  uint8_t mMountFailed;
};
inline constexpr RecordField kRebuildFinishedMessageFields[] = {
    BW_RECORD_FIELD(RebuildFinishedMessage, mDeviceName, 0, kText),
    BW_RECORD_FIELD(RebuildFinishedMessage, mJournalNotRestored, 128, kUnsigned),
    BW_RECORD_FIELD(RebuildFinishedMessage, mJournalNowInternal, 129, kUnsigned),
    BW_RECORD_FIELD(RebuildFinishedMessage, mPreviewMediaExist, 130, kUnsigned),
    BW_RECORD_FIELD(RebuildFinishedMessage, mMountFailed, 131, kUnsigned),
};
BW_RECORD_LAYOUT(RebuildFinishedMessage, 132, kRebuildFinishedMessageFields);

// 'RebC': the device and the rebuild's result in both codes of the error record.
struct FinishRebuildRequest {
  char mDeviceName[128];
  RSError mResult;
};
inline constexpr RecordField kFinishRebuildRequestFields[] = {
    BW_RECORD_FIELD(FinishRebuildRequest, mDeviceName, 0, kText),
    BW_RSERROR_FIELDS(FinishRebuildRequest, mResult, 128),
};
BW_RECORD_LAYOUT(FinishRebuildRequest, 652, kFinishRebuildRequestFields);

// The application's answer to 'pATH'.
struct AppPathAnswer {
  char mPath[2048];
};
inline constexpr RecordField kAppPathAnswerFields[] = {
    BW_RECORD_FIELD(AppPathAnswer, mPath, 0, kText),
};
BW_RECORD_LAYOUT(AppPathAnswer, 2048, kAppPathAnswerFields);

// ---------------------------------------------------------------------------------------
// Records of the privileged commands.

// 'Read' and 'Writ': the header of a sector transfer. 'Writ' sends the data after the
// 164-byte header; a 'Read' reply carries the data from byte 160 on.
struct BlockIOHeader {
  char mDeviceName[128];
  uint64_t mOffset;      // bytes, a multiple of 512
  uint64_t mCount;       // bytes, a multiple of 512
  uint8_t mVerify;       // read twice / read back; the reply says whether it was done
  uint8_t mReadErrors;   // reply: the device's read-error count is not zero
  uint32_t mBytesDone;   // reply
  int32_t mStatus;       // reply
  uint32_t mDataLength;  // 'Read' reply: bytes of data that follow
};
inline constexpr RecordField kBlockIOHeaderFields[] = {
    BW_RECORD_FIELD(BlockIOHeader, mDeviceName, 0, kText),
    BW_RECORD_FIELD(BlockIOHeader, mOffset, 128, kUnsigned),
    BW_RECORD_FIELD(BlockIOHeader, mCount, 136, kUnsigned),
    BW_RECORD_FIELD(BlockIOHeader, mVerify, 144, kUnsigned),
    BW_RECORD_FIELD(BlockIOHeader, mReadErrors, 145, kUnsigned),
    BW_RECORD_FIELD(BlockIOHeader, mBytesDone, 148, kUnsigned),
    BW_RECORD_FIELD(BlockIOHeader, mStatus, 152, kSigned),
    BW_RECORD_FIELD(BlockIOHeader, mDataLength, 156, kUnsigned),
};
BW_RECORD_LAYOUT(BlockIOHeader, 164, kBlockIOHeaderFields);
inline constexpr uint32_t kBlockIOHeaderSize = 164;
// Where a 'Read' reply's data begin, and how much of a 'Writ' request its reply repeats.
inline constexpr uint32_t kReadReplyDataOffset = 160;
inline constexpr uint32_t kWriteReplySize = 168;
// The largest transfer one 'Read' or 'Writ' may ask for.
inline constexpr uint64_t kMaxBlockIOBytes = uint64_t(32) << 20;

// 'Copy'
struct CopyItemRequest {
  uint8_t mRecursive;
  char mSource[1024];
  char mFolder[1024];
  char mName[320];
  char mOwner[64];
  char mGroup[64];
  char mMode[27];
};
inline constexpr RecordField kCopyItemRequestFields[] = {
    BW_RECORD_FIELD(CopyItemRequest, mRecursive, 0, kUnsigned),
    BW_RECORD_FIELD(CopyItemRequest, mSource, 1, kText),
    BW_RECORD_FIELD(CopyItemRequest, mFolder, 1025, kText),
    BW_RECORD_FIELD(CopyItemRequest, mName, 2049, kText),
    BW_RECORD_FIELD(CopyItemRequest, mOwner, 2369, kText),
    BW_RECORD_FIELD(CopyItemRequest, mGroup, 2433, kText),
    BW_RECORD_FIELD(CopyItemRequest, mMode, 2497, kText),
};
BW_RECORD_LAYOUT(CopyItemRequest, 2524, kCopyItemRequestFields);

// 'MtDI'
struct AttachDiskImageRequest {
  char mImagePath[1025];
  char mPassword[512];
  uint8_t mMount;  // mount the image's volumes (1) or only attach it (0)
};
inline constexpr RecordField kAttachDiskImageRequestFields[] = {
    BW_RECORD_FIELD(AttachDiskImageRequest, mImagePath, 0, kText),
    BW_RECORD_FIELD(AttachDiskImageRequest, mPassword, 1025, kText),
    BW_RECORD_FIELD(AttachDiskImageRequest, mMount, 1537, kUnsigned),
};
BW_RECORD_LAYOUT(AttachDiskImageRequest, 1540, kAttachDiskImageRequestFields);

// 'UMtH'
struct UnmountRequest {
  char mDeviceName[64];
  char mMountPoint[1024];
  uint8_t mForce;
  uint8_t mWaitAndRefresh;
  uint32_t mWaitSeconds;
};
inline constexpr RecordField kUnmountRequestFields[] = {
    BW_RECORD_FIELD(UnmountRequest, mDeviceName, 0, kText),
    BW_RECORD_FIELD(UnmountRequest, mMountPoint, 64, kText),
    BW_RECORD_FIELD(UnmountRequest, mForce, 1088, kUnsigned),
    BW_RECORD_FIELD(UnmountRequest, mWaitAndRefresh, 1089, kUnsigned),
    BW_RECORD_FIELD(UnmountRequest, mWaitSeconds, 1090, kUnsigned),
};
BW_RECORD_LAYOUT(UnmountRequest, 1096, kUnmountRequestFields);

// 'MtVl': mounts the volume of a device that is not mounted under the server's volumes
// folder (nosuid, nodev). The reply is the record on success, else a status.
struct MountVolumeRequest {
  char mDeviceName[64];
  uint8_t mReadOnly;
};
inline constexpr RecordField kMountVolumeRequestFields[] = {
    BW_RECORD_FIELD(MountVolumeRequest, mDeviceName, 0, kText),
    BW_RECORD_FIELD(MountVolumeRequest, mReadOnly, 64, kUnsigned),
};
BW_RECORD_LAYOUT(MountVolumeRequest, 68, kMountVolumeRequestFields);

struct MountVolumeReply {
  int32_t mStatus;
  char mMountPoint[1024];
};
inline constexpr RecordField kMountVolumeReplyFields[] = {
    BW_RECORD_FIELD(MountVolumeReply, mStatus, 0, kSigned),
    BW_RECORD_FIELD(MountVolumeReply, mMountPoint, 4, kText),
};
BW_RECORD_LAYOUT(MountVolumeReply, 1028, kMountVolumeReplyFields);

// 'DmpD', request and reply.
struct DumpDirectoryRequest {
  uint32_t mSectionFlags;
  char mDeviceName[128];
  char mOutputPath[2048];
  uint32_t mBufferSize;
  int32_t mResult;
};
inline constexpr RecordField kDumpDirectoryRequestFields[] = {
    BW_RECORD_FIELD(DumpDirectoryRequest, mSectionFlags, 0, kUnsigned),
    BW_RECORD_FIELD(DumpDirectoryRequest, mDeviceName, 4, kText),
    BW_RECORD_FIELD(DumpDirectoryRequest, mOutputPath, 132, kText),
    BW_RECORD_FIELD(DumpDirectoryRequest, mBufferSize, 2180, kUnsigned),
    BW_RECORD_FIELD(DumpDirectoryRequest, mResult, 2184, kSigned),
};
BW_RECORD_LAYOUT(DumpDirectoryRequest, 2188, kDumpDirectoryRequestFields);

// 'UsGr'
struct SetOwnerRequest {
  uint32_t mUserID;
  uint32_t mGroupID;
  char mPath[1024];
};
inline constexpr RecordField kSetOwnerRequestFields[] = {
    BW_RECORD_FIELD(SetOwnerRequest, mUserID, 0, kUnsigned),
    BW_RECORD_FIELD(SetOwnerRequest, mGroupID, 4, kUnsigned),
    BW_RECORD_FIELD(SetOwnerRequest, mPath, 8, kText),
};
BW_RECORD_LAYOUT(SetOwnerRequest, 1032, kSetOwnerRequestFields);

// 'DvIn' reply.
struct DeviceInfoReply {
  uint32_t mBlockSize;
  uint64_t mBlockCount;
};
inline constexpr RecordField kDeviceInfoReplyFields[] = {
    BW_RECORD_FIELD(DeviceInfoReply, mBlockSize, 0, kUnsigned),
    BW_RECORD_FIELD(DeviceInfoReply, mBlockCount, 4, kUnsigned),
};
BW_RECORD_LAYOUT(DeviceInfoReply, 12, kDeviceInfoReplyFields);

// Room for the strings of other payloads, terminator included.
inline constexpr size_t kPrivilegedPathSize = 1024;      // 'DeFL', 'FKxt', 'TLKx', 'VolN'
inline constexpr size_t kDeviceInfoNameSize = 64;        // 'DvIn'
inline constexpr size_t kSparseBundleNameSize = 128;     // 'SpBn'
// 'RTlW': the arguments after the tool's path that are taken.
inline constexpr size_t kRunToolMaxArguments = 8;

// ---------------------------------------------------------------------------------------
// Encoding and decoding.

// The record's wire bytes, field by field; uncovered bytes zero. Text fields are written up
// to their terminator and zero-filled behind it.
MessageBytes EncodeRecordBytes(const RecordLayout& layout, const void* record);
// Fills the record from wire bytes of exactly the layout's size (false otherwise). Every
// text field gets a terminator in its last byte whatever the sender wrote.
bool DecodeRecordBytes(const RecordLayout& layout, const uint8_t* data, size_t size, void* record);

template <typename Record>
MessageBytes EncodeRecord(const Record& record) {
  return EncodeRecordBytes(RecordTraits<Record>::kLayout, &record);
}
template <typename Record>
bool DecodeRecord(const MessageBytes& bytes, Record* record) {
  return DecodeRecordBytes(RecordTraits<Record>::kLayout, bytes.data(), bytes.size(), record);
}

// Copies text into a fixed field, cut to leave room for the terminator, zero-filled behind.
void SetRecordText(char* field, size_t fieldSize, const char* text);
template <size_t N>
void SetRecordText(char (&field)[N], const char* text) {
  SetRecordText(field, N, text);
}

// An RSError carrying `status` in both codes, or an exception's two codes.
RSError MakeRSError(StatusCode status, uint32_t line);
RSError MakeRSError(StatusCode privateErr, StatusCode osErr, uint32_t line);

// The keep-alive answer, and whether an answer is it (at least 4 bytes, the first four
// equal to it).
MessageBytes EncodeKeepAliveAnswer();
bool IsKeepAliveAnswer(const MessageBytes& answer);

// A 4-byte status message or reply.
MessageBytes EncodeStatus(int32_t status);
// True when the data is exactly a 4-byte status.
bool DecodeStatus(const MessageBytes& data, int32_t* status);

// Every record layout, for tools and tests.
const RecordLayout* const* AllRecordLayouts(size_t* count);

// Sets a field of a record held as wire bytes from text ("loop0", "12", "0x1F"); false for
// an unknown field, a value that does not fit, or a raw-bytes field.
bool SetWireField(const RecordLayout& layout, MessageBytes* wire, const std::string& field, const std::string& value);
// Text up to its terminator (or `size` bytes) in double quotes, with quotes, backslashes
// and control characters escaped, for one-line output.
std::string QuoteText(const uint8_t* text, size_t size);
// "name=value" for every field of a record held as wire bytes, separated by blanks; raw
// byte fields show as their length and whether they hold anything but zeros.
std::string DescribeWireRecord(const RecordLayout& layout, const MessageBytes& wire);

// ---------------------------------------------------------------------------------------
// The requests of the application.

enum class RequestReply : uint8_t {
  kNone,            // one way
  kStatus,          // a 4-byte status
  kRecordOrStatus,  // a record of its own, or a 4-byte status
  kKeepAlive,       // the 4-byte keep-alive answer
};

struct RequestInfo {
  uint32_t code;
  const RecordLayout* payload;  // null: no payload, or one without a fixed record
  RequestReply reply;
  double sendTimeout;
  double receiveTimeout;        // 0 for one-way requests
  uint32_t resultCode;          // the message that later ends a one-way step, or 0
  bool needsSession;
};

// The request `code`, or null for a code the server does not know.
const RequestInfo* FindRequestInfo(uint32_t code);
// The record of a server message of that code and length, or null (4-byte statuses,
// progress and report messages, unknown codes).
const RecordLayout* FindServerMessageLayout(uint32_t code, size_t length);
