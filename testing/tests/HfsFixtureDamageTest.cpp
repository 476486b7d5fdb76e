// hfsfixture damage judged against the intact image and against independent readers: on
// populated plain, journaled and case-sensitive volumes, an empty wrapped one, classic HFS and
// Mac-made volumes, every kind either damages the volume or refuses and leaves it byte for
// byte as it was; no byte outside what it reports changed; fsck.hfsplus finds the damage; and
// the records it says it destroyed are those that this file's own node reading, hfsfixture
// list and The Sleuth Kit find in the damaged nodes of the intact image.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DamageTool.h"
#include "Fixtures.h"
#include "HfsFixtureListing.h"
#include "HfsFixtureTool.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "PopulateSupport.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

// ---- Reading the intact image on our own --------------------------------------------------

uint32_t BE16(const std::string& b, uint64_t at) { return (uint8_t(b.at(at)) << 8) | uint8_t(b.at(at + 1)); }
uint32_t BE32(const std::string& b, uint64_t at) { return (BE16(b, at) << 16) | BE16(b, at + 2); }
void PutBE16(std::string& b, uint64_t at, uint32_t v) {
  b.at(at) = char(v >> 8);
  b.at(at + 1) = char(v);
}
void PutBE32(std::string& b, uint64_t at, uint32_t v) {
  PutBE16(b, at, v >> 16);
  PutBE16(b, at + 2, v & 0xFFFF);
}

struct VolumeFacts {
  bool plus = true;
  uint32_t catalogNodeSize = 512;
};

// Where the volume's own header lies and how large its catalog nodes are.
VolumeFacts ReadFacts(const std::string& image) {
  VolumeFacts f;
  uint64_t base = 0;
  if (BE16(image, 1024) == 0x4244) {  // 'BD'
    if (BE16(image, 1024 + 124) != 0x482B) {
      f.plus = false;
      return f;
    }
    const uint32_t blockSize = BE32(image, 1024 + 20);
    base = (uint64_t(BE16(image, 1024 + 28)) + uint64_t(BE16(image, 1024 + 126)) * (blockSize / 512)) * 512;
  }
  const uint64_t header = base + 1024;
  const uint32_t blockSize = BE32(image, header + 40);
  const uint64_t catalogStart = base + uint64_t(BE32(image, header + 272 + 16)) * blockSize;
  f.catalogNodeSize = BE16(image, catalogStart + 32);
  return f;
}

// A catalog record as the damage report names it ("cnid 34 file") and its bytes in its node.
struct CatalogRecord {
  std::string name;
  uint32_t start = 0, end = 0;
};

// The records of a catalog leaf as its offset table gives them; none for any other node.
std::vector<CatalogRecord> LeafRecords(const std::string& node, bool plus) {
  std::vector<CatalogRecord> records;
  if (uint8_t(node[8]) != 0xFF) return records;
  const uint32_t count = BE16(node, 10);
  for (uint32_t i = 0; i < count; ++i) {
    CatalogRecord r;
    r.start = BE16(node, node.size() - 2 * (i + 1));
    r.end = BE16(node, node.size() - 2 * (i + 2));
    const uint32_t keySize = plus ? 2 + BE16(node, r.start) : (2 + uint8_t(node[r.start])) & ~1u;
    const uint32_t data = r.start + keySize;
    const uint32_t keyParent = BE32(node, r.start + 2);
    const uint32_t type = plus ? BE16(node, data) : uint8_t(node[data]);
    if (type == 1) r.name = "cnid " + std::to_string(BE32(node, data + (plus ? 8 : 6))) + " folder";
    if (type == 2) r.name = "cnid " + std::to_string(BE32(node, data + (plus ? 8 : 20))) + " file";
    if (type == 3) r.name = "cnid " + std::to_string(keyParent) + " folder-thread";
    if (type == 4) r.name = "cnid " + std::to_string(keyParent) + " file-thread";
    records.push_back(r);
  }
  return records;
}

// ---- The kinds ----------------------------------------------------------------------------

enum class Loss {
  None,    // records are intact wherever they now lie
  Record,  // exactly the one catalog record whose bytes changed
  Node,    // every record of each changed catalog leaf
  Within,  // records whose bytes changed, and perhaps the rest of their leaf
  All,     // every folder and file record of the catalog
};

