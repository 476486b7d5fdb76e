// The builder over what the scavenging stage salvaged from real volumes: the pipeline runs in
// order and stops at the first stage that fails, with that stage's status (the stages not
// built yet say so instead of letting a build pass); the folders and files of intact volumes
// placed as they were, every file block claimed, without reports; the header reset, the minimum time on
// the run loop's clock, the counters line, the I/O-error rules and the kParamErr of a
// case-sensitive HFS volume.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "BuilderTestSupport.h"
#include "DamageTool.h"
#include "FolderStageSupport.h"
#include "DirectoryScavengerClass.h"
#include "Fixtures.h"
#include "HfsFixtureTool.h"
#include "LoopDevice.h"
#include "SharedLogCapture.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "btree/BTreeControlBlock.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"
#include "volume/VolumeHeaderLocation.h"

using namespace buildertest;

namespace {

using Stage = DirectoryBuilderClass::Stage;

using foldertest::ScavengedImage;
using foldertest::ScavengeImage;

// The build as the session starts it, on a manual clock; it stops after the stage given (the
// working trees then stay as the stages left them).
struct BuildRun {
  StatusCode status = 1;
  double seconds = 0;
  int phases = 0;
};

BuildRun Build(DirectoryBuilderClass& b, ScavengedImage& s, bool candidates = true, bool ioErrors = false,
               Stage last = Stage::FlushWorkingTrees) {
  ManualClockScope clock;
  b.StopBuildAfter(last);
  QuietProgress progress;
  const uint8_t name[] = {4, 'T', 'e', 's', 't'};
  const uint16_t unicodeName[] = {4, u'T', u'e', u's', u't'};
  const double start = clock.clock.Now();
  BuildRun run;
  BuildOptions options;
  options.pascalVolumeName = name;
  options.unicodeVolumeName = unicodeName;
  options.volumeSectors = s.sectors;
  options.collectSystemFileCandidates = candidates;
  options.scavengeIOErrors = ioErrors;
  run.status = b.BuildDirectory(s.header.bytes, &s.results, options);
  run.seconds = clock.clock.Now() - start;
  run.phases = progress.phasesCompleted;
  return run;
}

bool BitSet(const DirectoryBuilderClass& b, uint64_t block) {
  return b.AllocationBitmap()->Data()[block >> 3] & (0x80u >> (block & 7));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The file records of the scavenged lists by CNID, taken before the build consumes the lists.
std::map<uint32_t, std::vector<uint8_t>> ScavengedFiles(const ScavengedImage& s, bool hfsPlus) {
  std::map<uint32_t, std::vector<uint8_t>> files;
  const uint16_t fileType = hfsPlus ? uint16_t(hfspluscat::kFileRecord) : hfscat::kFileRecord;
  for (QFList* list : {s.results.mCatalogFileRecords, s.results.mSalvagedCatalogFileRecords}) {
    QFListIterator it(list);
    for (void* entry = it.First(); entry; entry = it.Next()) {
      DecodedEntry d;
      if (DirectoryBuilderClass::DecodeEntry(entry, &d) != kNoErr || LoadU16(d.data) != fileType) continue;
      const uint32_t cnid = LoadU32(d.data + (hfsPlus ? hfspluscat::kFileID : hfscat::kFileNumber));
      files[cnid].assign(d.data, d.data + d.dataLength);
    }
  }
  return files;
}

// Every file hfsfixture lists on the intact volume is in the working catalog with its CNID,
// path and fork sizes, its forks as the volume's catalog gave them, and every block of them
// claimed; no other file is there.
void ExpectSameFiles(DirectoryBuilderClass& b, const std::string& image, bool hfsPlus,
                     const std::map<uint32_t, std::vector<uint8_t>>& originals) {
  const bwtest::CommandResult list = bwtest::RunHfsFixture({"list", image});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  struct Listed {
    uint64_t data, resource;
    std::string path;
  };
  std::map<uint32_t, Listed> listed;
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
    if (fields.size() == 5 && fields[0] != "dir" && fields[0].rfind("dirlink", 0) != 0)
      listed[uint32_t(std::stoul(fields[1]))] = {std::stoull(fields[2]), std::stoull(fields[3]), fields[4]};
  }
  const uint16_t fileType = hfsPlus ? uint16_t(hfspluscat::kFileRecord) : hfscat::kFileRecord;
  std::set<uint32_t> built;
  for (const Leaf& leaf : Leaves(b.StateForTests().mCatalogTree)) {
    const uint8_t* r = leaf.data.data();
    if (LoadU16(r) != fileType) continue;
    const uint32_t cnid = LoadU32(r + (hfsPlus ? hfspluscat::kFileID : hfscat::kFileNumber));
    built.insert(cnid);
    const auto it = listed.find(cnid);
    if (it == listed.end()) {
      ADD_FAILURE() << "file " << cnid << " is not on the volume";
      continue;
    }
    // The path: the parent folder's, then the name (compared where it is plain ASCII).
    std::string name;
    bool ascii = true;
    if (hfsPlus) {
      for (char16_t unit : KeyName(leaf.key.data())) {
        ascii = ascii && unit >= 0x20 && unit < 0x7F && unit != '/' && unit != '\\';
        name.push_back(char(unit));
      }
    } else {
      for (uint8_t i = 0; i < leaf.key[6]; ++i) {
        const uint8_t c = leaf.key[7 + i];
        ascii = ascii && c >= 0x20 && c < 0x7F && c != '/' && c != '\\';
        name.push_back(char(c));
      }
    }
    std::string path;
    ASSERT_EQ(GetUTF8PathOfCNID(&b.StateForTests().mCatalogTree, nullptr, hfsPlus, LoadU32(leaf.key.data() + 2), 0, &path), kNoErr)
        << cnid;
    path = path.substr(path.find('/'));
    if (ascii) {
      EXPECT_EQ(path + name, it->second.path) << cnid;
    } else {
      EXPECT_EQ(it->second.path.rfind(path, 0), 0u) << cnid;
    }
    const auto original = originals.find(cnid);
    ASSERT_NE(original, originals.end()) << cnid;
    if (hfsPlus) {
      EXPECT_EQ(LoadU64(r + hfspluscat::kDataFork + hfsplusfork::kLogicalSize), it->second.data) << cnid;
      EXPECT_EQ(LoadU64(r + hfspluscat::kResourceFork + hfsplusfork::kLogicalSize), it->second.resource) << cnid;
      EXPECT_EQ(std::memcmp(r + hfspluscat::kDataFork, original->second.data() + hfspluscat::kDataFork,
                            2 * hfsplusfork::kSize),
                0)
          << cnid;
    } else {
      EXPECT_EQ(LoadU32(r + hfscat::kDataLogicalLength), it->second.data) << cnid;
      EXPECT_EQ(LoadU32(r + hfscat::kRsrcLogicalLength), it->second.resource) << cnid;
      EXPECT_EQ(std::memcmp(r + hfscat::kDataExtents, original->second.data() + hfscat::kDataExtents, 24), 0) << cnid;
    }
    std::vector<BuilderExtent> extents;
    ASSERT_EQ(b.FileExtentsOf(r, &extents), kNoErr);
    for (const BuilderExtent& e : extents)
      EXPECT_TRUE(BitSet(b, e.startBlock) && BitSet(b, e.startBlock + e.blockCount - 1)) << cnid;
  }
  for (const auto& [cnid, item] : listed) EXPECT_TRUE(built.count(cnid)) << item.path;
}

std::string MakeHostTree(const bwtest::TempDir& dir) {
  const std::string root = dir / "tree";
  mkdir(root.c_str(), 0755);
  for (int f = 0; f < 3; ++f) {
    const std::string folder = root + "/folder" + std::to_string(f);
    mkdir(folder.c_str(), 0755);
    for (int i = 0; i < 5; ++i) {
      std::ofstream out(folder + "/file" + std::to_string(i) + ".txt");
      out << std::string(size_t(1000 * (i + 1) * (f + 1)), char('a' + i));
    }
  }
  return root;
}

class BuildPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
  }
  bwtest::TempDir dir;
};

