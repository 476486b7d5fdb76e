// Every report item number the builder sends, and the tables that turn a record's repair-flag
// word into report items. A message code holds two item numbers: the first in the high half,
// the next one in the low half.
#pragma once
#include <cstdint>

constexpr uint32_t MessageCodeForItem(uint32_t item) { return (item << 16) | (item + 1); }

namespace reportitem {
// File items (11000-11323).
constexpr uint32_t kFileGeneric = 11000;
constexpr uint32_t kInodeLinkRemoved = 11009;        // a link was taken out of an inode's chain
constexpr uint32_t kFileNewCNID = 11054;
constexpr uint32_t kFileReservedCNID = 11062;
constexpr uint32_t kFileRepairNotice = 11036;
constexpr uint32_t kFileDuplicateName = 11170;       // a moved file's name clashed
// Folder items (12000-12261).
constexpr uint32_t kFolderDuplicateCNID = 12018;     // a folder's CNID was taken already
constexpr uint32_t kFolderDuplicateName = 12106;     // a moved folder's name clashed
constexpr uint32_t kFileOverlapped = 11088;          // a file shares blocks with another
// Volume items.
constexpr uint32_t kVolumeFirst = 13000;
}  // namespace reportitem

// Sub codes of the volume item (13000) past those of the header's fields (1300001-1300009).
constexpr uint32_t kOverlapNoRoomSubCode = 1300010;  // the overlapped files will not all get blocks of their own
constexpr uint32_t kJournalingOffSubCode = 1300011;  // the written volume has journaling switched off
// Sub code of the overlapped-file item (11088) for a file that still shares blocks after the
// overlap repair; the entry names the file's path.
constexpr uint32_t kOverlapStillSharedSubCode = 1108801;

// How many times the repair notice of file flag bit 15 is sent in one build.
constexpr uint64_t kRepairNoticeLimit = 50;
constexpr uint32_t kFileRepairNoticeBit = 15;
constexpr uint32_t kSkippableFileBit = 12;

// The first item of the pair reported for each bit of a repair-flag word; 0: not reported.
constexpr uint32_t kFileRepairItems[32] = {
    11288, 12160, 12260, 11054, 11062, 11070, 11106, 11127,  // bits 0-7
    11000, 11190, 11208, 11236, 11322, 11304, 11018, 11036,  // bits 8-15
    11088, 11270, 11254, 11170, 11220, 0,     11151, 11157,  // bits 16-23
    0,     0,     0,     0,     0,     0,     0,     0,      // bits 24-31
};
constexpr uint32_t kFolderRepairItems[32] = {
    12236, 12160, 12260, 12018, 0,     12218, 0,     0,      // bits 0-7
    0,     0,     0,     0,     0,     12070, 12088, 0,      // bits 8-15
    0,     0,     12127, 12106, 12063, 12000, 12224, 12230,  // bits 16-23
    12184, 0,     12200, 0,     0,     0,     0,     0,      // bits 24-31
};

// The folder flag bit of a CNID that was found taken: item 12018.
constexpr uint32_t kFolderDuplicateCNIDBit = 3;
// The items of the three link flags of a file (the same as file bits 9, 10 and 11).
constexpr uint32_t kFileLinkFlagItems[3] = {11190, 11208, 11236};
