// The scavenging stage over volumes damaged by hfsfixture damage in each of its ways: the
// harvest still holds every record whose bytes survive on the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <map>
#include <sstream>

#include "DamageTool.h"
#include "HfsFixtureTool.h"
#include "LoopDevice.h"
#include "ScavengerStatusCodes.h"
#include "StageVolumes.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"

using namespace scavtest;

namespace {

// A populated volume with fragmented forks (extents records), a catalog in overflow extents
// and extended attributes, so that every special file has nodes to damage.
std::string DamageSubject(const bwtest::TempDir& dir) {
  const std::string root = dir / "tree";
  EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
  for (int f = 0; f < 5; ++f) {
    const std::string folder = root + "/folder " + std::to_string(f);
    EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (int i = 0; i < 40; ++i) {
      const std::string file = folder + "/a file with a longer name " + std::to_string(i);
      // Most files take a block or two; every tenth needs overflow extents when fragmented.
      std::ofstream(file) << std::string(i % 10 == 0 ? 40000 : size_t(i % 7) * 700 + 100, char('a' + i % 26));
      if (i % 4 == 0) {
        const std::string value(size_t(20 + i), 'v');
        setxattr(file.c_str(), ("user.note" + std::to_string(i)).c_str(), value.data(), value.size(), 0);
      }
    }
  }
  const std::string image = dir / "subject.img";
  bwtest::CreateSparseFile(image, 12ull << 20);
  const bwtest::CommandResult made =
      bwtest::RunCommand({"mkfs.hfsplus", "-b", "4096", "-c", "c=8", "-n", "c=4096", "-v", "Damaged", image});
  EXPECT_EQ(made.exitCode, 0) << made.err;
  const bwtest::CommandResult populate = bwtest::RunHfsFixture({"populate", image, root, "--fragment", "1"});
  EXPECT_EQ(populate.exitCode, 0) << populate.err;
  return image;
}

// Writes bytes over the file at to, keeping the file itself (a loop device may hold it).
void CopyInPlace(const std::string& bytes, const std::string& to) {
  std::fstream out(to, std::ios::in | std::ios::out | std::ios::binary);
  if (!out) out.open(to, std::ios::out | std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  ASSERT_TRUE(out.good());
}

struct Harvest {
  std::set<uint32_t> items, threads;
  std::set<std::tuple<uint32_t, uint8_t, uint32_t>> extents;
  std::set<std::tuple<uint32_t, uint32_t, std::u16string>> attributes;
};

Harvest Read(const StageRun& run) {
  Harvest h;
  const CatalogHarvest catalog = ReadCatalogHarvest(run.results, true);
  h.items = catalog.items;
  h.threads = catalog.folderThreads;
  h.extents = ExtentKeys(run.results);
  h.attributes = AttributeKeys(run.results);
  return h;
}

// The damage maker's kinds, in its own order: the node kinds first, through bad-node-size,
// then those of the volume header and of single records, which name no tree ("volume").
std::vector<std::string> KindsFor(const std::string& tree) {
  std::vector<std::string> kinds;
  bool nodeKinds = true;
  for (const std::string& kind : bwtest::DamageKindNames()) {
    if (nodeKinds == (tree != "volume")) kinds.push_back(kind);
    if (kind == "bad-node-size") nodeKinds = false;
  }
  return kinds;
}

// Each tree's kinds are split in two halves (even and odd places), so that no one test runs
// long.
struct DamageGroup {
  const char* tree;
  int half;
};

class DamagedVolumes : public ::testing::TestWithParam<DamageGroup> {};

TEST_P(DamagedVolumes, HarvestKeepsWhatSurvives) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  const std::string tree = GetParam().tree;
  const int half = GetParam().half;
  bwtest::TempDir dir;
  const std::string pristine = DamageSubject(dir);
  StageRun intactRun;
  RunStage(pristine, &intactRun);
  ASSERT_EQ(intactRun.status, kNoErr);
  const Harvest intact = Read(intactRun);
  ASSERT_FALSE(intact.extents.empty());
  ASSERT_FALSE(intact.attributes.empty());
  bwtest::LoopDevice pristineLoop(pristine, {.readOnly = true});
  const std::string image = dir / "damaged.img";
  const std::string pristineBytes = bwtest::ReadFileBytes(pristine);
  CopyInPlace(pristineBytes, image);
  bwtest::LoopDevice loop(image, {.readOnly = true});

  const std::vector<std::string> kinds = KindsFor(tree);
  ASSERT_GT(kinds.size(), 10u);
  for (size_t k = size_t(half); k < kinds.size(); k += 2) {
    const std::string& kind = kinds[k];
    {
      SCOPED_TRACE(kind + " in the " + tree);
      // The damaged copy is made over the same file each time, under one loop device.
      CopyInPlace(pristineBytes, image);
      bwtest::DamageOptions options;
      options.tree = tree == "volume" ? "catalog" : tree;
      options.seed = 7;
      const bwtest::DamageReport report = bwtest::DamageImage(image, kind, options);
      if (report.exitCode == 3) continue;  // the kind does not apply here
      ASSERT_EQ(report.exitCode, 0) << report.err;

      // The header the session's validator would give: the intact one.
      ASSERT_EQ(bwtest::RunCommand({"blockdev", "--flushbufs", loop.Path()}).exitCode, 0);
      StageRun run;
      RunStageOnDevice(loop.Name(), &run, false, 0, pristineLoop.Name());
      if (run.status != kNoErr) {
        // Only a catalog none of whose nodes survive may end the stage.
        EXPECT_EQ(run.status, kScavAllNodesEmpty) << "private code " << run.privateCode;
        continue;
      }
      const Harvest damaged = Read(run);
      const std::set<uint32_t> lostItems = report.DestroyedItems();
      const std::set<uint32_t> lostThreads = report.DestroyedThreads();
      std::set<std::tuple<uint32_t, uint8_t, uint32_t>> lostExtents;
      std::set<uint32_t> lostAttributeOwners;
      // Records of a kind the damage maker could not tell: each may be any record of its file.
      std::map<std::string, size_t> unknownLost;
      for (const bwtest::DestroyedRecord& d : report.destroyed) {
        std::istringstream in(d.line);
        std::string word;
        if (d.what == "extents") {
          // "extents cnid N fork data|rsrc start B"
          std::string fork;
          uint32_t cnid = 0, start = 0;
          in >> word >> word >> cnid >> word >> fork >> word >> start;
          lostExtents.emplace(cnid, fork == "data" ? 0 : 0xFF, start);
        } else if (d.what == "attribute") {
          lostAttributeOwners.insert(d.cnid);
        } else if (d.what == "record") {
          std::string file;
          in >> word >> word >> file;  // "record of FILE node N at byte B"
          ++unknownLost[file];
        }
      }
      std::vector<std::string> missingCatalog, missingExtents, missingAttributes;
      for (uint32_t cnid : intact.items)
        if (!lostItems.count(cnid) && !damaged.items.count(cnid)) missingCatalog.push_back("item " + std::to_string(cnid));
      for (uint32_t cnid : intact.threads)
        if (!lostThreads.count(cnid) && !damaged.threads.count(cnid))
          missingCatalog.push_back("folder thread " + std::to_string(cnid));
      for (const auto& key : intact.extents)
        if (!lostExtents.count(key) && !damaged.extents.count(key))
          missingExtents.push_back("extents of " + std::to_string(std::get<0>(key)) + " at " +
                                   std::to_string(std::get<2>(key)));
      for (const auto& key : intact.attributes)
        if (!lostAttributeOwners.count(std::get<0>(key)) && !damaged.attributes.count(key))
          missingAttributes.push_back("attribute of " + std::to_string(std::get<0>(key)));
      auto show = [](const std::vector<std::string>& v) {
        std::string text;
        for (const std::string& s : v) text += s + "; ";
        return text;
      };
      // A special file whose own overflow extents are lost cannot be read past its header's
      // extents: its records there are out of reach, though their bytes survive.
      auto lostOverflowOf = [&](uint32_t fileID) {
        for (const auto& key : lostExtents)
          if (std::get<0>(key) == fileID) return true;
        return false;
      };
      if (!lostOverflowOf(4)) {
        EXPECT_LE(missingCatalog.size(), unknownLost["catalog"]) << show(missingCatalog);
      }
      EXPECT_LE(missingExtents.size(), unknownLost["extents"]) << show(missingExtents);
      if (!lostOverflowOf(8)) {
        EXPECT_LE(missingAttributes.size(), unknownLost["attributes"]) << show(missingAttributes);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, DamagedVolumes,
                         ::testing::Values(DamageGroup{"catalog", 0}, DamageGroup{"catalog", 1},
                                           DamageGroup{"extents", 0}, DamageGroup{"extents", 1},
                                           DamageGroup{"attributes", 0}, DamageGroup{"attributes", 1},
                                           DamageGroup{"volume", 0}, DamageGroup{"volume", 1}),
                         [](const auto& info) {
                           return std::string(info.param.tree) + (info.param.half == 0 ? "Even" : "Odd");
                         });

}  // namespace