struct KindCase {
  const char* kind;
  Loss loss;
  bool fsckSees;
};

const std::vector<KindCase>& KindCases() {
  static const std::vector<KindCase> cases = {
      {"zero-header-node", Loss::None, true},
      {"zero-index-node", Loss::None, true},
      {"zero-root-node", Loss::None, true},
      {"zero-all-index-nodes", Loss::None, true},
      {"zero-leaf", Loss::Node, true},
      {"zero-first-leaf", Loss::Node, true},
      {"garbage-nodes", Loss::Within, true},
      // Flips may land in a node's free space, where no reader looks.
      {"flip-bits", Loss::Within, false},
      {"bad-node-kind", Loss::Node, true},
      {"bad-node-height", Loss::None, true},
      {"bad-record-count", Loss::Node, true},
      {"bad-node-links", Loss::None, true},
      {"leaf-chain-loop", Loss::None, true},
      {"broken-leaf-chain", Loss::None, true},
      {"cross-linked-leaves", Loss::None, true},
      {"offsets-out-of-order", Loss::Node, true},
      {"keys-out-of-order", Loss::None, true},
      // Changes may fall on bytes no reader checks (a date, a reserved field).
      {"flip-leaf-bytes", Loss::Within, false},
      {"zero-range", Loss::Within, false},
      {"shuffle-records", Loss::None, true},
      {"bad-record-type", Loss::Record, true},
      {"bad-key-length", Loss::Record, true},
      {"bad-first-leaf", Loss::None, true},
      {"bad-last-leaf", Loss::None, true},
      {"bad-leaf-count", Loss::None, true},
      {"bad-node-size", Loss::None, true},
      {"zero-extents-header", Loss::None, true},
      {"zero-attributes-header", Loss::None, true},
      {"zero-all-nodes", Loss::All, true},
      {"zero-volume-header", Loss::None, true},
      {"bad-catalog-extents", Loss::None, true},
      {"catalog-extents-past-end", Loss::None, true},
      {"catalog-extents-short", Loss::None, true},
      {"zero-attributes-fork", Loss::None, true},
      {"destroy-folder-record", Loss::Record, true},
      {"destroy-root-folder", Loss::Record, true},
      {"wrong-valence", Loss::Record, true},
      // fsck.hfsplus takes a file record's ID without matching it with its thread.
      {"duplicate-cnid", Loss::Record, false},
      {"cross-linked-files", Loss::Record, true},
      {"extent-past-end", Loss::Record, true},
  };
  return cases;
}

TEST(HfsFixtureDamage, TheTableCoversEveryKindTheToolKnows) {
  std::set<std::string> table;
  for (const KindCase& k : KindCases()) table.insert(k.kind);
  const std::vector<std::string> known = DamageKindNames();
  EXPECT_EQ(table, std::set<std::string>(known.begin(), known.end()));
}

// ---- The volumes --------------------------------------------------------------------------

enum class Source { Populated, OverflowCatalog, EmptyWrapped, ClassicHFS, MacMade };

