// The catalog scavenger on real, undamaged volumes: Mac-made fixtures and volumes made by
// mkfs.hfsplus and hfsutils and filled by hfsfixture populate. Every folder and file that
// hfsfixture list shows comes back at level 6, with its folder thread, and nothing is salvaged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "Fixtures.h"
#include "HfsFixtureTool.h"
#include "LoopDevice.h"
#include "ScavengeHarness.h"
#include "SalvagedRecords.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "volume/SpecialFileIO.h"
#include "volume/VolumeHandle.h"
#include "volume/VolumeTrees.h"

namespace scvtest {
namespace {

struct ListedItem {
  std::string kind;
  uint32_t cnid = 0;
};

// Reads the first two tab-separated fields of each line, kind and CNID, and ignores the rest. Only
// the part of the kind before a colon is kept; without a colon, find gives npos and the whole word
// stays. A CNID that is not a number makes stoul throw, which fails the test.
std::vector<ListedItem> ListImage(const std::string& image) {
  const bwtest::CommandResult r = bwtest::RunHfsFixture({"list", image});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<ListedItem> items;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    ListedItem item;
    std::string cnid;
    std::getline(fields, item.kind, '\t');
    std::getline(fields, cnid, '\t');
    item.cnid = uint32_t(std::stoul(cnid));
    item.kind = item.kind.substr(0, item.kind.find(':'));
    items.push_back(item);
  }
  return items;
}

struct Harvest {
  bool hfsPlus = true;
  std::vector<Entry> files, folders, salvaged;
  uint64_t recordCount = 0;
  int32_t trust = -1;
  bool hfsx = false;            // the volume's signature says 'HX'
  bool caseSensitive = false;   // the scavenger's decision
};

// Runs one whole scavenge of the image's catalog file. It checks with EXPECT because ASSERT cannot
// be used in a function that returns a value, so the later steps still run after a failed one.
Harvest ScavengeImage(const std::string& image) {
  Harvest h;
  // Declared first so that it is destroyed last, after the volume handle, the trees and the file
  // that use the device.
  bwtest::LoopDevice loop(image);
  VolumeHandle volume;
  EXPECT_EQ(volume.OpenDevice(loop.Name().c_str()), kNoErr);
  VolumeTrees trees;
  EXPECT_EQ(trees.Open(volume.Device(), VolumeKindWanted::Any), kNoErr);
  h.hfsPlus = trees.IsHFSPlus();
  // A copy, so that the calls below get a pointer to this block and not to the one the trees hold.
  VolumeInfoBlock header = *trees.Header();
  h.hfsx = VolumeInfoSignature(header) == vhdr::kHFSXSignature;
  DiskFileIOClass file;
  EXPECT_EQ(OpenCatalogFileIO(&header, trees.EmbeddedOffset(), volume.Device(), trees.Extents(), &file), kNoErr);
  uint32_t blocks = 0, blockSize = 0;
  uint64_t catalogSize = 0;
  // An HFS Plus header has a 32-bit block count and a 64-bit fork size, while the classic master
  // directory block has 16 and 32 bits, so each field needs the load of its own width.
  if (h.hfsPlus) {
    blocks = LoadU32(header.bytes + vhdr::kTotalBlocks);
    blockSize = LoadU32(header.bytes + vhdr::kBlockSize);
    catalogSize = LoadU64(header.bytes + vhdr::kCatalogFile + hfsplusfork::kLogicalSize);
  } else {
    blocks = LoadU16(header.bytes + mdb::kNmAlBlks);
    blockSize = LoadU32(header.bytes + mdb::kAlBlkSiz);
    catalogSize = LoadU32(header.bytes + mdb::kCTFlSize);
  }
  TestProgress progress;
  CatNodeScavengerClass scavenger;
  GrowableBuffer* threads = nullptr;
  EXPECT_EQ(scavenger.Init(blocks, blockSize, 1 << 20, &file, catalogSize, &header, &threads, false), kNoErr);
  QFList *files = nullptr, *folders = nullptr, *salvagedFiles = nullptr, *salvagedFolders = nullptr;
  int32_t nodes = 0, nodeSize = 0, privateCode = 0;
  EXPECT_EQ(scavenger.Scavenge(false, &files, &folders, &salvagedFiles, &salvagedFolders, &nodes, &h.recordCount,
                               &nodeSize, &privateCode),
            kNoErr);
  h.trust = scavenger.TrustLevel();
  h.caseSensitive = scavenger.IsCaseSensitive();
  // The entries are taken before the record lists are deleted. Freeing those four lists falls to
  // this function, as does freeing the thread buffer that Init set.
  h.files = Entries(files);
  h.folders = Entries(folders);
  h.salvaged = Entries(salvagedFiles);
  // Salvaged folders join the salvaged files, so one check for emptiness covers both.
  for (const Entry& e : Entries(salvagedFolders)) h.salvaged.push_back(e);
  for (QFList* l : {files, folders, salvagedFiles, salvagedFolders}) DeleteRecordList(l);
  delete threads;
  scavenger.Close();
  trees.Close();
  return h;
}

// Every listed item is harvested at level 6: a file record for files and links, a folder
// record and its thread for folders; no entry has another level and nothing is salvaged.
void ExpectHarvestMatchesList(const std::string& image) {
  const std::vector<ListedItem> listed = ListImage(image);
  // An empty listing would let the loop over the listed items pass without checking anything.
  ASSERT_FALSE(listed.empty());
  const Harvest h = ScavengeImage(image);
  EXPECT_EQ(h.trust, 3);
  // Takes the signature as the answer. HFSX also allows volumes that ignore case, and an image of
  // that sort would not suit this comparison.
  EXPECT_EQ(h.caseSensitive, h.hfsx);
  EXPECT_TRUE(h.salvaged.empty());
  // Classic HFS keeps the record type in the first byte with a reserved byte after it, so read as
  // 16 bits its folder type 1 becomes 0x0100.
  const uint16_t fileType = h.hfsPlus ? 2 : 0x0200;
  const uint16_t folderType = h.hfsPlus ? 1 : 0x0100;
  const uint16_t folderThreadType = h.hfsPlus ? 3 : 0x0300;
  std::set<uint32_t> fileIDs, folderIDs, folderThreads;
  for (const Entry& e : h.files) {
    EXPECT_EQ(e.level, 6);
    if (e.Type() == fileType) fileIDs.insert(e.OwnID(h.hfsPlus));
  }
  for (const Entry& e : h.folders) {
    EXPECT_EQ(e.level, 6);
    if (e.Type() == folderType) folderIDs.insert(e.OwnID(h.hfsPlus));
    // A thread's key holds the folder's own CNID where a folder record's key holds its parent's,
    // so KeyParent gives the folder's ID here.
    if (e.Type() == folderThreadType) folderThreads.insert(e.KeyParent());
  }
  // The comparison runs one way: each listed file and folder must be harvested, but an extra
  // harvested record does not fail here. A dirlink is passed over, its ID looked up in neither
  // set.
  for (const ListedItem& item : listed) {
    if (item.kind == "dir" || item.kind == "dirlink") {
      if (item.kind == "dir") {
        EXPECT_EQ(folderIDs.count(item.cnid), 1u) << "folder " << item.cnid;
        EXPECT_EQ(folderThreads.count(item.cnid), 1u) << "folder thread " << item.cnid;
      }
    } else {
      EXPECT_EQ(fileIDs.count(item.cnid), 1u) << item.kind << " " << item.cnid;
    }
  }
}

// One test per Mac-made image, so that each stays short and they can run side by side.
class MacMadeVolume : public testing::TestWithParam<std::string> {};

TEST_P(MacMadeVolume, IsHarvestedWhole) {
  bwtest::TempDir dir;
  const std::string path = bwtest::UnpackImage(bwtest::MacMadeImage(GetParam()), dir);
  ExpectHarvestMatchesList(path);
}

std::vector<std::string> MacMadeNames() {
  std::vector<std::string> names;
  for (const bwtest::MacImage& image : bwtest::MacMadeImages()) names.push_back(image.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(RealVolumes, MacMadeVolume, testing::ValuesIn(MacMadeNames()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, so two images whose names differ only in punctuation would
                           // collide. The cast keeps a negative char from reaching isalnum, where
                           // it is undefined.
                           for (char c : info.param) name += std::isalnum(uint8_t(c)) ? c : '_';
                           return name;
                         });

// With 12 folders of 40 files this gives 480 files of 0 to 1443 bytes, so each file-0 is empty.
// Odd-numbered folders carry a non-ASCII letter in their names, and the file extensions differ in
// case.
void MakeTree(const std::string& root, int folders, int filesPerFolder) {
  for (int f = 0; f < folders; ++f) {
    const std::string folder = root + "/Folder " + std::to_string(f) + (f % 2 ? " caf\xC3\xA9" : " Mixed");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (int i = 0; i < filesPerFolder; ++i) {
      std::ofstream(folder + "/file-" + std::to_string(i) + (i % 3 ? ".TXT" : ".txt")) << std::string(i * 37, 'x');
    }
  }
  std::ofstream(root + "/top level") << "hello";
  ASSERT_EQ(symlink("top level", (root + "/a link").c_str()), 0);
  ASSERT_EQ(link((root + "/top level").c_str(), (root + "/hard link").c_str()), 0);
}

struct MadeVolume {
  const char* name;
  bwtest::VolumeKind kind;
  std::vector<std::string> populateArgs;
  bool populate = true;   // hfsfixture fills plain HFS Plus volumes only
};

class MadeVolumeTest : public testing::TestWithParam<MadeVolume> {};

TEST_P(MadeVolumeTest, IsHarvestedWhole) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  const MadeVolume& c = GetParam();
  bwtest::TempDir dir;
  const std::string image = dir / "volume.img";
  bwtest::VolumeSpec spec;
  spec.kind = c.kind;
  spec.sizeBytes = 64ull << 20;
  bwtest::MakeVolume(image, spec);
  // A volume that is not populated must still list at least one item, or ExpectHarvestMatchesList
  // stops at its first check.
  if (c.populate) {
    const std::string tree = dir / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    MakeTree(tree, 12, 40);
    std::vector<std::string> args = {"populate", image, tree};
    args.insert(args.end(), c.populateArgs.begin(), c.populateArgs.end());
    const bwtest::CommandResult r = bwtest::RunHfsFixture(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  ExpectHarvestMatchesList(image);
}

INSTANTIATE_TEST_SUITE_P(RealVolumes, MadeVolumeTest,
                         testing::Values(MadeVolume{"HFSPlus", bwtest::VolumeKind::Plain, {}},
                                         MadeVolume{"HFSPlusFragmented", bwtest::VolumeKind::Plain, {"--fragment", "1"}},
                                         MadeVolume{"Journaled", bwtest::VolumeKind::Journaled, {}},
                                         MadeVolume{"HFSX", bwtest::VolumeKind::CaseSensitive, {}},
                                         MadeVolume{"WrappedAsMade", bwtest::VolumeKind::Wrapped, {}, false}),
                         [](const testing::TestParamInfo<MadeVolume>& info) { return std::string(info.param.name); });

// Takes the classic branches of ScavengeImage and the record types such as 0x0100, with 44 items:
// four folders, each put before the ten files whose colon-separated paths run through it.
TEST(RealVolumes, ClassicHFSVolumeIsHarvestedWhole) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  bwtest::TempDir dir;
  const std::string image = dir / "hfs.img";
  std::vector<bwtest::HfsItem> items;
  for (int f = 0; f < 4; ++f) {
    items.push_back({"Folder" + std::to_string(f), true, {}});
    for (int i = 0; i < 10; ++i)
      items.push_back({"Folder" + std::to_string(f) + ":File " + std::to_string(i), false, std::string(i * 11, 'y')});
  }
  bwtest::MakeClassicHFSWithFiles(image, 8ull << 20, "Classic", items);
  ExpectHarvestMatchesList(image);
}

}  // namespace
}  // namespace scvtest
