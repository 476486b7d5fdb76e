// The differential rebuild check: a real volume is damaged (a kind of the damage maker with a
// seed), The Sleuth Kit and 7-Zip read what they still can on the damaged copy, and the copy is
// rebuilt with write-back by `bwclient rebuild`'s conversation, held in this process with a
// server whose session works on the image file itself. Then fsck.hfsplus -fn must accept
// it, everything the readers read before must read again (at its place, or moved beneath the
// rescue folders), and a second rebuild must find nothing to repair.
//
// The suite runs a few seeds per case. testing/diff-rebuild.sh runs many (BW_DIFF_SEEDS seeds
// per case from BW_DIFF_FIRST_SEED, keeping each failing damaged image in BW_DIFF_KEEP).
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "DamageTool.h"
#include "Fixtures.h"
#include "Judges.h"
#include "ReadableView.h"
#include "RescueVolumes.h"
#include "SkipReasons.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "protocol/BuilderReportItems.h"

namespace {

constexpr const char kIntactTrustLine[] = "item 8000/8001 sub 8000001: volume";

enum class DiffBase { Small, Keramics, Populated, Full };

const char* DiffBaseName(DiffBase base) {
  switch (base) {
    case DiffBase::Small: return "hfsp-small";
    case DiffBase::Keramics: return "keramics";
    case DiffBase::Populated: return "populated";
    case DiffBase::Full: return "full";
  }
  return "?";
}

std::string MakeBase(DiffBase base, const bwtest::TempDir& dir) {
  const auto mac = [&](const char* name) {
    const std::string unpacked = bwtest::UnpackImage(bwtest::MacMadeImage(name), dir);
    const std::string image = dir / "base.img";
    if (rename(unpacked.c_str(), image.c_str()) != 0) throw std::runtime_error("rename");
    return image;
  };
  switch (base) {
    case DiffBase::Small: return mac("hfsp-small.img");
    case DiffBase::Keramics: return mac("hfsplus_zlib.partition4.hfs");
    case DiffBase::Populated: return bwtest::MakeRescueBase(bwtest::RescueBase::Populated, dir);
    case DiffBase::Full: return bwtest::MakeRescueBase(bwtest::RescueBase::Full, dir);
  }
  throw std::runtime_error("unknown base");
}

// The files and folders a run reported an attribute repaired for, from its report lines
// ("item N/N+1 sub S: file ID").
std::set<uint64_t> AttributeRepairIDs(const std::vector<std::string>& reports) {
  std::set<uint64_t> ids;
  for (const std::string& line : reports) {
    for (const auto& [item, subject] : {std::pair{reportitem::kFileAttributeRepaired, "file"},
                                        std::pair{reportitem::kFolderAttributeRepaired, "folder"}}) {
      const std::string prefix = "item " + std::to_string(item.number) + "/" + std::to_string(item.number + 1) + " ";
      const std::string named = std::string(": ") + subject + " ";
      const size_t at = line.find(named);
      if (line.rfind(prefix, 0) != 0 || at == std::string::npos) continue;
      const std::string id = line.substr(at + named.size());
      if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) ids.insert(std::stoull(id));
    }
  }
  return ids;
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const unsigned long long v = strtoull(text, &end, 10);
  return *end == '\0' ? v : fallback;
}

struct DiffCase {
  DiffBase base;
  const char* kind;
  const char* tree;  // "" for the catalog
  uint64_t seed;     // the suite's own seed (the long run takes its seeds from the environment)
  std::vector<uint64_t> alsoSeeds = {};  // seeds the suite runs as well: ones on which a fault was found
};

void PrintTo(const DiffCase& c, std::ostream* os) { *os << DiffBaseName(c.base) << " " << c.kind << " " << c.tree; }

class DiffRebuild : public ::testing::TestWithParam<DiffCase> {
 protected:
  void SetUp() override {
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    if (!bwtest::Have7Zip()) GTEST_SKIP() << bwtest::kSkipNeedsProgram << ": 7z (p7zip-full) is not installed";
  }

