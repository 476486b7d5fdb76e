// The builder over whole volumes, judged by what the volume itself holds. On intact volumes
// (Mac-made ones; volumes filled by hfsfixture populate with deep folders, hard-link groups,
// resource forks, fragmented files; HFSX, journaled and classic HFS volumes) the final trees
// list exactly as hfsfixture list lists the original catalog, every file keeps its fork
// extents, and nothing is reported but the trust level (and a text-encoding hint the name
// rules change, and where the header's encodings bitmap names other bits than the hints use,
// that difference). On volumes the damage maker broke
// (a folder record destroyed, a CNID given twice, two files cross-linked, an extent past the
// volume's end) the build succeeds, nothing that survived is lost, and the findings and the
// placement are those the damage implies. The listing itself is first shown to agree with
// hfsfixture list on the original volumes, and to read trees compacted into disk byte order
// as the final trees are. (No volume here has directory hard links: no Mac-made fixture holds
// one, and populate copies Linux trees, which have none.)
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "DamageTool.h"
#include "DirectoryScavengerClass.h"
#include "Fixtures.h"
#include "HfsFixtureTool.h"
#include "LoopDevice.h"
#include "WholeVolumeSupport.h"
#include "btree/BTreeMaintenance.h"
#include "btree/LeafRecordWalk.h"
#include "btree/RAMBTreeClass.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"
#include "volume/VolumeTrees.h"

using namespace wholevol;

