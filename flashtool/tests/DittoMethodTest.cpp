// The third copy method: the tree copy and its verification on folders of the test's own
// (every kind of difference the verification must catch, what it leaves out, its progress
// lines), and the whole method on loop devices: a populated HFS Plus image mounted read-only
// through the project's FUSE mount, copied onto an ext4 stand-in for the erased destination.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DiskTestSupport.h"
#include "DiskArbitration.h"
#include "DittoMethod.h"
#include "FakePrograms.h"
#include "HfsFixtureTool.h"
#include "LoopDevice.h"
#include "RunLoopClock.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "ToolArguments.h"
#include "VolumeImages.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"

namespace bwtest {
namespace {

namespace fs = std::filesystem;

// The extended attribute that holds a file's resource fork in these trees. Linux lets ordinary
// programs set attributes on regular files only under the "user." prefix.
constexpr char kResourceFork[] = "user.com.apple.ResourceFork";

// A small system tree: files of several sizes (one larger than a comparison chunk), a
// resource fork, a hard link, links, a hidden file and nested folders.
void MakeSystemTree(const std::string& root) {
  fs::create_directories(root + "/System/Library/CoreServices");
  fs::create_directories(root + "/Applications/Utilities");
  WriteFileBytes(root + "/System/Library/CoreServices/SystemVersion.plist", "<plist/>");
  // 3 MiB of one letter with a different last byte, so that the end of the file can be told from
  // the rest of it.
  std::string big(3u << 20, 'b');
  big[(3u << 20) - 1] = 'e';
  WriteFileBytes(root + "/mach_kernel", big);
  WriteFileBytes(root + "/Applications/Utilities/Tool", "tool");
  WriteFileBytes(root + "/empty", "");
  WriteFileBytes(root + "/._hidden", "apple double");
  WriteFileBytes(root + "/Applications/Note", "note");
  // Four bytes without a terminator; the copy test expects exactly this length back.
  setxattr((root + "/Applications/Note").c_str(), kResourceFork, "RSRC", 4, 0);
  fs::create_hard_link(root + "/Applications/Note", root + "/Applications/NoteAgain");
  fs::create_symlink("Library/CoreServices", root + "/System/Services");
  // The target is missing on purpose: a copy or check that followed links would fail on it. Its
  // length of eight characters matters to the link cases below.
  fs::create_symlink("/nowhere", root + "/dangling");
}

// Gives each test a fresh system tree and an undamaged copy of it, made by the code under test. A
// test then inspects that copy, changes it, or makes further ones from the same source.
class DittoCopy : public testing::Test {
 protected:
  void SetUp() override {
    SetRunLoopClock(&mClock);
    MakeSystemTree(mSource);
    fs::create_directory(mCopy);
    testing::internal::CaptureStdout();
    // A failure here is fatal, so a test body does not run against a copy that was not made.
    ASSERT_EQ(RunDitto(mSettings, mSource, mCopy), 0);
    mCopyOutput = testing::internal::GetCapturedStdout();
  }
  // The clock is a member of the fixture, so it has to be taken out of use before the fixture is
  // destroyed.
  void TearDown() override { SetRunLoopClock(nullptr); }

  // Compares the fixture's two trees with a fresh state, so no count carries over between calls,
  // and captures the progress lines to keep them out of the test's output.
  int32_t Verify() {
    VerifyState state;
    testing::internal::CaptureStdout();
    const int32_t code = VerifySystemCopy(mSource, mCopy, &state);
    testing::internal::GetCapturedStdout();
    return code;
  }

