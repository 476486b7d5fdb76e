// The compare of the rebuilt directory with the original. Both sides are read with the
// folder reader, whose every walk is bounded and which hands a damaged item out as damaged;
// the compare itself enters each folder of the original once, so a loop of directory links
// or of damaged records cannot make it walk for ever.
#include "DirectoryCompare.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/ByteOrder.h"
#include "core/Log.h"
#include "hfs/HFSFormat.h"
#include "protocol/ReportItemCatalog.h"

namespace {

// Report items (the two numbers of a message code).
constexpr uint32_t Item(uint32_t first) { return (first << 16) | (first + 1); }
// Each code holds an item number in its upper half and the next number in its lower half: Item(5)
// is 0x00050006. The item number has to fit in 16 bits, as higher bits are shifted out.
constexpr uint32_t kVolumeAttributeDiffers = Item(reportcatalog::kCompareVolumeAttribute);
constexpr uint32_t kMissingFile = Item(reportcatalog::kCompareMissingFile);
constexpr uint32_t kMissingFolder = Item(reportcatalog::kCompareMissingFolder);
constexpr uint32_t kMoreEntries = Item(reportcatalog::kCompareMoreEntries);
constexpr uint32_t kFewerEntries = Item(reportcatalog::kCompareFewerEntries);
constexpr uint32_t kFileAccessError = Item(reportcatalog::kCompareFileAccess);
constexpr uint32_t kFolderAccessError = Item(reportcatalog::kCompareFolderAccess);
constexpr uint32_t kFileOwnerDiffers = Item(reportcatalog::kCompareFileOwner);
constexpr uint32_t kFolderAccessDiffers = Item(reportcatalog::kCompareFolderAccessDiffers);
constexpr uint32_t kFileTypeDiffers = Item(reportcatalog::kCompareFileType);
constexpr uint32_t kFileCreatorDiffers = Item(reportcatalog::kCompareFileCreator);
constexpr uint32_t kFileDatesDiffer = Item(reportcatalog::kCompareFileDates);
constexpr uint32_t kFolderCreateDateDiffers = Item(reportcatalog::kCompareFolderCreateDate);
constexpr uint32_t kFolderModifyDateDiffers = Item(reportcatalog::kCompareFolderModifyDate);
constexpr uint32_t kFileFinderFlagDiffers = Item(reportcatalog::kCompareFileFinderFlag);
constexpr uint32_t kFolderFinderFlagDiffers = Item(reportcatalog::kCompareFolderFinderFlag);
constexpr uint32_t kFileRenamed = Item(reportcatalog::kCompareFileRenamed);
constexpr uint32_t kFolderRenamed = Item(reportcatalog::kCompareFolderRenamed);

constexpr uint32_t kSoftwareLockBit = 0x8000;
constexpr uint32_t kVolumeBit0200 = 0x0200;
constexpr uint32_t kVolumeBit0400 = 0x0400;
constexpr uint32_t kVolumeBit0200SubCode = reportcatalog::kSubVolumeBit0200;
constexpr uint32_t kVolumeBit0400SubCode = reportcatalog::kSubVolumeBit0400;
constexpr uint16_t kCustomIconFlag = 0x0400;

// These amounts are added as a block when a comparison starts, not check by check. A file found
// under its own name counts 1 in the first pass, 22 for its attributes and 1 in the pass over the
// preview, 24 in all; such a folder counts 16.
constexpr uint32_t kVolumeInfoTests = 15;
constexpr uint32_t kFileAttributeTests = 22;
constexpr uint32_t kFolderAttributeTests = 14;

// In HFS the IDs 1 and 2 are the root's parent and the root folder, so entries about them are
// entries about the volume.
constexpr uint32_t kFirstUserCNID = 3;

bool IsJournalFile(const std::string& name) { return name == ".journal" || name == ".journal_info_block"; }

// Finder info is read as big-endian bytes, unlike the volume headers, which are already in host
// order.
uint16_t FinderFlags(const FolderReaderItem& item) { return LoadBE16(item.finderInfo + finderinfo::kFlags); }
uint32_t FileType(const FolderReaderItem& item) { return LoadBE32(item.finderInfo + finderinfo::kFileType); }
uint32_t FileCreator(const FolderReaderItem& item) { return LoadBE32(item.finderInfo + finderinfo::kFileCreator); }

bool IsFolder(const FolderReaderItem& item) { return item.kind == FolderReaderItemKind::Folder; }

// room includes the length byte. With a room of 28, a damaged length of 200 is cut to 27, so the
// copy stays inside the field.
std::string PascalName(const uint8_t* p, size_t room) {
  const size_t length = std::min<size_t>(p[0], room - 1);
  return std::string(reinterpret_cast<const char*>(p + 1), length);
}

}  // namespace

