// Layouts of the on-disk structures of HFS and HFS Plus volumes (Apple's published format) as
// byte offsets: the B-tree node descriptor and header record, the catalog, extents and
// attributes records, the HFS master directory block, the HFS Plus volume header and the
// resource-fork map entries. Keys are laid out in HFSKeys.h. Every structure is big-endian on
// disk; nodes and headers are swapped in place to host order (HFSSwap.h), after which their
// fields are read and written at these offsets with the host-order helpers of ByteOrder.h.
#pragma once
#include <cstddef>
#include <cstdint>

// B-tree node descriptor, 14 bytes at the start of every node.
namespace btnode {
constexpr size_t kFLink = 0;        // u32 next node of the same kind and level, 0 at the end
constexpr size_t kBLink = 4;        // u32 previous node, 0 at the start
constexpr size_t kKind = 8;         // s8
constexpr size_t kHeight = 9;       // u8
constexpr size_t kNumRecords = 10;  // u16
constexpr size_t kReserved = 12;    // u16
constexpr size_t kDescriptorSize = 14;

constexpr int8_t kLeafNode = -1;
constexpr int8_t kIndexNode = 0;
constexpr int8_t kHeaderNode = 1;
constexpr int8_t kMapNode = 2;
}  // namespace btnode

// B-tree header record (106 bytes at offset 14 of node 0), followed by the 128-byte user data
// record at 120 and the map record from 248 to nodeSize - 8.
namespace bthdr {
constexpr size_t kRecordOffset = 14;
// Offsets inside the node (record offset already added).
constexpr size_t kTreeDepth = 14;       // u16
constexpr size_t kRootNode = 16;        // u32
constexpr size_t kLeafRecords = 20;     // u32
constexpr size_t kFirstLeafNode = 24;   // u32
constexpr size_t kLastLeafNode = 28;    // u32
constexpr size_t kNodeSize = 32;        // u16
constexpr size_t kMaxKeyLength = 34;    // u16
constexpr size_t kTotalNodes = 36;      // u32
constexpr size_t kFreeNodes = 40;       // u32
constexpr size_t kReserved1 = 44;       // u16
constexpr size_t kClumpSize = 46;       // u32
constexpr size_t kBTreeType = 50;       // u8
constexpr size_t kKeyCompareType = 51;  // u8
constexpr size_t kAttributes = 52;      // u32
constexpr size_t kReserved3 = 56;       // 16 x u32
constexpr size_t kHeaderRecordSize = 106;
constexpr size_t kUserDataOffset = 120;
constexpr size_t kUserDataSize = 128;
constexpr size_t kMapRecordOffset = 248;
constexpr size_t kMapRecordEndFromNodeEnd = 8;  // the header's map record ends at nodeSize - 8
constexpr size_t kMapNodeRecordEndFromNodeEnd = 6;  // a map node's record ends at nodeSize - 6

// Attribute bits.
constexpr uint32_t kBadCloseMask = 0x1;
constexpr uint32_t kBigKeysMask = 0x2;
constexpr uint32_t kVariableIndexKeysMask = 0x4;

// B-tree types and key compare types.
constexpr uint8_t kHFSBTreeType = 0;
constexpr uint8_t kUserBTreeType = 128;
constexpr uint8_t kReservedBTreeType = 255;
constexpr uint8_t kCaseFoldingCompare = 0xCF;
constexpr uint8_t kBinaryCompare = 0xBC;
}  // namespace bthdr

// Special file IDs (catalog node IDs of the volume's own files).
namespace hfsid {
constexpr uint32_t kRootParentID = 1;
constexpr uint32_t kRootFolderID = 2;
constexpr uint32_t kExtentsFileID = 3;
constexpr uint32_t kCatalogFileID = 4;
constexpr uint32_t kBadBlockFileID = 5;
constexpr uint32_t kAllocationFileID = 6;
constexpr uint32_t kStartupFileID = 7;
constexpr uint32_t kAttributesFileID = 8;
}  // namespace hfsid

// HFS Plus extent descriptor {u32 start block, u32 block count}; an extent record holds 8.
namespace hfsplusext {
constexpr size_t kStartBlock = 0;
constexpr size_t kBlockCount = 4;
constexpr size_t kDescriptorSize = 8;
constexpr size_t kExtentsPerRecord = 8;
constexpr size_t kRecordSize = 64;
}  // namespace hfsplusext

// HFS Plus fork data, 80 bytes.
namespace hfsplusfork {
constexpr size_t kLogicalSize = 0;   // u64
constexpr size_t kClumpSize = 8;     // u32
constexpr size_t kTotalBlocks = 12;  // u32
constexpr size_t kExtents = 16;      // extent record
constexpr size_t kSize = 80;
}  // namespace hfsplusfork

// HFS extent descriptor {u16 start block, u16 block count}; an extent record holds 3.
namespace hfsext {
constexpr size_t kStartBlock = 0;
constexpr size_t kBlockCount = 2;
constexpr size_t kDescriptorSize = 4;
constexpr size_t kExtentsPerRecord = 3;
constexpr size_t kRecordSize = 12;
}  // namespace hfsext

