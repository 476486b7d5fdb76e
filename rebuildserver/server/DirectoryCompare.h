// The compare of the rebuilt directory with the original: two volumes read side by side with
// the folder reader (the locked original and the preview), every folder and file of the
// original looked for on the preview and their attributes compared from the records, each
// difference a report entry, the tests counted, and the verdict whether the two are
// completely equal.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/StatusCodes.h"
#include "volume/FolderReader.h"
#include "volume/VolumeHeaderLocation.h"

// One report entry of the compare. The subject is the volume for IDs 1 and 2, else a file or a
// folder ID; the name, path and file-ID parameters only where the entry names them.
struct CompareReportEntry {
  enum class Subject : uint8_t { Volume, File, Folder };
  uint32_t messageCode = 0;
  uint32_t subCode = 0;
  Subject subject = Subject::Volume;
  uint32_t subjectID = 0;
  std::string fileName;   // 'LgF8'
  std::string linkName;   // 'LgL8'
  std::string path;       // 'LgP8'
  bool hasFileIDParam = false;
  uint32_t fileIDParam = 0;  // 'LgFL'
};

// Where the compare sends its findings and asks for a cancel.
class CompareReportSink {
 public:
  virtual ~CompareReportSink() = default;
  virtual void Report(const CompareReportEntry& entry) = 0;
  // Progress: the tests made so far.
  virtual void Progress(uint64_t tests) = 0;
  virtual bool CancelRequested() = 0;
};

// The rebuild's rescue folders on the preview (ID 0: none).
struct RescueFolder {
  uint32_t id = 0;
  std::string name;
};

class DirectoryCompareClass {
 public:
  // original and preview are open readers of the two volumes, their headers (host order) as read
  // from the media; overflowBits (8 KiB or null) one bit per CNID & idMask for the files the
  // rebuild gave overflow extents.
  DirectoryCompareClass(bool hfsPlus, bool caseOption, FolderReader& original, FolderReader& preview,
                        const VolumeInfoBlock& originalHeader, const VolumeInfoBlock& previewHeader, uint32_t idMask,
                        const uint8_t* overflowBits, size_t overflowBytes, const RescueFolder& damaged,
                        const RescueFolder& rescued, bool skipReadTest, CompareReportSink& sink);

  // Walks both volumes from their roots: 0, kUserCanceledErr (-128) for a cancel, or the status
  // of a failure that ended the walk.
  StatusCode CompareDirectories();
  bool CompletelyEqual() const { return mCompletelyEqual; }
  uint64_t TestsPerformed() const { return uint64_t(mFolderTests) + mFileTests; }

 private:
  void CompareVolumeInfo();
  StatusCode CompareTree(uint32_t originalID, uint32_t previewID, const std::string& name, bool top);
  StatusCode CompareEntries(uint32_t originalID, uint32_t previewID);
  StatusCode CompareSubfolders(uint32_t originalID, uint32_t previewID);
  void CompareFileAttributes(const FolderReaderItem& original, const FolderReaderItem& preview);
  void CompareFolderAttributes(const FolderReaderItem& original, const FolderReaderItem& preview);
  StatusCode ReadTest(const FolderReaderItem& file);
  bool InRescueFolder(const FolderReaderItem& item);
  // The first entry of the preview folder with the item's ID (and, for a file, its type and
  // creator); false when none.
  bool FindByID(FolderReader& reader, uint32_t folderID, const FolderReaderItem& item, FolderReaderItem* found);
  StatusCode ListEntries(FolderReader& reader, uint32_t folderID, std::vector<FolderReaderItem>* entries);
  void Report(CompareReportEntry entry);
  void ReportAbout(uint32_t messageCode, const FolderReaderItem& item, uint32_t subCode = 0);
  bool Cancelled();
  std::string RelativePath() const { return mRelativePath.empty() ? std::string("/") : mRelativePath; }

  bool mHFSPlus;
  bool mCaseOption;
  FolderReader& mOriginal;
  FolderReader& mPreview;
  VolumeInfoBlock mOriginalHeader;
  VolumeInfoBlock mPreviewHeader;
  uint32_t mIDMask;
  std::vector<uint8_t> mOverflowBits;
  RescueFolder mRescue[2];
  bool mSkipReadTest;
  CompareReportSink& mSink;

  bool mCompletelyEqual = true;
  uint32_t mFolderTests = 1;
  uint32_t mFileTests = 0;
  uint64_t mReadTestThreshold = 0;
  std::string mRelativePath;
  // Folders of the original entered so far: a directory link met again, or a damaged catalog
  // that makes a folder its own descendant, is not walked twice.
  std::set<uint32_t> mVisited;
  bool mCancelled = false;
};