// The blocks of a populated plain volume's catalog laid out backwards, one block an extent: the
// header names the first 8 and the extents tree (empty before, one leaf after) the rest, so
// that every node past the eighth block is found only through overflow records. Returns the
// block that now holds each block of the catalog.
std::vector<uint32_t> SpreadCatalogBackwards(const std::string& image) {
  std::string b = ReadFileBytes(image);
  constexpr uint64_t kHeader = 1024, kCatalogFork = kHeader + 272, kExtentsFork = kHeader + 192;
  const uint32_t blockSize = BE32(b, kHeader + 40);
  std::vector<uint32_t> blocks;  // the catalog's blocks in file order
  for (uint32_t e = 0; e < 8; ++e)
    for (uint32_t i = 0; i < BE32(b, kCatalogFork + 20 + 8 * e); ++i)
      blocks.push_back(BE32(b, kCatalogFork + 16 + 8 * e) + i);
  const uint32_t count = uint32_t(blocks.size());
  if (count != BE32(b, kCatalogFork + 12) || count < 16)
    throw std::runtime_error("the catalog is too small or in overflow");
  std::string catalog;
  for (uint32_t block : blocks) catalog += b.substr(uint64_t(block) * blockSize, blockSize);
  std::vector<uint32_t> where(blocks.rbegin(), blocks.rend());
  for (uint32_t k = 0; k < count; ++k)
    b.replace(uint64_t(where[k]) * blockSize, blockSize, catalog, uint64_t(k) * blockSize, blockSize);
  for (uint32_t k = 0; k < 8; ++k) {
    PutBE32(b, kCatalogFork + 16 + 8 * k, where[k]);
    PutBE32(b, kCatalogFork + 20 + 8 * k, 1);
  }

  // The overflow records in node 1 of the extents file.
  const uint64_t extents = uint64_t(BE32(b, kExtentsFork + 16)) * blockSize;
  const uint32_t nodeSize = BE16(b, extents + 32);
  if (BE32(b, extents + 16) != 0 || BE32(b, extents + 36) < 2)
    throw std::runtime_error("the extents tree is not empty");
  const uint64_t leaf = extents + nodeSize;
  b.replace(leaf, nodeSize, std::string(nodeSize, '\0'));
  b[leaf + 8] = char(0xFF);
  b[leaf + 9] = 1;
  uint32_t records = 0, at = 14;
  for (uint32_t first = 8; first < count; first += 8, ++records) {
    PutBE16(b, leaf + nodeSize - 2 * (records + 1), at);
    PutBE16(b, leaf + at, 10);
    PutBE32(b, leaf + at + 4, 4);  // the catalog's file ID; fork type 0
    PutBE32(b, leaf + at + 8, first);
    for (uint32_t j = 0; j < 8 && first + j < count; ++j) {
      PutBE32(b, leaf + at + 12 + 8 * j, where[first + j]);
      PutBE32(b, leaf + at + 16 + 8 * j, 1);
    }
    at += 76;
  }
  PutBE16(b, leaf + nodeSize - 2 * (records + 1), at);
  PutBE16(b, leaf + 10, records);
  PutBE16(b, extents + 14, 1);                                // depth
  PutBE32(b, extents + 16, 1);                                // root
  PutBE32(b, extents + 20, records);                          // leaf records
  PutBE32(b, extents + 24, 1);                                // first leaf
  PutBE32(b, extents + 28, 1);                                // last leaf
  PutBE32(b, extents + 40, BE32(b, extents + 40) - 1);        // free nodes
  b[extents + 248] = char(uint8_t(b[extents + 248]) | 0x40);  // node 1 in use
  WriteFileBytes(image, b);
  return where;
}

struct VolumeCase {
  const char* name;
  Source source;
  VolumeKind kind;                // Populated
  const char* macImage;           // MacMade
  std::set<std::string> refused;  // kinds that do not apply to this volume
  bool fsckJudges;                // the intact volume passes fsck.hfsplus
  bool tskReads;                  // fls reads it (CNIDs cross-checked)
  bool everyKind;                 // false: only kVariantKinds
};

// What differs between volumes of one format (where the header lies, journal, key order,
// where the catalog's nodes lie) is met by a few kinds.
const std::set<std::string> kVariantKinds = {
    "zero-root-node",     "zero-leaf",           "offsets-out-of-order",  "bad-record-type", "bad-leaf-count",
    "zero-volume-header", "bad-catalog-extents", "destroy-folder-record", "zero-all-nodes"};

// Folders of files with long names (so that the catalog has index nodes and many leaves),
// data in every third file, a nested folder and a few attributes.
void MakeHostTree(const std::string& root) {
  for (const char* folder : {"alpha", "beta", "gamma"}) {
    MakeFolder(root + "/" + folder);
    for (int i = 0; i < 160; ++i) {
      const std::string file = root + "/" + folder + "/a file with a rather long name number " + std::to_string(i);
      MakeFile(file, i % 3 == 0 ? std::string(5000 + i, char('a' + i % 26)) : std::string());
      if (i % 30 == 0) SetAttribute(file, "note", "attribute of " + std::to_string(i));
    }
  }
  MakeFolder(root + "/alpha/inner");
  MakeFile(root + "/alpha/inner/leaf", "inner data");
}