// The readers and the sink are held by reference and must outlive this object; the headers,
// overflow bits and rescue folders are copied. The order of the rescue folders, damaged then
// rescued, is the order of mRescue.
DirectoryCompareClass::DirectoryCompareClass(bool hfsPlus, bool caseOption, FolderReader& original,
                                             FolderReader& preview, const VolumeInfoBlock& originalHeader,
                                             const VolumeInfoBlock& previewHeader, uint32_t idMask,
                                             const uint8_t* overflowBits, size_t overflowBytes,
                                             const RescueFolder& damaged, const RescueFolder& rescued,
                                             bool skipReadTest, CompareReportSink& sink)
    : mHFSPlus(hfsPlus),
      mCaseOption(caseOption),
      mOriginal(original),
      mPreview(preview),
      mOriginalHeader(originalHeader),
      mPreviewHeader(previewHeader),
      mIDMask(idMask),
      mRescue{damaged, rescued},
      mSkipReadTest(skipReadTest),
      mSink(sink) {
  if (overflowBits && overflowBytes) mOverflowBits.assign(overflowBits, overflowBits + overflowBytes);
}

// Every report entry passes through here, so a reported difference also settles the verdict.
// Differences that have no entry clear the flag directly, and nothing sets it back to true.
void DirectoryCompareClass::Report(CompareReportEntry entry) {
  mCompletelyEqual = false;
  mSink.Report(entry);
}

// The ID decides before the kind does: the root folder is reported as the volume although its item
// is a folder.
void DirectoryCompareClass::ReportAbout(uint32_t messageCode, const FolderReaderItem& item, uint32_t subCode) {
  CompareReportEntry entry;
  entry.messageCode = messageCode;
  entry.subCode = subCode;
  entry.subjectID = item.cnid;
  if (item.cnid < kFirstUserCNID) entry.subject = CompareReportEntry::Subject::Volume;
  else entry.subject = IsFolder(item) ? CompareReportEntry::Subject::Folder : CompareReportEntry::Subject::File;
  Report(std::move(entry));
}

// The answer is latched. Once the sink has asked for a cancel it is not polled again, and each
// later call on the way out returns true.
bool DirectoryCompareClass::Cancelled() {
  if (!mCancelled && mSink.CancelRequested()) mCancelled = true;
  return mCancelled;
}

// The volume information comes first because it also sets the size threshold that ReadTest uses
// during the walk. The root is entered in mVisited by hand, so a damaged record that leads back to
// it is not followed. Running out of memory anywhere in the walk becomes a status, and the verdict
// is cleared because the comparison is incomplete.
StatusCode DirectoryCompareClass::CompareDirectories() {
  try {
    CompareVolumeInfo();
    mVisited.insert(kFolderReaderRootCNID);
    const StatusCode status = CompareTree(kFolderReaderRootCNID, kFolderReaderRootCNID, "", true);
    if (status != kNoErr) return status;
    return mCancelled ? kUserCanceledErr : kNoErr;
  } catch (const std::bad_alloc&) {
    mCompletelyEqual = false;
    return kMemFullErr;
  }
}

