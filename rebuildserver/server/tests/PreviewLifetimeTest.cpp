// The preview disk when its server dies, with the real preview driver: the server of a
// `bwclient rebuild --preview` run is killed (SIGKILL, as an out-of-memory kill ends it) while a
// reader streams the preview device through a descriptor it holds. The reader's reads then fail
// with EIO and never give other bytes than the preview's; the media, their loop devices and
// mounts and the driver process all go.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Fixtures.h"
#include "PreviewDriverLink.h"
#include "ServerTestSupport.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace {

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Loop devices backed by a file below `folder`.
std::vector<std::string> LoopsBackedBelow(const std::string& folder) {
  std::vector<std::string> loops;
  DIR* block = opendir("/sys/block");
  if (!block) return loops;
  while (const dirent* entry = readdir(block)) {
    const std::string name = entry->d_name;
    if (name.rfind("loop", 0) != 0) continue;
    std::string backing = FileBytes("/sys/block/" + name + "/loop/backing_file");
    if (backing.rfind(folder, 0) == 0) loops.push_back(name);
  }
  closedir(block);
  return loops;
}

bool MountedBelow(const std::string& folder) {
  return FileBytes("/proc/self/mountinfo").find(" " + folder + "/") != std::string::npos;
}

// Processes running the program at `path`.
int ProcessesOf(const std::string& path) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (const dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    char target[4096];
    const ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, size_t(n)) == path) ++count;
  }
  closedir(proc);
  return count;
}

class PreviewLifetime : public bwtest::ServerProgramTest {};

TEST_F(PreviewLifetime, AKilledServerFailsTheStreamingReaderWithEIOAndLeavesNothing) {
  const std::string runtime = dir / "run";
  const int driversBefore = ProcessesOf(PreviewDriverProgram());
  const std::string image = bwtest::UnpackImage(bwtest::MacMadeImage("hfsp-small.img"), dir);
  const std::string out = dir / "out.txt", whole = dir / "whole.img", streamed = dir / "streamed.img",
                    errors = dir / "reader.err";
  std::vector<std::string> client = bwtest::HurriedClient(bwtest::ClientMode::Rebuild);
  client.push_back(image);
  client.push_back("--preview");
  client.push_back("--examine");
  // Once the preview stands: it is read whole, then streamed 4 KiB at a time (direct I/O,
  // one descriptor held throughout) while the server is killed; Enter comes after.
  const std::string whilePreviewStands =
      "pid=$(sed -n 's|^BrindlewickRebuildServer\\[\\([0-9]*\\)\\].*|\\1|p' '" + out + "' | head -n 1); "
      "if [ -n \"$dev\" ] && [ -n \"$pid\" ]; then "
      "  dd if=\"$dev\" of='" + whole + "' bs=1M status=none; size=$(stat -c %s '" + whole + "'); "
      "  ( exec 3<\"$dev\"; while [ $(stat -c %s '" + streamed + "' 2>/dev/null || echo 0) -lt $size ]; do "
      "      dd bs=4096 count=1 iflag=direct status=none <&3 >> '" + streamed + "' 2>> '" + errors + "' || break; "
      "      sleep 0.01; done ) & reader=$!; "
      "  sleep 0.5; kill -KILL \"$pid\"; wait $reader; "
      "fi";
  const bwtest::CommandResult run = bwtest::RunPreviewClient(client, out, whilePreviewStands);
  const std::string printed = FileBytes(out);
  ASSERT_NE(printed.find("Preview disk: /dev/loop"), std::string::npos) << printed;
  EXPECT_NE(run.exitCode, 0) << "the run went on without its server\n" << printed;

  const std::string preview = FileBytes(whole), read = FileBytes(streamed);
  ASSERT_FALSE(preview.empty());
  EXPECT_LT(read.size(), preview.size()) << "the reader read the whole preview before the kill";
  EXPECT_TRUE(preview.compare(0, read.size(), read) == 0) << "the reader got bytes that are not the preview's";
  EXPECT_NE(FileBytes(errors).find("Input/output error"), std::string::npos) << FileBytes(errors);

  // The driver notices its sender's end: media, loop devices, mounts and the driver go.
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = LoopsBackedBelow(runtime).empty() && !MountedBelow(runtime) &&
           ProcessesOf(PreviewDriverProgram()) <= driversBefore;
    if (!gone) usleep(100000);
  }
  EXPECT_TRUE(gone) << "left: loops " << LoopsBackedBelow(runtime).size() << ", mounted " << MountedBelow(runtime)
                    << ", drivers " << ProcessesOf(PreviewDriverProgram());
}

}  // namespace