// HFS Plus catalog records.
namespace hfspluscat {
constexpr int16_t kFolderRecord = 1;
constexpr int16_t kFileRecord = 2;
constexpr int16_t kFolderThreadRecord = 3;
constexpr int16_t kFileThreadRecord = 4;

// Shared by folder and file records.
constexpr size_t kRecordType = 0;      // s16
constexpr size_t kFlags = 2;           // u16
constexpr size_t kCreateDate = 12;     // five u32 dates: create, content, attribute, access, backup
constexpr size_t kDateCount = 5;
constexpr size_t kOwnerID = 32;        // BSD info: u32 owner, u32 group, u8 admin flags,
constexpr size_t kGroupID = 36;        // u8 owner flags, u16 file mode, u32 special word
constexpr size_t kAdminFlags = 40;
constexpr size_t kOwnerFlags = 41;
constexpr size_t kFileMode = 42;
constexpr size_t kSpecial = 44;
constexpr size_t kUserInfo = 48;       // 16 bytes of Finder info
constexpr size_t kFinderInfo = 64;     // 16 bytes of extended Finder info (never swapped)
constexpr size_t kTextEncoding = 80;   // u32

// Folder record, 88 bytes.
constexpr size_t kFolderValence = 4;       // u32
constexpr size_t kFolderID = 8;            // u32
constexpr size_t kFolderCount = 84;        // u32
constexpr size_t kFolderRecordSize = 88;

// File record, 248 bytes.
constexpr size_t kFileReserved1 = 4;       // u32
constexpr size_t kFileID = 8;              // u32
constexpr size_t kFileReserved2 = 84;      // u32
constexpr size_t kDataFork = 88;           // fork data
constexpr size_t kResourceFork = 168;      // fork data
constexpr size_t kFileRecordSize = 248;

// Thread record: s16 type, s16 reserved, u32 parent ID, u16 name length, UTF-16 name.
constexpr size_t kThreadReserved = 2;
constexpr size_t kThreadParentID = 4;
constexpr size_t kThreadNameLength = 8;
constexpr size_t kThreadName = 10;
constexpr size_t kThreadMinSize = 10;
constexpr uint16_t kMaxThreadNameLength = 255;
}  // namespace hfspluscat

// Finder info of catalog records (the first 16 bytes; the second 16 stay as stored).
namespace finderinfo {
// File: u32 type, u32 creator, u16 flags, Point location (2 x s16), s16 folder.
constexpr size_t kFileType = 0;
constexpr size_t kFileCreator = 4;
// Folder: Rect window bounds (4 x s16), u16 flags, Point location, s16 view.
constexpr size_t kFolderRect = 0;
constexpr size_t kFlags = 8;
constexpr size_t kLocation = 10;
constexpr size_t kSize = 16;
}  // namespace finderinfo

// HFS catalog records (types as the 16-bit word at offset 0).
namespace hfscat {
constexpr uint16_t kFolderRecord = 0x0100;
constexpr uint16_t kFileRecord = 0x0200;
constexpr uint16_t kFolderThreadRecord = 0x0300;
constexpr uint16_t kFileThreadRecord = 0x0400;

constexpr size_t kRecordType = 0;   // u16 word (type byte, reserved byte)

// Folder record, 70 bytes.
constexpr size_t kFolderFlags = 2;      // u16
constexpr size_t kFolderValence = 4;    // u16
constexpr size_t kFolderID = 6;         // u32
constexpr size_t kFolderCreateDate = 10;  // three u32 dates: create, modify, backup
constexpr size_t kFolderUserInfo = 22;  // 16 bytes of Finder info
constexpr size_t kFolderFinderInfo = 38;
constexpr size_t kFolderRecordSize = 70;

// File record, 102 bytes.
constexpr size_t kFileFlags = 2;        // u8
constexpr size_t kFileType = 3;         // u8
constexpr size_t kFileUserInfo = 4;     // 16 bytes of Finder info
constexpr size_t kFileNumber = 20;      // u32
constexpr size_t kDataStartBlock = 24;  // u16
constexpr size_t kDataLogicalLength = 26;   // u32
constexpr size_t kDataPhysicalLength = 30;  // u32
constexpr size_t kRsrcStartBlock = 34;      // u16
constexpr size_t kRsrcLogicalLength = 36;   // u32
constexpr size_t kRsrcPhysicalLength = 40;  // u32
constexpr size_t kFileCreateDate = 44;  // three u32 dates
constexpr size_t kFileFinderInfo = 56;  // 16 bytes
constexpr size_t kFileClumpSize = 72;   // u16
constexpr size_t kDataExtents = 74;     // 3-extent record
constexpr size_t kRsrcExtents = 86;     // 3-extent record
constexpr size_t kFileReserved = 98;    // u32
constexpr size_t kFileRecordSize = 102;

// Thread record, 46 bytes: type word, 8 reserved bytes, u32 parent ID, Str31 name.
constexpr size_t kThreadParentID = 10;
constexpr size_t kThreadName = 14;
constexpr size_t kThreadRecordSize = 46;
}  // namespace hfscat