// Compares what the readers say about the volumes, then the raw header blocks. Most differences
// here only clear the verdict; just two attribute bits produce report entries. The header part
// runs even when the readers' information could not be had, since it works from the copied blocks.
void DirectoryCompareClass::CompareVolumeInfo() {
  mFolderTests += kVolumeInfoTests;
  FolderReaderVolumeInfo original, preview;
  const StatusCode a = mOriginal.GetVolumeInfo(&original);
  const StatusCode b = mPreview.GetVolumeInfo(&preview);
  if (a != kNoErr || b != kNoErr) {
    WriteLogMessage("Error comparing volume stats. (%ld)\n", static_cast<long>(a != kNoErr ? a : b));
    mCompletelyEqual = false;
  } else {
    // An empty name, or one over 511 bytes, counts as a difference even when both sides agree on
    // it.
    if (original.name.empty() || original.name.size() > 511 || original.name != preview.name)
      mCompletelyEqual = false;
    // With the case option a different kind is an accepted result, so it does not count against
    // equality.
    if (!mCaseOption && original.kind != preview.kind) mCompletelyEqual = false;
    if (original.createTime != preview.createTime || original.modifyTime != preview.modifyTime)
      mCompletelyEqual = false;
    if (original.blockSize != preview.blockSize) mCompletelyEqual = false;
  }

  const uint8_t* o = mOriginalHeader.bytes;
  const uint8_t* p = mPreviewHeader.bytes;
  const uint16_t oSig = LoadU16(o + vhdr::kSignature);
  const uint16_t pSig = LoadU16(p + vhdr::kSignature);
  const bool oPlus = oSig == vhdr::kHFSPlusSignature || oSig == vhdr::kHFSXSignature;
  const bool pPlus = pSig == vhdr::kHFSPlusSignature || pSig == vhdr::kHFSXSignature;
  auto compareAttributes = [&](uint32_t oAttr, uint32_t pAttr) {
    // The exclusive or leaves only the bits that differ: 0x0300 against 0x0100 gives 0x0200 and
    // therefore one entry.
    const uint32_t differ = oAttr ^ pAttr;
    if (differ & kSoftwareLockBit) mCompletelyEqual = false;
    // One entry serves both bits and only its sub code changes. Its subject keeps the default, the
    // volume.
    CompareReportEntry entry;
    entry.messageCode = kVolumeAttributeDiffers;
    entry.subjectID = kFolderReaderRootCNID;
    if (differ & kVolumeBit0200) {
      entry.subCode = kVolumeBit0200SubCode;
      Report(entry);
    }
    if (differ & kVolumeBit0400) {
      entry.subCode = kVolumeBit0400SubCode;
      Report(entry);
    }
  };
  // Two HFS Plus type headers with different signatures, plain against case-sensitive, are
  // comparable only with the case option. Otherwise they end in the last branch as a mismatch.
  if (oPlus && pPlus && (oSig == pSig || (mHFSPlus && mCaseOption))) {
    compareAttributes(LoadU32(o + vhdr::kAttributes), LoadU32(p + vhdr::kAttributes));
    if (LoadU32(o + vhdr::kTotalBlocks) != LoadU32(p + vhdr::kTotalBlocks)) mCompletelyEqual = false;
    if (LoadU32(o + vhdr::kDataClumpSize) != LoadU32(p + vhdr::kDataClumpSize)) mCompletelyEqual = false;
    // Forks up to eight clumps of the preview are left out of the read test: a clump size of 65536
    // gives 524288 bytes. The 64-bit factor keeps the product from wrapping.
    mReadTestThreshold = 8ull * LoadU32(p + vhdr::kDataClumpSize);
  } else if (oSig == mdb::kHFSSignature && pSig == mdb::kHFSSignature) {
    if (PascalName(o + mdb::kVN, 28) != PascalName(p + mdb::kVN, 28)) mCompletelyEqual = false;
    compareAttributes(LoadU16(o + mdb::kAtrb), LoadU16(p + mdb::kAtrb));
    if (LoadU16(o + mdb::kVBMSt) != LoadU16(p + mdb::kVBMSt) ||
        LoadU16(o + mdb::kNmAlBlks) != LoadU16(p + mdb::kNmAlBlks) ||
        LoadU16(o + mdb::kAlBlSt) != LoadU16(p + mdb::kAlBlSt) ||
        LoadU32(o + mdb::kClpSiz) != LoadU32(p + mdb::kClpSiz))
      mCompletelyEqual = false;
    mReadTestThreshold = 8ull * LoadU32(p + mdb::kClpSiz);
  } else {
    // This also catches a classic HFS volume against an HFS Plus one. The threshold then stays 0,
    // which excludes no fork by size except an empty one.
    WriteLogMessage("Invalid volume information blocks. (0x%04X) (0x%04X)\n", oSig, pSig);
    mCompletelyEqual = false;
  }
}

