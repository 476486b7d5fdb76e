// hfsfixture populate refuses what it cannot do with a message saying why and a failing exit
// status, before it writes anything: the image stays as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "HfsFixtureTool.h"
#include "LoopDevice.h"
#include "PopulateSupport.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

// What one refusal starts from: a volume image and a host tree made in a fresh folder.
struct Attempt {
  // May name a file that does not exist, as the missing-image case needs; the loop then checks
  // that populate creates none.
  std::string image;
  std::string tree;
  // Passed after the image and tree paths on populate's command line; empty in the cases that need
  // no flag.
  std::vector<std::string> options;
};

struct RefusalCase {
  const char* name;
  // Runs once, inside the loop, with a folder of its own, so a failed EXPECT in it is reported
  // under the case's name.
  std::function<Attempt(const TempDir&)> prepare;
  const char* message;  // part of what populate says
  // Rows may leave this out; only the malformed --fragment value expects 2 instead.
  int exitCode = 1;
};

// The folder is always dir/tree, so a case makes one tree per TempDir and can name the path again
// without keeping the result.
std::string MakeTree(const TempDir& dir, const std::function<void(const std::string&)>& fill) {
  const std::string tree = dir / "tree";
  MakeFolder(tree);
  fill(tree);
  return tree;
}

// A copy in dir of a fresh 16 MiB volume of that kind, each kind made once.
std::string MakeImage(const TempDir& dir, VolumeKind kind) {
  // Static, so the originals outlive the per-case folders and later cases pay only for a file
  // copy.
  static const TempDir made;
  const std::string original = made / ("kind" + std::to_string(int(kind)) + ".img");
  if (!std::filesystem::exists(original)) MakeVolume(original, {kind, 16ull << 20, 0, "Refuses"});
  const std::string image = dir / "volume.img";
  // Cases change only this copy, never the shared original. copy_file throws if the target exists,
  // so a folder can hold one such image.
  std::filesystem::copy_file(original, image);
  return image;
}

// An image's bytes, read in one go.
std::string ImageBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // file_size throws on a missing file, so callers must know that the path exists.
  std::string bytes(std::filesystem::file_size(path), '\0');
  in.read(bytes.data(), std::streamsize(bytes.size()));
  // Reading exactly the file's size does not set eofbit, while a short read sets both eofbit and
  // failbit; good() therefore means that all the bytes arrived.
  EXPECT_TRUE(in.good()) << path;
  return bytes;
}

std::string OneFile(const TempDir& dir) {
  return MakeTree(dir, [](const std::string& root) { MakeFile(root + "/file", "data"); });
}

