// Every report item the builder sends, in one table: its number, the repair-flag bit it stands
// for in a file's or folder's flag word (kNoFlagBit: none) and the kinds of subject it names.
// The stages name items from here; the flag-word tables below are made from the same rows. A
// message code holds two item numbers: the first in the high half, the next one in the low half.
#pragma once
#include <array>
#include <cstdint>

constexpr uint32_t MessageCodeForItem(uint32_t item) { return (item << 16) | (item + 1); }

// The kinds of subject an item is reported about (a set: some items name files and folders).
enum ReportSubject : uint8_t {
  kSubjectFile = 1,
  kSubjectFolder = 2,
  kSubjectVolume = 4,
};

constexpr uint32_t kNoFlagBit = 32;

struct ReportItem {
  uint32_t number;
  uint32_t flagBit;  // the bit of the subject's repair-flag word; kNoFlagBit: not a flag item
  uint8_t subjects;  // ReportSubject bits
};

constexpr uint32_t MessageCodeFor(const ReportItem& item) { return MessageCodeForItem(item.number); }

namespace reportitem {
constexpr uint8_t kFileOrFolder = kSubjectFile | kSubjectFolder;

// Items of a file's repair-flag word (11000-11323), by bit.
constexpr ReportItem kFileNameRepaired{11288, 0, kSubjectFile};
constexpr ReportItem kRecordTypeRepaired{12160, 1, kFileOrFolder};  // a folder: scavenged record
constexpr ReportItem kMovedToRescued{12260, 2, kFileOrFolder};
constexpr ReportItem kFileNewCNID{11054, 3, kSubjectFile};  // the file's CNID was taken already
constexpr ReportItem kFileReservedCNID{11062, 4, kSubjectFile};
constexpr ReportItem kFileEncodingChanged{11070, 5, kSubjectFile};
constexpr ReportItem kFileBadExtent{11106, 6, kSubjectFile};
constexpr ReportItem kFileExtentBeyondVolume{11127, 7, kSubjectFile};
constexpr ReportItem kFileGeneric{11000, 8, kSubjectFile};  // a salvaged record
constexpr ReportItem kFileBlockCountChanged{11190, 9, kSubjectFile};
constexpr ReportItem kFileLogicalSizeCut{11208, 10, kSubjectFile};
constexpr ReportItem kFileLinkFlagC{11236, 11, kSubjectFile};
constexpr ReportItem kFileForksDamaged{11322, 12, kSubjectFile};
constexpr ReportItem kFileHFSReservedCleared{11304, 13, kSubjectFile};
constexpr ReportItem kFileFlagsCleared{11018, 14, kSubjectFile};
constexpr ReportItem kFileRepairNotice{11036, 15, kSubjectFile};  // the thread flag was set
constexpr ReportItem kFileOverlap{11088, 16, kSubjectFile};       // shares blocks with another file
constexpr ReportItem kFileSelfOverlap{11270, 17, kSubjectFile};   // two of its extents share blocks
constexpr ReportItem kFileThreadTooLong{11254, 18, kSubjectFile};
constexpr ReportItem kFileDuplicateName{11170, 19, kSubjectFile};  // a moved file's name clashed
constexpr ReportItem kFileModeCleared{11220, 20, kSubjectFile};
constexpr ReportItem kFileBadACL{11151, 22, kSubjectFile};
constexpr ReportItem kFileAttributeRepaired{11157, 23, kSubjectFile};

// Other file items.
constexpr ReportItem kDirLinkLoop{11003, kNoFlagBit, kSubjectFile};  // a directory link closes a loop
constexpr ReportItem kInodeLinkCount{11009, kNoFlagBit, kFileOrFolder};  // an inode's link count was put right
constexpr ReportItem kLinkCreateDate{11012, kNoFlagBit, kFileOrFolder};
constexpr ReportItem kBadLink{11015, kNoFlagBit, kSubjectFile};
constexpr ReportItem kSpecialFileGrew{21149, kNoFlagBit, kSubjectFile};  // given blocks from free space

// Items of a folder's repair-flag word (12000-12261), by bit.
constexpr ReportItem kFolderNameRepaired{12236, 0, kSubjectFolder};
constexpr ReportItem kFolderDuplicateCNID{12018, 3, kSubjectFolder};  // a folder's CNID was taken already
constexpr ReportItem kFolderEncodingChanged{12218, 5, kSubjectFolder};
constexpr ReportItem kFolderReservedWordsCleared{12070, 13, kSubjectFolder};
constexpr ReportItem kFolderFlagsRepaired{12088, 14, kSubjectFolder};  // also the private folders' flags
constexpr ReportItem kFolderThreadTooLong{12127, 18, kSubjectFolder};
constexpr ReportItem kFolderDuplicateName{12106, 19, kSubjectFolder};  // a moved folder's name clashed
constexpr ReportItem kFolderModeCleared{12063, 20, kSubjectFolder};
constexpr ReportItem kFolderMadeFromThread{12000, 21, kSubjectFolder};
constexpr ReportItem kFolderBadACL{12224, 22, kSubjectFolder};
constexpr ReportItem kFolderAttributeRepaired{12230, 23, kSubjectFolder};
constexpr ReportItem kFolderValence{12184, 24, kSubjectFolder};
constexpr ReportItem kFolderCustomIcon{12200, 26, kSubjectFolder};

// Other folder items.
constexpr ReportItem kFolderCount{12187, kNoFlagBit, kSubjectFolder};
constexpr ReportItem kIconFileDamaged{12194, kNoFlagBit, kSubjectFolder};
constexpr ReportItem kDirLinkAlias{11315, kNoFlagBit, kSubjectFolder};  // a directory link's alias was made

// Volume items.
constexpr ReportItem kExtentsFileShrunk{8200, kNoFlagBit, kSubjectVolume};
constexpr ReportItem kCatalogFileShrunk{8203, kNoFlagBit, kSubjectVolume};
constexpr ReportItem kAttributesFileShrunk{8206, kNoFlagBit, kSubjectVolume};
constexpr ReportItem kRootInvisible{12036, kNoFlagBit, kSubjectVolume};
constexpr ReportItem kRootNameLocked{12054, kNoFlagBit, kSubjectVolume};
constexpr ReportItem kRootCreateDate{12245, kNoFlagBit, kSubjectVolume};
constexpr ReportItem kVolumeHeaderChanged{13000, kNoFlagBit, kSubjectVolume};  // sub-code: the field

// The whole table.
constexpr ReportItem kAll[] = {
    kFileNameRepaired, kRecordTypeRepaired, kMovedToRescued, kFileNewCNID, kFileReservedCNID,
    kFileEncodingChanged, kFileBadExtent, kFileExtentBeyondVolume, kFileGeneric, kFileBlockCountChanged,
    kFileLogicalSizeCut, kFileLinkFlagC, kFileForksDamaged, kFileHFSReservedCleared, kFileFlagsCleared,
    kFileRepairNotice, kFileOverlap, kFileSelfOverlap, kFileThreadTooLong, kFileDuplicateName,
    kFileModeCleared, kFileBadACL, kFileAttributeRepaired, kDirLinkLoop, kInodeLinkCount,
    kLinkCreateDate, kBadLink, kSpecialFileGrew, kFolderNameRepaired, kFolderDuplicateCNID,
    kFolderEncodingChanged, kFolderReservedWordsCleared, kFolderFlagsRepaired, kFolderThreadTooLong,
    kFolderDuplicateName, kFolderModeCleared, kFolderMadeFromThread, kFolderBadACL,
    kFolderAttributeRepaired, kFolderValence, kFolderCustomIcon, kFolderCount, kIconFileDamaged,
    kDirLinkAlias, kExtentsFileShrunk, kCatalogFileShrunk, kAttributesFileShrunk, kRootInvisible,
    kRootNameLocked, kRootCreateDate, kVolumeHeaderChanged,
};

// The flag-word table of one subject kind: the item number of each bit (0: not reported).
constexpr std::array<uint32_t, 32> FlagWordItems(uint8_t subject) {
  std::array<uint32_t, 32> items{};
  for (const ReportItem& row : kAll)
    if (row.flagBit < 32 && (row.subjects & subject) != 0) items[row.flagBit] = row.number;
  return items;
}

// Each bit of a flag word stands for one item at most, and an item number is one row.
constexpr bool TableIsConsistent() {
  for (const ReportItem& a : kAll) {
    if (a.subjects == 0 || (a.flagBit != kNoFlagBit && a.flagBit >= 32)) return false;
    for (const ReportItem& b : kAll) {
      if (&a == &b) continue;
      if (a.number == b.number) return false;
      if (a.flagBit < 32 && a.flagBit == b.flagBit && (a.subjects & b.subjects & kFileOrFolder) != 0) return false;
    }
  }
  return true;
}
static_assert(TableIsConsistent(), "a report item number or flag bit appears twice");
}  // namespace reportitem

