// How `bwclient rebuild --preview` ends when its prompt is not answered with a plain Enter:
// the input's end cancels and writes nothing; a preview that another process holds is named
// with its holders and nothing is written while it is held (let go and Enter again, the rebuild
// writes; the input's end instead leaves the server to take the preview down once it is let
// go, and to end); a momentary open of the preview is no hold; a server killed under the
// preview is told in words. And a mounted volume of
// another kind is left mounted where it is. The real command, the test server program, the
// preview driver and loop devices.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "HurriedRunLoopClock.h"
#include "LoopDevice.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace {

// The shell text of a loop that waits (at most `turns` tenths of a second) until `condition`
// holds.
std::string WaitUntil(const std::string& condition, int turns = 600) {
  return "for i in $(seq " + std::to_string(turns) + "); do " + condition + " && break; sleep 0.1; done; ";
}

class RebuildPreviewEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 8ull << 20, .name = "Shown"});
    before = bwtest::ReadFileBytes(image);
  }

  // The command line of the client, in the test's runtime folder, with `arguments` after it.
  std::string Client(const std::string& arguments) const {
    return "env BRINDLEWICK_RUNTIME_DIR='" + run + "' " + std::string(bwtest::kServerClockFactorVariable) + "=10 '" +
           BW_CLIENT_PATH + "' rebuild " + arguments + " --server '" + BW_HURRIED_SERVER_PATH + "'";
  }
  bool ImageUnchanged() const { return bwtest::ReadFileBytes(image) == before; }

  bwtest::TempDir dir;
  const std::string image = dir / "volume.img", out = dir / "out.txt", run = dir / "run";
  std::string before;
};

TEST_F(RebuildPreviewEnd, TheInputsEndAtThePromptCancelsAndWritesNothing) {
  const bwtest::CommandResult r = bwtest::RunCommand(
      {"sh", "-c", Client("'" + image + "' --preview") + " < /dev/null > '" + out + "' 2>&1; echo \"exit $?\""}, {},
      300);
  const std::string printed = bwtest::ReadFileBytes(out);
  ASSERT_NE(printed.find("Press Enter"), std::string::npos) << printed;
  EXPECT_NE(r.out.find("exit 1"), std::string::npos) << r.out << printed;
  EXPECT_NE(printed.find("the input ended before Enter was pressed"), std::string::npos) << printed;
  EXPECT_NE(printed.find("  cancelled: nothing was written: the input ended at the preview's prompt"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("CpyD"), std::string::npos) << printed;
  EXPECT_TRUE(ImageUnchanged()) << "the run wrote to the image after its input ended";
}

// A process holds the preview when Enter is pressed: the client names it and writes nothing.
// Then either the holder goes and Enter writes, or the input ends: nothing is written, and
// once the holder goes the server takes the preview down and ends, leaving no socket.
TEST_F(RebuildPreviewEnd, AHeldPreviewIsNamedAndNothingIsWrittenWhileItIsHeld) {
  struct HeldCase {
    const char* what;
    const char* hold;  // shell text that takes hold of the preview ($dev, $folder)
    bool letGo;        // the holder goes and Enter is pressed again; else the input ends
  } cases[] = {
      {"a shell inside the preview's folder, the input ends", "cd \"$folder\"", false},
      {"a descriptor on the preview's device, let go", "exec 3<\"$dev\"", true},
  };
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.what);
    before = bwtest::ReadFileBytes(image);
    const std::string input = dir / "input", ready = dir / "ready";
    unlink(input.c_str());
    unlink(ready.c_str());
    const std::string seen = "grep -q 'still in use' '" + out + "'";
    std::string ending;
    if (c.letGo) {
      ending = "kill $holder; wait $holder; echo >&3; exec 3>&-; wait $client; status=$?; ";
    } else {
      ending = "exec 3>&-; wait $client; status=$?; "
               "server=$(sed -n 's|^BrindlewickRebuildServer\\[\\([0-9]*\\)\\].*|\\1|p' '" + out + "' | head -n 1); "
               "kill $holder; wait $holder; " +
               WaitUntil("! kill -0 \"$server\" 2>/dev/null", 1200) +
               "kill -0 \"$server\" 2>/dev/null && echo 'server still runs'; " +
               WaitUntil("[ -z \"$(find '" + run + "' -type s)\" ]", 600) +
               "echo \"sockets: $(find '" + run + "' -type s | wc -l) $(find '" + run + "' -type s)\"; " +
               WaitUntil("! grep -qs '" + run + "' /sys/block/loop*/loop/backing_file", 600) +
               "echo \"media: $(grep -ls '" + run + "' /sys/block/loop*/loop/backing_file | wc -l)\"; "
               "echo \"mounts: $(grep -c ' " + run + "' /proc/mounts)\"; ";
    }
    const std::string script =
        "mkfifo '" + input + "'; " + Client("'" + image + "' --preview") + " < '" + input + "' > '" + out +
        "' 2>&1 & client=$!; exec 3>'" + input + "'; " + WaitUntil("grep -q 'Press Enter' '" + out + "'") +
        "dev=$(sed -n 's|^Preview disk: \\(/dev/[a-z0-9]*\\).*|\\1|p' '" + out + "'); "
        "folder=$(sed -n 's|^  mounted read-only at ||p' '" + out + "'); "
        "( " + std::string(c.hold) + " && touch '" + ready + "' && exec sleep 300 ) 3>&- & holder=$!; " +
        WaitUntil("[ -e '" + ready + "' ]") + "sleep 0.3; echo \"holder $holder\"; echo >&3; " + WaitUntil(seen) +
        ending + "kill $holder 2>/dev/null; echo \"exit $status\"";
    const bwtest::CommandResult r = bwtest::RunCommand({"sh", "-c", script}, {}, 300);
    const std::string printed = bwtest::ReadFileBytes(out);
    ASSERT_NE(printed.find("Press Enter"), std::string::npos) << printed;
    const size_t at = r.out.find("holder ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string holder = r.out.substr(at + 7, r.out.find('\n', at) - at - 7);
    EXPECT_NE(printed.find("the preview disk is still in use"), std::string::npos) << printed;
    EXPECT_NE(printed.find("  process " + holder + " (sleep): "), std::string::npos) << holder << "\n" << printed;
    if (c.letGo) {
      EXPECT_NE(r.out.find("exit 0"), std::string::npos) << r.out << printed;
      EXPECT_NE(printed.find("    CpyD: 0"), std::string::npos) << printed;
    } else {
      EXPECT_NE(r.out.find("exit 1"), std::string::npos) << r.out << printed;
      EXPECT_EQ(printed.find("CpyD"), std::string::npos) << printed;
      EXPECT_TRUE(ImageUnchanged()) << "the run wrote under a held preview";
      EXPECT_NE(printed.find("  written: nothing; the volume is as it was before the run."), std::string::npos)
          << printed;
      // Once the holder has gone, nothing of the run is left.
      EXPECT_EQ(r.out.find("server still runs"), std::string::npos) << r.out;
      for (const char* left : {"sockets: 0 \n", "media: 0\n", "mounts: 0\n"})
        EXPECT_NE(r.out.find(left), std::string::npos) << left << r.out << bwtest::ReadFileBytes(out);
    }
  }
}

