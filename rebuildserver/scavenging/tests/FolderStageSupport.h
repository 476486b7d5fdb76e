// What the folder-stage tests share: a small in-memory volume with empty scavenged catalog
// lists and the builder's keys set up as a build sets them, scavenged folder entries put into
// the lists in the order given, and lookups of the working catalog by CNID.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "BuilderTestSupport.h"
#include "volume/VolumeHeaderLocation.h"

namespace foldertest {

// One scavenged catalog entry: a folder record (cnid set) or a folder thread.
struct Entry {
  bool thread = false;
  uint32_t parent = 0;
  uint32_t cnid = 0;
  std::u16string name;
  uint16_t confidence = 6;
  std::vector<uint8_t> record;  // replaces the plain record or thread when not empty
};

class FolderVolume {
 public:
  // withTrees: the working trees and bitmap are made as stages 1 to 4 make them (for calls
  // made directly); without, the pipeline makes them.
  explicit FolderVolume(bool hfsPlus = true, bool caseSensitive = false, bool withTrees = true);
  // Runs the pipeline (on a manual clock) through the given stage, the whole pipeline by default.
  StatusCode RunPipeline(DirectoryBuilderClass::Stage last = DirectoryBuilderClass::Stage::FlushWorkingTrees);
  ~FolderVolume();

  // Puts entries into a list so that they are met in the order given.
  void Fill(QFList* list, const std::vector<Entry>& entries);
  // A plain HFS Plus file record entry under a parent.
  void AddFile(QFList* list, uint32_t parent, uint32_t cnid, const std::u16string& name);
  // Makes an "Untitled"-style root through the builder (CreateMissingFolder).
  void MakeRoot();

  // The working catalog's record of a CNID, found through its thread.
  bool Has(uint32_t cnid);
  uint32_t ParentOf(uint32_t cnid);
  std::u16string NameOf(uint32_t cnid);
  std::string HFSNameOf(uint32_t cnid);
  std::vector<uint8_t> RecordOf(uint32_t cnid);
  // The CNIDs of the folders whose parent is the given one, in catalog order.
  std::vector<uint32_t> FoldersIn(uint32_t parent);
  // The report lines that start a report of this item, and how many report entries there are.
  size_t CountStarts(uint32_t item) const;

  buildertest::TestVolume vol;
  DirectoryBuilderClass b;
  buildertest::RecordingSink sink;
  buildertest::QuietProgress progress;
};

// Every folder hfsfixture lists on the volume image is in the builder's working catalog with
// its CNID and path, beside the builder's own folders (10 to 13) and nothing else; the next
// CNID follows the highest folder CNID.
void ExpectSameFolders(DirectoryBuilderClass& b, const std::string& image, bool hfsPlus, uint32_t nextCatalogID);

// Pins the time zone to UTC for the object's lifetime (local and UTC dates then agree).
class UTCTimeZone {
 public:
  UTCTimeZone();
  ~UTCTimeZone();
  UTCTimeZone(const UTCTimeZone&) = delete;
  UTCTimeZone& operator=(const UTCTimeZone&) = delete;

 private:
  std::string mSaved;
  bool mHad = false;
};

// A volume image scavenged as the session does it (folder lists sorted), then built (through the stage
// the builder is set to stop after, or whole), with a volume name "Test".
struct ScavengedImage {
  ScavengedImage();
  ~ScavengedImage();
  ScavengedImage(const ScavengedImage&) = delete;
  ScavengedImage& operator=(const ScavengedImage&) = delete;
  VolumeInfoBlock header{};
  ScavengeResults results;
  uint64_t sectors = 0;
  bool ioError = false;  // the scavenge met an I/O error
};
void ScavengeImage(const std::string& image, ScavengedImage* out);
StatusCode BuildScavenged(DirectoryBuilderClass& b, ScavengedImage& s);
// The report lines joined with "; ".
std::string Joined(const std::vector<std::string>& lines);

}  // namespace foldertest