std::string MakeImage(const VolumeCase& c, const TempDir& dir) {
  const std::string image = dir / "intact.img";
  switch (c.source) {
    case Source::Populated: {
      TmpfsMount host("16m");
      MakeHostTree(host.Path());
      MakeVolume(image, {c.kind, 8ull << 20, 4096, "Damaged"});
      const CommandResult populate = RunHfsFixture({"populate", image, host.Path()});
      if (populate.exitCode != 0) throw std::runtime_error("populate: " + populate.err);
      break;
    }
    case Source::OverflowCatalog: {
      VolumeCase plain = c;
      plain.source = Source::Populated;
      plain.kind = VolumeKind::Plain;
      MakeImage(plain, dir);
      SpreadCatalogBackwards(image);
      break;
    }
    case Source::EmptyWrapped:
      MakeVolume(image, {VolumeKind::Wrapped, 8ull << 20, 0, "Wrapped"});
      break;
    case Source::ClassicHFS: {
      std::vector<HfsItem> items = {{"Folder", true, {}}, {"Folder:Inner", true, {}}};
      for (int i = 0; i < 40; ++i)
        items.push_back({"Folder:File number " + std::to_string(i), false, i % 2 ? std::string(3000, 'x') : ""});
      MakeClassicHFSWithFiles(image, 4ull << 20, "Classic", items);
      break;
    }
    case Source::MacMade:
      return UnpackImage(MacMadeImage(c.macImage), dir);
  }
  return image;
}

const std::set<std::string> kNeedIndexAndFiles = {"zero-index-node",   "zero-root-node",      "zero-all-index-nodes",
                                                  "broken-leaf-chain", "cross-linked-leaves", "destroy-folder-record",
                                                  "duplicate-cnid",    "cross-linked-files",  "extent-past-end"};

const VolumeCase kVolumes[] = {
    {"Populated", Source::Populated, VolumeKind::Plain, nullptr, {}, true, true, true},
    {"OverflowCatalog", Source::OverflowCatalog, VolumeKind::Plain, nullptr, {}, false, true, false},
    {"PopulatedJournaled", Source::Populated, VolumeKind::Journaled, nullptr, {}, true, true, false},
    {"PopulatedCaseSensitive", Source::Populated, VolumeKind::CaseSensitive, nullptr, {}, true, true, false},
    {"EmptyWrapped", Source::EmptyWrapped, VolumeKind::Wrapped, nullptr, kNeedIndexAndFiles, true, false, false},
    // hfsutils leaves reserved fields that fsck.hfsplus complains of.
    {"ClassicHFS",
     Source::ClassicHFS,
     VolumeKind::ClassicHFS,
     nullptr,
     {"zero-attributes-header", "zero-attributes-fork"},
     false,
     false,
     true},
    {"MacMade",
     Source::MacMade,
     VolumeKind::Plain,
     "hfsplus_zlib.partition4.hfs",
     {"cross-linked-leaves"},
     true,
     true,
     true},
    {"MacMadeJournaledOneLeaf",
     Source::MacMade,
     VolumeKind::Journaled,
     "test-disk-image-hfsp-j.partition4.hfs",
     {"zero-root-node", "destroy-folder-record"},
     true,
     true,
     false},
};

class DamageKinds : public ::testing::TestWithParam<VolumeCase> {};

// The records the report should name, from the intact image's bytes of the changed nodes.
void ExpectDestroyedRecords(const KindCase& k, const DamageReport& report, const std::string& intact,
                            const VolumeFacts& facts, const std::set<uint64_t>& knownCNIDs) {
  std::set<std::string> reported, touched, all;
  for (const DestroyedRecord& d : report.destroyed)
    if (d.what != "extents" && d.what != "attribute") reported.insert(d.line);
  std::map<int64_t, std::vector<const DamageChange*>> byNode;
  for (const DamageChange& c : report.changes)
    if (c.file == "catalog") byNode[c.node].push_back(&c);
  for (const auto& [node, changes] : byNode) {
    const uint64_t start = changes.front()->imageFirst - changes.front()->first;
    const std::string bytes = intact.substr(start, facts.catalogNodeSize);
    for (const CatalogRecord& r : LeafRecords(bytes, facts.plus)) {
      all.insert(r.name);
      for (const DamageChange* c : changes)
        if (c->first < r.end && c->last >= r.start) touched.insert(r.name);
    }
  }
  switch (k.loss) {
    case Loss::None:
      EXPECT_TRUE(reported.empty());
      break;
    case Loss::Record:
      EXPECT_EQ(touched.size(), 1u);
      EXPECT_EQ(reported, touched);
      break;
    case Loss::Node:
      EXPECT_FALSE(all.empty());
      EXPECT_EQ(reported, all);
      break;
    case Loss::Within:
      for (const std::string& r : touched) EXPECT_TRUE(reported.count(r)) << r;
      for (const std::string& r : reported) EXPECT_TRUE(all.count(r)) << r;
      break;
    case Loss::All: {
      std::set<uint64_t> listed = knownCNIDs;
      listed.erase(1);  // the root's parent has no record
      const std::set<uint32_t> items = report.DestroyedItems();
      EXPECT_EQ(std::set<uint64_t>(items.begin(), items.end()), listed);
      break;
    }
  }
  // Every destroyed item is one the intact volume lists.
  for (uint32_t cnid : report.DestroyedItems()) EXPECT_TRUE(knownCNIDs.count(cnid)) << cnid;
  for (uint32_t cnid : report.DestroyedThreads()) EXPECT_TRUE(knownCNIDs.count(cnid)) << cnid;
}

