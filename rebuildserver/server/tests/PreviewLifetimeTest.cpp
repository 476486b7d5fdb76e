// The preview disk's lifetime on the server, with the real preview driver.
// - The server of a `bwclient rebuild --preview` run is killed (SIGKILL, as an out-of-memory
//   kill ends it) while a reader streams the preview device through a descriptor it holds. The
//   reader's reads then fail with EIO and never give other bytes than the preview's; the media,
//   their loop devices and mounts and the driver process all go.
// - A preview outlives the session that made it: after 'RebF' it reads the same bytes; while a
//   process holds its device open, 'QUIT' is refused (12173) and SIGTERM does not end the
//   server; once the device is let go, a second session of the same server previews the volume
//   again, 'QUIT' is answered 0, the server ends and nothing of the preview remains.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Fixtures.h"
#include "PreviewDriverLink.h"
#include "ServerTestSupport.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "WriteBackSupport.h"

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


// The device read whole with direct I/O, so that every byte comes from the driver and none
// from the page cache. *error: 0, or the errno of the read that failed.
std::string ReadDeviceDirect(int fd, int* error) {
  constexpr size_t kChunk = 1 << 20;
  std::string bytes;
  *error = 0;
  void* raw = nullptr;
  if (posix_memalign(&raw, 4096, kChunk) != 0) {
    *error = ENOMEM;
    return bytes;
  }
  std::unique_ptr<void, decltype(&free)> buffer(raw, &free);
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buffer.get(), kChunk, at);
    if (n < 0) {
      *error = errno;
      break;
    }
    if (n == 0) break;
    bytes.append(static_cast<const char*>(buffer.get()), size_t(n));
    at += n;
  }
  return bytes;
}

std::string ReadDeviceDirect(const std::string& device, int* error) {
  const int fd = open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return {};
  }
  std::string bytes = ReadDeviceDirect(fd, error);
  close(fd);
  return bytes;
}