  ManualRunLoopClock mClock;
  // Must stay above the two paths: members are initialised in the order of declaration, and both
  // paths are built from this folder.
  TempDir mDir;
  std::string mSource = mDir / "source";
  std::string mCopy = mDir / "copy";
  DittoSettings mSettings;
  std::string mCopyOutput;
};

TEST_F(DittoCopy, TheCopyKeepsEverythingAndVerifies) {
  // "ditto end" and its newline are ten characters, so this requires the line to be the very last
  // output.
  EXPECT_EQ(mCopyOutput.substr(mCopyOutput.size() - 10), "ditto end\n");
  EXPECT_EQ(ReadFileBytes(mCopy + "/mach_kernel"), ReadFileBytes(mSource + "/mach_kernel"));
  EXPECT_EQ(fs::read_symlink(mCopy + "/System/Services"), "Library/CoreServices");
  // The link itself is examined, not its target, which does not exist.
  EXPECT_TRUE(fs::is_symlink(mCopy + "/dangling"));
  EXPECT_TRUE(fs::equivalent(mCopy + "/Applications/Note", mCopy + "/Applications/NoteAgain"))
      << "a hard link stays one file";
  // The buffer starts as zeros and only four bytes are filled, so it can be compared as a string
  // afterwards.
  char fork[8] = {};
  EXPECT_EQ(getxattr((mCopy + "/Applications/Note").c_str(), kResourceFork, fork, sizeof fork), 4);
  EXPECT_STREQ(fork, "RSRC");
  EXPECT_EQ(Verify(), 0);
}

TEST_F(DittoCopy, EveryKindOfDifferenceHasItsCode) {
  // One damage done to a good copy and the code the verification must give for it.
  struct Case {
    const char* what;
    std::function<void(const std::string& copy)> damage;
    int32_t code;
  };
  // The expected codes: 888 when a file's data, resource fork or kind differs, 889 for a file's
  // owner, 890 for a link's owner, 891 for the length of a link's target, 892 for its text, and 2
  // (ENOENT) for a missing item. The byte changes hit offset 10 and the very last byte, so a
  // comparison that stopped after the first chunk would miss the second.
  const Case cases[] = {
      {"a file cut short", [](const std::string& c) { fs::resize_file(c + "/mach_kernel", 1000); }, 888},
      {"a file emptied", [](const std::string& c) { fs::resize_file(c + "/Applications/Utilities/Tool", 0); }, 888},
      {"a byte changed in the first chunk",
       [](const std::string& c) { WriteRange(c + "/mach_kernel", 10, "X"); }, 888},
      {"a byte changed in the last chunk",
       [](const std::string& c) { WriteRange(c + "/mach_kernel", (3u << 20) - 1, "X"); }, 888},
      {"data where the source has none", [](const std::string& c) { WriteFileBytes(c + "/empty", "x"); }, 888},
      {"a resource fork changed",
       [](const std::string& c) { setxattr((c + "/Applications/Note").c_str(), kResourceFork, "RSRX", 4, 0); }, 888},
      {"a resource fork lost",
       [](const std::string& c) { removexattr((c + "/Applications/Note").c_str(), kResourceFork); }, 888},
      {"an owner changed",
       [](const std::string& c) { ASSERT_EQ(chown((c + "/Applications/Utilities/Tool").c_str(), 1234, -1), 0); },
       889},
      {"a link's owner changed",
       [](const std::string& c) { ASSERT_EQ(lchown((c + "/System/Services").c_str(), 1234, -1), 0); }, 890},
      {"a link's length changed",
       [](const std::string& c) {
         // A link's target cannot be edited in place, so the link is made anew. The target grows
         // from 8 to 13 characters, which gives the length code and not the one for the text.
         fs::remove(c + "/dangling");
         fs::create_symlink("/nowhere/else", c + "/dangling");
       },
       891},
      {"a link's target changed",
       [](const std::string& c) {
         // "/elsewhe" has the same eight characters' length as "/nowhere", so only a comparison of
         // the text can tell the two apart.
         fs::remove(c + "/dangling");
         fs::create_symlink("/elsewhe", c + "/dangling");
       },
       892},
      {"a file missing", [](const std::string& c) { fs::remove(c + "/Applications/Utilities/Tool"); }, 2},
      {"a folder where a file was",
       [](const std::string& c) {
         // The name still exists, so this must be found as a difference in kind and not as a
         // missing file.
         fs::remove(c + "/Applications/Utilities/Tool");
         fs::create_directory(c + "/Applications/Utilities/Tool");
       },
       888},
  };
  // Giving a file to another owner needs root, and the owner cases share the table with the
  // others, so the whole test is skipped without it.
  if (geteuid() != 0) GTEST_SKIP() << kSkipNeedsRoot << ": owners cannot be changed";
  for (const Case& c : cases) {
    // A fresh copy for each damage, made by the copy under test.
    const std::string copy = mDir / "damaged";
    // Clears what the previous case left; in the first round there is nothing to remove, which is
    // no error.
    fs::remove_all(copy);
    fs::create_directory(copy);
    testing::internal::CaptureStdout();
    ASSERT_EQ(RunDitto(mSettings, mSource, copy), 0);
    testing::internal::GetCapturedStdout();
    // A failed assertion inside a damage function leaves only that function; it is recorded, and
    // the loop goes on.
    c.damage(copy);
    VerifyState state;
    testing::internal::CaptureStdout();
    // A wrong code does not end the loop, so one run shows every case that fails.
    EXPECT_EQ(VerifySystemCopy(mSource, copy, &state), c.code) << c.what;
    testing::internal::GetCapturedStdout();
  }
}

TEST_F(DittoCopy, HiddenNamesAreNotVerifiedButAMissingSourceFails) {
  // The new text differs from the source in both length and content, so the file would give 888 if
  // it were compared.
  WriteFileBytes(mCopy + "/._hidden", "changed");
  EXPECT_EQ(Verify(), 0) << "names beginning with '.' or '_' are left out";
  VerifyState state;
  // Called directly because Verify always uses the fixture's own source. The 2 is ENOENT for the
  // missing folder.
  EXPECT_EQ(VerifySystemCopy(mDir / "no-such-source", mCopy, &state), 2)
      << "a source folder that cannot be read is not verified";
}

TEST(DittoVerification, ProgressEveryTwoHundredItems) {
  ManualRunLoopClock clock;
  SetRunLoopClock(&clock);
  TempDir dir;
  const std::string source = dir / "source";
  const std::string copy = dir / "copy";
  fs::create_directories(source + "/many");
  // 440 files and 10 links make 450 items.
  for (int i = 0; i < 440; ++i) WriteFileBytes(source + "/many/f" + std::to_string(i), std::to_string(i));
  for (int i = 0; i < 10; ++i) fs::create_symlink("f" + std::to_string(i), source + "/many/l" + std::to_string(i));
  fs::create_directory(copy);
  DittoSettings settings;
  settings.progressInterval = 0;  // a line after every item
  testing::internal::CaptureStdout();
  ASSERT_EQ(RunDitto(settings, source, copy), 0);
  const std::string copyLines = testing::internal::GetCapturedStdout();
  EXPECT_NE(copyLines.find("ditto progress\n"), std::string::npos);
  VerifyState state;
  testing::internal::CaptureStdout();
  EXPECT_EQ(VerifySystemCopy(source, copy, &state), 0);
  // An exact match: lines at 200 and 400 and none for the remaining 50. The total of 450 checked
  // next also shows that links are counted while the folder "many" is not.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "verification progress 200\nverification progress 400\n");
  EXPECT_EQ(state.count, 450u);

  // An empty source: nothing counted, no lines.
  fs::create_directory(dir / "empty");
  fs::create_directory(dir / "empty-copy");
  VerifyState none;
  testing::internal::CaptureStdout();
  // An empty source is a success, not an error.
  EXPECT_EQ(VerifySystemCopy(dir / "empty", dir / "empty-copy", &none), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  SetRunLoopClock(nullptr);
}

TEST(DittoMethod, ARecoveryImageIsCopiedOntoTheErasedDestination) {
  // The whole method needs real devices and mounts, so each thing the machine may lack is checked
  // first and skips the test instead of failing it.
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  BW_REQUIRE_LOOP_DEVICES();
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << kSkipNeedsFuse << ": /dev/fuse cannot be opened";
  if (!HaveProgram("mkfs.ext4")) GTEST_SKIP() << kSkipNeedsProgram << ": mkfs.ext4 is missing";
  RuntimeDirScope runtime;
  ManualRunLoopClock clock;
  SetRunLoopClock(&clock);
  FakePrograms fakes;
  TempDir dir;
  // The recovery source's volume, holding the image.
  const std::string sourceVolume = dir / "source-volume";
  fs::create_directories(sourceVolume);
  const std::string tree = dir / "tree";
  MakeSystemTree(tree);
  fs::remove(tree + "/Applications/NoteAgain");  // the image is filled file by file
  VolumeSpec spec;
  spec.sizeBytes = 16ull << 20;
  MakeVolume(sourceVolume + "/BaseSystem.img", spec);
  CommandResult filled = RunHfsFixture({"populate", sourceVolume + "/BaseSystem.img", tree});
  ASSERT_EQ(filled.exitCode, 0) << filled.err;
  // The destination, and its eraser: an ext4 volume stands in where Linux cannot write HFS Plus.
  const std::string destinationImage = dir / "destination.img";
  // Sparse, so the 48 MiB take up disk space only where something is written.
  CreateSparseFile(destinationImage, 48ull << 20);
  const std::string eraser = fakes.Dir() / "erase-as-ext4";
  // Takes the place of mkfs.hfsplus and uses the second argument as the label and the third as the
  // device; the first is dropped. A change in the order of the arguments the method passes would
  // break this script. -F keeps mkfs.ext4 from asking questions.
  WriteFileBytes(eraser, "#!/bin/sh\nexec mkfs.ext4 -q -F -L \"$2\" \"$3\"\n");
  // Without the execute permission the script could not be started as a program.
  fs::permissions(eraser, fs::perms::owner_all);
  fakes.UseTable({{"mkfs.hfsplus", eraser}});

  // Static, so the session outlives this test; it is initialised only when there is none yet.
  static DiskArbClass session;
  if (!gDiskArb) {
    ASSERT_EQ(session.Init(), kNoErr);
  }
  LoopDevice destination(destinationImage);
  const std::string name = destination.Name();
  // Declared after the loop device and so destroyed before it: the volume is unmounted while its
  // device still exists, also when an assertion ends the test early.
  struct UnmountAtEnd {
    std::string name;
    ~UnmountAtEnd() {
      if (IsDeviceMounted(name.c_str())) UnmountDisk(name.c_str(), 30, true, false);
    }
  } unmountAtEnd{name};

  DittoSettings settings;
  testing::internal::CaptureStdout();
  const int32_t code = RunDittoMethod(settings, name.c_str(), sourceVolume, "/BaseSystem.img");
  const std::string output = testing::internal::GetCapturedStdout();
  ASSERT_EQ(code, 0) << output;
  // The count comes from the image's volume, not the stand-in for a count it cannot give.
  EXPECT_EQ(output.rfind("ditto start ", 0), 0u) << output;
  EXPECT_EQ(output.find("ditto start 40800"), std::string::npos) << output;
  // The two lines must follow each other directly, so the verification starts after the copy has
  // ended and nothing is printed between them.
  EXPECT_NE(output.find("ditto end\nverification start "), std::string::npos) << output;
  EXPECT_EQ(output.substr(output.size() - 17), "verification end\n") << output;

  char mountPoint[2048] = {};
  // The method leaves the destination mounted, so the copied files are read through its mount
  // point.
  ASSERT_EQ(GetMountPoint(name.c_str(), mountPoint, sizeof mountPoint), 0);
  const std::string copied = mountPoint;
  EXPECT_EQ(ReadFileBytes(copied + "/mach_kernel"), ReadFileBytes(tree + "/mach_kernel"));
  EXPECT_EQ(ReadFileBytes(copied + "/Applications/Utilities/Tool"), "tool");
  EXPECT_EQ(fs::read_symlink(copied + "/System/Services"), "Library/CoreServices");
  std::vector<MountTableEntry> mounts;
  ASSERT_EQ(FindDeviceMounts(name.c_str(), &mounts), 0);
  // Exactly one mount: the method must not leave the destination mounted a second time elsewhere.
  EXPECT_EQ(mounts.size(), 1u);
  SetRunLoopClock(nullptr);
}

}  // namespace
}  // namespace bwtest