constexpr size_t kWorkers = 4;

// One kind on one volume: it refuses and leaves the image as it was, or changes only what it
// reports, in a way fsck.hfsplus sees, destroying the records it names. The image is restored.
void CheckKind(const VolumeCase& v, const KindCase& k, const std::string& image, const std::string& intact,
               const VolumeFacts& facts, const std::set<uint64_t>& known) {
  SCOPED_TRACE(k.kind);
  const DamageReport report = DamageImage(image, k.kind, {std::nullopt, 5, ""});
  const std::string damaged = ReadFileBytes(image);
  ASSERT_EQ(damaged.size(), intact.size());
  if (v.refused.count(k.kind)) {
    EXPECT_EQ(report.exitCode, 3) << report.err;
    EXPECT_NE(report.err.find("does not apply"), std::string::npos) << report.err;
    EXPECT_TRUE(damaged == intact);
    return;
  }
  ASSERT_EQ(report.exitCode, 0) << report.err;
  EXPECT_EQ(report.kind, k.kind);
  ASSERT_FALSE(report.changes.empty());

  // Nothing changed outside the reported runs; each run begins and ends on a changed byte.
  std::string restored = damaged;
  for (const DamageChange& c : report.changes) {
    ASSERT_LT(c.imageLast, intact.size());
    EXPECT_NE(damaged[c.imageFirst], intact[c.imageFirst]);
    EXPECT_NE(damaged[c.imageLast], intact[c.imageLast]);
    restored.replace(c.imageFirst, c.imageLast - c.imageFirst + 1, intact, c.imageFirst,
                     c.imageLast - c.imageFirst + 1);
  }
  EXPECT_TRUE(restored == intact) << "bytes changed outside the reported runs";

  if (v.fsckJudges && k.fsckSees) {
    EXPECT_FALSE(Fsck(image).ok);
  }
  ExpectDestroyedRecords(k, report, intact, facts, known);
  WriteFileBytes(image, intact);
}

TEST_P(DamageKinds, EachKindDamagesOnlyWhatItReportsOrRefusesAndTouchesNothing) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  const VolumeCase& v = GetParam();
  TempDir dir;
  const std::string image = MakeImage(v, dir);
  const std::string intact = ReadFileBytes(image);
  const VolumeFacts facts = ReadFacts(intact);
  if (v.fsckJudges) {
    ASSERT_TRUE(Fsck(image).ok);
  }

  // The items of the intact volume, by hfsfixture list and (where it reads the volume) fls.
  // fls shows a file hard link by its inode.
  std::set<uint64_t> known = {1, 2};
  std::set<uint64_t> tsk = {1, 2};
  if (v.tskReads)
    for (const FlsEntry& e : Fls(image)) tsk.insert(e.inode);
  for (const Listed& item : List(image)) {
    known.insert(item.cnid);
    if (v.tskReads) {
      EXPECT_TRUE(tsk.count(item.kind == "hardlink" ? item.target : item.cnid)) << item.path;
    }
  }

  // Kinds run side by side, each worker on its own copy (a kind costs a loop device and fsck).
  std::vector<const KindCase*> kinds;
  for (const KindCase& k : KindCases())
    if (v.everyKind || kVariantKinds.count(k.kind)) kinds.push_back(&k);
  std::vector<std::thread> workers;
  for (size_t w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const std::string copy = dir / ("copy" + std::to_string(w) + ".img");
      WriteFileBytes(copy, intact);
      for (size_t i = w; i < kinds.size(); i += kWorkers) CheckKind(v, *kinds[i], copy, intact, facts, known);
    });
  }
  for (std::thread& t : workers) t.join();
}

