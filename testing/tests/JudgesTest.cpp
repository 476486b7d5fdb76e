// The judges agree with the Mac-made volumes, and the volume makers make volumes they accept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "Fixtures.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "TempDir.h"
#include "Subprocess.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

#define BW_REQUIRE_TOOLS()                                     \
  do {                                                         \
    std::string why_;                                          \
    if (!HaveVolumeTools(&why_)) GTEST_SKIP() << why_;         \
  } while (0)

TEST(MacMadeImages, EveryImagePassesFsckAndMatchesItsStoredListing) {
  BW_REQUIRE_TOOLS();
  auto images = MacMadeImages();
  ASSERT_EQ(images.size(), 8u);
  for (const auto& image : images) {
    SCOPED_TRACE(image.name);
    TempDir dir;
    std::string raw = UnpackImage(image, dir);
    FsckVerdict v = Fsck(raw);
    EXPECT_TRUE(v.ok) << v.output;
    ASSERT_FALSE(image.listing.empty());
    EXPECT_EQ(FlsLines(raw), StoredListing(image));
    FshfsResult info = FshfsInfo(raw);
    EXPECT_EQ(info.exitCode, 0) << info.output;
    EXPECT_NE(info.output.find("Volume information"), std::string::npos);
  }
}

TEST(MacMadeImages, IcatReadsTheSmallFilesOfTheShockpkgVolumes) {
  BW_REQUIRE_TOOLS();
  TempDir dir;
  std::string raw = UnpackImage(MacMadeImage("test-disk-image-hfsp-j-c.partition4.hfsx"), dir);
  int files = 0;
  for (const auto& e : Fls(raw)) {
    if (e.path.rfind("file-", 0) == 0) {
      EXPECT_EQ(Icat(raw, e.inode).size(), 7u) << e.path;
      ++files;
    }
  }
  EXPECT_EQ(files, 3);
}

// The batch reader reads what icat reads: every item of a Mac-made volume with hard links, a
// resource fork and compressed files, by number and with an attribute, and items icat refuses
// (one that does not exist, a name that is no number) and a file that is no volume fail as
// icat fails, without taking the items after them along.
TEST(IcatMany, ReadsEveryItemAsIcatDoes) {
  BW_REQUIRE_TOOLS();
  TempDir dir;
  const std::string image = UnpackImage(MacMadeImage("hfsplus_zlib.partition4.hfs"), dir);
  std::vector<std::string> items = {"31-4353", "999999", "x1"};
  for (const FlsEntry& e : Fls(image))
    if (!e.deleted) items.push_back(std::to_string(e.inode));
  items.push_back("21");
  ASSERT_GT(items.size(), 20u);
  const std::string notAVolume = dir / "zeros.img";
  CreateSparseFile(notAVolume, 1 << 20);
  for (const std::string& volume : {image, notAVolume}) {
    const std::vector<IcatRead> reads = IcatMany(volume, items);
    ASSERT_EQ(reads.size(), items.size());
    // On the file that is no volume, a few items stand for all: none reads.
    for (size_t i = 0; i < (volume == image ? items.size() : 4); ++i) {
      const CommandResult icat = RunCommand({"icat", volume, items[i]});
      EXPECT_EQ(reads[i].ok, icat.exitCode == 0) << volume << " " << items[i] << ": " << reads[i].error << icat.err;
      EXPECT_TRUE(reads[i].bytes == icat.out) << volume << " " << items[i];
    }
    if (volume == image) {
      // The resource fork and the hard link's file read; the items after a refused one still do.
      EXPECT_TRUE(reads.front().ok && reads.back().ok && !reads[1].ok && !reads[2].ok && reads[3].ok);
      EXPECT_EQ(reads.front().bytes, "My resource fork\n");
    } else {
      EXPECT_EQ(std::count_if(reads.begin(), reads.end(), [](const IcatRead& r) { return r.ok; }), 0);
    }
  }
  // A volume that never answers (a FIFO nobody writes to) ends at the time limit, all unread.
  const std::string silent = dir / "silent";
  ASSERT_EQ(mkfifo(silent.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  const std::vector<IcatRead> none = IcatMany(silent, items, 0, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_EQ(none.size(), items.size());
  EXPECT_EQ(std::count_if(none.begin(), none.end(), [](const IcatRead& r) { return r.ok; }), 0);
}

struct KindCase {
  VolumeKind kind;
  unsigned blockSize;
  const char* expectInFsck;
};

TEST(VolumeMaker, EveryKindPassesFsck) {
  BW_REQUIRE_TOOLS();
  const KindCase cases[] = {
      {VolumeKind::Plain, 0, "HFS Plus"},
      {VolumeKind::Plain, 512, "HFS Plus"},
      {VolumeKind::Plain, 16384, "HFS Plus"},
      {VolumeKind::Journaled, 4096, "Journaled HFS Plus"},
      {VolumeKind::CaseSensitive, 0, "case-sensitive"},
      {VolumeKind::Wrapped, 0, "HFS Plus"},
      {VolumeKind::JournaledCaseSensitive, 0, "Journaled"},
      {VolumeKind::ClassicHFS, 0, "HFS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    SCOPED_TRACE(c.blockSize);
    TempDir dir;
    std::string img = dir / "v.img";
    MakeVolume(img, {c.kind, 16ull << 20, c.blockSize, "Judged"});
    FsckVerdict v = Fsck(img);
    EXPECT_TRUE(v.ok) << v.output;
    EXPECT_NE(v.output.find(c.expectInFsck), std::string::npos) << v.output;
  }
}

TEST(VolumeMaker, ClassicHFSFilesAreCleanAndReadBackByHfsutils) {
  BW_REQUIRE_TOOLS();
  TempDir dir;
  std::string img = dir / "hfs.img";
  MakeClassicHFSWithFiles(img, 4ull << 20, "Classic",
                          {{"Letters", true, ""}, {"Letters:Note", false, "hello, classic HFS\n"}});
  FsckVerdict v = Fsck(img);
  EXPECT_TRUE(v.ok) << v.output;
  EXPECT_EQ(HfsList(img), (std::vector<std::string>{"Letters:", "Letters:Note"}));
  EXPECT_EQ(HfsCat(img, "Letters:Note"), "hello, classic HFS\n");
}

TEST(LoopDevice, AttachesReadOnlyAnd4KSectorsAndDetaches) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_REQUIRE_TOOLS();
  TempDir dir;
  std::string img = dir / "v.img";
  MakeVolume(img, {VolumeKind::Plain, 16ull << 20, 4096, "Loop"});
  std::string path;
  {
    LoopDevice loop(img, {.readOnly = true, .sector4096 = true});
    path = loop.Path();
    CommandResult ro = RunCommand({"blockdev", "--getro", "--getss", path});
    EXPECT_EQ(ro.out, "1\n4096\n");
    EXPECT_TRUE(Fsck(path).ok);
  }
  CommandResult list = RunCommand({"losetup", "--list", "--noheadings", "--output", "NAME,BACK-FILE"});
  EXPECT_EQ(list.out.find(img), std::string::npos) << "loop device left attached: " << list.out;
}

}  // namespace
}  // namespace bwtest