TEST_F(BuildPipelineTest, RunsTheStagesInOrderThroughTheAttributes) {
  struct Case {
    const char* what;
    bwtest::VolumeKind kind;
    bool populate;
    bool fragmented = false;
  };
  for (const Case& c : {Case{"plain", bwtest::VolumeKind::Plain, false}, Case{"populated", bwtest::VolumeKind::Plain, true},
                        Case{"case-sensitive", bwtest::VolumeKind::CaseSensitive, false},
                        Case{"journaled", bwtest::VolumeKind::Journaled, true},
                        Case{"fragmented", bwtest::VolumeKind::Plain, true, true}}) {
    SCOPED_TRACE(c.what);
    const std::string image = dir / (std::string(c.what) + ".img");
    bwtest::MakeVolume(image, {.kind = c.kind, .sizeBytes = 24ull << 20});
    if (c.populate) {
      const std::string tree = MakeHostTree(dir);
      std::vector<std::string> args = {"populate", image, tree};
      if (c.fragmented) {
        // Enough items that the catalog grows past the eight extents of its own record.
        const std::string many = tree + "/many";
        mkdir(many.c_str(), 0755);
        for (int i = 0; i < 400; ++i)
          std::ofstream(many + "/a file with a fairly long name to fill catalog nodes " + std::to_string(i)) << i;
        args.insert(args.end(), {"--fragment", "1"});
      }
      const bwtest::CommandResult populate = bwtest::RunHfsFixture(args);
      ASSERT_EQ(populate.exitCode, 0) << populate.err;
    }
    ScavengedImage s;
    ASSERT_NO_FATAL_FAILURE(ScavengeImage(image, &s));
    const auto originalFiles = ScavengedFiles(s, true);
    const uint32_t total = LoadU32(s.header.bytes + vhdr::kTotalBlocks);
    const uint32_t blockSize = LoadU32(s.header.bytes + vhdr::kBlockSize);

    bwtest::SharedLogCapture log("BuildPipeline");
    {
      DirectoryBuilderClass b;
      RecordingSink sink;
      const BuildRun run = Build(b, s, true, false, Stage::AddAttributes);
      EXPECT_EQ(run.status, kNoErr);
      EXPECT_EQ(b.FailedStage(), 0);
      // The stages through the attributes did their work: trees with the scavenged node sizes, the bitmap
      // with the reserved blocks and every file's blocks, the header reset for an empty
      // directory.
      const BTreeControlBlock* control = nullptr;
      ASSERT_EQ(b.GetTreeControlBlock(b.StateForTests().mCatalogTree, &control), kNoErr);
      EXPECT_EQ(control->nodeSize, s.results.mCatalogNodeSize);
      EXPECT_EQ(control->keyCompareType, c.kind == bwtest::VolumeKind::CaseSensitive ? 0xBC : 0xCF);
      ASSERT_EQ(b.GetTreeControlBlock(b.StateForTests().mExtentsTree, &control), kNoErr);
      EXPECT_EQ(control->nodeSize, s.results.mExtentsNodeSize);
      ASSERT_EQ(b.GetTreeControlBlock(b.StateForTests().mAttributesTree, &control), kNoErr);
      EXPECT_TRUE(BitSet(b, 0));
      EXPECT_TRUE(BitSet(b, total - 1));
      EXPECT_FALSE(BitSet(b, total / 2));
      const uint32_t reserved = blockSize == 512 ? 5 : blockSize == 1024 ? 3 : 2;
      // The special files' forks are claimed as the header gives them, and nothing is damaged.
      uint32_t special = 0;
      for (size_t fork : {vhdr::kAllocationFile, vhdr::kExtentsFile, vhdr::kCatalogFile, vhdr::kAttributesFile,
                          vhdr::kStartupFile}) {
        const uint8_t* f = b.StateForTests().mOriginalVolumeHeader + fork;
        special += LoadU32(f + hfsplusfork::kTotalBlocks);
        for (size_t i = 0; i < 8; ++i) {
          const uint32_t start = LoadU32(f + hfsplusfork::kExtents + 8 * i);
          const uint32_t count = LoadU32(f + hfsplusfork::kExtents + 8 * i + 4);
          if (count) {
            EXPECT_TRUE(BitSet(b, start) && BitSet(b, start + count - 1)) << fork;
          }
        }
        EXPECT_EQ(std::memcmp(s.header.bytes + fork, f, hfsplusfork::kSize), 0) << fork;
      }
      EXPECT_FALSE(b.StateForTests().mSevereAllocationDamage);
      EXPECT_LE(reserved + special, total);
      EXPECT_EQ(LoadU32(s.header.bytes + vhdr::kFreeBlocks), LoadU32(b.StateForTests().mOriginalVolumeHeader + vhdr::kFreeBlocks));
      // A catalog that goes on in overflow records has them in the new extents tree, all of its
      // blocks claimed; none is left in the scavenged lists.
      const uint8_t* catalog = b.StateForTests().mOriginalVolumeHeader + vhdr::kCatalogFile;
      uint64_t inRecord = 0;
      for (size_t i = 0; i < 8; ++i) inRecord += LoadU32(catalog + hfsplusfork::kExtents + 8 * i + 4);
      size_t catalogOverflow = 0;
      for (const Leaf& leaf : Leaves(b.StateForTests().mExtentsTree)) {
        if (LoadU32(leaf.key.data() + 4) != 4) continue;
        ++catalogOverflow;
        for (size_t i = 0; i < 8; ++i) {
          const uint32_t start = LoadU32(leaf.data.data() + 8 * i);
          const uint32_t count = LoadU32(leaf.data.data() + 8 * i + 4);
          if (count) {
            EXPECT_TRUE(BitSet(b, start) && BitSet(b, start + count - 1));
          }
        }
      }
      EXPECT_EQ(catalogOverflow > 0, LoadU32(catalog + hfsplusfork::kTotalBlocks) > inRecord);
      if (c.fragmented) {
        EXPECT_GT(catalogOverflow, 0u);
      }
      EXPECT_EQ(LoadU32(s.header.bytes + vhdr::kFileCount), 0u);
      foldertest::ExpectSameFolders(b, image, true, LoadU32(s.header.bytes + vhdr::kNextCatalogID));
      ExpectSameFiles(b, image, true, originalFiles);
      EXPECT_EQ(b.StateForTests().mOverlapMapPtr, nullptr);
      // The folder and file stages report nothing on an intact volume.
      // hfsfixture populate gives the root the host folder's date, not the volume's creation
      // date: that date is put right and reported as a volume item.
      std::string sent;
      for (const std::string& line : sink.lines) sent += line + "; ";
      if (c.populate && sent.rfind("start 12245; disk; end; ", 0) == 0) sent.erase(0, 24);
      EXPECT_EQ(sent, "");
      EXPECT_EQ(LoadU64(s.header.bytes + vhdr::kEncodingsBitmap), 0u);
      if (c.populate) {
        EXPECT_NE(LoadU32(b.StateForTests().mOriginalVolumeHeader + vhdr::kFileCount), 0u);
      }
      // The pipeline's minimum time passed on the run loop's clock, then the phase ended.
      EXPECT_GE(run.seconds, 2.0);
      EXPECT_EQ(run.phases, 1);
      EXPECT_NE(b.StateForTests().mDirHardLinkList, nullptr);
      EXPECT_NE(b.StateForTests().mSystemFileCandidatesPtr, nullptr);
      EXPECT_TRUE(b.StateForTests().mHasAttributesTree);
      // Built once: a second build would replace trees a preview may be reading.
      EXPECT_EQ(Build(b, s).status, kParamErr);
    }
    // The counters line once from the build and once from the destructor.
    EXPECT_EQ(Count(log.Text(), "DHLs, DIs, FHLs, FIs: 0, 0, 0, 0.\n"), 2u) << log.Text();
  }
}