// A program that opens the preview's device for a moment (as a disk lister or udev's probe
// does) when Enter is pressed is no holder: the rebuild writes without asking again.
TEST_F(RebuildPreviewEnd, AMomentaryOpenOfThePreviewDoesNotStopTheWrite) {
  const std::string input = dir / "input", ready = dir / "ready";
  const std::string script =
      "mkfifo '" + input + "'; " + Client("'" + image + "' --preview") + " < '" + input + "' > '" + out +
      "' 2>&1 & client=$!; exec 3>'" + input + "'; " + WaitUntil("grep -q 'Press Enter' '" + out + "'") +
      "dev=$(sed -n 's|^Preview disk: \\(/dev/[a-z0-9]*\\).*|\\1|p' '" + out + "'); "
      "( exec 4<\"$dev\" && touch '" + ready + "' && exec sleep 0.2 ) 3>&- & " + WaitUntil("[ -e '" + ready + "' ]") +
      "echo >&3; exec 3>&-; wait $client; echo \"exit $?\"";
  const bwtest::CommandResult r = bwtest::RunCommand({"sh", "-c", script}, {}, 300);
  const std::string printed = bwtest::ReadFileBytes(out);
  ASSERT_NE(printed.find("Press Enter"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("still in use"), std::string::npos) << printed;
  EXPECT_NE(r.out.find("exit 0"), std::string::npos) << r.out << printed;
  EXPECT_NE(printed.find("    CpyD: 0"), std::string::npos) << printed;
}

TEST_F(RebuildPreviewEnd, AKilledServerIsToldInWords) {
  const std::string script =
      "{ " + WaitUntil("grep -q 'Press Enter' '" + out + "'") +
      "server=$(sed -n 's|^BrindlewickRebuildServer\\[\\([0-9]*\\)\\].*|\\1|p' '" + out + "' | head -n 1); "
      "kill -KILL \"$server\"; sleep 0.5; echo; } | " + Client("'" + image + "' --preview") + " > '" + out +
      "' 2>&1; echo \"exit $?\"";
  const bwtest::CommandResult r = bwtest::RunCommand({"sh", "-c", script}, {}, 300);
  const std::string printed = bwtest::ReadFileBytes(out);
  ASSERT_NE(printed.find("Press Enter"), std::string::npos) << printed;
  EXPECT_NE(r.out.find("exit 1"), std::string::npos) << r.out << printed;
  for (const char* words : {"  the run ended because the rebuild server ended before the rebuild was finished",
                            "137 (it was ended by signal 9 (KILL)",
                            "  written: nothing; the volume is as it was before the run.",
                            "  what to do: run the rebuild again"})
    EXPECT_NE(printed.find(words), std::string::npos) << words << "\n" << printed;
  EXPECT_TRUE(ImageUnchanged());
}

// A mounted ext4 volume named as the target, only to be examined: refused before anything is
// unmounted; it stays mounted where it was.
TEST_F(RebuildPreviewEnd, AMountedVolumeOfAnotherKindStaysMountedWhereItIs) {
  const std::string ext4 = dir / "ext4.img", point = dir / "mounted";
  ASSERT_EQ(bwtest::RunCommand({"truncate", "-s", "16M", ext4}).exitCode, 0);
  ASSERT_EQ(bwtest::RunCommand({"mkfs.ext4", "-q", "-F", ext4}).exitCode, 0);
  ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
  bwtest::LoopDevice loop(ext4);
  const bwtest::CommandResult mounted = bwtest::RunCommand({"mount", loop.Path(), point});
  ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
  struct Unmount {
    std::string point;
    ~Unmount() { bwtest::RunCommand({"umount", "-l", point}); }
  } unmount{point};
  const bwtest::CommandResult r =
      bwtest::RunCommand({"sh", "-c", Client(loop.Path() + " --examine") + " < /dev/null 2>&1"}, {}, 300);
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("holds no HFS or HFS Plus volume"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nothing was unmounted or written"), std::string::npos) << r.out;
  EXPECT_EQ(bwtest::RunCommand({"findmnt", "-n", "-o", "TARGET", loop.Path()}).out, point + "\n");
}

}  // namespace