namespace {

// Report items (the first of each pair).
constexpr uint32_t kItemRenumberedTaken = 11054;    // file repair bit 3: new CNID, the CNID was taken
constexpr uint32_t kItemEncodingChanged = 11070;    // file repair bit 5: text-encoding hint changed
constexpr uint32_t kItemOverlapped = 11088;         // file repair bit 16: shares blocks with another file
constexpr uint32_t kItemForksDamaged = 11322;       // file repair bit 12: forks removed, in Damaged Items
constexpr uint32_t kItemFolderFromThread = 12000;   // folder repair bit 21: made from its thread

bwtest::DamageOptions DamageOptionsWithSeed(uint64_t seed) {
  bwtest::DamageOptions options;
  options.seed = seed;
  return options;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string JoinedLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

std::vector<std::string> HfsFixtureList(const std::string& image) {
  const bwtest::CommandResult r = bwtest::RunHfsFixture({"list", image});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return Lines(r.out);
}

// ---- Intact volumes ----

struct IntactCase {
  std::string name;
  std::function<std::string(const bwtest::TempDir&)> make;
  bool overflow = false;      // some fork goes on in extents overflow records
  bool exactBlocks = false;   // every fork holds just the blocks its logical size needs
  bool large = false;         // tens of thousands of records
  // Text-encoding hints the build must change (CNID to the new hint), each reported.
  std::map<uint32_t, uint32_t> hintChanges{};
};

void PrintTo(const IntactCase& c, std::ostream* os) { *os << c.name; }

std::vector<IntactCase> IntactCases() {
  std::vector<IntactCase> cases;
  for (const bwtest::MacImage& mac : bwtest::MacMadeImages()) {
    std::string name = "MacMade_";
    for (char c : mac.name) name += std::isalnum(uint8_t(c)) ? c : '_';
    cases.push_back({name, [mac](const bwtest::TempDir& dir) { return bwtest::UnpackImage(mac, dir); }, false, false,
                     mac.name == "hfsp-many2.img"});
    // The file named U+8743 U+8740 (CNID 28) carries Mac Roman's hint, but its name picks
    // traditional Chinese (2) and goes there and back unchanged: the build gives it that hint.
    if (mac.name == "hfsp-small.img") cases.back().hintChanges = {{28, 2}};
  }
  using bwtest::VolumeKind;
  auto populated = [](VolumeKind kind, void (*fill)(const std::string&), unsigned fragment) {
    return [=](const bwtest::TempDir& dir) { return PopulatedVolume(dir, kind, fill, fragment); };
  };
  cases.push_back({"Plain", populated(VolumeKind::Plain, MakePlainTree, 0), false, true});
  cases.push_back({"DeepFolders", populated(VolumeKind::Plain, MakeDeepTree, 0), false, true});
  cases.push_back({"HardLinkGroups", populated(VolumeKind::Plain, MakeHardLinkTree, 0), false, true});
  cases.push_back({"ResourceForks", populated(VolumeKind::Plain, MakeResourceForkTree, 1), true, true});
  cases.push_back({"FragmentedFiles", populated(VolumeKind::Plain, MakePlainTree, 1), true, true});
  cases.push_back({"HFSX", populated(VolumeKind::CaseSensitive, MakePlainTree, 0), false, true});
  cases.push_back({"Journaled", populated(VolumeKind::Journaled, MakeHardLinkTree, 1), true, true});
  cases.push_back({"ClassicHFS", [](const bwtest::TempDir& dir) { return ClassicHFSVolume(dir); }, false, true});
  return cases;
}

class BuiltIntactVolumes : public ::testing::TestWithParam<IntactCase> {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    image = GetParam().make(dir);
    ASSERT_FALSE(HasFailure());
  }
  bwtest::TempDir dir;
  std::string image;
};

// Block size and count of the volume in the image.
std::pair<uint32_t, uint32_t> BlockGeometry(const std::string& image) {
  bwtest::LoopDevice loop(image, {.readOnly = true});
  VolumeTrees trees;
  EXPECT_EQ(trees.Open(loop.Name().c_str(), VolumeKindWanted::Any), kNoErr);
  const uint8_t* h = trees.Header()->bytes;
  std::pair<uint32_t, uint32_t> geometry =
      trees.IsHFSPlus() ? std::pair{LoadU32(h + vhdr::kBlockSize), LoadU32(h + vhdr::kTotalBlocks)}
                        : std::pair{LoadU32(h + mdb::kAlBlkSiz), uint32_t(LoadU16(h + mdb::kNmAlBlks))};
  trees.Close();
  return geometry;
}

uint64_t Blocks(const std::vector<bwtest::ForkExtent>& fork) {
  uint64_t blocks = 0;
  for (const bwtest::ForkExtent& e : fork) blocks += e.count;
  return blocks;
}

// The listing of a catalog tree is hfsfixture list's, line for line; the fork extents, with
// their overflow records, cover every fork's logical size, lie inside the volume and are
// nobody else's.
TEST_P(BuiltIntactVolumes, SupportListsTheOriginalAsHfsfixtureDoes) {
  const TreeView original = OriginalView(image);
  ASSERT_EQ(original.listStatus, kNoErr);
  ASSERT_EQ(original.forkStatus, kNoErr);
  EXPECT_FALSE(original.listing.unreachable);
  EXPECT_TRUE(original.listing.problems.empty()) << JoinedLines(original.listing.problems);
  EXPECT_EQ(JoinedLines(original.listing.lines), JoinedLines(HfsFixtureList(image)));

  const auto [blockSize, totalBlocks] = BlockGeometry(image);
  ASSERT_GT(blockSize, 0u);
  std::map<uint32_t, ListedItem> byCNID;
  for (const ListedItem& item : ParseListing(original.listing.lines)) byCNID[item.cnid] = item;
  std::map<uint32_t, uint32_t> ownerOfBlock;
  size_t forksPastEight = 0;
  for (const auto& [cnid, forks] : original.forks) {
    SCOPED_TRACE("CNID " + std::to_string(cnid));
    ASSERT_TRUE(forks.hasRecord) << "overflow records of a file the catalog does not hold";
    ASSERT_TRUE(byCNID.count(cnid));
    const ListedItem& item = byCNID[cnid];
    if (item.kind.rfind("hardlink", 0) == 0) {
      EXPECT_TRUE(forks.data.empty() && forks.resource.empty());  // the inode holds the forks
      continue;
    }
    for (const auto& [fork, size] : {std::pair{&forks.data, item.dataSize}, std::pair{&forks.resource, item.rsrcSize}}) {
      EXPECT_GE(Blocks(*fork) * blockSize, size);
      if (GetParam().exactBlocks) {
        EXPECT_EQ(Blocks(*fork), (size + blockSize - 1) / blockSize);
      }
      if (fork->size() > 8) ++forksPastEight;
      for (const bwtest::ForkExtent& e : *fork) {
        ASSERT_LE(uint64_t(e.start) + e.count, totalBlocks);
        for (uint32_t b = e.start; b < e.start + e.count; ++b) {
          EXPECT_TRUE(ownerOfBlock.emplace(b, cnid).second) << "block " << b << " also of " << ownerOfBlock[b];
        }
      }
    }
  }
  EXPECT_EQ(forksPastEight > 0, GetParam().overflow);
}

// Copies every leaf record of a volume's tree into a working tree of the builder.
void CopyRecords(BTreeAbstractClass* from, RAMBTreeClass* to) {
  LeafRecordWalk walk(from);
  alignas(4) uint8_t key[LeafRecordWalk::kKeyBufferSize];
  alignas(4) uint8_t data[kCatalogRecordBufferSize];
  uint16_t size = 0;
  StatusCode err = walk.First(key, data, sizeof data, &size);
  for (; err == kNoErr; err = walk.Next(key, data, sizeof data, &size)) {
    ASSERT_LE(size, sizeof data);
    uint32_t node = 0;
    ASSERT_EQ(to->InsertRecord(key, data, size, &node), kNoErr);
  }
  ASSERT_EQ(err, kBTRecordNotFoundErr);
}

// The final trees are in-memory trees compacted into disk byte order. The original catalog
// and extents records copied into the builder's working trees and compacted the same way list
// as the original volume does: the views of the final trees read such trees correctly.
// Copying tens of thousands of records one by one shows nothing the smaller volumes do not:
// the large volume is left out here.
class CompactedIntactVolumes : public BuiltIntactVolumes {};

std::vector<IntactCase> SmallIntactCases() {
  std::vector<IntactCase> cases = IntactCases();
  std::erase_if(cases, [](const IntactCase& c) { return c.large; });
  return cases;
}

TEST_P(CompactedIntactVolumes, SupportListsTheOriginalThroughDiskOrderTrees) {
  const TreeView original = OriginalView(image);
  ASSERT_EQ(original.listStatus, kNoErr);
  const auto [blockSize, totalBlocks] = BlockGeometry(image);
  bwtest::LoopDevice loop(image, {.readOnly = true});
  VolumeTrees trees;
  ASSERT_EQ(trees.Open(loop.Name().c_str(), VolumeKindWanted::Any), kNoErr);
  const bool caseSensitive = trees.IsHFSPlus() && VolumeInfoSignature(*trees.Header()) == vhdr::kHFSXSignature;
  buildertest::TestVolume volume(trees.IsHFSPlus(), blockSize, totalBlocks, caseSensitive);
  DirectoryBuilderClass builder;
  ASSERT_NO_FATAL_FAILURE(volume.AttachWithTrees(builder));
  ASSERT_NO_FATAL_FAILURE(CopyRecords(trees.Catalog(), &builder.StateForTests().mCatalogTree));
  ASSERT_NO_FATAL_FAILURE(CopyRecords(trees.Extents(), &builder.StateForTests().mExtentsTree));
  trees.Close();
  buildertest::QuietProgress progress;
  ASSERT_EQ(CompactBTreeInto(&builder.StateForTests().mCatalogTree, &builder.StateForTests().mFinalCatalogTree, 1, 0, 0, false, false,
                             kNodeByteOrderDisk),
            kNoErr);
  ASSERT_EQ(CompactBTreeInto(&builder.StateForTests().mExtentsTree, &builder.StateForTests().mFinalExtentsTree, 1, 0, 0, false, false,
                             kNodeByteOrderDisk),
            kNoErr);
  ASSERT_EQ(builder.StateForTests().mFinalCatalogTree.GetNodeByteOrder(), kNodeByteOrderDisk);

  const TreeView final = FinalView(builder);
  ASSERT_EQ(final.listStatus, kNoErr);
  ASSERT_EQ(final.forkStatus, kNoErr);
  EXPECT_EQ(JoinedLines(final.listing.lines), JoinedLines(original.listing.lines));
  EXPECT_TRUE(final.forks == original.forks);
}

// Expects the two fork maps to be equal, naming each file that differs.
void ExpectSameForks(const std::map<uint32_t, bwtest::FileForkExtents>& final,
                     const std::map<uint32_t, bwtest::FileForkExtents>& original) {
  EXPECT_EQ(final.size(), original.size());
  auto text = [](const std::vector<bwtest::ForkExtent>& fork) {
    std::string out;
    for (const bwtest::ForkExtent& e : fork) out += " " + std::to_string(e.start) + "+" + std::to_string(e.count);
    return out;
  };
  for (const auto& [cnid, forks] : original) {
    const auto it = final.find(cnid);
    if (it == final.end()) {
      ADD_FAILURE() << "CNID " << cnid << " has no file record in the final trees";
      continue;
    }
    EXPECT_EQ(it->second.hasRecord, forks.hasRecord) << "CNID " << cnid;
    EXPECT_EQ(text(it->second.data), text(forks.data)) << "data fork of CNID " << cnid;
    EXPECT_EQ(text(it->second.resource), text(forks.resource)) << "resource fork of CNID " << cnid;
  }
  for (const auto& [cnid, forks] : final)
    EXPECT_TRUE(original.count(cnid)) << "CNID " << cnid << " is new in the final trees";
}

// The final trees hold every item with its CNID, parent, name and fork sizes (the listing),
// every fork with its extents, in disk byte order; the build reports nothing and the
// scavenging stage only that the volume's directory was intact.
TEST_P(BuiltIntactVolumes, FinalTreesHoldTheOriginalCatalog) {
  const TreeView original = OriginalView(image);
  ASSERT_EQ(original.listStatus, kNoErr);
  ASSERT_EQ(original.forkStatus, kNoErr);
  Scavenged scavenged;
  ASSERT_NO_FATAL_FAILURE(ScavengeImage(image, &scavenged));
  ASSERT_EQ(scavenged.status, kNoErr) << "private code " << scavenged.privateCode;
  EXPECT_EQ(scavenged.trustReport, TrustEntry(kTrustIntactSubCode));

  DirectoryBuilderClass builder;
  const Build build = RunBuild(builder, scavenged);
  ASSERT_EQ(build.status, kNoErr) << "stage " << build.failedStage << " ("
                                  << DirectoryBuilderClass::StageName(DirectoryBuilderClass::Stage(build.failedStage))
                                  << ")";
  // Every record keeps its text-encoding hint but those the case names, each change reported.
  // The rebuilt header's encodings bitmap holds the bits of the hints; a volume whose header
  // names other bits (an empty Mac-made volume keeps Mac Roman's) has that difference reported.
  std::map<uint32_t, uint32_t> hints = original.hints;
  std::string expectedReport;
  for (const auto& [cnid, hint] : GetParam().hintChanges) {
    ASSERT_TRUE(hints.count(cnid)) << "CNID " << cnid;
    hints[cnid] = hint;
    expectedReport += "start " + std::to_string(kItemEncodingChanged) + " file " + std::to_string(cnid) + "\n";
  }
  if (original.hfsPlus && original.headerEncodings != EncodingsOfHints(hints))
    expectedReport += "start 13000 sub 1300005 disk\n";
  EXPECT_EQ(JoinedLines(ReportEntries(build.report)), expectedReport);
  EXPECT_EQ(builder.StateForTests().mFinalCatalogTree.GetNodeByteOrder(), kNodeByteOrderDisk);
  EXPECT_EQ(builder.StateForTests().mFinalExtentsTree.GetNodeByteOrder(), kNodeByteOrderDisk);

  const TreeView final = FinalView(builder);
  ASSERT_EQ(final.listStatus, kNoErr);
  ASSERT_EQ(final.forkStatus, kNoErr);
  EXPECT_FALSE(final.listing.unreachable) << JoinedLines(final.listing.problems);
  EXPECT_EQ(JoinedLines(final.listing.lines), JoinedLines(original.listing.lines));
  ExpectSameForks(final.forks, original.forks);
  EXPECT_TRUE(final.hints == hints);
  EXPECT_EQ(builder.StateForTests().mOverlappedFileCount, 0u);
  EXPECT_FALSE(builder.StateForTests().mSevereAllocationDamage);
}

INSTANTIATE_TEST_SUITE_P(Volumes, BuiltIntactVolumes, ::testing::ValuesIn(IntactCases()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Volumes, CompactedIntactVolumes, ::testing::ValuesIn(SmallIntactCases()),
                         [](const auto& info) { return info.param.name; });

// ---- Damaged volumes ----

// What a damage kind left and what the build made of it.
struct DamageRun {
  bwtest::DamageReport damage;
  std::vector<ListedItem> original;         // the intact volume's listing
  std::vector<ListedItem> final;            // the final trees' listing
  std::map<uint32_t, bwtest::FileForkExtents> forks;  // the final trees' forks
  std::vector<std::string> report;          // the build's report entries
  DirectoryBuilderClass* builder = nullptr;
  std::string rescued = "/Rescued Items/";
  std::string damaged = "/Damaged Items/";

  const ListedItem* FinalByCNID(uint32_t cnid) const {
    for (const ListedItem& item : final)
      if (item.cnid == cnid) return &item;
    return nullptr;
  }
  const ListedItem* OriginalByCNID(uint32_t cnid) const {
    for (const ListedItem& item : original)
      if (item.cnid == cnid) return &item;
    return nullptr;
  }
  std::vector<const ListedItem*> FinalByName(const std::string& name) const {
    std::vector<const ListedItem*> found;
    for (const ListedItem& item : final)
      if (item.Name() == name) found.push_back(&item);
    return found;
  }
  // Where the build may put an item the damage cut from its folder.
  bool PlacedAsBefore(const ListedItem& now, const ListedItem& before) const {
    return now.path == before.path || now.path.rfind(rescued, 0) == 0 || now.path.rfind(damaged, 0) == 0;
  }
};

// The destroyed record's CNID, the only one of that kind.
uint32_t DestroyedCNID(const bwtest::DamageReport& damage, const std::string& what) {
  uint32_t cnid = 0;
  for (const bwtest::DestroyedRecord& d : damage.destroyed) {
    if (d.what != what) continue;
    EXPECT_EQ(cnid, 0u) << "more than one " << what << " record destroyed";
    cnid = d.cnid;
  }
  EXPECT_NE(cnid, 0u) << "no " << what << " record destroyed";
  return cnid;
}

struct DamageCase {
  const char* kind;
  uint64_t seed;
  // CNIDs of items that may come back with a new CNID (matched by name and place instead).
  std::function<std::set<uint32_t>(const DamageRun&)> renumberable;
  // The findings and the placement the kind implies.
  std::function<void(const DamageRun&)> check;
};

// A destroyed folder record: the folder comes back with its CNID, from its thread where it
// stands (reported as made from its thread), or as a "Missing Folder" in Rescued Items.
void CheckDestroyedFolder(const DamageRun& r) {
  const uint32_t folder = DestroyedCNID(r.damage, "folder");
  const ListedItem* before = r.OriginalByCNID(folder);
  ASSERT_NE(before, nullptr);
  const ListedItem* now = r.FinalByCNID(folder);
  ASSERT_NE(now, nullptr) << "the folder of the destroyed record is gone";
  EXPECT_EQ(now->kind, "dir");
  if (now->path == before->path) {
    EXPECT_TRUE(Reported(r.report, kItemFolderFromThread, "folder", folder));
  } else {
    EXPECT_EQ(now->path.rfind(r.rescued + "Missing Folder", 0), 0u) << now->path;
  }
}

// A file record given another file's CNID: both files come back, one keeps the CNID, the
// other gets a CNID of its own, reported as taken.
void CheckDuplicateCNID(const DamageRun& r) {
  const uint32_t changed = DestroyedCNID(r.damage, "file");
  const ListedItem* changedBefore = r.OriginalByCNID(changed);
  ASSERT_NE(changedBefore, nullptr);
  // No CNID is given twice.
  std::map<uint32_t, int> uses;
  for (const ListedItem& item : r.final) ++uses[item.cnid];
  for (const auto& [cnid, count] : uses) EXPECT_EQ(count, 1) << "CNID " << cnid << " is listed twice";
  const std::vector<const ListedItem*> named = r.FinalByName(changedBefore->Name());
  const ListedItem* changedNow = nullptr;
  for (const ListedItem* item : named)
    if (r.PlacedAsBefore(*item, *changedBefore)) changedNow = item;
  ASSERT_NE(changedNow, nullptr) << "the file whose record was changed is gone";
  // Its record carried the other file's CNID: either it kept that CNID and the other file was
  // renumbered, or it was renumbered itself; the renumbered one is reported.
  const ListedItem* other = nullptr;
  for (const ListedItem& before : r.original)
    if (before.cnid == changedNow->cnid && before.cnid != changed) other = &before;
  if (other != nullptr) {
    // The changed record kept the copied CNID: the file that owned it has a new one.
    std::vector<const ListedItem*> otherNow;
    for (const ListedItem* item : r.FinalByName(other->Name()))
      if (r.PlacedAsBefore(*item, *other)) otherNow.push_back(item);
    ASSERT_EQ(otherNow.size(), 1u) << "the file whose CNID was copied";
    EXPECT_NE(otherNow[0]->cnid, other->cnid);
    EXPECT_TRUE(Reported(r.report, kItemRenumberedTaken, "file", otherNow[0]->cnid));
  } else {
    EXPECT_TRUE(r.OriginalByCNID(changedNow->cnid) == nullptr || changedNow->cnid == changed);
    EXPECT_TRUE(Reported(r.report, kItemRenumberedTaken, "file", changedNow->cnid));
  }
}

// Two files sharing their first data extent (of one size): both stay where they were with their
// CNIDs, both are reported as overlapped and recorded as one pair.
void CheckCrossLinked(const DamageRun& r) {
  const uint32_t changed = DestroyedCNID(r.damage, "file");
  const ListedItem* now = r.FinalByCNID(changed);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->path, r.OriginalByCNID(changed)->path);
  EXPECT_TRUE(Reported(r.report, kItemOverlapped, "file", changed));
  uint32_t partners = 0;
  for (const ListedItem& item : r.final) {
    if (item.cnid == changed || !Reported(r.report, kItemOverlapped, "file", item.cnid)) continue;
    ++partners;
    ASSERT_NE(r.OriginalByCNID(item.cnid), nullptr);
    EXPECT_EQ(item.path, r.OriginalByCNID(item.cnid)->path);
  }
  EXPECT_EQ(partners, 1u);
  EXPECT_EQ(r.builder->StateForTests().mOverlappedFileCount, 2u);
  ASSERT_NE(r.builder->StateForTests().mOverlapMapPtr, nullptr);
  EXPECT_EQ(r.builder->StateForTests().mOverlapMapPtr->pairCount, 1u);
}

// A file whose first data extent runs past the volume's end: it keeps its CNID, goes to
// Damaged Items and is reported with bit 12; its data fork no longer reaches past the end.
void CheckExtentPastEnd(const DamageRun& r) {
  const uint32_t changed = DestroyedCNID(r.damage, "file");
  const ListedItem* now = r.FinalByCNID(changed);
  ASSERT_NE(now, nullptr) << "the file with the bad extent is gone";
  EXPECT_EQ(now->path, r.damaged + r.OriginalByCNID(changed)->Name());
  EXPECT_TRUE(Reported(r.report, kItemForksDamaged, "file", changed));
  EXPECT_LT(now->dataSize, r.OriginalByCNID(changed)->dataSize);
}

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.kind << " seed " << c.seed; }

