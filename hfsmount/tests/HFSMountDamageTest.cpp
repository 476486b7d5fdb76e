// Every kind of hfsfixture damage on populated HFS Plus and HFSX volumes, a wrapped volume and
// classic HFS: bwhfsmount either refuses the volume with a reason, or mounts it, and then a
// walk and a read of every file end in time, damaged items answer I/O errors, what reads
// matches what the judges read, the program stays up with bounded memory, and the image is
// unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <tuple>

#include "HfsFixtureTool.h"
#include "Judges.h"
#include "MountSupport.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

constexpr int kWalkSeconds = 60;
constexpr size_t kMaxReadFiles = 120;
constexpr int kJudgeSeconds = 20;   // fls loops on some damaged catalogs
// Damage The Sleuth Kit never ends a walk of (it spins on the catalog's leaf chain, printing
// nothing): it has nothing to compare with, and waiting out its time limit for each volume
// only cost time.
constexpr const char* kJudgeNeverEnds[] = {"leaf-chain-loop"};
constexpr size_t kMaxJudgedFiles = 10;
constexpr uint64_t kMaxServerKiB = 256 * 1024;

// The kinds hfsfixture damage prints under "Kinds:" in its help.
std::vector<std::string> DamageKinds() {
  CommandResult help = RunHfsFixture({"damage", "--help"});
  std::vector<std::string> kinds;
  std::stringstream in(help.out + help.err);
  bool listing = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "Kinds:") {
      listing = true;
    } else if (listing && line.size() > 2 && line[0] == ' ' && line[2] != ' ') {
      kinds.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  return kinds;
}

// The kinds in groups by what they damage. Each group on each base is a test of its own, so that
// CTest runs them side by side; a test of every kind alone would start the program once for each
// kind, which costs more than it spreads. The test below keeps the groups equal to the tool's
// kinds.
struct KindGroup {
  const char* name;
  std::vector<const char*> kinds;
};

const std::vector<KindGroup> kKindGroups = {
    {"WholeNodes",
     {"zero-header-node", "zero-index-node", "zero-root-node", "zero-all-index-nodes", "zero-leaf",
      "zero-first-leaf", "garbage-nodes", "flip-bits", "zero-all-nodes"}},
    {"NodeFields",
     {"bad-node-kind", "bad-node-height", "bad-record-count", "bad-node-links", "leaf-chain-loop",
      "broken-leaf-chain", "cross-linked-leaves", "bad-node-size"}},
    {"Records",
     {"offsets-out-of-order", "keys-out-of-order", "bad-record-type", "bad-key-length", "flip-leaf-bytes",
      "zero-range", "shuffle-records"}},
    {"TreeHeaders",
     {"bad-first-leaf", "bad-last-leaf", "bad-leaf-count", "zero-extents-header", "zero-attributes-header"}},
    {"VolumeHeader",
     {"zero-volume-header", "bad-catalog-extents", "catalog-extents-past-end", "catalog-extents-short",
      "zero-attributes-fork"}},
    {"Items",
     {"destroy-folder-record", "destroy-root-folder", "wrong-valence", "duplicate-cnid", "cross-linked-files",
      "extent-past-end"}},
};

TEST(HFSMountDamageKinds, EveryKindOfTheToolIsCheckedOnEveryBase) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  std::vector<std::string> tool = DamageKinds();
  std::vector<std::string> grouped;
  for (const KindGroup& group : kKindGroups) grouped.insert(grouped.end(), group.kinds.begin(), group.kinds.end());
  ASSERT_GT(tool.size(), 30u);
  std::sort(tool.begin(), tool.end());
  std::sort(grouped.begin(), grouped.end());
  EXPECT_EQ(tool, grouped) << "kKindGroups must name each kind hfsfixture damage makes, once";
}

enum class Base { HFSPlus, HFSX, Wrapped, ClassicHFS };

