// hfsfixture list and cat against independent readers: on every Mac-made volume (hard links,
// the resource fork of keramics' testdir1/resourcefork1, hfsp-many2's 15,000 files) they agree
// with The Sleuth Kit's fls -r -p -l and icat; on HFS Plus inside an HFS wrapper likewise; on
// classic HFS with hfsutils (names, CNIDs, both forks); and they refuse what they cannot show.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "Fixtures.h"
#include "ForkImages.h"
#include "HfsFixtureListing.h"
#include "HfsFixtureTool.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "Subprocess.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

// Runs hfsfixture as a separate process on disk images and checks its output against independent
// readers of the same image. Each test skips itself when the volume tools are missing, then
// unpacks or builds an image in a temporary folder. List turns the printed lines into Listed
// records, and the paths in those records are fed back to cat, so listing and reading are tested
// as one chain. For classic HFS, AsHfsPath and RootCNIDs bring both sides to one notation before
// they are compared.
TEST(HfsFixtureList, EveryMacMadeVolumeListsAsTheSleuthKitListsIt) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  for (const MacImage& image : MacMadeImages()) {
    SCOPED_TRACE(image.name);
    TempDir dir;
    ExpectListAgreesWithFls(UnpackImage(image, dir));
  }
}

// The second argument is the stride over files whose forks are both empty, counted from the first:
// 14,981 of them at a stride of 1000 gives numbers 0, 1000 and so on to 14000, 15 files read. A
// stride of 1 reads them all.
TEST(HfsFixtureCat, EveryForkOfTheMacMadeVolumesReadsAsIcatReadsIt) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  for (const MacImage& image : MacMadeImages()) {
    SCOPED_TRACE(image.name);
    TempDir dir;
    // hfsp-many2's 14,981 empty files are all listed with their sizes; cat reads every
    // 1000th of them besides every file that holds bytes.
    ExpectCatAgreesWithIcat(UnpackImage(image, dir), image.name == "hfsp-many2.img" ? 1000 : 1);
  }
}

TEST(HfsFixtureCat, HardLinksAndTheResourceForkOfKeramics) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string image = UnpackImage(MacMadeImage("hfsplus_zlib.partition4.hfs"), dir);
  // Keyed by the path as printed, escapes included, so lookups must use the escaped spelling. A
  // path that is missing makes at() throw, which fails the test.
  std::map<std::string, Listed> byPath;
  for (const Listed& item : List(image)) byPath[item.path] = item;
  const Listed& link = byPath.at("/file_hardlink1");
  EXPECT_EQ(link.kind, "hardlink");
  EXPECT_EQ(link.target, 21u);
  EXPECT_EQ(byPath.at("/testdir1/testfile1").target, 21u);
  // A link has a catalog number of its own; the bytes belong to the target. Both names point at
  // 21, so cat through either must give what icat reads for 21.
  EXPECT_NE(link.cnid, 21u);
  EXPECT_EQ(RunHfsFixture({"cat", image, "/file_hardlink1"}).out, Icat(image, 21));
  EXPECT_EQ(RunHfsFixture({"cat", image, "/testdir1/testfile1"}).out, Icat(image, 21));
  // 17 is the length of the text expected below: 16 characters and the newline.
  EXPECT_EQ(byPath.at("/testdir1/resourcefork1").rsrc, 17u);
  const CommandResult rsrc = RunHfsFixture({"cat", image, "/testdir1/resourcefork1", "--rsrc"});
  EXPECT_EQ(rsrc.exitCode, 0);
  EXPECT_EQ(rsrc.out, "My resource fork\n");
  EXPECT_EQ(rsrc.out, TskResourceFork(image, 31));
  EXPECT_EQ(RunHfsFixture({"cat", image, "/testdir1/resourcefork1"}).out, "");
  // Names as list prints them are what cat takes: a '/' inside a name, a private folder.
  EXPECT_EQ(RunHfsFixture({"cat", image, "/forward:slash"}).exitCode, 0);
  // Reaches the links' target under its own name in the private folder, so the bytes must be the
  // same as through the two links.
  EXPECT_EQ(RunHfsFixture({"cat", image, "/\xE2\x90\x80\xE2\x90\x80\xE2\x90\x80\xE2\x90\x80HFS+ Private Data/iNode21"}).out,
            Icat(image, 21));
  // The doubled backslash puts four plain characters, \x0d, in the key: the escape as list prints
  // it, not the byte it stands for.
  EXPECT_TRUE(byPath.count("/.HFS+ Private Directory Data\\x0d"));
}

TEST(HfsFixtureList, AVolumeInsideAnHFSWrapperListsAndReadsAsTheSleuthKitReadsIt) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string wrapped = dir / "wrapped.img";
  VolumeSpec spec;
  spec.kind = VolumeKind::Wrapped;
  MakeVolume(wrapped, spec);
  ExpectListAgreesWithFls(wrapped);
  const std::string small = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
  EmbedInWrapper(wrapped, small);
  ExpectListAgreesWithFls(wrapped);
  const CommandResult a = RunHfsFixture({"list", wrapped});
  const CommandResult b = RunHfsFixture({"list", small});
  // Equal output means the wrapper changes no number, size or path. Two failed runs would also
  // match, but ExpectListAgreesWithFls has just required the wrapped list to succeed and show a
  // root.
  EXPECT_EQ(a.out, b.out);
  ExpectCatAgreesWithIcat(wrapped, 1);
}