std::set<uint32_t> NoneRenumbered(const DamageRun&) { return {}; }

// The CNID the changed record was given may stay with it, and the file that owned it be
// renumbered.
std::set<uint32_t> CopiedCNID(const DamageRun& r) {
  const uint32_t changed = DestroyedCNID(r.damage, "file");
  const ListedItem* before = r.OriginalByCNID(changed);
  std::set<uint32_t> cnids;
  if (before == nullptr) return cnids;
  for (const ListedItem* now : r.FinalByName(before->Name()))
    if (now->cnid != changed && r.OriginalByCNID(now->cnid) != nullptr) cnids.insert(now->cnid);
  return cnids;
}

std::vector<DamageCase> DamageCases() {
  std::vector<DamageCase> cases;
  for (uint64_t seed : {1, 2}) {
    cases.push_back({"destroy-folder-record", seed, NoneRenumbered, CheckDestroyedFolder});
    cases.push_back({"duplicate-cnid", seed, CopiedCNID, CheckDuplicateCNID});
    cases.push_back({"cross-linked-files", seed, NoneRenumbered, CheckCrossLinked});
    cases.push_back({"extent-past-end", seed, NoneRenumbered, CheckExtentPastEnd});
  }
  return cases;
}

class BuiltDamagedVolumes : public ::testing::TestWithParam<DamageCase> {};