// Reports on all entries of a folder before descending into any of them. A status other than a
// cancel is turned into success, so callers see only kNoErr or kUserCanceledErr.
StatusCode DirectoryCompareClass::CompareTree(uint32_t originalID, uint32_t previewID, const std::string& name,
                                              bool top) {
  // The path is one shared string that grows on entry and is cut back on exit: "/Docs/Letters"
  // returns to "/Docs" before the next sibling is appended.
  const size_t pathLength = mRelativePath.size();
  if (!top) mRelativePath.append("/").append(name);
  StatusCode status = CompareEntries(originalID, previewID);
  if (status == kNoErr) status = CompareSubfolders(originalID, previewID);
  // One folder that cannot be compared does not end the walk.
  if (status != kUserCanceledErr) status = kNoErr;
  mRelativePath.resize(pathLength);
  return status;
}

StatusCode DirectoryCompareClass::ListEntries(FolderReader& reader, uint32_t folderID,
                                              std::vector<FolderReaderItem>* entries) {
  entries->clear();
  return reader.ListFolder(folderID, 0, true, [&](const FolderReaderItem& entry, uint64_t) {
    // The private folders of hard links and the system's metadata are no entries of the
    // folder as the user sees it; the journal files are compared by name.
    if (entry.hidden && IsFolder(entry)) return true;
    // Damaged entries and hidden files stay in the list; the callers decide what to do with them.
    entries->push_back(entry);
    return true;
  });
}

bool DirectoryCompareClass::FindByID(FolderReader& reader, uint32_t folderID, const FolderReaderItem& item,
                                     FolderReaderItem* found) {
  bool hit = false;
  const StatusCode status = reader.ListFolder(folderID, 0, true, [&](const FolderReaderItem& entry, uint64_t) {
    // The name is deliberately not compared, since this search exists to recognise a renamed item.
    // A damaged entry never matches, and a file must also agree in type and creator, so an equal
    // ID alone is not enough.
    if (entry.damaged || entry.cnid != item.cnid || IsFolder(entry) != IsFolder(item)) return true;
    if (!IsFolder(item) && (entry.kind != FolderReaderItemKind::File || FileType(entry) != FileType(item) ||
                            FileCreator(entry) != FileCreator(item)))
      return true;
    *found = entry;
    hit = true;
    // The first match ends the listing.
    return false;
  });
  return status == kNoErr && hit;
}

// An original item that the rebuild moved into a rescue folder is neither missing nor renamed, so
// callers report nothing for it. Only the direct entries of the two folders are searched, and a
// folder without an ID or name is skipped.
bool DirectoryCompareClass::InRescueFolder(const FolderReaderItem& item) {
  FolderReaderItem found;
  for (const RescueFolder& rescue : mRescue) {
    if (rescue.id == 0 || rescue.name.empty()) continue;
    if (FindByID(mPreview, rescue.id, item, &found)) return true;
  }
  return false;
}

