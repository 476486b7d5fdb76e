// bwhfsmount mounted for real on loop devices and judged by others: on the Mac-made volumes,
// populated HFS Plus and HFSX volumes, a wrapped volume, classic HFS and directory hard links,
// a walk of the mount is what fls lists, every file's bytes are icat's, its facts istat's, a
// populated volume equals its source folder, and the image is unchanged afterwards. The command
// line takes only a read-only block-device mount, a second mount of a device is refused, and
// the device is held against exclusive opens while mounted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include "DirLinkVolumes.h"
#include "Fixtures.h"
#include "HfsFixtureTool.h"
#include "Judges.h"
#include "MountSupport.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

// Items per volume whose bytes are compared with icat's and facts with istat's (each judge run
// reads the whole catalog, so a large volume is sampled evenly).
constexpr size_t kJudgedItems = 40;

// Files and folders of the tree, their bytes compared with icat's and facts with istat's.
void ExpectMountReadsAsJudged(const HFSMount& mount, const std::string& image, const Tree& tree) {
  const size_t step = std::max<size_t>(1, tree.size() / kJudgedItems);
  size_t index = 0;
  for (const auto& [path, entry] : tree) {
    if (index++ % step != 0) continue;
    if (entry.kind == 'r') {
      std::string bytes;
      ASSERT_EQ(ReadWhole(mount / path, &bytes), 0) << path;
      std::string judged;
      try {
        judged = Icat(image, entry.inode);
      } catch (const std::exception& e) {
        // icat cannot read an empty fork whose file has attributes in fork data; istat shows its size.
        EXPECT_EQ(Istat(image, entry.inode).size, 0u) << path << ": " << e.what();
      }
      EXPECT_TRUE(bytes == judged) << path << ": " << bytes.size() << " bytes";
    }
    {
      SCOPED_TRACE(path);
      const IstatFacts facts = Istat(image, entry.inode);
      struct stat st {};
      ASSERT_EQ(lstat((mount / path).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, facts.mode);
      EXPECT_EQ(st.st_uid, facts.uid);
      EXPECT_EQ(st.st_gid, facts.gid);
      EXPECT_EQ(st.st_mtime, facts.modified);
      EXPECT_EQ(st.st_atime, facts.accessed);
      EXPECT_EQ(st.st_ctime, facts.changed);
      if (entry.kind != 'd') {
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), facts.size);
        EXPECT_EQ(st.st_nlink, facts.links == 0 ? 1u : facts.links);
      }
      if (entry.kind == 'r' && facts.resourceForkSize > 0) {
        EXPECT_EQ(getxattr((mount / path).c_str(), "com.apple.ResourceFork", nullptr, 0),
                  static_cast<ssize_t>(facts.resourceForkSize));
      }
    }
  }
}