// Whether the process runs (exists and is not a zombie), and its parent.
bool Running(pid_t pid, pid_t* parent = nullptr) {
  const std::string stat = FileBytes("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return false;
  if (parent) *parent = pid_t(atoi(stat.c_str() + close + 4));
  return stat[close + 2] != 'Z';
}

// A gate in the client's list of requests: 'RTlW' running the test tool, which writes its pid
// into a file and sleeps until it is killed. The server handles the requests in order, so
// while a gate stands every request before it has been handled and none after it has been
// sent; the test acts, then opens the gate by killing the tool.
class Gate {
 public:
  explicit Gate(std::string pidFile) : mPidFile(std::move(pidFile)) {}
  std::vector<std::string> Request() const {
    return {"RTlW", "arg=" BW_SERVER_TEST_TOOL, "arg=forever", "arg=" + mPidFile};
  }
  // Waits for the gate to stand; the pid of the tool (0 when it never stood or the client
  // ended first).
  pid_t Wait(const std::atomic<bool>& clientEnded) {
    for (int i = 0; i < 1200 && !clientEnded && access(mPidFile.c_str(), F_OK) != 0; ++i) usleep(100000);
    mPid = pid_t(atoi(FileBytes(mPidFile).c_str()));
    return mPid;
  }
  // The server: the tool's parent.
  pid_t Server() const {
    pid_t parent = 0;
    return mPid > 0 && Running(mPid, &parent) ? parent : 0;
  }
  void Open() {
    if (mPid > 0) kill(mPid, SIGKILL);
    mPid = 0;
  }

 private:
  std::string mPidFile;
  pid_t mPid = 0;
};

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

// One run walks the states in order: a preview stands (its session alive), 'RebF' ends the
// session, a process holds the device open, 'QUIT' and SIGTERM meet the held preview, the
// device is let go, a second session previews and ends, 'QUIT' again.
TEST_F(PreviewLifetime, APreviewOutlivesItsSessionAndHoldsTheServerUntilItsDeviceIsLetGo) {
  const std::string runtime = dir / "run";
  const int driversBefore = ProcessesOf(PreviewDriverProgram());
  const std::string image = bwtest::MakePopulatedImage(dir.Path(), bwtest::VolumeKind::Plain, 4ull << 20, 4096, 2, 4);
  bwtest::LoopDevice loop(image);
  const std::string name = "Populated";
  uint8_t pascal[256] = {uint8_t(name.size())};
  memcpy(pascal + 1, name.data(), name.size());
  std::string units;
  for (char c : name) units += std::string(1, '\0') + c;
  Gate standing(dir / "gate1"), ended(dir / "gate2"), refused(dir / "gate3");
  // Another program that looks at every disk (another test's drive-list build) may open the
  // second preview's device for a moment as it stops; the server waits five seconds of its
  // clock for such a holder. Hurried twice, not ten times, that wait outlasts a two-second hold.
  std::vector<std::string> args = bwtest::HurriedClient(bwtest::ClientMode::Requests, {"BW_SERVER_CLOCK_FACTOR=2"});
  const std::vector<std::string> steps = {
      "RebS", "VIB1", "mDeviceName=" + loop.Name(), "mGranularity=1", "BtrR", "mDeviceName=" + loop.Name(),
      "mVolumeSectors=" + std::to_string(bwtest::ImageSize(image) / 512), "mCacheBudget=1048576",
      "mVolumeHeader=@VIB2:0", "mVolumeNamePascal=hex:" + bwtest::HexText(pascal, name.size() + 1),
      "mVolumeNameLength=" + std::to_string(name.size()), "mVolumeNameUnits=hex:" + bwtest::HexText(units), "PrvD",
      "mDeviceName=" + loop.Name(), "mRootPatchMode=1", "mMediaWaitSeconds=180"};
  args.insert(args.end(), steps.begin(), steps.end());
  // After the first preview is let go, a second session of the same server previews the
  // volume again (the first session's controller, kept for good, is in its way no more).
  std::vector<std::string> again = steps;
  again.insert(again.end(), {"PrvS", "RebF", "QUIT"});
  for (const auto& part : {standing.Request(), std::vector<std::string>{"RebF"}, ended.Request(),
                           std::vector<std::string>{"QUIT"}, refused.Request(), again})
    args.insert(args.end(), part.begin(), part.end());
  // The client's output goes to a file, to be shown whenever a check fails.
  const std::string out = dir / "client.txt";
  args.insert(args.begin(), {"sh", "-c", "exec \"$0\" \"$@\" > '" + out + "' 2>&1"});
  std::atomic<bool> clientEnded{false};
  std::thread client([&] {
    bwtest::RunCommand(args, {}, 600);
    clientEnded = true;
  });
  // On an early return the device is let go, the gates open and the client runs to its end.
  int holder = -1;
  struct Joined {
    std::thread& t;
    std::vector<Gate*> gates;
    int& holder;
    ~Joined() {
      if (holder >= 0) close(holder);
      for (Gate* g : gates) g->Open();
      if (t.joinable()) t.join();
    }
  } joined{client, {&standing, &ended, &refused}, holder};

  // The preview stands and its session is alive: the device is read whole.
  ASSERT_GT(standing.Wait(clientEnded), 0) << "the preview step never ended\n" << FileBytes(out);
  const pid_t server = standing.Server();
  ASSERT_GT(server, 0);
  const std::vector<std::string> media = LoopsBackedBelow(runtime);
  ASSERT_EQ(media.size(), 1u) << "preview media";
  const std::string device = "/dev/" + media.front();
  int error = 0;
  const std::string before = ReadDeviceDirect(device, &error);
  ASSERT_EQ(error, 0) << strerror(error);
  ASSERT_EQ(before.size(), bwtest::ImageSize(image));
  standing.Open();

  // 'RebF' has ended the session: the preview still reads the same bytes. Then a process
  // (this one) holds the device open.
  ASSERT_GT(ended.Wait(clientEnded), 0) << FileBytes(out);
  const std::string after = ReadDeviceDirect(device, &error);
  EXPECT_TRUE(after == before) << "the preview changed when its session ended: " << after.size() << " bytes read\n"
                               << FileBytes(out);
  EXPECT_EQ(error, 0) << strerror(error);
  holder = open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(holder, 0) << strerror(errno);
  ended.Open();

  // 'QUIT' has been refused. SIGTERM does not end the server either, and what the held
  // device gives is the preview's bytes or EIO, never other bytes.
  ASSERT_GT(refused.Wait(clientEnded), 0) << FileBytes(out);
  ASSERT_EQ(kill(server, SIGTERM), 0);
  const std::string kept = "preventing exit, preview drives exist";
  for (int i = 0; i < 100 && FileBytes(out).find(kept) == std::string::npos; ++i) usleep(100000);
  EXPECT_NE(FileBytes(out).find(kept), std::string::npos) << FileBytes(out);
  EXPECT_TRUE(Running(server)) << "SIGTERM ended the server under a held preview";
  EXPECT_EQ(LoopsBackedBelow(runtime), media) << "the held preview's device went";
  const std::string held = ReadDeviceDirect(holder, &error);
  EXPECT_TRUE(before.compare(0, held.size(), held) == 0) << "the held device gave other bytes than the preview's";
  EXPECT_TRUE(error == 0 || error == EIO) << strerror(error);
  close(holder);
  holder = -1;
  // Let go, the device and its medium go before the next 'QUIT'.
  for (int i = 0; i < 300 && !LoopsBackedBelow(runtime).empty(); ++i) usleep(100000);
  EXPECT_TRUE(LoopsBackedBelow(runtime).empty()) << "the let-go preview's device stayed";
  refused.Open();
  client.join();
  const std::string printed = FileBytes(out);
  const size_t firstQuit = printed.find("reply QUIT");
  ASSERT_NE(firstQuit, std::string::npos) << printed;
  EXPECT_EQ(printed.find("reply QUIT 4 status=12173\n"), firstQuit) << printed;
  const size_t secondPreview = printed.find("reply PrvD", firstQuit);
  ASSERT_NE(secondPreview, std::string::npos) << printed;
  for (const char* code : {"reply PrvD", "reply PrvS"}) {
    const size_t at = printed.find(code, secondPreview);
    const std::string line = at == std::string::npos ? "" : printed.substr(at, printed.find('\n', at) - at);
    EXPECT_NE(line.find("mPrivateErr=0 "), std::string::npos) << code << " of the second session\n" << printed;
  }
  EXPECT_NE(printed.find("reply QUIT 4 status=0\n", secondPreview), std::string::npos) << printed;
  EXPECT_NE(printed.find("server-exited 0"), std::string::npos) << printed;

  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = LoopsBackedBelow(runtime).empty() && !MountedBelow(runtime) &&
           ProcessesOf(PreviewDriverProgram()) <= driversBefore && !Running(server);
    if (!gone) usleep(100000);
  }
  EXPECT_TRUE(gone) << "left: loops " << LoopsBackedBelow(runtime).size() << ", mounted " << MountedBelow(runtime)
                    << ", drivers " << ProcessesOf(PreviewDriverProgram()) << ", server " << Running(server);
}

}  // namespace