TEST(PopulateRefusals, SaysWhyAndLeavesTheImageAsItWas) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  // An ǖ is one unit as the host writes it and three once decomposed.
  std::string decomposesTooLong;
  // 90 characters of two UTF-8 bytes make 180 bytes, short enough for a host file name, yet 3 * 90
  // = 270 units once decomposed, over the limit of 255.
  for (int i = 0; i < 90; ++i) decomposesTooLong += "\xC7\x96";
  const RefusalCase cases[] = {
      {"a volume already populated",
       [](const TempDir& dir) {
         const std::string image = MakeImage(dir, VolumeKind::Plain);
         // This first run has to succeed and fill the volume. The loop takes its snapshot only
         // after prepare returns, so these changes count as the starting state.
         const CommandResult first = RunHfsFixture({"populate", image, OneFile(dir)});
         EXPECT_EQ(first.exitCode, 0) << first.err;
         return Attempt{image, dir / "tree", {}};
       },
       "the volume is not empty"},
      {"a file of zeros",
       [](const TempDir& dir) {
         const std::string image = dir / "zeros.img";
         WriteFileBytes(image, std::string(4u << 20, '\0'));
         return Attempt{image, OneFile(dir), {}};
       },
       "no HFS Plus volume"},
      {"an ext4 volume",
       [](const TempDir& dir) {
         const std::string image = dir / "ext4.img";
         CreateSparseFile(image, 8u << 20);
         const CommandResult r = RunCommand({"mke2fs", "-q", "-F", "-t", "ext4", image});
         EXPECT_EQ(r.exitCode, 0) << r.err;
         return Attempt{image, OneFile(dir), {}};
       },
       "no HFS Plus volume"},
      {"a classic HFS volume",
       [](const TempDir& dir) { return Attempt{MakeImage(dir, VolumeKind::ClassicHFS), OneFile(dir), {}}; },
       "not a plain HFS Plus volume"},
      {"a journal with transactions to replay",
       [](const TempDir& dir) {
         const std::string image = MakeImage(dir, VolumeKind::Journaled);
         // Written into the copy, so other cases that start from the journaled original do not see
         // this transaction.
         const CommandResult r = RunHfsFixture({"journal", image, "--transaction", "20000:8=tag:pending"});
         EXPECT_EQ(r.exitCode, 0) << r.err;
         return Attempt{image, OneFile(dir), {}};
       },
       "journal holds transactions not yet replayed"},
      {"a missing folder",
       [](const TempDir& dir) { return Attempt{MakeImage(dir, VolumeKind::Plain), dir / "nowhere", {}}; },
       "cannot read"},
      {"a file in place of the folder",
       [](const TempDir& dir) {
         // OneFile puts a regular file at tree/file, and that path is handed over as if it were
         // the source folder.
         const std::string tree = OneFile(dir);
         return Attempt{MakeImage(dir, VolumeKind::Plain), tree + "/file", {}};
       },
       "is not a folder"},
      {"a missing image",
       [](const TempDir& dir) { return Attempt{dir / "no.img", OneFile(dir), {}}; }, "cannot read"},
      {"files larger than the free space",
       [](const TempDir& dir) {
         const std::string tree = MakeTree(dir, [](const std::string& root) {
           MakeFile(root + "/small", "fits");
           // 20 MiB of data can never fit a 16 MiB volume, though the small file beside it would;
           // the untouched image shows that not even that one was copied.
           MakeFile(root + "/large", std::string(20u << 20, 'L'));
         });
         return Attempt{MakeImage(dir, VolumeKind::Plain), tree, {}};
       },
       "the volume is too full"},
      {"files that fit only unfragmented",
       [](const TempDir& dir) {
         // Two thirds of the free blocks: the free block left after each fragment is too many.
         const std::string tree = MakeTree(
             dir, [](const std::string& root) { MakeFile(root + "/large", std::string(10u << 20, 'L')); });
         // With one block per fragment and a free block after each, 10 MiB of data spreads over
         // about 20 MiB, more than the whole 16 MiB volume.
         return Attempt{MakeImage(dir, VolumeKind::Plain), tree, {"--fragment", "1"}};
       },
       "the volume is too full"},
      {"names a case-insensitive volume cannot tell apart",
       [](const TempDir& dir) {
         const std::string tree = MakeTree(dir, [](const std::string& root) {
           MakeFolder(root + "/folder");
           MakeFile(root + "/folder/Read Me", "one");
           MakeFile(root + "/folder/READ ME", "two");
         });
         return Attempt{MakeImage(dir, VolumeKind::Plain), tree, {}};
       },
       "are one name on this volume"},
      {"a name of the journal's files on a journaled volume",
       [](const TempDir& dir) {
         // The host tree has no clash of its own: the name differs only by case from .journal,
         // which a journaled volume already holds in its root.
         const std::string tree =
             MakeTree(dir, [](const std::string& root) { MakeFile(root + "/.Journal", "not the journal"); });
         return Attempt{MakeImage(dir, VolumeKind::Journaled), tree, {}};
       },
       "are one name on this volume"},
      {"a name longer than 255 units once decomposed",
       [&](const TempDir& dir) {
         // Captures the long name by reference, which is sound because prepare is called while the
         // test body's local is still alive.
         const std::string tree =
             MakeTree(dir, [&](const std::string& root) { MakeFile(root + "/" + decomposesTooLong, ""); });
         return Attempt{MakeImage(dir, VolumeKind::Plain), tree, {}};
       },
       "longer than 255 UTF-16 units"},
      {"an attribute name longer than 127 units",
       [](const TempDir& dir) {
         const std::string tree = MakeTree(dir, [](const std::string& root) {
           MakeFile(root + "/file", "");
           // 128 ASCII letters are 128 units, one past the limit.
           SetAttribute(root + "/file", std::string(128, 'a'), "value");
         });
         return Attempt{MakeImage(dir, VolumeKind::Plain), tree, {}};
       },
       "longer than 127 UTF-16 units"},
      {"a Finder info that is not 32 bytes",
       [](const TempDir& dir) {
         const std::string tree = MakeTree(dir, [](const std::string& root) {
           MakeFile(root + "/file", "");
           // Only 8 bytes, a type and a creator without the rest of the record.
           SetAttribute(root + "/file", "com.apple.FinderInfo", "TEXTttxt");
         });
         return Attempt{MakeImage(dir, VolumeKind::Plain), tree, {}};
       },
       "not 32"},
      {"a resource fork on a folder",
       [](const TempDir& dir) {
         const std::string tree = MakeTree(dir, [](const std::string& root) {
           MakeFolder(root + "/folder");
           SetAttribute(root + "/folder", "com.apple.ResourceFork", "fork");
         });
         return Attempt{MakeImage(dir, VolumeKind::Plain), tree, {}};
       },
       "which only files can have"},
      {"a FIFO",
       [](const TempDir& dir) {
         const std::string tree = MakeTree(dir, [](const std::string& root) {
           EXPECT_EQ(mkfifo((root + "/pipe").c_str(), 0644), 0);
         });
         return Attempt{MakeImage(dir, VolumeKind::Plain), tree, {}};
       },
       "does not copy"},
      {"a fragment size of zero",
       [](const TempDir& dir) { return Attempt{MakeImage(dir, VolumeKind::Plain), OneFile(dir), {"--fragment", "0"}}; },
       "--fragment takes a number", 2},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Must come before the snapshot below, since preparing creates and may alter the image.
    const Attempt attempt = c.prepare(dir);
    struct stat st {};
    const bool imageExists = stat(attempt.image.c_str(), &st) == 0;
    const std::string before = imageExists ? ImageBytes(attempt.image) : "";
    std::vector<std::string> args = {"populate", attempt.image, attempt.tree};
    args.insert(args.end(), attempt.options.begin(), attempt.options.end());
    const CommandResult r = RunHfsFixture(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A refusal speaks on the error stream only.
    EXPECT_TRUE(r.out.empty()) << r.out;
    if (imageExists) {
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a
      // mismatch.
      EXPECT_TRUE(ImageBytes(attempt.image) == before);
    } else {
      EXPECT_NE(stat(attempt.image.c_str(), &st), 0);
    }
  }
}

}  // namespace
}  // namespace bwtest