// Works in two passes over complete lists. The first looks for each original entry on the preview
// by name, then in the rescue folders, then by ID; the second finds what only the preview holds.
// The two counts are compared last, after journal files that exist on one side only have been
// taken out.
StatusCode DirectoryCompareClass::CompareEntries(uint32_t originalID, uint32_t previewID) {
  std::vector<FolderReaderItem> originals, previews;
  StatusCode status = ListEntries(mOriginal, originalID, &originals);
  if (status == kNoErr) status = ListEntries(mPreview, previewID, &previews);
  if (status != kNoErr) {
    WriteLogMessage("ERROR. Initial iterator failure, %s (%ld)\n", EscapeLogText(RelativePath().c_str()).c_str(),
                    static_cast<long>(status));
    return status;
  }
  // The ID a missing file's entry names: the compared folder's own.
  const uint32_t folderID = originalID;
  uint64_t originalCount = 0, previewCount = 0;
  // Holds the file IDs already reported as renamed, so the second pass does not report the same
  // file under its new name.
  std::set<uint32_t> reportedRenamed;

  for (const FolderReaderItem& entry : originals) {
    ++originalCount;
    const bool folder = IsFolder(entry);
    if (entry.damaged) {
      // Its attributes cannot be read on the original side.
      if (entry.name.find(':') != std::string::npos) {
        // A damaged entry with a colon in its name affects the verdict without getting an entry of
        // its own.
        mCompletelyEqual = false;
      } else {
        ReportAbout(folder ? kFolderAccessError : kFileAccessError, entry);
      }
    } else if (folder) {
      ++mFolderTests;
      FolderReaderItem counterpart;
      // The kind must match as well: a file that bears the folder's name is no counterpart.
      if (mPreview.LookUp(previewID, entry.name, &counterpart) == kNoErr && IsFolder(counterpart)) {
        CompareFolderAttributes(entry, counterpart);
      } else if (!InRescueFolder(entry)) {
        ++mFolderTests;
        // A folder found only by its ID has its attributes compared, but its contents are not
        // walked, because CompareSubfolders pairs folders by name.
        if (FindByID(mPreview, previewID, entry, &counterpart)) {
          ++mFolderTests;
          ReportAbout(kFolderRenamed, entry);
          CompareFolderAttributes(entry, counterpart);
        } else {
          CompareReportEntry report;
          report.messageCode = kMissingFolder;
          report.subject = CompareReportEntry::Subject::Folder;
          report.subjectID = entry.cnid;
          // A folder's name travels in the link name field; fileName is used for files.
          report.linkName = entry.name;
          report.path = RelativePath();
          report.hasFileIDParam = true;
          report.fileIDParam = entry.cnid;
          Report(report);
        }
      }
    } else {
      ++mFileTests;
      FolderReaderItem counterpart;
      if (mPreview.LookUp(previewID, entry.name, &counterpart) == kNoErr && !IsFolder(counterpart)) {
        CompareFileAttributes(entry, counterpart);
        if (!mSkipReadTest) {
          // The read goes to the original, while a failure is reported about the preview's item.
          // Files matched only by ID do not get this test.
          const StatusCode read = ReadTest(entry);
          if (read != kNoErr) {
            ReportAbout(kFileAccessError, counterpart);
            WriteLogMessage("Compare access error for '%s', (%ld)\n", EscapeLogText(entry.name.c_str()).c_str(),
                            static_cast<long>(read));
          }
        }
      } else if (!InRescueFolder(entry)) {
        ++mFileTests;
        if (FindByID(mPreview, previewID, entry, &counterpart)) {
          ++mFileTests;
          // A journal file under another name gets no rename entry, yet its attributes are still
          // compared.
          if (!IsJournalFile(entry.name)) {
            ReportAbout(kFileRenamed, entry);
            reportedRenamed.insert(entry.cnid);
          }
          CompareFileAttributes(entry, counterpart);
        } else if (IsJournalFile(entry.name)) {
          // A journal the rebuilt directory does not keep is neither missing nor an entry.
          --originalCount;
        } else {
          CompareReportEntry report;
          report.messageCode = kMissingFile;
          report.subject = CompareReportEntry::Subject::File;
          report.subjectID = entry.cnid;
          report.fileName = entry.name;
          report.path = RelativePath();
          report.hasFileIDParam = true;
          report.fileIDParam = folderID;
          Report(report);
        }
      }
    }
    // Progress is sent and a cancel polled after each entry, so a large folder can be left
    // halfway.
    mSink.Progress(TestsPerformed());
    if (Cancelled()) return kUserCanceledErr;
  }

  for (const FolderReaderItem& entry : previews) {
    const bool folder = IsFolder(entry);
    if (folder) ++mFolderTests;
    else ++mFileTests;
    FolderReaderItem counterpart;
    // As in the first pass, an item of the same name but of the other kind counts as absent.
    const bool onOriginal = mOriginal.LookUp(originalID, entry.name, &counterpart) == kNoErr &&
                            IsFolder(counterpart) == folder;
    if (!onOriginal && !folder && IsJournalFile(entry.name)) {
      // A journal the rebuild kept that the original does not show is not an entry of its own.
    } else {
      ++previewCount;
    }
    // Entries with a counterpart were compared in the first pass, so they only needed counting
    // here.
    if (onOriginal || entry.damaged) continue;
    if (folder) {
      // The rescue folders are additions the rebuild made itself and do not spoil equality; any
      // other additional folder does.
      if (entry.cnid != mRescue[0].id && entry.cnid != mRescue[1].id) mCompletelyEqual = false;
    } else if (!IsJournalFile(entry.name) && previewID != mRescue[0].id && previewID != mRescue[1].id) {
      mCompletelyEqual = false;
      // Only a file the original holds under another name has an entry of its own, once.
      if (!reportedRenamed.count(entry.cnid) && FindByID(mOriginal, originalID, entry, &counterpart)) {
        ReportAbout(kFileRenamed, entry);
        reportedRenamed.insert(entry.cnid);
      }
    }
    mSink.Progress(TestsPerformed());
    if (Cancelled()) return kUserCanceledErr;
  }

  // A renamed item is counted on both sides and does not tilt the result. A missing file does: 12
  // originals against 11 on the preview give a fewer-entries report besides the one for the file
  // itself.
  if (previewCount != originalCount) {
    CompareReportEntry report;
    report.messageCode = previewCount > originalCount ? kMoreEntries : kFewerEntries;
    // This entry names the folder by its ID on the preview, unlike the missing-item entries, which
    // use IDs of the original.
    report.subjectID = previewID;
    report.subject = previewID < kFirstUserCNID ? CompareReportEntry::Subject::Volume
                                                : CompareReportEntry::Subject::Folder;
    Report(report);
  }
  return kNoErr;
}