INSTANTIATE_TEST_SUITE_P(Volumes, DamageKinds, ::testing::ValuesIn(kVolumes),
                         [](const ::testing::TestParamInfo<VolumeCase>& info) { return std::string(info.param.name); });

// ---- Choices, refusals and the other trees ----------------------------------------------------

std::set<int64_t> ChangedNodes(const DamageReport& report) {
  std::set<int64_t> nodes;
  for (const DamageChange& c : report.changes) nodes.insert(c.node);
  return nodes;
}

TEST(HfsFixtureDamage, TheSeedAndNodeDecideWhereAndARefusalTouchesNothing) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir dir;
  const std::string image = MakeImage(kVolumes[0], dir);
  const std::string intact = ReadFileBytes(image);

  // One seed, one outcome; other seeds pick other leaves; --node picks that one.
  const DamageReport first = DamageImage(image, "zero-leaf", {std::nullopt, 11, ""});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const std::string firstBytes = ReadFileBytes(image);
  WriteFileBytes(image, intact);
  const DamageReport again = DamageImage(image, "zero-leaf", {std::nullopt, 11, ""});
  EXPECT_TRUE(ReadFileBytes(image) == firstBytes);
  EXPECT_EQ(ChangedNodes(again), ChangedNodes(first));
  EXPECT_EQ(again.DestroyedItems(), first.DestroyedItems());
  WriteFileBytes(image, intact);
  std::set<int64_t> picked;
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    const DamageReport r = DamageImage(image, "zero-leaf", {std::nullopt, seed, ""});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(ChangedNodes(r).size(), 1u);
    picked.insert(*ChangedNodes(r).begin());
    WriteFileBytes(image, intact);
  }
  ASSERT_GT(picked.size(), 1u);
  for (int64_t node : {*picked.begin(), *picked.rbegin()}) {
    const DamageReport r = DamageImage(image, "zero-leaf", {uint32_t(node), 1, ""});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ChangedNodes(r), std::set<int64_t>{node});
    WriteFileBytes(image, intact);
  }

  struct Refusal {
    std::vector<std::string> args;
    int exitCode;
  };
  const Refusal refusals[] = {
      {{"zero-leaf", "--node", "0"}, 3},       // the header node is no leaf
      {{"zero-leaf", "--node", "999999"}, 3},  // past the catalog's end
      {{"zero-index-node", "--node", std::to_string(*picked.begin())}, 3},
      {{"zero-leaf", "--tree", "extents"}, 3},        // the extents tree is empty
      {{"bad-record-type", "--tree", "extents"}, 3},  // extents records have no type
      {{"destroy-root-folder", "--tree", "attributes"}, 3},
      {{"zero-volume-header", "--node", "1"}, 3},  // picks no node
      {{"no-such-kind"}, 2},
      {{"zero-leaf", "--seed", "many"}, 2},
      {{"zero-leaf", "--tree", "bitmap"}, 2},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> args = {"damage", image};
    args.insert(args.end(), r.args.begin(), r.args.end());
    SCOPED_TRACE(args[2] + (args.size() > 3 ? " " + args[3] + " " + args[4] : ""));
    const CommandResult run = RunHfsFixture(args);
    EXPECT_EQ(run.exitCode, r.exitCode) << run.err;
    EXPECT_TRUE(run.out.empty());
    EXPECT_TRUE(ReadFileBytes(image) == intact);
  }
}

