// The wire records: every field's offset and size and every record's size as the protocol
// fixes them, filled round trips through the record structures, forced terminators,
// telling records from statuses by length, field text for tools, and the request table.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "protocol/ProgressMessages.h"
#include "protocol/ServerProtocol.h"

namespace {

struct ExpectedField {
  const char* name;
  uint32_t offset;
  uint32_t size;
};

struct ExpectedRecord {
  const char* record;
  uint32_t size;
  std::vector<ExpectedField> fields;
};

// The protocol's layouts, written out independently of the code.
const std::vector<ExpectedRecord>& ExpectedRecords() {
  static const std::vector<ExpectedRecord> records = {
      {"RSError", 524, {{"mPrivateErr", 0, 4}, {"mOSErr", 4, 4}, {"mLineNum", 8, 4}}},
      {"StartRebuildRequest",
       6280,
       {{"mDeviceName", 0, 128},
        {"mWasMounted", 128, 1},
        {"mBootedFromOwnDisc", 129, 1},
        {"mBootDiskLocked", 130, 1},
        {"mAppDiskLocked", 131, 1},
        {"mMountPoint", 134, 2048},
        {"mKextFolder", 2182, 2048},
        {"mAppBundlePath", 4230, 2048}}},
      {"VolumeInfoBlockRequest",
       160,
       {{"mDeviceName", 0, 128},
        {"mGranularity", 128, 4},
        {"mEmbeddedStart", 132, 8},
        {"mEmbeddedCount", 140, 8},
        {"mEmbeddedMode", 148, 1},
        {"mIgnorePrimary", 149, 1},
        {"mIgnoreAlternate", 150, 1},
        {"mDropOptionalForks", 151, 1},
        {"mScanJournal", 152, 1},
        {"mClearJournaling", 153, 1},
        {"mForce", 154, 1},
        {"mDiskImage", 155, 1},
        {"mHeaderFromJournal", 156, 1},
        {"mPreferPrimaryForks", 157, 1}}},
      {"VolumeInfoBlockResponse",
       1204,
       {{"mVolumeHeader", 0, 512},
        {"mDeviceName", 512, 128},
        {"mResult.mPrivateErr", 640, 4},
        {"mResult.mOSErr", 644, 4},
        {"mResult.mLineNum", 648, 4},
        {"mIOErrorSeen", 1164, 1},
        {"mFieldFromAlternate", 1165, 1},
        {"mFieldDefaulted", 1166, 1},
        {"mForce", 1167, 1},
        {"mHeaderFromJournal", 1168, 1},
        {"mReportSent", 1169, 1},
        {"mReadErrorCount", 1170, 4},
        {"mEmbeddedBlockSize", 1174, 4},
        {"mPrimaryStatus", 1178, 4},
        {"mAlternateStatus", 1182, 4},
        {"mEmbeddedStart", 1186, 8},
        {"mEmbeddedCount", 1194, 8}}},
      {"ValidateWrapperRequest", 816, {{"mDeviceName", 0, 128}, {"mCheckOption", 652, 1}, {"mWrapperMDB", 653, 162}}},
      {"RebuildWrapperRequest", 128, {{"mDeviceName", 0, 128}}},
      {"WrapperResponse",
       656,
       {{"mDeviceName", 0, 128},
        {"mResult.mPrivateErr", 128, 4},
        {"mResult.mOSErr", 132, 4},
        {"mResult.mLineNum", 136, 4},
        {"mFirstFlag", 652, 1},
        {"mSecondFlag", 653, 1}}},
      {"RebuildBTreesRequest",
       1452,
       {{"mDeviceName", 0, 128},
        {"mVolumeStart", 128, 8},
        {"mVolumeOffset", 136, 4},
        {"mVolumeSectors", 144, 8},
        {"mCacheBudget", 152, 8},
        {"mMakeCaseInsensitiveHFSPlus", 160, 1},
        {"mUseJournalOverlay", 161, 1},
        {"mForce", 162, 1},
        {"mCollectSystemFiles", 163, 1},
        {"mDeleteDesktopFiles", 164, 1},
        {"mClearJunkedVHs", 166, 1},
        {"mChangeCaseSensitivity", 167, 1},
        {"mMakeCaseInsensitive", 168, 1},
        {"mExcludeLinkItems", 169, 1},
        {"mVolumeHeader", 171, 512},
        {"mVolumeNamePascal", 683, 256},
        {"mVolumeNameLength", 939, 2},
        {"mVolumeNameUnits", 941, 510}}},
      {"RebuildBTreesResponse",
       1296,
       {{"mVolumeHeader", 0, 512},
        {"mLowestTrustLevel", 516, 4},
        {"mResult.mPrivateErr", 520, 4},
        {"mResult.mOSErr", 524, 4},
        {"mResult.mLineNum", 528, 4},
        {"mIOErrors", 1044, 1},
        {"mSevereAllocationDamage", 1045, 1},
        {"mHasAttributesTree", 1046, 1},
        {"mHasDirHardLinks", 1047, 1},
        {"mDirLinkLoopFound", 1048, 1},
        {"mHasOverlappedFiles", 1049, 1},
        {"mUsedFreeSpace", 1050, 1},
        {"mAttributesHeldAllocation", 1051, 1},
        {"mBinaryCompare", 1052, 1},
        {"mOverlapPairs", 1053, 8},
        {"mFileInodeCount", 1061, 8},
        {"mDirInodeCount", 1069, 8},
        {"mDirHardLinkEntries", 1077, 8},
        {"mMissingFolders", 1085, 8},
        {"mDamagedItemsID", 1093, 4},
        {"mRescuedItemsID", 1097, 4},
        {"mDamagedItemsName", 1101, 96},
        {"mRescuedItemsName", 1197, 96}}},
      {"StartPreviewRequest",
       144,
       {{"mDeviceName", 0, 128},
        {"mLockOriginal", 128, 1},
        {"mRootPatchMode", 129, 1},
        {"mWrapped", 130, 1},
        {"mWrapperFirstSector", 132, 4},
        {"mWrapperBlockSize", 136, 4},
        {"mMediaWaitSeconds", 140, 4}}},
      {"StartPreviewResponse",
       784,
       {{"mResult.mPrivateErr", 0, 4},
        {"mResult.mOSErr", 4, 4},
        {"mResult.mLineNum", 8, 4},
        {"mPreviewName", 524, 128},
        {"mLockedOriginalName", 652, 128},
        {"mLockedOriginalPublished", 780, 1}}},
      {"VerifyDirRequest",
       196,
       {{"mDeviceName", 0, 128},
        {"mGranularity", 128, 2},
        {"mHeaderFileCount", 130, 4},
        {"mHeaderFolderCount", 134, 4},
        {"mIsOS10_5OrLater", 191, 1},
        {"mBlessedFolderID", 192, 4}}},
      {"VerifyDirResponse",
       548,
       {{"mResult.mPrivateErr", 0, 4},
        {"mResult.mOSErr", 4, 4},
        {"mResult.mLineNum", 8, 4},
        {"mFileCount", 524, 4},
        {"mFolderCount", 528, 4},
        {"mNumVisibleItems", 532, 4},
        {"mCanDoSafeCopy", 536, 1},
        {"mCanReplaceDirectory", 537, 1},
        {"mCanFitOverOriginal", 538, 1},
        {"mDiskBlocksForSafeCopy", 539, 8}}},
      {"CompareDirsRequest",
       8,
       {{"mIsHFSPlus", 0, 1}, {"mChangeCaseSensitivity", 1, 1}, {"mSkipReadTest", 2, 1}, {"mGranularity", 3, 2}}},
      {"CompareDirsResponse",
       536,
       {{"mResult.mPrivateErr", 0, 4},
        {"mResult.mOSErr", 4, 4},
        {"mResult.mLineNum", 8, 4},
        {"mVolsCompletelyEqual", 524, 1},
        {"mTestsPerformed", 525, 8}}},
      {"CatalogRecordReply", 1038, {{"mKey", 0, 518}, {"mRecord", 518, 520}}},
      {"CopyDirectoryRequest",
       148,
       {{"mDeviceName", 0, 128},
        {"mMaxReadTransfer", 128, 8},
        {"mMaxWriteTransfer", 136, 8},
        {"mSafeCopyDecision", 144, 4}}},
      {"FixOverlapsRequest", 136, {{"mDeviceName", 0, 128}, {"mMaxTransfer", 128, 8}}},
      {"FixDHLAliasesRequest", 132, {{"mDeviceName", 0, 128}, {"mEjectable", 128, 1}}},
      {"RebuildFinishedMessage",
       132,
       {{"mDeviceName", 0, 128},
        {"mJournalNotRestored", 128, 1},
        {"mJournalNowInternal", 129, 1},
        {"mPreviewMediaExist", 130, 1},
        {"mMountFailed", 131, 1}}},
      {"AppPathAnswer", 2048, {{"mPath", 0, 2048}}},
      {"BlockIOHeader",
       164,
       {{"mDeviceName", 0, 128},
        {"mOffset", 128, 8},
        {"mCount", 136, 8},
        {"mVerify", 144, 1},
        {"mReadErrors", 145, 1},
        {"mBytesDone", 148, 4},
        {"mStatus", 152, 4},
        {"mDataLength", 156, 4}}},
      {"CopyItemRequest",
       2524,
       {{"mRecursive", 0, 1},
        {"mSource", 1, 1024},
        {"mFolder", 1025, 1024},
        {"mName", 2049, 320},
        {"mOwner", 2369, 64},
        {"mGroup", 2433, 64},
        {"mMode", 2497, 27}}},
      {"AttachDiskImageRequest", 1540, {{"mImagePath", 0, 1025}, {"mPassword", 1025, 512}, {"mMount", 1537, 1}}},
      {"UnmountRequest",
       1096,
       {{"mDeviceName", 0, 64},
        {"mMountPoint", 64, 1024},
        {"mForce", 1088, 1},
        {"mWaitAndRefresh", 1089, 1},
        {"mWaitSeconds", 1090, 4}}},
      {"DumpDirectoryRequest",
       2188,
       {{"mSectionFlags", 0, 4},
        {"mDeviceName", 4, 128},
        {"mOutputPath", 132, 2048},
        {"mBufferSize", 2180, 4},
        {"mResult", 2184, 4}}},
      {"SetOwnerRequest", 1032, {{"mUserID", 0, 4}, {"mGroupID", 4, 4}, {"mPath", 8, 1024}}},
      {"DeviceInfoReply", 12, {{"mBlockSize", 0, 4}, {"mBlockCount", 4, 8}}},
  };
  return records;
}

// A record structure's memory, big and aligned enough for any record.
struct alignas(16) RecordMemory {
  uint8_t bytes[8192];
};

size_t StructureExtent(const RecordLayout& layout) {
  size_t end = 0;
  for (size_t i = 0; i < layout.fieldCount; ++i)
    end = std::max(end, layout.fields[i].memberOffset + layout.fields[i].size);
  return end;
}

TEST(ServerProtocol, EveryRecordHasTheProtocolsOffsetsSizesAndFilledRoundTrip) {
  size_t count = 0;
  const RecordLayout* const* layouts = AllRecordLayouts(&count);
  std::set<std::string> seen;
  for (size_t r = 0; r < count; ++r) {
    const RecordLayout& layout = *layouts[r];
    SCOPED_TRACE(layout.name);
    const ExpectedRecord* expected = nullptr;
    for (const auto& e : ExpectedRecords())
      if (layout.name == std::string(e.record)) expected = &e;
    ASSERT_NE(expected, nullptr) << "a record the protocol does not list";
    seen.insert(layout.name);
    EXPECT_EQ(layout.size, expected->size);
    ASSERT_EQ(layout.fieldCount, expected->fields.size());
    for (size_t i = 0; i < layout.fieldCount; ++i) {
      EXPECT_STREQ(layout.fields[i].name, expected->fields[i].name);
      EXPECT_EQ(layout.fields[i].offset, expected->fields[i].offset) << expected->fields[i].name;
      EXPECT_EQ(layout.fields[i].size, expected->fields[i].size) << expected->fields[i].name;
    }
    ASSERT_LE(StructureExtent(layout), sizeof(RecordMemory));

    // Wire bytes with every field filled with bytes of its own, text with a terminator.
    MessageBytes wire(layout.size, 0);
    for (size_t i = 0; i < layout.fieldCount; ++i) {
      const RecordField& f = layout.fields[i];
      for (uint32_t k = 0; k < f.size; ++k) wire[f.offset + k] = static_cast<uint8_t>(0x21 + (i * 7 + k) % 90);
      if (f.kind == FieldKind::kText) {
        uint32_t textLength = std::min<uint32_t>(f.size - 1, 5 + static_cast<uint32_t>(i));
        memset(&wire[f.offset + textLength], 0, f.size - textLength);
      }
    }
    RecordMemory memory{};
    ASSERT_TRUE(DecodeRecordBytes(layout, wire.data(), wire.size(), &memory));
    // Each field landed in its member, byte for byte.
    for (size_t i = 0; i < layout.fieldCount; ++i) {
      const RecordField& f = layout.fields[i];
      EXPECT_EQ(memcmp(memory.bytes + f.memberOffset, &wire[f.offset], f.size), 0) << f.name;
    }
    EXPECT_EQ(EncodeRecordBytes(layout, &memory), wire);
    EXPECT_FALSE(DecodeRecordBytes(layout, wire.data(), wire.size() - 1, &memory));
  }
  EXPECT_EQ(seen.size(), ExpectedRecords().size());
}

TEST(ServerProtocol, UnalignedFieldsLandAtTheirBytes) {
  CompareDirsResponse compare{};
  compare.mResult = MakeRSError(2151, 77);
  compare.mTestsPerformed = 0x0102030405060708ull;
  MessageBytes wire = EncodeRecord(compare);
  ASSERT_EQ(wire.size(), 536u);
  EXPECT_EQ(LoadU64(&wire[525]), 0x0102030405060708ull);
  EXPECT_EQ(static_cast<int32_t>(LoadU32(&wire[0])), 2151);
  EXPECT_EQ(LoadU32(&wire[8]), 77u);
  EXPECT_EQ(wire[533] | wire[534] | wire[535] | wire[528 - 4], 0);

  VerifyDirResponse verify{};
  verify.mDiskBlocksForSafeCopy = 0xA1A2A3A4A5A6A7A8ull;
  wire = EncodeRecord(verify);
  EXPECT_EQ(LoadU64(&wire[539]), 0xA1A2A3A4A5A6A7A8ull);

  CompareDirsRequest request{};
  request.mGranularity = 0xBEEF;
  wire = EncodeRecord(request);
  EXPECT_EQ(LoadU16(&wire[3]), 0xBEEF);
}

TEST(ServerProtocol, TextFromAnotherProcessAlwaysEndsInsideItsField) {
  MessageBytes wire(RecordTraits<StartRebuildRequest>::kLayout.size, 'A');
  StartRebuildRequest request;
  memset(&request, 0x55, sizeof request);
  ASSERT_TRUE(DecodeRecord(wire, &request));
  EXPECT_EQ(strlen(request.mDeviceName), 127u);
  EXPECT_EQ(strlen(request.mMountPoint), 2047u);
  EXPECT_EQ(strlen(request.mKextFolder), 2047u);
  EXPECT_EQ(strlen(request.mAppBundlePath), 2047u);

  // Writing a field that is full keeps its last byte for the terminator.
  StartRebuildRequest full{};
  memset(full.mDeviceName, 'x', sizeof full.mDeviceName);
  wire = EncodeRecord(full);
  EXPECT_EQ(wire[126], 'x');
  EXPECT_EQ(wire[127], 0);

  char field[8];
  SetRecordText(field, "longer than the field");
  EXPECT_STREQ(field, "longer ");
  SetRecordText(field, "ab");
  EXPECT_EQ(memcmp(field, "ab\0\0\0\0\0\0", 8), 0);
}

TEST(ServerProtocol, ARecordAndAStatusAreToldApartByLength) {
  struct Case {
    uint32_t code;
    size_t length;
    const char* record;  // null: a status or nothing known
  };
  const Case cases[] = {
      {kMsgVIB2, 1204, "VolumeInfoBlockResponse"}, {kMsgVIB2, 4, nullptr},
      {kMsgWrp4, 656, "WrapperResponse"},          {kMsgWrp4, 4, nullptr},
      {kMsgBtrD, 1296, "RebuildBTreesResponse"},   {kMsgCmDn, 536, "CompareDirsResponse"},
      {kMsgCpDD, 524, "RSError"},                  {kMsgPrvD, 784, "StartPreviewResponse"},
      {kMsgPrvD, 4, nullptr},                      {kMsgBthC, 1038, "CatalogRecordReply"},
      {kMsgBthC, 1050, nullptr},                   {kMsgROpF, 132, "RebuildFinishedMessage"},
      {kMsgProg, 4, nullptr},
  };
  for (const auto& c : cases) {
    const RecordLayout* layout = FindServerMessageLayout(c.code, c.length);
    if (c.record) {
      ASSERT_NE(layout, nullptr) << CodeToString(c.code) << " " << c.length;
      EXPECT_STREQ(layout->name, c.record);
    } else {
      EXPECT_EQ(layout, nullptr) << CodeToString(c.code) << " " << c.length;
    }
  }
  int32_t status = 0;
  EXPECT_TRUE(DecodeStatus(EncodeStatus(-12151), &status));
  EXPECT_EQ(status, -12151);
  EXPECT_FALSE(DecodeStatus(MessageBytes(5), &status));
  EXPECT_TRUE(IsKeepAliveAnswer(EncodeKeepAliveAnswer()));
  EXPECT_FALSE(IsKeepAliveAnswer(EncodeStatus(0)));
  EXPECT_FALSE(IsKeepAliveAnswer(MessageBytes(3)));
}

TEST(ServerProtocol, CodesReadAsTheirFourCharacters) {
  EXPECT_EQ(kMsgRebS, 0x52656253u);
  EXPECT_EQ(CodeToString(kMsgRebS), "RebS");
  uint32_t code = 0;
  EXPECT_TRUE(CodeFromString("BtrR", &code));
  EXPECT_EQ(code, kMsgBtrR);
  EXPECT_FALSE(CodeFromString("Btr", &code));
  EXPECT_FALSE(CodeFromString("BtrRR", &code));
}

TEST(ServerProtocol, FieldsAreSetAndShownByName) {
  const RecordLayout& layout = RecordTraits<VolumeInfoBlockRequest>::kLayout;
  MessageBytes wire(layout.size, 0);
  static const std::string tooLong(128, 'n');
  struct Case {
    const char* field;
    const char* value;
    bool ok;
  };
  const Case cases[] = {
      {"mDeviceName", "loop3", true},      {"mGranularity", "-5", true},
      {"mEmbeddedStart", "0x10", true},    {"mForce", "1", true},
      {"mForce", "256", false},            {"mGranularity", "3000000000", false},
      {"mEmbeddedCount", "-1", false},     {"mEmbeddedCount", "12abc", false},
      {"mNoSuchField", "1", false},        {"mDeviceName", tooLong.c_str(), false},
      {"mEmbeddedStart", "020", true},     {"mForce", "0x", false},
      {"mEmbeddedCount", " -1", false},    {"mEmbeddedCount", "99999999999999999999", false},
      {"mGranularity", "-99999999999999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SetWireField(layout, &wire, c.field, c.value), c.ok) << c.field << "=" << c.value;
  std::string text = DescribeWireRecord(layout, wire);
  EXPECT_NE(text.find("mDeviceName=\"loop3\""), std::string::npos) << text;
  EXPECT_NE(text.find("mGranularity=-5"), std::string::npos) << text;
  EXPECT_NE(text.find("mEmbeddedStart=16"), std::string::npos) << text;
  EXPECT_NE(text.find("mForce=1"), std::string::npos) << text;
  EXPECT_FALSE(SetWireField(RecordTraits<RebuildBTreesRequest>::kLayout, &wire, "mDeviceName", "x"))
      << "a buffer of another record's size";
}

TEST(ServerProtocol, TheRequestTableKnowsEveryRequestAndItsResult) {
  struct Case {
    const char* code;
    RequestReply reply;
    const char* result;
    bool session;
  };
  const Case cases[] = {
      {"ACK2", RequestReply::kKeepAlive, nullptr, false}, {"QUIT", RequestReply::kStatus, nullptr, false},
      {"RebS", RequestReply::kNone, nullptr, false},      {"RebC", RequestReply::kNone, "ROpF", false},
      {"VIB1", RequestReply::kNone, "VIB2", true},        {"Wrp1", RequestReply::kNone, "Wrp2", true},
      {"Wrp3", RequestReply::kNone, "Wrp4", true},        {"BtrR", RequestReply::kNone, "BtrD", true},
      {"PrvD", RequestReply::kRecordOrStatus, nullptr, true}, {"DrVy", RequestReply::kNone, "VyDn", true},
      {"DrCm", RequestReply::kNone, "CmDn", true},        {"CpyD", RequestReply::kNone, "CpDD", true},
      {"FxOv", RequestReply::kNone, "OvDn", true},        {"FxDA", RequestReply::kNone, "OvDA", true},
      {"CtPP", RequestReply::kRecordOrStatus, nullptr, true}, {"Dmnt", RequestReply::kNone, nullptr, false},
      {"Read", RequestReply::kRecordOrStatus, nullptr, false}, {"RTlW", RequestReply::kStatus, nullptr, false},
      {"MtDI", RequestReply::kStatus, nullptr, false},    {"BlFV", RequestReply::kRecordOrStatus, nullptr, false},
  };
  for (const auto& c : cases) {
    uint32_t code = 0;
    ASSERT_TRUE(CodeFromString(c.code, &code));
    const RequestInfo* info = FindRequestInfo(code);
    ASSERT_NE(info, nullptr) << c.code;
    EXPECT_EQ(info->reply, c.reply) << c.code;
    EXPECT_EQ(info->needsSession, c.session) << c.code;
    EXPECT_EQ(info->resultCode == 0 ? std::string() : CodeToString(info->resultCode),
              c.result ? std::string(c.result) : std::string())
        << c.code;
  }
  // The privileged commands' records, by which the client fills them.
  EXPECT_EQ(FindRequestInfo(kMsgRead)->payload, &RecordTraits<BlockIOHeader>::kLayout);
  EXPECT_EQ(FindRequestInfo(kMsgCopy)->payload, &RecordTraits<CopyItemRequest>::kLayout);
  EXPECT_EQ(FindRequestInfo(kMsgMtDI)->payload, &RecordTraits<AttachDiskImageRequest>::kLayout);
  EXPECT_EQ(FindRequestInfo(kMsgUMtH)->payload, &RecordTraits<UnmountRequest>::kLayout);
  EXPECT_EQ(FindRequestInfo(kMsgDmpD)->payload, &RecordTraits<DumpDirectoryRequest>::kLayout);
  EXPECT_EQ(FindRequestInfo(kMsgUsGr)->payload, &RecordTraits<SetOwnerRequest>::kLayout);
  EXPECT_EQ(FindServerMessageLayout(kMsgDvIn, 12), &RecordTraits<DeviceInfoReply>::kLayout);
  EXPECT_EQ(FindServerMessageLayout(kMsgDmpD, 2188), &RecordTraits<DumpDirectoryRequest>::kLayout);
  EXPECT_EQ(FindRequestInfo(FourCC("ZZZZ")), nullptr);
  EXPECT_EQ(FindRequestInfo(kMsgQUIT)->receiveTimeout, 5);
}

}  // namespace