// hfsutils' view: every path (folders ending in ':') and the CNIDs of the root's items.
std::map<std::string, uint64_t> RootCNIDs(const std::string& image) {
  // hfsutils remembers the mounted volume in a file under HOME, so the three commands must share
  // one, and a private one keeps other mounts out.
  TempDir home;
  RunCommand({"env", "HOME=" + home.Path(), "hmount", image});
  const CommandResult r = RunCommand({"env", "HOME=" + home.Path(), "hls", "-1", "-i", "-a", ":"});
  RunCommand({"env", "HOME=" + home.Path(), "humount"});
  std::map<std::string, uint64_t> ids;
  std::istringstream in(r.out);
  uint64_t id = 0;
  // The number is read up to the blank after it; getline takes the rest, blanks within the name
  // included, and substr drops that first blank. "16 Both" gives ids["Both"] = 16.
  for (std::string name; in >> id && std::getline(in, name);) ids[name.substr(1)] = id;
  return ids;
}

// A listed path as hfsutils writes it: ':' between names, '/' inside them.
std::string AsHfsPath(const Listed& item) {
  std::string out;
  // Both characters are swapped in one pass, as two replacements in a row would undo each other.
  // "/Only:Resource" becomes "Only/Resource", and the folder "/Folder/Inner" becomes
  // "Folder:Inner:".
  for (char c : Unescaped(item.path).substr(1)) out += c == '/' ? ':' : c == ':' ? '/' : c;
  return item.kind == "dir" ? out + ":" : out;
}

TEST(HfsFixtureList, ClassicHFSListsAndReadsAsHfsutilsReadsIt) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string image = dir / "classic.img";
  const std::vector<MacBinaryFile> files = {{"Both", "data of both", std::string(3000, 'R')},
                                            {"Only/Resource", "", "resource only"},
                                            {"Plain", std::string(5000, 'p'), ""}};
  MakeClassicHFSWithForks(image, 4 << 20, files);
  {
    TempDir home;
    // Order matters: the volume is mounted first, and Folder must exist before Inner is made in
    // it.
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"hmount", image}, {"hmkdir", ":Folder"}, {"hmkdir", ":Folder:Inner"}, {"humount"}}) {
      std::vector<std::string> full = {"env", "HOME=" + home.Path()};
      full.insert(full.end(), argv.begin(), argv.end());
      ASSERT_EQ(RunCommand(full).exitCode, 0) << argv[0];
    }
  }
  const std::vector<Listed> listed = List(image);
  std::vector<std::string> paths;
  for (const Listed& item : listed)
    if (item.path != "/") paths.push_back(AsHfsPath(item));
  std::vector<std::string> expected = HfsList(image);
  // Swapping the separators and adding the folders' colon can change the order, so both sides are
  // sorted again.
  std::sort(paths.begin(), paths.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);
  const std::map<std::string, uint64_t> ids = RootCNIDs(image);
  for (const Listed& item : listed) {
    const std::string hfsPath = AsHfsPath(item);
    const std::string bare = item.kind == "dir" ? hfsPath.substr(0, hfsPath.size() - 1) : hfsPath;
    // Only items directly in the root have a number to compare; Folder:Inner and the root itself
    // find no entry and are checked by path alone.
    if (ids.count(bare)) {
      EXPECT_EQ(item.cnid, ids.at(bare)) << bare;
    }
  }
  for (const MacBinaryFile& file : files) {
    SCOPED_TRACE(file.name);
    std::string path = "/" + file.name;
    // Starts after the leading slash, which stays a separator. Only/Resource is a single name
    // holding a slash, so cat is given "/Only:Resource".
    std::replace(path.begin() + 1, path.end(), '/', ':');
    EXPECT_EQ(RunHfsFixture({"cat", image, path}).out, HfsCat(image, file.name));
    // Checked against the bytes written as well, so two readers that are wrong in the same way
    // cannot pass.
    EXPECT_EQ(RunHfsFixture({"cat", image, path}).out, file.data);
    EXPECT_EQ(RunHfsFixture({"cat", image, path, "--rsrc"}).out, HfsResourceFork(image, file.name));
    EXPECT_EQ(RunHfsFixture({"cat", image, path, "--rsrc"}).out, file.rsrc);
  }
}

TEST(HfsFixtureCat, RefusesWhatItCannotShow) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string image = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
  // Exit code 1 is for a well-formed request that cannot be met, 2 for arguments that are
  // themselves wrong, a malformed escape among them.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
  };
  const Case cases[] = {
      {"a folder", {"cat", image, "/files"}, 1},
      {"the root", {"cat", image, "/"}, 1},
      {"a missing name", {"cat", image, "/files/nothing"}, 1},
      {"a file taken for a folder", {"cat", image, "/hello.txt/more"}, 1},
      {"no such image", {"cat", dir / "none.img", "/hello.txt"}, 1},
      {"a bad escape", {"cat", image, "/a\\q"}, 2},
      {"no path", {"cat", image}, 2},
      {"an unknown option", {"cat", image, "/hello.txt", "--both"}, 2},
      {"list without an image", {"list"}, 2},
      {"list asked for help", {"list", "--help"}, 2},
      {"list of a volume that is none", {"list", dir / "zeros.img"}, 1},
  };
  // Must exist before the loop runs: a missing image also exits with 1, so the last case would
  // pass without a non-volume ever being opened.
  CreateSparseFile(dir / "zeros.img", 1 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult r = RunHfsFixture(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // Refusals leave standard output empty, so messages cannot be taken for file contents; the
    // help text is looked for in the error stream below.
    EXPECT_TRUE(r.out.empty());
  }
  const CommandResult help = RunHfsFixture({"list", "--help"});
  EXPECT_NE(help.err.find("KIND CNID DATA RSRC PATH"), std::string::npos);
}

}  // namespace
}  // namespace bwtest