// HFS Plus attributes file records.
namespace hfsplusattr {
constexpr uint32_t kInlineDataRecord = 0x10;
constexpr uint32_t kForkDataRecord = 0x20;
constexpr uint32_t kExtentsRecord = 0x30;

constexpr size_t kRecordType = 0;      // u32
// Inline data: u32 type, 2 x u32 reserved, u32 attribute size, data.
constexpr size_t kInlineSize = 12;
constexpr size_t kInlineData = 16;
constexpr size_t kInlineMinSize = 16;
// Fork data: u32 type, u32 reserved, fork data.
constexpr size_t kForkData = 8;
constexpr size_t kForkDataRecordSize = 88;
// Overflow extents: u32 type, u32 reserved, extent record.
constexpr size_t kExtents = 8;
constexpr size_t kExtentsRecordSize = 72;
}  // namespace hfsplusattr

// HFS master directory block (162 bytes at byte 1024 of an HFS volume).
namespace mdb {
constexpr uint16_t kHFSSignature = 0x4244;  // 'BD'
constexpr size_t kSigWord = 0;        // u16
constexpr size_t kCrDate = 2;         // u32
constexpr size_t kLsMod = 6;          // u32
constexpr size_t kAtrb = 10;          // u16
constexpr size_t kNmFls = 12;         // u16
constexpr size_t kVBMSt = 14;         // u16
constexpr size_t kAllocPtr = 16;      // u16
constexpr size_t kNmAlBlks = 18;      // u16
constexpr size_t kAlBlkSiz = 20;      // u32
constexpr size_t kClpSiz = 24;        // u32
constexpr size_t kAlBlSt = 28;        // u16
constexpr size_t kNxtCNID = 30;       // u32
constexpr size_t kFreeBks = 34;       // u16
constexpr size_t kVN = 36;            // Str27 volume name (28 bytes)
constexpr size_t kVolBkUp = 64;       // u32
constexpr size_t kVSeqNum = 68;       // u16
constexpr size_t kWrCnt = 70;         // u32
constexpr size_t kXTClpSiz = 74;      // u32
constexpr size_t kCTClpSiz = 78;      // u32
constexpr size_t kNmRtDirs = 82;      // u16
constexpr size_t kFilCnt = 84;        // u32
constexpr size_t kDirCnt = 88;        // u32
constexpr size_t kFndrInfo = 92;      // 8 x u32
constexpr size_t kEmbedSigWord = 124;     // u16
constexpr size_t kEmbedExtent = 126;      // HFS extent descriptor
constexpr size_t kXTFlSize = 130;     // u32
constexpr size_t kXTExtRec = 134;     // 3-extent record
constexpr size_t kCTFlSize = 146;     // u32
constexpr size_t kCTExtRec = 150;     // 3-extent record
constexpr size_t kSize = 162;
}  // namespace mdb

// HFS Plus volume header (512 bytes at byte 1024 of the volume).
namespace vhdr {
constexpr uint16_t kHFSPlusSignature = 0x482B;  // 'H+'
constexpr uint16_t kHFSXSignature = 0x4858;     // 'HX'
constexpr size_t kOffsetInVolume = 1024;
constexpr size_t kSignature = 0;          // u16
constexpr size_t kVersion = 2;            // u16
constexpr size_t kAttributes = 4;         // u32: first of 17 consecutive u32 fields
constexpr size_t kLastMountedVersion = 8;
constexpr size_t kJournalInfoBlock = 12;
constexpr size_t kCreateDate = 16;
constexpr size_t kModifyDate = 20;
constexpr size_t kBackupDate = 24;
constexpr size_t kCheckedDate = 28;
constexpr size_t kFileCount = 32;
constexpr size_t kFolderCount = 36;
constexpr size_t kBlockSize = 40;
constexpr size_t kTotalBlocks = 44;
constexpr size_t kFreeBlocks = 48;
constexpr size_t kNextAllocation = 52;
constexpr size_t kRsrcClumpSize = 56;
constexpr size_t kDataClumpSize = 60;
constexpr size_t kNextCatalogID = 64;
constexpr size_t kWriteCount = 68;        // u32: last of the 17
constexpr size_t kEncodingsBitmap = 72;   // u64
constexpr size_t kFinderInfo = 80;        // 8 x u32
constexpr size_t kAllocationFile = 112;   // fork data
constexpr size_t kExtentsFile = 192;
constexpr size_t kCatalogFile = 272;
constexpr size_t kAttributesFile = 352;
constexpr size_t kStartupFile = 432;
constexpr size_t kSize = 512;
}  // namespace vhdr

// Resource fork: header (4 x u32), type list entries (u32 type, u16 count - 1, u16 offset),
// reference list entries (s16 ID, s16 name offset, u32 attributes byte + 24-bit data offset).
namespace rsrc {
constexpr size_t kHeaderSize = 16;
constexpr size_t kTypeEntrySize = 8;
constexpr size_t kRefEntryIDOffset = 0;
constexpr size_t kRefEntryNameOffset = 2;
constexpr size_t kRefEntryAttributesAndData = 4;
constexpr size_t kRefEntrySize = 12;
}  // namespace rsrc