TEST_F(BuildPipelineTest, AClassicHFSVolumeHasNoAttributesTreeAndNoReservedBlocks) {
  const std::string image = dir / "classic.img";
  bwtest::MakeClassicHFSWithFiles(image, 8ull << 20, "Classic", {{"Folder", true, ""}, {"Folder:Note", false, "hello"}});
  ScavengedImage s;
  ASSERT_NO_FATAL_FAILURE(ScavengeImage(image, &s));
  const auto originalFiles = ScavengedFiles(s, false);
  DirectoryBuilderClass b;
  RecordingSink sink;
  // No attributes stage and no hard links on HFS: the working trees as the file stage left them.
  const BuildRun run = Build(b, s, true, false, Stage::CheckHardLinks);
  EXPECT_EQ(run.status, kNoErr);
  EXPECT_EQ(b.FailedStage(), 0);
  EXPECT_FALSE(b.StateForTests().mHasAttributesTree);
  const BTreeControlBlock* control = nullptr;
  EXPECT_EQ(b.GetTreeControlBlock(b.StateForTests().mAttributesTree, &control), kBTNoTreeOpenErr);
  ASSERT_EQ(b.GetTreeControlBlock(b.StateForTests().mCatalogTree, &control), kNoErr);
  EXPECT_EQ(control->maxKeyLength, 37);
  // The extents and catalog files are claimed (on these volumes from allocation block 0 on).
  const uint32_t blockSize = LoadU32(s.header.bytes + mdb::kAlBlkSiz);
  const uint32_t special = (LoadU32(s.header.bytes + mdb::kXTFlSize) + LoadU32(s.header.bytes + mdb::kCTFlSize)) / blockSize;
  EXPECT_TRUE(BitSet(b, 0));
  EXPECT_FALSE(b.StateForTests().mSevereAllocationDamage);
  EXPECT_LE(special, LoadU16(s.header.bytes + mdb::kNmAlBlks));
  EXPECT_EQ(LoadU16(s.header.bytes + mdb::kFreeBks), LoadU16(b.StateForTests().mOriginalVolumeHeader + mdb::kFreeBks));
  foldertest::ExpectSameFolders(b, image, false, LoadU32(s.header.bytes + mdb::kNxtCNID));
  ExpectSameFiles(b, image, false, originalFiles);
  EXPECT_EQ(b.StateForTests().mDirHardLinkList, nullptr);  // HFS has no directory hard links
}