// Mounts the image, checks the walk, bytes and facts against the judges, unmounts, and checks
// the image is unchanged and still passes fsck.hfsplus.
void ExpectMountMatchesJudges(const std::string& image, const TempDir& dir) {
  const std::string before = Digest(image);
  {
    HFSMount mount(image, dir);
    ASSERT_TRUE(mount.Mounted()) << mount.Result().err;
    const Tree tree = WalkMount(mount.Point());
    const Tree judged = FlsTree(image);
    EXPECT_EQ(tree.size(), judged.size());
    EXPECT_TRUE(tree == judged) << TreeDifference(tree, judged);
    ExpectMountReadsAsJudged(mount, image, judged);
    struct stat root {};
    ASSERT_EQ(stat(mount.Point().c_str(), &root), 0);
    EXPECT_EQ(root.st_ino, 2u);
    EXPECT_TRUE(mount.Unmount());
  }
  EXPECT_EQ(Digest(image), before);
  const FsckVerdict verdict = Fsck(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
}

TEST(HFSMount, MacMadeVolumesReadAsTheJudgesReadThem) {
  BW_REQUIRE_HFS_MOUNT();
  for (const MacImage& m : MacMadeImages()) {
    SCOPED_TRACE(m.name);
    const auto start = std::chrono::steady_clock::now();
    TempDir dir;
    const std::string image = UnpackImage(m, dir);
    ExpectMountMatchesJudges(image, dir);
    std::printf("%s: %.1f s\n", m.name.c_str(), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

// The source folder populated volumes are made from: hard links, symbolic links, Unicode and
// ':' names, attributes, Finder info and resource forks, owners, modes and dates, a deep tree.
void MakeSource(const std::string& root) {
  namespace fs = std::filesystem;
  auto file = [&](const std::string& rel, const std::string& bytes) { WriteFileBytes(root + "/" + rel, bytes); };
  fs::create_directories(root + "/sub/inner");
  file("plain.txt", "hello, volume\n");
  file("empty", "");
  std::string big(700 * 1024 + 13, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  file("sub/big.bin", big);
  file("Ac\xCC\xA7" "ai\xCC\x81", "accents");              // "Açaí", decomposed as stored
  file("Fun \xF0\x9F\x8C\x88 today", "emoji");               // outside the BMP
  file("\xE8\x9D\x83\xE8\x9D\x80", "ideographs");            // "蝃蝀"
  file("with:colon", "stored with a slash");
  file("sub/inner/linked", "one inode, two names");
  ASSERT_EQ(link((root + "/sub/inner/linked").c_str(), (root + "/linked-too").c_str()), 0);
  ASSERT_EQ(symlink("plain.txt", (root + "/to-plain").c_str()), 0);
  ASSERT_EQ(symlink("sub/inner", (root + "/to-folder").c_str()), 0);
  ASSERT_EQ(symlink("/nowhere/at/all", (root + "/dangling").c_str()), 0);
  std::string deep = root;
  for (int i = 0; i < 30; ++i) {
    deep += "/level" + std::to_string(i);
    fs::create_directory(deep);
  }
  WriteFileBytes(deep + "/bottom", "deep down");
  const std::string attributed = root + "/attributed";
  file("attributed", "has attributes");
  ASSERT_EQ(setxattr(attributed.c_str(), "user.note", "small value", 11, 0), 0);
  // The host's folder keeps all of an item's attributes in one 4 KiB block.
  std::string large(1500, 'L');
  ASSERT_EQ(setxattr(attributed.c_str(), "user.large", large.data(), large.size(), 0), 0);
  std::string finderInfo(32, '\0');
  finderInfo.replace(0, 8, "TEXTttxt");
  ASSERT_EQ(setxattr(attributed.c_str(), "user.com.apple.FinderInfo", finderInfo.data(), 32, 0), 0);
  std::string resource(1500, 'R');
  ASSERT_EQ(setxattr(attributed.c_str(), "user.com.apple.ResourceFork", resource.data(), resource.size(), 0), 0);
  ASSERT_EQ(chmod((root + "/plain.txt").c_str(), 0600), 0);
  ASSERT_EQ(chmod((root + "/sub").c_str(), 0750), 0);
  ASSERT_EQ(chown((root + "/plain.txt").c_str(), 501, 20), 0);
  ASSERT_EQ(lchown((root + "/to-plain").c_str(), 501, 20), 0);
  const timespec times[2] = {{1300000000, 0}, {1400000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root + "/empty").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::map<std::string, std::string> UserAttributes(const std::string& path, bool host) {
  std::map<std::string, std::string> out;
  char list[4096];
  ssize_t n = llistxattr(path.c_str(), list, sizeof list);
  for (ssize_t at = 0; at < n;) {
    std::string name(list + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    std::string key = name;
    if (host) {
      if (name.compare(0, 5, "user.") != 0) continue;
      key = name.substr(5);
    }
    std::string value(size_t(lgetxattr(path.c_str(), name.c_str(), nullptr, 0)), '\0');
    if (lgetxattr(path.c_str(), name.c_str(), value.data(), value.size()) != static_cast<ssize_t>(value.size()))
      value = "(unreadable)";
    // Long values are kept as their size and a digest, so that a failure prints briefly.
    if (value.size() > 48) value = std::to_string(value.size()) + " bytes #" + std::to_string(std::hash<std::string>()(value));
    out[key] = value;
  }
  return out;
}

// The mount equals the source folder: diff -r, then every item's facts and attributes.
void ExpectMountEqualsSource(const HFSMount& mount, const std::string& source) {
  CommandResult diff = RunCommand({"diff", "-r", "--no-dereference", source, mount.Point()});
  EXPECT_EQ(diff.exitCode, 0) << diff.out << diff.err;
  std::map<ino_t, ino_t> sourceToMount;  // hard links keep one inode on both sides
  for (const auto& e : std::filesystem::recursive_directory_iterator(source)) {
    const std::string rel = e.path().string().substr(source.size() + 1);
    SCOPED_TRACE(rel);
    struct stat want {}, got {};
    ASSERT_EQ(lstat(e.path().c_str(), &want), 0);
    ASSERT_EQ(lstat((mount / rel).c_str(), &got), 0);
    EXPECT_EQ(got.st_mode, want.st_mode);
    EXPECT_EQ(got.st_uid, want.st_uid);
    EXPECT_EQ(got.st_gid, want.st_gid);
    EXPECT_EQ(got.st_mtime, want.st_mtime);
    if (!S_ISDIR(want.st_mode)) {
      EXPECT_EQ(got.st_size, want.st_size);
      EXPECT_EQ(got.st_nlink, want.st_nlink);
      auto [it, fresh] = sourceToMount.emplace(want.st_ino, got.st_ino);
      EXPECT_EQ(it->second, got.st_ino) << "hard links show one inode";
      (void)fresh;
    }
    // The volume gives every symbolic link and dated item Finder info of its own; it is compared
    // where the source set one.
    // where the source set one, in its first 16 bytes (the rest holds the volume's own dates).
    auto shown = UserAttributes(mount / rel, false);
    auto given = UserAttributes(e.path(), true);
    if (!given.count("com.apple.FinderInfo")) {
      shown.erase("com.apple.FinderInfo");
    } else if (shown.count("com.apple.FinderInfo")) {
      shown["com.apple.FinderInfo"].resize(16);
      given["com.apple.FinderInfo"].resize(16);
    }
    EXPECT_EQ(shown, given);
  }
}

struct MadeVolumeCase {
  const char* name;
  VolumeKind kind;
  uint32_t fragment;   // hfsfixture populate --fragment (0: none)
};

TEST(HFSMount, PopulatedVolumesEqualTheirSourceAndTheJudges) {
  BW_REQUIRE_HFS_MOUNT();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  const MadeVolumeCase cases[] = {
      {"HFS Plus", VolumeKind::Plain, 0},
      {"HFS Plus, fragmented forks", VolumeKind::Plain, 1},
      {"journaled", VolumeKind::Journaled, 0},
      {"HFSX", VolumeKind::CaseSensitive, 0},
  };
  TempDir sourceDir;
  const std::string source = sourceDir / "source";
  std::filesystem::create_directory(source);
  MakeSource(source);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = dir / "volume.img";
    VolumeSpec spec;
    spec.kind = c.kind;
    spec.sizeBytes = 16ull << 20;
    MakeVolume(image, spec);
    std::vector<std::string> args = {"populate", image, source};
    if (c.fragment) args.insert(args.end(), {"--fragment", std::to_string(c.fragment)});
    CommandResult populated = RunHfsFixture(args);
    ASSERT_EQ(populated.exitCode, 0) << populated.err;
    {
      HFSMount mount(image, dir);
      ASSERT_TRUE(mount.Mounted()) << mount.Result().err;
      ExpectMountEqualsSource(mount, source);
      // The case of a name matters on HFSX alone.
      struct stat st {};
      EXPECT_EQ(lstat((mount / "PLAIN.TXT").c_str(), &st) == 0, c.kind != VolumeKind::CaseSensitive);
    }
    ExpectMountMatchesJudges(image, dir);
  }
}

TEST(HFSMount, WrappedAndClassicVolumesMount) {
  BW_REQUIRE_HFS_MOUNT();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  {
    SCOPED_TRACE("wrapped HFS Plus");
    TempDir dir;
    const std::string image = dir / "wrapped.img";
    VolumeSpec spec;
    spec.kind = VolumeKind::Wrapped;
    MakeVolume(image, spec);
    HFSMount mount(image, dir);
    ASSERT_TRUE(mount.Mounted()) << mount.Result().err;
    const Tree tree = WalkMount(mount.Point());
    EXPECT_TRUE(tree.empty()) << TreeDifference(tree, {});
    struct statvfs sv {};
    ASSERT_EQ(statvfs(mount.Point().c_str(), &sv), 0);
    EXPECT_GT(sv.f_blocks, 0u);
    EXPECT_TRUE(sv.f_flag & ST_RDONLY);
  }
  {
    SCOPED_TRACE("classic HFS");
    TempDir dir;
    const std::string image = dir / "classic.img";
    const std::vector<HfsItem> items = {
        {"Folder", true, ""},        {"Folder:Inner", true, ""},     {"Folder:Inner:note", false, "inner bytes"},
        {"readme", false, "hello"},  {"Folder:data", false, std::string(40000, 'd')},
    };
    MakeClassicHFSWithFiles(image, 4ull << 20, "Classic", items);
    const std::string before = Digest(image);
    {
      HFSMount mount(image, dir);
      ASSERT_TRUE(mount.Mounted()) << mount.Result().err;
      const Tree tree = WalkMount(mount.Point());
      std::set<std::string> got, want;
      for (const auto& [path, e] : tree) got.insert(path + (e.kind == 'd' ? "/" : ""));
      for (std::string p : HfsList(image)) {
        for (char& ch : p)
          if (ch == ':') ch = '/';
        want.insert(p);
      }
      EXPECT_EQ(got, want);
      for (const auto& item : items) {
        if (item.folder) continue;
        std::string rel = item.path;
        for (char& ch : rel)
          if (ch == ':') ch = '/';
        std::string bytes;
        ASSERT_EQ(ReadWhole(mount / rel, &bytes), 0) << rel;
        EXPECT_EQ(bytes, HfsCat(image, item.path)) << rel;
        struct stat st {};
        ASSERT_EQ(stat((mount / rel).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
        EXPECT_EQ(st.st_uid, 0u);
      }
    }
    EXPECT_EQ(Digest(image), before);
  }
}

TEST(HFSMount, DirectoryHardLinksShowTheirFolder) {
  BW_REQUIRE_HFS_MOUNT();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir dir;
  LinkedItems items;
  const std::string image = MakeLinkedVolume(dir, 2, &items);
  const std::string before = Digest(image);
  {
    HFSMount mount(image, dir);
    ASSERT_TRUE(mount.Mounted()) << mount.Result().err;
    for (int i = 0; i < 2; ++i) {
      const std::string link = mount / ("Link " + std::to_string(i));
      SCOPED_TRACE(link);
      struct stat st {};
      ASSERT_EQ(lstat(link.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_ino, items.inode);
      const Tree inside = WalkMount(link);
      EXPECT_EQ(inside.size(), 2u) << TreeDifference(inside, {});
    }
    std::string other;
    ASSERT_EQ(ReadWhole(mount / "Other", &other), 0);
    EXPECT_EQ(other, items.otherBytes);
    // The private folders stay hidden.
    const Tree top = WalkMount(mount.Point());
    for (const auto& [path, e] : top) EXPECT_EQ(path.find("HFS+ Private"), std::string::npos) << path;
  }
  EXPECT_EQ(Digest(image), before);
}

TEST(HFSMount, CommandLineTakesOnlyAReadOnlyMountOfABlockDevice) {
  BW_REQUIRE_HFS_MOUNT();
  TempDir dir;
  const MacImage m = MacMadeImage("hfsp-small.img");
  const std::string image = UnpackImage(m, dir);
  LoopDevice loop(image, LoopOptions{true, false, false});
  const std::string point = dir / "point";
  mkdir(point.c_str(), 0755);
  const std::string dev = loop.Path();
  struct Case {
    const char* why;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"no arguments", {}, "DEVICE and MOUNTPOINT"},
      {"writable", {dev, point, "-o", "rw"}, "option rw"},
      {"another device's name", {dev, point, "-o", "fsname=/dev/sda"}, "fsname"},
      {"not a device", {image, point}, "not a block device"},
      {"a relative mount point", {dev, "mnt"}, "absolute"},
      {"an unknown option", {dev, point, "-o", "ro,exec"}, "option exec"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {HFSMountProgram()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandResult r = RunCommand(argv, {}, 30);
    EXPECT_EQ(r.exitCode, 2) << c.why;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.why << ": " << r.err;
  }
  rmdir(point.c_str());
}

TEST(HFSMount, ADeviceIsHeldWhileMountedAndMountedOnce) {
  BW_REQUIRE_HFS_MOUNT();
  TempDir dir, second;
  const std::string image = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
  HFSMount mount(image, dir);
  ASSERT_TRUE(mount.Mounted()) << mount.Result().err;
  // The kernel holds the device of a block-device mount: exclusive opens are refused.
  int fd = open(mount.Loop().Path().c_str(), O_RDONLY | O_EXCL);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EBUSY);
  if (fd >= 0) close(fd);
  // The mount table shows the device's own number and the mount's source.
  struct stat dev {}, root {};
  ASSERT_EQ(stat(mount.Loop().Path().c_str(), &dev), 0);
  ASSERT_EQ(stat(mount.Point().c_str(), &root), 0);
  EXPECT_EQ(root.st_dev, dev.st_rdev);

  const std::string point2 = second / "mnt";
  mkdir(point2.c_str(), 0755);
  CommandResult again = RunCommand({HFSMountProgram(), mount.Loop().Path(), point2}, {}, 30);
  EXPECT_EQ(again.exitCode, 3) << again.err;
  EXPECT_NE(again.err.find("mounted already"), std::string::npos) << again.err;
  rmdir(point2.c_str());

  // What is not a volume is refused with the reason.
  TempDir blankDir;
  const std::string blank = blankDir / "zeros.img";
  CreateSparseFile(blank, 4 << 20);
  HFSMount none(blank, blankDir);
  EXPECT_FALSE(none.Mounted());
  EXPECT_EQ(none.Result().exitCode, 1);
  EXPECT_NE(none.Result().err.find("volume header"), std::string::npos) << none.Result().err;
}

}  // namespace
}  // namespace bwtest