// The base volume of a kind, made in dir.
std::string MakeBase(Base base, const TempDir& dir) {
  const std::string image = dir / "base.img";
  if (base == Base::ClassicHFS) {
    std::vector<HfsItem> items;
    for (int f = 0; f < 6; ++f) {
      const std::string folder = "Folder" + std::to_string(f);
      items.push_back({folder, true, ""});
      for (int i = 0; i < 12; ++i)
        items.push_back({folder + ":file" + std::to_string(i), false, std::string(300 * (i + 1), char('a' + i))});
    }
    MakeClassicHFSWithFiles(image, 4ull << 20, "Damaged", items);
    return image;
  }
  VolumeSpec spec;
  spec.kind = base == Base::HFSX ? VolumeKind::CaseSensitive : base == Base::Wrapped ? VolumeKind::Wrapped
                                                                                       : VolumeKind::Plain;
  spec.sizeBytes = 16ull << 20;
  spec.blockSize = 4096;
  MakeVolume(image, spec);
  if (base == Base::Wrapped) return image;  // populate takes plain volumes only
  const std::string source = dir / "source";
  for (int f = 0; f < 8; ++f) {
    const std::string folder = source + "/folder" + std::to_string(f);
    std::filesystem::create_directories(folder + "/inner");
    for (int i = 0; i < 30; ++i)
      WriteFileBytes(folder + "/file" + std::to_string(i), std::string(97 * (i + 1), char('A' + f)));
    WriteFileBytes(folder + "/inner/big", std::string(200000, char('0' + f)));
  }
  CommandResult r = RunHfsFixture({"populate", image, source, "--fragment", "1"});
  if (r.exitCode != 0) throw std::runtime_error("populate failed: " + r.err);
  return image;
}

const char* BaseName(Base base) {
  switch (base) {
    case Base::HFSPlus: return "HFSPlus";
    case Base::HFSX: return "HFSX";
    case Base::Wrapped: return "Wrapped";
    default: return "ClassicHFS";
  }
}

// Modification time and size of a file, for telling builds apart.
std::string FileStamp(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "none";
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "." +
         std::to_string(st.st_size);
}

// The base volume of a kind is made once for all the kinds' tests (each runs in a process of
// its own under CTest) and kept beside the test program, named by the builds of this program and
// of hfsfixture that made it; a test copies it. Where that folder cannot be written, the base
// is made in base's own folder for this test alone.
std::string SharedBase(Base base, const TempDir& own) {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return MakeBase(base, own);
  const std::filesystem::path folder = program.parent_path() / "hfsmount-damage-bases";
  const std::string stamp = FileStamp(program.string()) + "-" + FileStamp(HfsFixtureTool()) + "-" +
                            FileStamp("/usr/sbin/mkfs.hfsplus") + "-" + FileStamp("/usr/bin/hformat");
  const std::filesystem::path kept =
      folder / (std::string(BaseName(base)) + "-" + std::to_string(std::hash<std::string>{}(stamp)) + ".img");
  if (std::filesystem::is_regular_file(kept, ec)) return kept.string();
  const std::string made = MakeBase(base, own);
  std::filesystem::create_directories(folder, ec);
  // Copied under a name of this process, then renamed: a test never sees half a base.
  const std::filesystem::path partial = kept.string() + "." + std::to_string(getpid());
  if (!ec) std::filesystem::copy_file(made, partial, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::rename(partial, kept, ec);
  if (ec) {
    std::filesystem::remove(partial, ec);
    return made;
  }
  // Bases of earlier builds of this kind go.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path() != kept && name.rfind(std::string(BaseName(base)) + "-", 0) == 0 &&
        name.size() > 4 && name.compare(name.size() - 4, 4, ".img") == 0)
      std::filesystem::remove(entry.path(), ec);
  }
  return kept.string();
}

struct WalkResult {
  bool finished = false;
  std::vector<std::pair<std::string, uint64_t>> files;   // path below the mount, inode
};

// find through the mount in a child, so that a hang shows as a time-out.
WalkResult WalkInChild(const std::string& point) {
  WalkResult w;
  CommandResult r = RunCommand({"find", point, "-printf", "%y %i %P\\n"}, {}, kWalkSeconds);
  w.finished = r.exitCode == 0 || r.exitCode == 1;
  std::stringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 4 || line[0] != 'f') continue;
    const size_t sp = line.find(' ', 2);
    if (sp == std::string::npos) continue;
    w.files.push_back({line.substr(sp + 1), std::stoull(line.substr(2, sp - 2))});
  }
  return w;
}