TEST_P(BuiltDamagedVolumes, BuildPlacesWhatSurvived) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  const DamageCase& c = GetParam();
  bwtest::TempDir dir;
  const std::string image = PopulatedVolume(dir, bwtest::VolumeKind::Plain, MakeUniformTree, 0);
  ASSERT_FALSE(HasFailure());
  DamageRun run;
  run.original = ParseListing(HfsFixtureList(image));
  run.damage = bwtest::DamageImage(image, c.kind, DamageOptionsWithSeed(c.seed));
  ASSERT_EQ(run.damage.exitCode, 0) << run.damage.err;

  Scavenged scavenged;
  ASSERT_NO_FATAL_FAILURE(ScavengeImage(image, &scavenged));
  ASSERT_EQ(scavenged.status, kNoErr) << "private code " << scavenged.privateCode;
  ASSERT_EQ(scavenged.trustReport.size(), 5u);
  EXPECT_EQ(scavenged.trustReport[0], kTrustReportMessage);

  DirectoryBuilderClass builder;
  run.builder = &builder;
  const Build build = RunBuild(builder, scavenged);
  ASSERT_EQ(build.status, kNoErr) << "stage " << build.failedStage << " ("
                                  << DirectoryBuilderClass::StageName(DirectoryBuilderClass::Stage(build.failedStage))
                                  << ")";
  run.report = ReportEntries(build.report);
  // The builder's own folders under the names it gave them.
  if (builder.StateForTests().mRescuedItemsName[0] != '\0') run.rescued = "/" + std::string(builder.StateForTests().mRescuedItemsName) + "/";
  if (builder.StateForTests().mDamagedItemsName[0] != '\0') run.damaged = "/" + std::string(builder.StateForTests().mDamagedItemsName) + "/";
  const TreeView final = FinalView(builder);
  ASSERT_EQ(final.listStatus, kNoErr);
  EXPECT_FALSE(final.listing.unreachable) << JoinedLines(final.listing.problems);
  ASSERT_EQ(final.forkStatus, kNoErr);
  run.final = ParseListing(final.listing.lines);
  run.forks = final.forks;
  SCOPED_TRACE("report:\n" + JoinedLines(run.report) + "final listing:\n" + JoinedLines(final.listing.lines));

  // Every item the damage did not destroy is there, of its kind, under its name, where it was
  // or where the build puts what lost its folder; with its CNID unless the kind may change it.
  const std::set<uint32_t> destroyed = run.damage.DestroyedItems();
  const std::set<uint32_t> renumberable = c.renumberable(run);
  for (const ListedItem& before : run.original) {
    if (destroyed.count(before.cnid)) continue;
    SCOPED_TRACE(before.path);
    bool found = false;
    for (const ListedItem* now : run.FinalByName(before.Name())) {
      const bool sameID = now->cnid == before.cnid || renumberable.count(before.cnid);
      if (sameID && now->kind == before.kind && run.PlacedAsBefore(*now, before)) found = true;
    }
    EXPECT_TRUE(found) << "lost: " << before.kind << " " << before.cnid << " " << before.path;
  }
  // No fork of the final trees reaches past the volume's end, and only files reported as
  // overlapped share blocks.
  std::map<uint32_t, uint32_t> ownerOfBlock;
  for (const auto& [cnid, forks] : run.forks) {
    for (const std::vector<bwtest::ForkExtent>* fork : {&forks.data, &forks.resource}) {
      for (const bwtest::ForkExtent& e : *fork) {
        EXPECT_LE(uint64_t(e.start) + e.count, builder.TotalBlocks()) << "CNID " << cnid;
        for (uint64_t b = e.start; b < uint64_t(e.start) + e.count && b < builder.TotalBlocks(); ++b) {
          const auto [it, first] = ownerOfBlock.emplace(uint32_t(b), cnid);
          if (!first && it->second != cnid) {
            EXPECT_TRUE(Reported(run.report, kItemOverlapped, "file", cnid) &&
                        Reported(run.report, kItemOverlapped, "file", it->second))
                << "block " << b << " of CNIDs " << it->second << " and " << cnid;
          }
        }
      }
    }
  }
  c.check(run);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BuiltDamagedVolumes, ::testing::ValuesIn(DamageCases()), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.kind; *p; ++p) name += std::isalnum(uint8_t(*p)) ? *p : '_';
  return name + "_seed" + std::to_string(info.param.seed);
});

}  // namespace