TEST(HfsFixtureDamage, AttributeRecordsOfADamagedAttributesLeafAreReportedByOwner) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir dir;
  const std::string image = MakeImage(kVolumes[0], dir);
  std::set<uint32_t> owners;
  for (const auto& [key, value] : ReadAttributeValues(image)) owners.insert(key.first);
  ASSERT_EQ(owners.size(), 18u);

  // The few attributes fill one leaf, which is also the first.
  const DamageReport report = DamageImage(image, "zero-first-leaf", {std::nullopt, 1, "attributes"});
  ASSERT_EQ(report.exitCode, 0) << report.err;
  std::set<uint32_t> destroyed;
  for (const DestroyedRecord& d : report.destroyed) {
    EXPECT_EQ(d.what, "attribute");
    destroyed.insert(d.cnid);
  }
  EXPECT_EQ(destroyed, owners);
  EXPECT_TRUE(report.DestroyedItems().empty());
  EXPECT_FALSE(Fsck(image).ok);
}

TEST(HfsFixtureDamage, NodesOfACatalogInOverflowExtentsAreFoundWhereTheyLie) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir dir;
  const std::string image = MakeImage(kVolumes[0], dir);
  const std::vector<std::string> before = FlsLines(image);
  const std::vector<uint32_t> where = SpreadCatalogBackwards(image);
  // The Sleuth Kit reads the spread catalog as it read the plain one (fsck.hfsplus stops at the
  // catalog's header node with "Invalid B-tree node size" on this layout).
  ASSERT_EQ(FlsLines(image), before);
  const std::string intact = ReadFileBytes(image);
  const uint32_t blockSize = BE32(intact, 1024 + 40);
  const uint32_t nodeSize = ReadFacts(intact).catalogNodeSize;
  size_t pastEight = 0;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    const DamageReport r = DamageImage(image, "zero-leaf", {std::nullopt, seed, ""});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const DamageChange& c : r.changes) {
      const uint64_t fileByte = uint64_t(c.node) * nodeSize + c.first;
      ASSERT_LT(fileByte / blockSize, where.size());
      EXPECT_EQ(c.imageFirst, uint64_t(where[fileByte / blockSize]) * blockSize + fileByte % blockSize) << c.node;
      if (fileByte / blockSize >= 8) ++pastEight;
    }
    EXPECT_FALSE(r.destroyed.empty());  // a leaf may hold only threads
    WriteFileBytes(image, intact);
  }
  EXPECT_GT(pastEight, 0u);

  // The overflow records themselves, when their leaf goes.
  const DamageReport extents = DamageImage(image, "zero-leaf", {std::nullopt, 1, "extents"});
  ASSERT_EQ(extents.exitCode, 0) << extents.err;
  std::set<std::string> expected;
  for (size_t first = 8; first < where.size(); first += 8)
    expected.insert("extents cnid 4 fork data start " + std::to_string(first));
  std::set<std::string> destroyed;
  for (const DestroyedRecord& d : extents.destroyed) destroyed.insert(d.line);
  EXPECT_EQ(destroyed, expected);
}

TEST(HfsFixtureDamage, TheIndexKindsTakeTheirNodesOfADeepCatalog) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir dir;
  const std::string image = UnpackImage(MacMadeImage("hfsp-many2.img"), dir);  // 15,000 files
  const std::string intact = ReadFileBytes(image);
  std::map<std::string, DamageReport> reports;
  for (const char* kind : {"zero-root-node", "zero-index-node", "zero-all-index-nodes"}) {
    SCOPED_TRACE(kind);
    reports[kind] = DamageImage(image, kind);
    ASSERT_EQ(reports[kind].exitCode, 0) << reports[kind].err;
    EXPECT_TRUE(reports[kind].destroyed.empty());
    EXPECT_FALSE(Fsck(image).ok);
    WriteFileBytes(image, intact);
  }
  const std::set<int64_t> all = ChangedNodes(reports["zero-all-index-nodes"]);
  const std::set<int64_t> root = ChangedNodes(reports["zero-root-node"]);
  const std::set<int64_t> below = ChangedNodes(reports["zero-index-node"]);
  EXPECT_GT(all.size(), 2u);
  ASSERT_EQ(root.size(), 1u);
  ASSERT_EQ(below.size(), 1u);
  EXPECT_NE(root, below);
  EXPECT_TRUE(all.count(*root.begin()));
  EXPECT_TRUE(all.count(*below.begin()));
  // The root is the node the catalog's header names.
  const uint64_t headerNode = uint64_t(BE32(intact, 1024 + 272 + 16)) * BE32(intact, 1024 + 40);
  EXPECT_EQ(uint64_t(*root.begin()), BE32(intact, headerNode + 16));
}

}  // namespace
}  // namespace bwtest