void CheckDamage(Base base, const std::string& baseImage, const std::string& kind) {
  SCOPED_TRACE(kind);
  TempDir dir;
  const std::string image = dir / "damaged.img";
  std::filesystem::copy_file(baseImage, image);
  CommandResult damaged = RunHfsFixture({"damage", image, kind});
  if (damaged.exitCode == 3) return;  // the kind does not apply to this volume
  ASSERT_EQ(damaged.exitCode, 0) << damaged.err;
  const std::string before = Digest(image);
  {
    HFSMount mount(image, dir, true, kWalkSeconds);
    if (!mount.Mounted()) {
      // Refused, in time, with the reason.
      EXPECT_EQ(mount.Result().exitCode, 1) << mount.Result().err;
      EXPECT_NE(mount.Result().err.find("bwhfsmount: " + mount.Loop().Path() + ": "), std::string::npos)
          << mount.Result().err;
      return;
    }
    const WalkResult walk = WalkInChild(mount.Point());
    ASSERT_TRUE(walk.finished) << "the walk did not end";
    std::map<std::string, std::string> read;
    for (size_t i = 0; i < walk.files.size() && i < kMaxReadFiles; ++i) {
      std::string bytes;
      const int e = ReadWhole(mount / walk.files[i].first, &bytes);
      if (e == 0) {
        read[walk.files[i].first] = bytes;
      } else {
        EXPECT_EQ(e, EIO) << walk.files[i].first;
      }
    }
    // Still serving, within bounded memory.
    struct statvfs sv {};
    EXPECT_EQ(statvfs(mount.Point().c_str(), &sv), 0) << "the program is gone";
    EXPECT_LT(mount.ServerPeakKiB(), kMaxServerKiB);

    // What read agrees with the judges where they read the same item.
    size_t judged = 0;
    if (base == Base::ClassicHFS) {
      for (const auto& [path, bytes] : read) {
        if (judged++ >= kMaxJudgedFiles) break;
        std::string hfsPath = path;
        for (char& c : hfsPath)
          if (c == '/') c = ':';
        try {
          EXPECT_EQ(bytes, HfsCat(image, hfsPath)) << path;
        } catch (const std::exception&) {
          // hfsutils cannot read it either
        }
      }
    } else if (std::find(std::begin(kJudgeNeverEnds), std::end(kJudgeNeverEnds), kind) == std::end(kJudgeNeverEnds)) {
      Tree judgedTree;
      try {
        judgedTree = FlsTree(image, kJudgeSeconds);
      } catch (const std::exception&) {
        // The Sleuth Kit cannot read the volume: nothing to compare with.
      }
      // The first files both read, by icat in one batch.
      std::vector<const std::pair<const std::string, std::string>*> compared;
      std::vector<uint64_t> inodes;
      for (const auto& [path, inode] : walk.files) {
        auto it = judgedTree.find(path);
        auto got = read.find(path);
        if (it == judgedTree.end() || it->second.inode != inode || got == read.end()) continue;
        if (judged++ >= kMaxJudgedFiles) break;
        compared.push_back(&*got);
        inodes.push_back(inode);
      }
      const std::vector<IcatRead> judges = IcatMany(image, inodes, 0, kJudgeSeconds);
      for (size_t i = 0; i < compared.size(); ++i) {
        if (!judges[i].ok) continue;
        const std::string& icat = judges[i].bytes;
        const auto& [path, bytes] = *compared[i];
        EXPECT_TRUE(bytes == icat) << path << ": " << bytes.size() << " bytes, icat " << icat.size();
      }
    }
    EXPECT_TRUE(mount.Unmount());
  }
  EXPECT_EQ(Digest(image), before);
}

class HFSMountDamage : public ::testing::TestWithParam<std::tuple<Base, size_t>> {};

TEST_P(HFSMountDamage, EveryKindIsRefusedOrReadsWithoutHangOrCrash) {
  BW_REQUIRE_HFS_MOUNT();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  const auto [base, group] = GetParam();
  TempDir baseDir;
  const std::string baseImage = SharedBase(base, baseDir);
  for (const char* kind : kKindGroups[group].kinds) {
    const auto start = std::chrono::steady_clock::now();
    CheckDamage(base, baseImage, kind);
    std::printf("%s: %.1f s\n", kind, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::fflush(stdout);
  }
}

INSTANTIATE_TEST_SUITE_P(Bases, HFSMountDamage,
                         ::testing::Combine(::testing::Values(Base::HFSPlus, Base::HFSX, Base::Wrapped,
                                                              Base::ClassicHFS),
                                            ::testing::Range(size_t(0), kKindGroups.size())),
                         [](const ::testing::TestParamInfo<std::tuple<Base, size_t>>& info) {
                           return std::string(BaseName(std::get<0>(info.param))) + "_" +
                                  kKindGroups[std::get<1>(info.param)].name;
                         });

}  // namespace
}  // namespace bwtest