TEST_F(BuildPipelineTest, ACaseSensitiveHFSVolumeCannotBeBuilt) {
  const std::string image = dir / "classic.img";
  bwtest::MakeClassicHFSWithFiles(image, 8ull << 20, "Classic", {{"A", false, "x"}});
  ScavengedImage s;
  ASSERT_NO_FATAL_FAILURE(ScavengeImage(image, &s));
  s.results.mCaseSensitive = 1;
  const uint32_t attributes = LoadU16(s.header.bytes + mdb::kAtrb);
  bwtest::SharedLogCapture log("BuildPipeline");
  {
    DirectoryBuilderClass b;
    const BuildRun run = Build(b, s);
    EXPECT_EQ(run.status, kParamErr);
    EXPECT_EQ(b.FailedStage(), 0);
    const BTreeControlBlock* control = nullptr;
    EXPECT_EQ(b.GetTreeControlBlock(b.StateForTests().mCatalogTree, &control), kBTNoTreeOpenErr);
    EXPECT_EQ(run.seconds, 0);  // no pipeline ran
    // Only the reset of an empty directory touched the header.
    EXPECT_EQ(LoadU32(s.header.bytes + mdb::kFilCnt), 0u);
    EXPECT_EQ(LoadU16(s.header.bytes + mdb::kAtrb), attributes);
  }
  EXPECT_EQ(Count(log.Text(), "DHLs, DIs, FHLs, FIs:"), 2u);
}