  // One seed: the problems found, empty when the rebuild kept its promise.
  std::vector<std::string> RunSeed(const std::string& base, const bwtest::ReadableView& original, const DiffCase& c,
                                   uint64_t seed, bool* applied) {
    std::vector<std::string> problems;
    const std::string damaged = dir / "damaged.img";
    unlink(damaged.c_str());
    const bwtest::CommandResult copy = bwtest::RunCommand({"cp", "--sparse=always", base, damaged});
    if (copy.exitCode != 0) return {"cp: " + copy.err};
    bwtest::DamageOptions options;
    options.seed = seed;
    options.tree = c.tree;
    const bwtest::DamageReport damage = bwtest::DamageImage(damaged, c.kind, options);
    *applied = damage.exitCode == 0;
    if (damage.exitCode == 3) return {};
    if (damage.exitCode != 0) return {"damage: " + damage.err};
    const std::string damagedBytes = bwtest::ReadFileBytes(damaged);
    const bwtest::ReadableView before = bwtest::ReadVolumeView(damaged, dir.Path());

    const bwtest::RescueRun first = bwtest::RebuildImage(damaged);
    if (first.run.exitCode != 0) {
      problems.push_back("the rebuild failed (" + std::to_string(first.run.exitCode) + "):\n" + first.run.out);
      if (bwtest::ReadFileBytes(damaged) != damagedBytes) problems.push_back("the failed rebuild wrote to the volume");
    } else {
      const bwtest::FsckVerdict verdict = bwtest::Fsck(damaged);
      if (!verdict.ok) problems.push_back("fsck.hfsplus -fn:\n" + verdict.output + first.run.out);
      const bwtest::ReadableView after = bwtest::ReadVolumeView(damaged, dir.Path());
      const std::vector<std::string> rescue = {first.rescuedFolder.empty() ? "Rescued Items" : first.rescuedFolder};
      const std::vector<std::string> damagedFolder = {first.damagedFolder.empty() ? "Damaged Items"
                                                                                    : first.damagedFolder};
      const std::set<uint64_t> repairs = AttributeRepairIDs(first.reports);
      const std::vector<std::string> lost =
          bwtest::CompareReadable(before, after, rescue, damagedFolder, &original, &repairs);
      problems.insert(problems.end(), lost.begin(), lost.end());
      if (!lost.empty()) problems.push_back(first.run.out);
      const bwtest::RescueRun second = bwtest::RebuildImage(damaged);
      if (second.run.exitCode != 0 || second.reports.size() != 1 || second.reports.front() != kIntactTrustLine)
        problems.push_back("the second rebuild found more:\n" + second.run.out);
    }
    if (!problems.empty()) {
      if (const char* keep = getenv("BW_DIFF_KEEP"); keep && *keep) {
        std::string name = std::string(keep) + "/" + DiffBaseName(c.base) + "-" + c.kind + (*c.tree ? "-" : "") +
                           c.tree + "-seed" + std::to_string(seed) + ".img";
        bwtest::WriteFileBytes(name, damagedBytes);
        problems.push_back("damaged image kept as " + name);
      }
    }
    return problems;
  }

  bwtest::TempDir dir;
};

TEST_P(DiffRebuild, EverythingReadableComesBack) {
  const DiffCase& c = GetParam();
  const std::string base = MakeBase(c.base, dir);
  const bwtest::ReadableView original = bwtest::ReadVolumeView(base, dir.Path());
  const uint64_t count = EnvNumber("BW_DIFF_SEEDS", 0);
  std::vector<uint64_t> seeds;
  if (count) {
    const uint64_t firstSeed = EnvNumber("BW_DIFF_FIRST_SEED", 1);
    for (uint64_t seed = firstSeed; seed < firstSeed + count; ++seed) seeds.push_back(seed);
  } else {
    seeds.push_back(c.seed);
    seeds.insert(seeds.end(), c.alsoSeeds.begin(), c.alsoSeeds.end());
  }
  size_t applied = 0;
  for (const uint64_t seed : seeds) {
    SCOPED_TRACE(std::string(DiffBaseName(c.base)) + " damaged by " + c.kind + " " + c.tree + " seed " +
                 std::to_string(seed));
    bool didApply = false;
    const std::vector<std::string> problems = RunSeed(base, original, c, seed, &didApply);
    applied += didApply ? 1 : 0;
    std::string listed;
    for (size_t i = 0; i < problems.size() && i < 30; ++i) listed += problems[i] + "\n";
    EXPECT_TRUE(problems.empty()) << listed;
  }
  EXPECT_GT(applied, 0u) << "the damage applied on no seed";
}

// Random damage inside records and nodes of the catalog, extents and attributes files of
// Mac-made volumes (hard links, a symbolic link, attributes, a resource fork) and of populated
// volumes (fragmented files with overflow records) and full volumes.
INSTANTIATE_TEST_SUITE_P(
    Rescue, DiffRebuild,
    // Seed 6: the root folder's record damaged, its thread sound.
    ::testing::Values(DiffCase{DiffBase::Small, "flip-leaf-bytes", "", 1, {6}},
                      // Seed 54: a thread's name length damaged to run over the records after it.
                      DiffCase{DiffBase::Keramics, "flip-leaf-bytes", "", 2, {54}},
                      // Seed 19: bad extents past an attribute fork's value. Seed 11: two
                      // inline values with their type word and one value byte damaged each.
                      DiffCase{DiffBase::Keramics, "flip-leaf-bytes", "attributes", 1, {19, 11}},
                      // Seed 4: a bad count in a middle extent of an overflow record. Seed 20:
                      // an extent's start moved to a free block, its count sound.
                      DiffCase{DiffBase::Populated, "flip-leaf-bytes", "extents", 1, {4, 20}},
                      DiffCase{DiffBase::Small, "shuffle-records", "", 1},
                      DiffCase{DiffBase::Populated, "zero-range", "", 1},
                      DiffCase{DiffBase::Full, "garbage-nodes", "", 1}),
    [](const auto& info) {
      std::string name = std::string(DiffBaseName(info.param.base)) + "_" + info.param.kind + "_" + info.param.tree;
      for (char& ch : name)
        if (!isalnum(uint8_t(ch))) ch = '_';
      return name;
    });

}  // namespace