// Reads the folder's list a second time rather than taking it from CompareEntries. Each level of
// the recursion keeps its own list until its subfolders are done, so memory and stack use grow
// with the folder depth.
StatusCode DirectoryCompareClass::CompareSubfolders(uint32_t originalID, uint32_t previewID) {
  std::vector<FolderReaderItem> originals;
  StatusCode status = ListEntries(mOriginal, originalID, &originals);
  if (status != kNoErr) {
    WriteLogMessage("ERROR. Unable to iterate for comparison, %s (%ld)\n",
                    EscapeLogText(RelativePath().c_str()).c_str(), static_cast<long>(status));
    return status;
  }
  for (const FolderReaderItem& entry : originals) {
    if (!IsFolder(entry) || entry.damaged) continue;
    // insert reports false for an ID already present, which is how a repeated directory link or a
    // loop is stopped.
    if (!mVisited.insert(entry.cnid).second) {
      mSink.Progress(TestsPerformed());
      continue;
    }
    FolderReaderItem counterpart;
    // A folder without a counterpart of its name was already dealt with by CompareEntries, so
    // there is nothing to descend into.
    if (mPreview.LookUp(previewID, entry.name, &counterpart) != kNoErr || !IsFolder(counterpart)) continue;
    status = CompareTree(entry.cnid, counterpart.cnid, entry.name, false);
    if (status == kUserCanceledErr) return status;
    if (Cancelled()) return kUserCanceledErr;
  }
  return kNoErr;
}

// Differences fall into two groups: those in IDs, text encoding and sizes only clear the verdict,
// while dates, ownership, type, creator and Finder flags each produce an entry. The entries name
// the preview's item.
void DirectoryCompareClass::CompareFileAttributes(const FolderReaderItem& original, const FolderReaderItem& preview) {
  mFileTests += kFileAttributeTests;
  if (original.parentCNID != preview.parentCNID || original.cnid != preview.cnid ||
      original.textEncoding != preview.textEncoding || original.size != preview.size ||
      original.resourceSize != preview.resourceSize || original.allocatedBytes != preview.allocatedBytes)
    mCompletelyEqual = false;
  // Both dates share one entry, so a file with two changed dates is reported once.
  if (original.createTime != preview.createTime || original.modifyTime != preview.modifyTime)
    ReportAbout(kFileDatesDiffer, preview);
  if (original.ownerID != preview.ownerID || original.groupID != preview.groupID)
    ReportAbout(kFileOwnerDiffers, preview);
  if (FileType(original) != FileType(preview)) ReportAbout(kFileTypeDiffers, preview);
  if (FileCreator(original) != FileCreator(preview)) ReportAbout(kFileCreatorDiffers, preview);
  const uint16_t differ = FinderFlags(original) ^ FinderFlags(preview);
  static constexpr struct {
    uint16_t bit;
    uint32_t subCode;
  } kFlagSubCodes[] = {{0x0800, 2128201}, {0x1000, 2128202}, {0x2000, 2128203}, {0x4000, 2128204}, {0x8000, 2128205}};
  // Each listed bit gets its own entry: flags 0x1000 against 0x8000 differ in 0x9000 and give sub
  // codes 2128202 and 2128205. Other differing bits are ignored.
  for (const auto& flag : kFlagSubCodes)
    if (differ & flag.bit) ReportAbout(kFileFinderFlagDiffers, preview, flag.subCode);
}