TEST_F(BuildPipelineTest, AFailingEarlyStageEndsThePipelineWithItsStatus) {
  const std::string image = dir / "plain.img";
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 16ull << 20});
  struct Case {
    int32_t* field;
    int32_t value;
    Stage failing;
  };
  ScavengedImage s;
  ASSERT_NO_FATAL_FAILURE(ScavengeImage(image, &s));
  const VolumeInfoBlock header = s.header;
  // A node size the trees refuse stops the pipeline at that tree.
  for (const Case& c : {Case{&s.results.mCatalogNodeSize, 1000, Stage::CreateCatalogTree},
                        Case{&s.results.mExtentsNodeSize, 3, Stage::CreateExtentsTree},
                        Case{&s.results.mAttributesNodeSize, 70000, Stage::CreateAttributesTree}}) {
    const int32_t saved = *c.field;
    *c.field = c.value;
    s.header = header;
    DirectoryBuilderClass b;
    const BuildRun run = Build(b, s);
    EXPECT_NE(run.status, kNoErr);
    EXPECT_NE(run.status, kBuilderStageNotAvailable);
    EXPECT_EQ(b.FailedStage(), int(c.failing));
    // Nothing after the failing stage ran: no bitmap was made.
    EXPECT_EQ(b.AllocationBitmap(), nullptr);
    EXPECT_GE(run.seconds, 2.0);  // the minimum time holds whatever the status
    *c.field = saved;
  }
}

TEST_F(BuildPipelineTest, ScavengingIOErrorsLeaveOutTheLinkAndCandidateLists) {
  const std::string image = dir / "plain.img";
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 16ull << 20});
  ScavengedImage s;
  ASSERT_NO_FATAL_FAILURE(ScavengeImage(image, &s));
  DirectoryBuilderClass b;
  const BuildRun run = Build(b, s, true, true);
  EXPECT_EQ(b.FailedStage(), 0);
  EXPECT_EQ(run.status, kNoErr);
  EXPECT_EQ(b.StateForTests().mDirHardLinkList, nullptr);
  EXPECT_EQ(b.StateForTests().mSystemFileCandidatesPtr, nullptr);
  EXPECT_TRUE(b.StateForTests().mScavengeIOErrors);
}

