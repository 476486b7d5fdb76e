// Part of DirectoryBuilderClass: report items.
// The builder's report operations: one report entry per finding through the report sink,
// repair-flag words turned into items by the tables of BuilderReportItems.h, and reports about
// a hard-link inode redirected to its links.
#include <algorithm>
#include <cstring>

#include "protocol/BuilderReportItems.h"
#include "BuilderReportSink.h"
#include "DirectoryBuilderClass.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"

namespace {

// Keeps the first non-zero status of an entry's senders.
struct FirstStatus {
  int32_t status = 0;
  void Note(int32_t s) {
    if (status == 0) status = s;
  }
};

}  // namespace

// Sends one entry as start, file ID and end. A failing sender does not hold back the later ones,
// so the end is still sent; the first failure goes to the log, and the caller gets no status.
void DirectoryBuilderClass::ReportFileItem(uint32_t message, uint32_t fileID) {
  BuilderReportSink* sink = GetBuilderReportSink();
  if (!sink) return;
  FirstStatus first;
  first.Note(sink->SendReportStart(message, 0));
  first.Note(sink->SendReportFileID(fileID));
  first.Note(sink->SendReportEnd());
  if (first.status != 0)
    WriteLogMessage("**** Reporting: %ld, Message: 0x%08lx, File ID: 0x%08lx\n", long(first.status),
                    static_cast<unsigned long>(message), static_cast<unsigned long>(fileID));
}

void DirectoryBuilderClass::ReportFolderItem(uint32_t message, uint32_t folderID) {
  BuilderReportSink* sink = GetBuilderReportSink();
  if (!sink) return;
  FirstStatus first;
  first.Note(sink->SendReportStart(message, 0));
  // CNID 2 is the root folder and 1 its parent, so an ID below 3 is reported as the disk.
  first.Note(folderID < 3 ? sink->SendReportDisk() : sink->SendReportFolderID(folderID));
  first.Note(sink->SendReportEnd());
  if (first.status != 0)
    WriteLogMessage("**** Reporting: %ld, Message: 0x%08lx, Folder ID: 0x%08lx\n", long(first.status),
                    static_cast<unsigned long>(message), static_cast<unsigned long>(folderID));
}

void DirectoryBuilderClass::ReportVolumeItem(uint32_t message, uint32_t subCode) {
  BuilderReportSink* sink = GetBuilderReportSink();
  if (!sink) return;
  FirstStatus first;
  first.Note(sink->SendReportStart(message, 0));
  if (subCode != 0) first.Note(sink->SendReportSubCode(subCode));
  first.Note(sink->SendReportDisk());
  first.Note(sink->SendReportEnd());
  if (first.status != 0)
    WriteLogMessage("**** Reporting: %ld, Message: 0x%08lx, Submessage: 0x%08lx\n", long(first.status),
                    static_cast<unsigned long>(message), static_cast<unsigned long>(subCode));
}

// Each set bit indexes kFileRepairItems: flags of 0x5 look up entries 0 and 2. An entry of 0 has
// no report.
void DirectoryBuilderClass::ReportFileRepairs(uint32_t fileID, uint32_t flags, bool skipBit12) {
  for (uint32_t bit = 0; bit < 32; ++bit) {
    if ((flags & (1u << bit)) == 0) continue;
    uint32_t item = kFileRepairItems[bit];
    if (item == 0) continue;
    if (bit == kSkippableFileBit && skipBit12) continue;
    // The count is a member, so it runs on from file to file instead of starting again for each.
    // The bit is tested first, so other repairs neither raise the count nor are held back by it.
    if (bit == kFileRepairNoticeBit && ++mRepairNoticeCount > kRepairNoticeLimit) continue;
    ReportFileItem(MessageCodeForItem(item), fileID);
  }
}

void DirectoryBuilderClass::ReportFolderRepairs(uint32_t folderID, uint32_t flags) {
  for (uint32_t bit = 0; bit < 32; ++bit) {
    if ((flags & (1u << bit)) == 0 || kFolderRepairItems[bit] == 0) continue;
    ReportFolderItem(MessageCodeForItem(kFolderRepairItems[bit]), folderID);
  }
}