// Sub codes of the volume item (13000) past those of the header's fields (1300001-1300009).
constexpr uint32_t kOverlapNoRoomSubCode = 1300010;  // the overlapped files will not all get blocks of their own
constexpr uint32_t kJournalingOffSubCode = 1300011;  // the written volume has journaling switched off
// Sub code of the overlapped-file item (11088) for a file that still shares blocks after the
// overlap repair; the entry names the file's path.
constexpr uint32_t kOverlapStillSharedSubCode = 1108801;

// How many times the repair notice of file flag bit 15 is sent in one build.
constexpr uint64_t kRepairNoticeLimit = 50;
constexpr uint32_t kFileRepairNoticeBit = reportitem::kFileRepairNotice.flagBit;
constexpr uint32_t kSkippableFileBit = reportitem::kFileForksDamaged.flagBit;

// The first item of the pair reported for each bit of a repair-flag word; 0: not reported.
constexpr std::array<uint32_t, 32> kFileRepairItems = reportitem::FlagWordItems(kSubjectFile);
constexpr std::array<uint32_t, 32> kFolderRepairItems = reportitem::FlagWordItems(kSubjectFolder);

// The folder flag bit of a CNID that was found taken.
constexpr uint32_t kFolderDuplicateCNIDBit = reportitem::kFolderDuplicateCNID.flagBit;
// The items of the three link flags of a file (those of file bits 9, 10 and 11).
constexpr uint32_t kFileLinkFlagItems[3] = {reportitem::kFileBlockCountChanged.number,
                                            reportitem::kFileLogicalSizeCut.number,
                                            reportitem::kFileLinkFlagC.number};