TEST_F(BuildPipelineTest, DamagedFilesGiveTheFileStageFindings) {
  const std::string original = dir / "files.img";
  bwtest::MakeVolume(original, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 24ull << 20});
  const bwtest::CommandResult populate = bwtest::RunHfsFixture({"populate", original, MakeHostTree(dir)});
  ASSERT_EQ(populate.exitCode, 0) << populate.err;
  for (const char* kind : {"cross-linked-files", "extent-past-end"}) {
    SCOPED_TRACE(kind);
    const std::string image = dir / (std::string(kind) + ".img");
    std::filesystem::copy_file(original, image, std::filesystem::copy_options::overwrite_existing);
    const bwtest::DamageReport damage = bwtest::DamageImage(image, kind);
    ASSERT_EQ(damage.exitCode, 0) << damage.err;
    ScavengedImage s;
    ASSERT_NO_FATAL_FAILURE(ScavengeImage(image, &s));
    const size_t files = ScavengedFiles(s, true).size();
    DirectoryBuilderClass b;
    RecordingSink sink;
    // Seen after the file and attribute stages, before the final passes move or renumber anything.
    const BuildRun run = Build(b, s, true, false, Stage::AddAttributes);
    EXPECT_EQ(run.status, kNoErr);
    ASSERT_EQ(b.FailedStage(), 0);
    // No file is lost; each file's findings by report item.
    std::map<uint32_t, uint32_t> parents;
    for (const Leaf& leaf : Leaves(b.StateForTests().mCatalogTree))
      if (LoadU16(leaf.data.data()) == hfspluscat::kFileRecord)
        parents[LoadU32(leaf.data.data() + hfspluscat::kFileID)] = LoadU32(leaf.key.data() + 2);
    std::map<uint32_t, std::set<uint32_t>> items;
    uint32_t item = 0;
    for (const std::string& line : sink.lines) {
      if (line.rfind("start ", 0) == 0) item = uint32_t(std::stoul(line.substr(6)));
      if (line.rfind("file ", 0) == 0) items[item].insert(uint32_t(std::stoul(line.substr(5))));
    }
    size_t inDamagedItems = 0;
    for (const auto& [cnid, parent] : parents) inDamagedItems += parent == 10 ? 1 : 0;
    const std::string what = kind;
    if (what == "cross-linked-files") {
      // Both files keep their place and blocks; they are paired for the repair after the
      // replacement.
      EXPECT_EQ(parents.size(), files);
      ASSERT_NE(b.StateForTests().mOverlapMapPtr, nullptr);
      EXPECT_EQ(b.StateForTests().mOverlapMapPtr->pairCount, 1u);
      EXPECT_EQ(items[11088].size(), 2u);
      EXPECT_EQ(b.StateForTests().mOverlappedFileCount, 2u);
      EXPECT_EQ(inDamagedItems, 0u);
    } else {
      // The damaged file is kept in Damaged Items, only its data fork's bad extent gone.
      EXPECT_EQ(parents.size(), files);
      ASSERT_EQ(inDamagedItems, 1u);
      ASSERT_EQ(items[11322].size(), 1u);
      const uint32_t damaged = *items[11322].begin();
      EXPECT_EQ(parents[damaged], 10u);
      EXPECT_EQ(items[11106].count(damaged) + items[11127].count(damaged), 1u);
      EXPECT_EQ(b.StateForTests().mOverlapMapPtr, nullptr);
    }
    EXPECT_FALSE(b.StateForTests().mSevereAllocationDamage);
  }
}

TEST_F(BuildPipelineTest, AMacMadeVolume) {
  const auto images = bwtest::MacMadeImages();
  ASSERT_FALSE(images.empty());
  const bwtest::MacImage& image = images.front();
  const std::string path = bwtest::UnpackImage(image, dir);
  ScavengedImage s;
  ASSERT_NO_FATAL_FAILURE(ScavengeImage(path, &s));
  const auto originalFiles = ScavengedFiles(s, true);
  DirectoryBuilderClass b;
  const BuildRun run = Build(b, s, true, false, Stage::AddAttributes);
  EXPECT_EQ(run.status, kNoErr);
  EXPECT_EQ(b.FailedStage(), 0);
  EXPECT_FALSE(b.StateForTests().mSevereAllocationDamage);
  ExpectSameFiles(b, path, true, originalFiles);
  EXPECT_EQ(LoadU32(s.header.bytes + vhdr::kFreeBlocks), LoadU32(b.StateForTests().mOriginalVolumeHeader + vhdr::kFreeBlocks));
}

}  // namespace