void DirectoryBuilderClass::ReportFileLinkFlags(uint32_t fileID, uint8_t flagA, uint8_t flagB, uint8_t flagC) {
  const uint8_t flags[3] = {flagA, flagB, flagC};
  // Just the value 1 reports; any other non-zero value is passed over.
  for (int i = 0; i < 3; ++i)
    if (flags[i] == 1) ReportFileItem(MessageCodeForItem(kFileLinkFlagItems[i]), fileID);
}

// Reports an ordinary item under its own CNID, but passes a hard-link inode's report to
// WalkLinkChain, which gets the first link and reportOne. If the catalog look-up or GetFirstLink
// fails, nothing is reported and the caller gets the status.
StatusCode DirectoryBuilderClass::ReportItemOrLinks(bool isFile, uint32_t cnid, uint32_t message) {
  auto reportOne = [&](uint32_t id) {
    if (isFile) {
      ReportFileItem(message, id);
    } else {
      ReportFolderItem(message, id);
    }
  };
  if (!mIsHFSPlus) {
    reportOne(cnid);
    return kNoErr;
  }
  uint8_t key[kCatalogKeyRoom] = {};
  uint8_t record[kCatalogRecordBufferSize] = {};
  if (StatusCode status = GetCatalogRecordByID(&mCatalogTree, true, cnid, key, record, 0); status != kNoErr)
    return status;
  uint32_t privateFolder = isFile ? mFileLinkFolderID : mDirLinkFolderID;
  uint32_t number = 0;
  bool minus = false;
  uint16_t name[kUnicodeNameUnits] = {};
  // The key has the name's length at byte 6 and its units from byte 8. The cap of 255 keeps the
  // copy inside name, which holds the count and 255 units.
  name[0] = std::min<uint16_t>(LoadU16(key + 6), 255);
  std::memcpy(name + 1, key + 8, 2 * size_t(name[0]));
  // An inode must both lie in its private folder and have a name that parses as one. A folder ID
  // of 0 means there is none to compare with.
  if (privateFolder == 0 || KeyParent(key) != privateFolder || !ParseInodeName(name, false, !isFile, &number, &minus)) {
    reportOne(cnid);
    return kNoErr;
  }
  uint32_t firstLink = 0;
  if (isFile) {
    firstLink = LoadU32(record + hfspluscat::kFileReserved1);
  } else if (StatusCode status = GetFirstLink(cnid, &firstLink); status != kNoErr) {
    return status;
  }
  return WalkLinkChain(isFile, firstLink, reportOne);
}

// Reports an ordinary item at once, but for a hard-link inode first offers the flag to
// AddInodeReportFlags. Unlike in ReportItemOrLinks, a failed look-up falls back to a direct
// report, so the finding is not lost.
void DirectoryBuilderClass::ReportItemWithFlag(bool isFile, uint32_t cnid, uint32_t message, uint32_t flagBit) {
  auto reportOne = [&] {
    if (isFile) {
      ReportFileItem(message, cnid);
    } else {
      ReportFolderItem(message, cnid);
    }
  };
  if (!mIsHFSPlus) return reportOne();
  uint8_t key[kCatalogKeyRoom] = {};
  if (GetCatalogRecordByID(&mCatalogTree, true, cnid, key, nullptr, 0) != kNoErr) return reportOne();
  uint16_t name[kUnicodeNameUnits] = {};
  name[0] = std::min<uint16_t>(LoadU16(key + 6), 255);
  std::memcpy(name + 1, key + 8, 2 * size_t(name[0]));
  uint32_t number = 0;
  bool minus = false;
  // The private folder is not checked here: outside the rescued items folder, the name alone
  // decides.
  if ((mRescuedItemsID != 0 && KeyParent(key) == mRescuedItemsID) ||
      !ParseInodeName(name, false, !isFile, &number, &minus))
    return reportOne();
  InodeTree* tree = InodeTreeFor(isFile);
  if (!tree || !tree->created) return reportOne();
  uint32_t byID = 0;
  InodeData data;
  // A number found by CNID replaces the one parsed from the name, provided the entry really
  // carries this CNID; otherwise the parsed number stands.
  if (FindInode(tree, cnid, &byID, &data) == kNoErr && data.inodeCNID == cnid) number = byID;
  uint32_t all = 0;
  // flagBit is a bit's position, not a mask: 3 becomes 0x8. The direct report follows when the
  // flag could not be added.
  if (!AddInodeReportFlags(isFile, number, 1u << flagBit, &all)) reportOne();
}