// Works like the file version, but its entries name the original's item and the two dates are
// reported separately.
void DirectoryCompareClass::CompareFolderAttributes(const FolderReaderItem& original,
                                                    const FolderReaderItem& preview) {
  mFolderTests += kFolderAttributeTests;
  if (original.parentCNID != preview.parentCNID || original.cnid != preview.cnid ||
      original.textEncoding != preview.textEncoding)
    mCompletelyEqual = false;
  if (original.createTime != preview.createTime) ReportAbout(kFolderCreateDateDiffers, original);
  if (original.modifyTime != preview.modifyTime) ReportAbout(kFolderModifyDateDiffers, original);
  // Mode and flags count for folders only; the file comparison looks at owner and group alone.
  if (original.ownerID != preview.ownerID || original.groupID != preview.groupID || original.mode != preview.mode ||
      original.flags != preview.flags)
    ReportAbout(kFolderAccessDiffers, original);
  const uint16_t differ = FinderFlags(original) ^ FinderFlags(preview);
  // This flag clears the verdict without an entry, whereas the two bits below are reported.
  if (differ & kCustomIconFlag) mCompletelyEqual = false;
  if (differ & 0x1000) ReportAbout(kFolderFinderFlagDiffers, original, 2128202);
  if (differ & 0x4000) ReportAbout(kFolderFinderFlagDiffers, original, 2128204);
}

// Checks that the end of a large fork can be reached by reading its last two bytes from the
// original. Only files whose overflow bit is set are read; for all others the test returns success
// without touching the medium.
StatusCode DirectoryCompareClass::ReadTest(const FolderReaderItem& file) {
  if (file.compressed || (file.flags & kFolderReaderCompressedFlag)) return kNoErr;
  // With a mask of 0xFFFF, ID 0x1002A becomes bit 42, which is byte 5 with mask 0x20. IDs that are
  // 65536 apart share a bit, so a file may be read without having overflow extents itself.
  const uint32_t bit = file.cnid & mIDMask;
  // A bit beyond the end of the table counts as not set, which keeps the lookup inside the vector.
  if (mOverflowBits.empty() || (bit >> 3) >= mOverflowBits.size()) return kNoErr;
  if (!(mOverflowBits[bit >> 3] & (0x80u >> (bit & 7)))) return kNoErr;
  uint8_t bytes[2];
  size_t read = 0;
  // The second condition matters when the threshold is 0: for a one-byte fork, size minus 2 would
  // wrap to a huge offset.
  if (file.size > mReadTestThreshold && file.size >= 2) {
    const StatusCode status = mOriginal.ReadFork(file.cnid, FolderReaderFork::Data, file.size - 2, 2, bytes, &read);
    if (status != kNoErr) return status;
    // A read that succeeds but returns fewer than two bytes counts as an I/O error.
    if (read != 2) return kIOErrno;
  }
  // The resource fork is tested only when the compare was set up for HFS Plus, and only after the
  // data fork has passed.
  if (mHFSPlus && file.resourceSize > mReadTestThreshold && file.resourceSize >= 2) {
    const StatusCode status =
        mOriginal.ReadFork(file.cnid, FolderReaderFork::Resource, file.resourceSize - 2, 2, bytes, &read);
    if (status != kNoErr) return status;
    if (read != 2) return kIOErrno;
  }
  return kNoErr;
}
