// What the builder's whole-volume tests share: volumes made and filled for them, the scavenging
// stage run over an image with the trust entry it reports kept, the build as the session starts
// it (on a manual clock, its report entries recorded), and the two views being compared: the
// original volume's catalog and extents trees read through the library, and the builder's
// final trees, each as hfsfixture list lines and as every file's fork extents.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "BuilderTestSupport.h"
#include "CatalogListing.h"
#include "DirectoryBuilderClass.h"
#include "ScavengeResults.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "volume/VolumeHandle.h"
#include "volume/VolumeHeaderLocation.h"

namespace wholevol {

// Host trees for hfsfixture populate, each under a fresh folder root.
// Folders of files of many sizes (every file holds data), a few user attributes.
void MakePlainTree(const std::string& root);
// A chain of nested folders 60 deep, files at every level, long and non-ASCII names.
void MakeDeepTree(const std::string& root);
// Groups of 2, 3 and 5 names of one file spread over folders, besides ordinary files.
void MakeHardLinkTree(const std::string& root);
// Files with resource forks (and Finder info) of several sizes.
void MakeResourceForkTree(const std::string& root);
// Eight folders of twenty files of one size (three blocks of 512 bytes, one extent each), so
// that a file given another's extent holds exactly as many blocks as before; every file has a
// modification time of its own.
void MakeUniformTree(const std::string& root);

// An HFS Plus volume of the kind made with mkfs.hfsplus and filled from a tree made by fill
// (fragment: populate's --fragment, 0 for none). Returns the image path.
std::string PopulatedVolume(const bwtest::TempDir& dir, bwtest::VolumeKind kind, void (*fill)(const std::string&),
                            unsigned fragment = 0);
// A classic HFS volume made with hfsutils: folders with files of several sizes.
std::string ClassicHFSVolume(const bwtest::TempDir& dir);

// One scavenging run as the session makes it: the header it read, the results, the image's
// size in sectors and the report entry sent (message code, sub code, then one value per
// sender call; 0 ends an entry).
struct Scavenged {
  Scavenged() { ClearScavengeResults(&results); }
  ~Scavenged() { ReleaseScavengeResults(&results); }
  Scavenged(const Scavenged&) = delete;
  Scavenged& operator=(const Scavenged&) = delete;

  VolumeInfoBlock header{};
  ScavengeResults results;
  uint64_t sectors = 0;
  StatusCode status = -1;
  int32_t privateCode = 0;
  std::vector<uint32_t> trustReport;
  // The volume's name as the session hands it to the build: a Pascal string and a UTF-16 one
  // (count first), read from the volume's own root folder.
  uint8_t pascalName[256] = {};
  uint16_t unicodeName[256] = {};
};
void ScavengeImage(const std::string& image, Scavenged* out);
// The same on a volume handle (a device's, or an image file's opened in this process, without
// a loop device).
void ScavengeVolume(VolumeHandle& volume, Scavenged* out);
// The trust entry an intact or a damaged volume gets.
std::vector<uint32_t> TrustEntry(uint32_t subCode);

// One build over the scavenged results, its report entries recorded as RecordingSink lines.
struct Build {
  StatusCode status = -1;
  int failedStage = 0;
  std::vector<std::string> report;
};
// With a volume, the build reads the files it checks through it; without one, every such read
// fails.
Build RunBuild(DirectoryBuilderClass& builder, Scavenged& scavenged, VolumeHandle* volume = nullptr);

// A catalog and extents tree pair as the tests compare them.
struct TreeView {
  StatusCode listStatus = -1;
  StatusCode forkStatus = -1;
  bwtest::CatalogListing listing;
  std::map<uint32_t, bwtest::FileForkExtents> forks;
  // HFS Plus: the text-encoding hint of every folder and file record by CNID.
  std::map<uint32_t, uint32_t> hints;
  // OriginalView of an HFS Plus volume: the header's encodings bitmap.
  bool hfsPlus = false;
  uint64_t headerEncodings = 0;
};
// The encodings bitmap that names the given hints (bit hint mod 64, Mac Unicode left out).
uint64_t EncodingsOfHints(const std::map<uint32_t, uint32_t>& hints);
// The original volume in the image, opened read-only through the library.
TreeView OriginalView(const std::string& image);
// The same read through a device given (an image file's opened in this process needs no loop device).
TreeView OriginalView(const DiskDevice& device);
// The builder's final catalog and extents trees, or those of the directory it handed over.
TreeView FinalView(DirectoryBuilderClass& builder);
TreeView FinalView(RebuiltDirectory& rebuilt);

// One line of a listing, split into its fields.
struct ListedItem {
  std::string kind;   // "dir", "file", "symlink", "hardlink:N", "dirlink:N"
  uint32_t cnid = 0;
  uint64_t dataSize = 0;
  uint64_t rsrcSize = 0;
  std::string path;
  // The last name of the path.
  std::string Name() const { return path.substr(path.rfind('/') + 1); }
};
std::vector<ListedItem> ParseListing(const std::vector<std::string>& lines);

// The report entries as one line each: "start 11322 file 57" ("start N[ sub] ID-or-disk").
std::vector<std::string> ReportEntries(const std::vector<std::string>& sinkLines);
// Whether an entry of that item number names the file (or folder) ID.
bool Reported(const std::vector<std::string>& entries, uint32_t item, const std::string& what, uint32_t id);

}  // namespace wholevol
