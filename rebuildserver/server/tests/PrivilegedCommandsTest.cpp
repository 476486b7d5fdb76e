// The privileged commands through the real test server program (bwhurriedserver, its wall
// clock a thousand times faster, so that the tool deadline of an hour passes in seconds):
// sector reads and writes, device geometry, volume names and the sparse-bundle question on
// loop devices, and tools run through 'RTlW'. Effects are judged outside the server: the
// image's bytes, the processes that are left, what the tool itself saw.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "LoopDevice.h"
#include "RawPortConnection.h"
#include "ServerTestSupport.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "core/ByteOrder.h"
#include "protocol/ServerProtocol.h"

namespace {

// Reads a clock that setting the date cannot move, so two calls give a true difference. It runs at
// real speed even though the server's own clock is hurried, and the bounds in the tests are
// therefore real seconds.
double MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The terminator is counted as part of the payload: "ab" becomes three bytes. An empty string
// still gives one zero byte, which is a different request from the empty payload `{}` that several
// tests send.
MessageBytes Text(const std::string& text) {
  MessageBytes bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

// Builds the 164-byte request header that reads and writes share. For a write the caller appends
// the data behind it. Nothing is checked here, so the tests can ask for offsets and counts the
// server has to refuse.
MessageBytes BlockIO(const std::string& device, uint64_t offset, uint64_t count, uint8_t verify = 0) {
  BlockIOHeader header{};
  SetRecordText(header.mDeviceName, device.c_str());
  header.mOffset = offset;
  header.mCount = count;
  header.mVerify = verify;
  return EncodeRecord(header);
}

// 'RTlW' payload: the count, then each string with its length and terminator.
MessageBytes ToolRequest(const std::vector<std::string>& strings) {
  // Reserves the four bytes of the count first; the strings are then appended behind it.
  MessageBytes bytes(4);
  StoreU32(bytes.data(), static_cast<uint32_t>(strings.size()));
  for (const auto& s : strings) {
    uint8_t length[2];
    // The stored length includes the terminator, so "exit" is sent with length 5 and takes seven
    // bytes in all. The field has 16 bits, so a string here must stay below 65535 characters.
    StoreU16(length, static_cast<uint16_t>(s.size() + 1));
    bytes.insert(bytes.end(), length, length + 2);
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
  }
  return bytes;
}

std::string ReadWhole(const std::string& path) { return bwtest::ReadFileBytes(path); }

// Mount points in the mount table that lie below folder.
std::vector<std::string> MountsBelow(const std::string& folder) {
  // Each mountinfo line begins with mount ID, parent ID, device numbers, root and mount point, so
  // the fifth field is the one wanted. The slash added to the folder keeps "/t/run" from matching
  // "/t/run-nobody/x" and leaves out a mount on the folder itself. The table writes a space in a
  // path as an escape, so the folder must not contain one.
  std::vector<std::string> found;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, target;
    fields >> id >> parent >> numbers >> root >> target;
    if (target.rfind(folder + "/", 0) == 0) found.push_back(target);
  }
  return found;
}

// What `losetup -j` lists for the image: one line per loop device on it.
std::string LoopsOn(const std::string& image) {
  // An image without a loop device gives an empty string, which the tests use as proof that
  // nothing was attached.
  return bwtest::RunCommand({"losetup", "-j", image}).out;
}

// Signal 0 only asks whether the process can be signalled. EPERM also means that it exists, under
// another user. A zombie still counts as existing; ProcessRuns tells the two apart. The test for a
// positive pid matters because kill takes 0 and negative numbers as process groups.
bool ProcessExists(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Gives 0 when the file is missing or does not start with a number, and 0 is no valid pid for the
// callers. A file read while it is being written could give a shortened number, so StartForever
// compares the result with the pid it expects.
pid_t PidFromFile(const std::string& path) {
  std::ifstream in(path);
  int pid = 0;
  in >> pid;
  return pid;
}

// Gives each test a server of its own, with its own runtime folder, output file and link. Tests
// talk to it through Ask and judge the effects through the file system and process table. TearDown
// also runs after a fatal failure, so it copes with a half-finished SetUp or test.
class PrivilegedCommandsTest : public ::testing::Test {
 protected:
  // At 1000 the server's hour of 3600 seconds passes in 3.6 real seconds. It is virtual so that a
  // derived fixture can slow the clock; SetUp runs after construction, so the override is the one
  // called.
  virtual const char* ClockFactor() const { return "1000"; }
  // The bundle folder answered to the server's 'pATH'.
  virtual std::string BundlePath() const { return BW_TEST_BUNDLE_DIR; }
  // The environment has to be complete before the server starts, since a later change here would
  // not reach a process that already runs. BundlePath is also asked at this point, so a derived
  // fixture must have its bundle ready before calling this.
  void SetUp() override {
    runtime = dir / "run";
    setenv(kMessagePortRuntimeFolderVariable, runtime.c_str(), 1);
    setenv("BW_SERVER_CLOCK_FACTOR", ClockFactor(), 1);
    outputPath = dir / "server-output.txt";
    link = bwtest::MakeTestLink(bwtest::TestLinkOptions(BundlePath(), outputPath));
    // A failure here skips the test body, but TearDown still runs. That is why TearDown looks at
    // the link before it uses it.
    ASSERT_TRUE(bwtest::StartTestServer(link.get(), BW_HURRIED_SERVER_PATH)) << ServerOutput();
  }
  // The order matters: the server's volumes are detached first, then the server is asked to quit,
  // then the link goes, and the fixture's own mount is taken off before its loop device.
  // MNT_DETACH takes a mount out of the tree even when a failed test left something open on it.
  void TearDown() override {
    // Volumes the server mounted go before it does.
    for (const auto& target : MountsBelow(runtime)) umount2(target.c_str(), MNT_DETACH);
    // Without a connection there is no server to ask, for instance when SetUp failed. Otherwise
    // each test also checks that its server ends within 30 seconds with status 0, so a crash
    // during the test's last request does not pass unnoticed.
    if (link && link->connected.load()) {
      MessageBytes reply;
      ServerCommSendRequest(link.get(), kMsgQUIT, {}, &reply);
      int status = -1;
      EXPECT_TRUE(ServerCommWaitForServerExit(link.get(), 30, &status));
      EXPECT_EQ(status, 0);
    }
    link.reset();
    // An empty name means that nothing was mounted or that the test unmounted it already. The
    // unmount comes before the loop device is let go, because a mounted file system keeps its
    // device in use.
    if (!ext2Mount.empty()) umount2(ext2Mount.c_str(), MNT_DETACH);
    ext2Loop.reset();
    // The variables belong to the whole test process, so leaving them set would carry this test's
    // folder and clock into the next one.
    unsetenv(kMessagePortRuntimeFolderVariable);
    unsetenv("BW_SERVER_CLOCK_FACTOR");
  }
  // An ext2 volume on a loop device, mounted at dir/mnt.
  // The fixture unmounts it and lets the loop device go at the end.
  void MountExt2(bwtest::LoopDevice** loop, std::string* mountPoint) {
    // A skip or a failed ASSERT returns only from this helper, not from the test that called it.
    // Callers therefore have to check IsSkipped() and HasFatalFailure() before they use the
    // pointer, which is still null in that case.
    if (!bwtest::HaveProgram("mkfs.ext2")) GTEST_SKIP() << bwtest::kSkipNeedsVolumeTools << ": mkfs.ext2";
    const std::string image = dir / "ext2.img";
    bwtest::CreateSparseFile(image, 4 << 20);
    ASSERT_EQ(bwtest::RunCommand({"mkfs.ext2", "-q", "-F", "-L", "PrivLabel", image}).exitCode, 0);
    // The fixture owns the device. The pointer handed to the test is only borrowed and ends with
    // TearDown.
    ext2Loop = std::make_unique<bwtest::LoopDevice>(image);
    // Recorded before the mount is attempted, so TearDown tries to unmount whatever happens next.
    // An attempt on a folder that was not mounted simply fails, and its result is ignored.
    ext2Mount = dir / "mnt";
    ASSERT_EQ(mkdir(ext2Mount.c_str(), 0755), 0);
    ASSERT_EQ(mount(ext2Loop->Path().c_str(), ext2Mount.c_str(), "ext2", 0, nullptr), 0) << strerror(errno);
    *loop = ext2Loop.get();
    *mountPoint = ext2Mount;
  }
  // Gives an empty string as long as the server has not created its output file, so it can also be
  // used in the failure message of SetUp.
  std::string ServerOutput() const { return access(outputPath.c_str(), F_OK) == 0 ? ReadWhole(outputPath) : ""; }
  // A fresh HFS Plus volume "Dumped" on a loop device; null when it cannot be made.
  std::unique_ptr<bwtest::LoopDevice> DumpedVolume() {
    const std::string image = dir / "hfs.img";
    bwtest::CreateSparseFile(image, 8 << 20);
    // A failure of the tool is reported as null instead of a test failure, so the caller decides
    // what it means. Both callers look for the program first and then assert that a device came
    // back.
    if (bwtest::RunCommand({"mkfs.hfsplus", "-v", "Dumped", image}).exitCode != 0) return nullptr;
    return std::make_unique<bwtest::LoopDevice>(image);
  }
  // Sends a request and waits for its answer. A failure in transport is recorded without ending
  // the test, because a function with a result cannot use ASSERT. The caller then gets whatever
  // reply there is, so it must check the size before reading at fixed offsets.
  MessageBytes Ask(uint32_t code, const MessageBytes& payload, double seconds = 60) {
    MessageBytes reply;
    EXPECT_EQ(ServerCommSendAndWait(link.get(), code, payload, seconds, &reply), kMessagePortSuccess)
        << CodeToString(code);
    return reply;
  }
  // An image of `bytes` random bytes.
  std::string RandomImage(const std::string& name, size_t bytes) {
    // The generator has a fixed seed, so a failure can be repeated with the same bytes. It also
    // means that two images of the same size have equal contents and cannot be told apart by
    // reading them.
    std::string content(bytes, '\0');
    std::mt19937 random(7);
    for (auto& c : content) c = static_cast<char>(random());
    const std::string path = dir / name;
    bwtest::WriteFileBytes(path, content);
    return path;
  }

  // Declared first and so destroyed last: the loop device, the link and the path strings go before
  // the folder that holds their files.
  bwtest::TempDir dir;
  std::string runtime;
  std::string outputPath;
  // Also read directly by tests that need the server's pid or send the keep-alive themselves.
  bwtest::TestLink link;
  std::unique_ptr<bwtest::LoopDevice> ext2Loop;
  // Empty means that there is nothing for TearDown to unmount. A test that unmounts the volume
  // itself clears it.
  std::string ext2Mount;
};

// ---------------------------------------------------------------------------------------
// 'Read' and 'Writ'

struct ReadCase {
  const char* what;
  const char* device;  // null: the loop device
  uint64_t offset;
  uint64_t count;
  size_t payloadSize;  // 0: the header's 164 bytes
  // False expects the bare four-byte status 22 as the whole reply, without a header or data.
  bool succeeds;
};

// Three kinds of answer are told apart here: a malformed request gets a bare status, a good read
// gets 160 bytes of header followed by the data, and a well-formed read past the end gets a
// 164-byte header that carries the status.
TEST_F(PrivilegedCommandsTest, ReadAnswersTheSectorsOrRefusesBeforeReading) {
  BW_REQUIRE_LOOP_DEVICES();
  const std::string image = RandomImage("disk.img", 1 << 20);
  bwtest::LoopDevice loop(image);
  const std::string bytes = ReadWhole(image);
  // The rows sit close to the limits. The last eight sectors end at byte 1048576, exactly the
  // device's size, and must succeed. The huge count is 2^64 - 512, still a multiple of 512, so the
  // sector rule alone would let it pass. 513 fails by a single byte.
  const ReadCase cases[] = {
      {"eight sectors", nullptr, 4096, 4096, 0, true},
      {"eight sectors, verified", nullptr, 8192, 4096, 0, true},
      {"the last eight sectors", nullptr, (1 << 20) - 4096, 4096, 0, true},
      {"a longer payload is read by its header", nullptr, 0, 512, 200, true},
      {"count 0", nullptr, 0, 0, 0, false},
      {"count 100", nullptr, 0, 100, 0, false},
      {"count 513", nullptr, 0, 513, 0, false},
      {"over the cap", nullptr, 0, kMaxBlockIOBytes + 512, 0, false},
      {"a huge count", nullptr, 0, ~uint64_t(0) - 511, 0, false},
      {"offset 100", nullptr, 100, 512, 0, false},
      {"a short payload", nullptr, 0, 512, 100, false},
      {"a path out of /dev", "../loop0", 0, 512, 0, false},
      {"a character device", "null", 0, 512, 0, false},
      {"an empty name", "", 0, 512, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The verify flag is taken from the title: the row whose text contains "verified" sends 1, the
    // others 0. Rewording a title can therefore change what is tested.
    MessageBytes payload = BlockIO(c.device ? c.device : loop.Name(), c.offset, c.count,
                                   std::string(c.what).find("verified") != std::string::npos);
    // A resize to 200 appends zeros behind a complete header, which must not disturb the read. A
    // resize to 100 cuts into the header, which must be refused.
    if (c.payloadSize) payload.resize(c.payloadSize, 0);
    const MessageBytes reply = Ask(kMsgRead, payload);
    if (!c.succeeds) {
      EXPECT_EQ(reply, EncodeStatus(22));
      continue;
    }
    // The data starts at byte 160, four bytes before the end of a request header's length, so a
    // read of 512 bytes gives 672 and not 676.
    ASSERT_EQ(reply.size(), 160 + c.count);
    // The offsets are written out as numbers so that the wire layout itself is checked and not
    // just the struct that both sides share. Offset and count come back at 128 and 136, bytes done
    // at 148, status at 152 and data length at 156.
    EXPECT_EQ(LoadU64(reply.data() + 128), c.offset);
    EXPECT_EQ(LoadU64(reply.data() + 136), c.count);
    EXPECT_EQ(LoadU32(reply.data() + 148), c.count) << "bytes done";
    EXPECT_EQ(static_cast<int32_t>(LoadU32(reply.data() + 152)), 0) << "status";
    EXPECT_EQ(LoadU32(reply.data() + 156), c.count) << "data length";
    EXPECT_EQ(reply[145], 0) << "no read errors";
    // Compared with the image file read directly, so the server's answer is not judged by the
    // server.
    EXPECT_EQ(std::string(reply.begin() + 160, reply.end()), bytes.substr(c.offset, c.count));
  }
  // Beyond the device's end, wholly or in part: the 164-byte header with status 22 and
  // nothing done, never sectors the device does not hold.
  const struct {
    // In the last row the read starts at 1045504 and would end at 1049600, which is 1024 bytes or
    // two sectors past the end. Even the part that exists must not be returned.
    const char* what;
    uint64_t offset;
    uint64_t count;
  } pastEnd[] = {
      {"the sector after the last", 1 << 20, 512},
      {"eight sectors from the last one", (1 << 20) - 512, 4096},
      {"two sectors over the end", (1 << 20) - 3072, 4096},
  };
  for (const auto& c : pastEnd) {
    SCOPED_TRACE(c.what);
    const MessageBytes past = Ask(kMsgRead, BlockIO(loop.Name(), c.offset, c.count));
    // The size is asserted before the fields are read, because a bare four-byte status would make
    // the fixed offsets run out of the buffer.
    ASSERT_EQ(past.size(), 164u);
    EXPECT_EQ(static_cast<int32_t>(LoadU32(past.data() + 152)), 22);
    EXPECT_EQ(LoadU32(past.data() + 148), 0u) << "bytes done";
    EXPECT_EQ(LoadU32(past.data() + 156), 0u) << "data length";
  }
  EXPECT_NE(ServerOutput().find("run past the end of " + loop.Name()), std::string::npos) << ServerOutput();
}

// The refused requests come first and share one comparison of the whole image; then a single good
// write is checked against an expected copy, so a stray change anywhere in the image shows.
TEST_F(PrivilegedCommandsTest, WriteChangesOnlyTheSectorsAskedForAndRefusesMalformedRequests) {
  BW_REQUIRE_LOOP_DEVICES();
  const std::string image = RandomImage("disk.img", 1 << 20);
  bwtest::LoopDevice loop(image);
  const std::string before = ReadWhole(image);

  struct WriteCase {
    const char* what;
    const char* device;
    uint64_t offset;
    uint64_t count;
    // Negative values send less than the header promises: count 1024 with -512 is followed by 512
    // bytes of data.
    int64_t dataDelta;  // data bytes sent beyond (or short of) the count
  };
  const WriteCase refused[] = {
      {"data 512 bytes short", nullptr, 4096, 1024, -512},
      {"data longer than the count", nullptr, 4096, 512, 512},
      {"offset 100", nullptr, 100, 512, 0},
      {"count 100", nullptr, 0, 100, 0},
      {"count 0 with data", nullptr, 0, 0, 4},
      {"over the cap", nullptr, 0, kMaxBlockIOBytes + 512, 0},
      {"a path out of /dev", "../loop0", 0, 512, 0},
      {"a character device", "null", 0, 512, 0},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    MessageBytes payload = BlockIO(c.device ? c.device : loop.Name(), c.offset, c.count);
    // The data sent is limited to 1 MiB however large the claimed count is, which keeps the
    // payload for the row over the cap small. The lower bound of 0 on the next line protects the
    // cast to an unsigned size from a negative sum.
    const int64_t dataBytes = std::min<int64_t>(static_cast<int64_t>(c.count) + c.dataDelta, 1 << 20);
    // The filler byte is the same in every refused row, so if one of these writes went through,
    // the comparison after the loop would find the image changed.
    payload.resize(payload.size() + static_cast<size_t>(std::max<int64_t>(dataBytes, 0)), 0xA5);
    EXPECT_EQ(Ask(kMsgWrit, payload), EncodeStatus(22));
  }
  // One comparison serves all the rows above. It has to come before the good write, which changes
  // the image on purpose.
  EXPECT_EQ(ReadWhole(image), before) << "a refused write changed the image";

  // A good write: two sectors at sector 8, verified; the reply repeats the request's first
  // 168 bytes with the status and the bytes done.
  MessageBytes payload = BlockIO(loop.Name(), 4096, 1024, 1);
  std::string data(1024, '\0');
  // Gives 0, 7, 14, 21 and so on, wrapping at 256. The data differs from byte to byte, so a shift
  // by one would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  payload.insert(payload.end(), data.begin(), data.end());
  const MessageBytes reply = Ask(kMsgWrit, payload);
  ASSERT_EQ(reply.size(), 168u);
  EXPECT_EQ(LoadU32(reply.data() + 148), 1024u);
  EXPECT_EQ(static_cast<int32_t>(LoadU32(reply.data() + 152)), 0);
  // Bytes 164 to 167 are the first four data bytes of the request, here 0, 7, 14 and 21. They come
  // back because the reply repeats four bytes more than the header.
  EXPECT_EQ(std::string(reply.begin() + 164, reply.end()), data.substr(0, 4));
  std::string expected = before;
  // Only bytes 4096 to 5119 are replaced in the expected copy; the rest has to equal the snapshot
  // taken before.
  expected.replace(4096, 1024, data);
  EXPECT_EQ(ReadWhole(image), expected);
}

TEST_F(PrivilegedCommandsTest, AMountedDeviceRefusesWritesAndNamesItsVolume) {
  BW_REQUIRE_LOOP_DEVICES();
  bwtest::LoopDevice* loop = nullptr;
  std::string mountPoint;
  MountExt2(&loop, &mountPoint);
  // The helper's skip or failure ended only the helper. Without this return the null loop pointer
  // would be used below.
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string image = dir / "ext2.img";
  const std::string before = ReadWhole(image);

  MessageBytes payload = BlockIO(loop->Name(), 8192, 512);
  payload.resize(payload.size() + 512, 0x5A);
  const MessageBytes reply = Ask(kMsgWrit, payload);
  ASSERT_EQ(reply.size(), 168u);
  // 16 is EBUSY. The request is well formed, so the status comes in the 168-byte write reply and
  // not as the bare status a malformed request gets.
  EXPECT_EQ(static_cast<int32_t>(LoadU32(reply.data() + 152)), 16);
  EXPECT_EQ(LoadU32(reply.data() + 148), 0u);

  // 'VolN': the label of the volume holding a path; nothing for a path that is not there.
  EXPECT_EQ(Ask(kMsgVolN, Text(mountPoint)), Text("PrivLabel"));
  // A path deeper inside the volume names the same volume as its mount point does.
  EXPECT_EQ(Ask(kMsgVolN, Text(mountPoint + "/lost+found")), Text("PrivLabel"));
  // "Not found" is an empty reply here, without a status. The same holds for a request without a
  // payload.
  EXPECT_TRUE(Ask(kMsgVolN, Text(dir / "missing/file")).empty());
  EXPECT_TRUE(Ask(kMsgVolN, {}).empty());

  // Unmounting first makes the file system write out what it holds, so the image read below is
  // complete.
  ASSERT_EQ(umount(mountPoint.c_str()), 0);
  ext2Mount.clear();
  // Only the sector that the refused write aimed at is compared. Mounting a file system may itself
  // change other blocks of the image, such as its superblock, so the whole image need not stay
  // equal.
  EXPECT_EQ(ReadWhole(image).substr(8192, 512), before.substr(8192, 512));
}

// ---------------------------------------------------------------------------------------
// 'DvIn' and 'SpBn'

TEST_F(PrivilegedCommandsTest, DeviceInfoAndSparseBundleAnswerForLoopDevices) {
  BW_REQUIRE_LOOP_DEVICES();
  const std::string plain = RandomImage("plain.img", 1 << 20);
  // A raw image whose name says sparse bundle: the question goes by the backing file's name.
  const std::string named = RandomImage("home.SparseBundle", 1 << 20);
  bwtest::LoopOptions wide;
  // Gives one of two equally large images 4096-byte sectors, so a server that assumed 512 would be
  // caught: 1 MiB is 256 blocks on this device and 2048 on the other.
  wide.sector4096 = true;
  bwtest::LoopDevice plainLoop(plain, wide);
  bwtest::LoopDevice namedLoop(named);

  DeviceInfoReply info{};
  const MessageBytes reply = Ask(kMsgDvIn, Text(plainLoop.Name()));
  ASSERT_EQ(reply.size(), 12u);
  ASSERT_TRUE(DecodeRecord(reply, &info));
  EXPECT_EQ(info.mBlockSize, 4096u);
  EXPECT_EQ(info.mBlockCount, (1u << 20) / 4096);
  // The same record is decoded into again, so the checks below see the second device's values only
  // if the decoding succeeded.
  ASSERT_TRUE(DecodeRecord(Ask(kMsgDvIn, Text(namedLoop.Name())), &info));
  EXPECT_EQ(info.mBlockSize, 512u);
  EXPECT_EQ(info.mBlockCount, (1u << 20) / 512);

  struct NameCase {
    const char* what;
    MessageBytes payload;
    MessageBytes dvIn;
    MessageBytes spBn;
  };
  // The expected 'DvIn' answers of the first two rows are asked from the server itself, as their
  // values were checked above; the rows then show that asking again gives the same. The 'SpBn'
  // answer is a single byte, 0 or 1, while a failure is a four-byte status. Without a payload the
  // two commands differ: 'DvIn' answers nothing, 'SpBn' answers 22.
  const NameCase cases[] = {
      {"plain image", Text(plainLoop.Name()), Ask(kMsgDvIn, Text(plainLoop.Name())), MessageBytes{0}},
      {"sparse-bundle name", Text(namedLoop.Name()), Ask(kMsgDvIn, Text(namedLoop.Name())), MessageBytes{1}},
      {"a path out of /dev", Text("../" + plainLoop.Name()), EncodeStatus(2), EncodeStatus(2)},
      {"a character device", Text("null"), EncodeStatus(2), EncodeStatus(2)},
      {"no terminator", MessageBytes(200, 'a'), EncodeStatus(2), EncodeStatus(2)},
      {"no payload", {}, {}, EncodeStatus(22)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ask(kMsgDvIn, c.payload), c.dvIn);
    EXPECT_EQ(Ask(kMsgSpBn, c.payload), c.spBn);
  }
}

// ---------------------------------------------------------------------------------------
// 'RTlW'

struct ToolCase {
  const char* what;
  std::vector<std::string> strings;  // path first
  // What the server has to answer: the tool's exit status, -1 when it exits with 255 or is ended
  // by a signal, and 1 when the server refuses to run the request.
  int32_t status;
};

// Mixes tools that run with requests that must be refused, and measures each answer's time. The
// 'kill' rows aim at a harmless process of the test's own, whose survival is checked afterwards.
TEST_F(PrivilegedCommandsTest, ToolsRunOnlyFromTheListAndAnswerTheirExitStatus) {
  const std::string tool = BW_SERVER_TEST_TOOL;
  // A child that does nothing but wait for a signal. It is a real process the test could end, so a
  // refusal in the rows below comes from the server's rules and not from a missing target.
  pid_t sleeper = fork();
  if (sleeper == 0) {
    for (;;) pause();
  }
  ASSERT_GT(sleeper, 0);
  const ToolCase cases[] = {
      {"a megabyte of output", {tool, "print", "1048576"}, 0},
      {"exit 3", {tool, "exit", "3"}, 3},
      {"exit 255", {tool, "exit", "255"}, -1},
      {"ended by a signal", {tool, "signal"}, -1},
      {"a program not on the list", {"/bin/sh", "-c", "true"}, 1},
      {"a listed path written otherwise", {"/bin/../bin/kill", "-KILL", std::to_string(sleeper)}, 1},
      {"kill with another signal", {"/bin/kill", "-HUP", std::to_string(sleeper)}, 1},
      {"kill of init", {"/bin/kill", "-KILL", "1"}, 1},
      {"kill of a process group", {"/bin/kill", "-KILL", "-" + std::to_string(sleeper)}, 1},
      {"kill with two pids", {"/bin/kill", "-9", std::to_string(sleeper), "1"}, 1},
      {"kill of a process that is no server", {"/bin/kill", "-KILL", std::to_string(sleeper)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const double start = MonotonicNow();
    EXPECT_EQ(Ask(kMsgRTlW, ToolRequest(c.strings)), EncodeStatus(c.status));
    // The tool deadline of an hour takes 3.6 real seconds on the hurried clock. The limit of 3
    // therefore catches a server that answers only when the deadline passes, not when the tool
    // ends.
    EXPECT_LT(MonotonicNow() - start, 3.0) << "answered long after the tool ended";
  }
  int status = 0;
  // With WNOHANG a result of 0 means that the child exists and has not ended. Had one of the
  // refused kills worked, this would return its pid.
  EXPECT_EQ(waitpid(sleeper, &status, WNOHANG), 0) << "a refused kill ended the process";
  kill(sleeper, SIGKILL);
  // Reaps the child, so that no zombie is left to the rest of the test program.
  ASSERT_EQ(waitpid(sleeper, &status, 0), sleeper);

  // An empty request and a damaged one have different answers: -50 without a payload, 22 for one
  // whose strings do not fit.
  EXPECT_EQ(Ask(kMsgRTlW, {}), EncodeStatus(-50));
  // One string is announced with length 9, but only a single byte follows it. The server must
  // notice that the payload ends too soon.
  EXPECT_EQ(Ask(kMsgRTlW, MessageBytes{1, 0, 0, 0, 9, 0, 'a'}), EncodeStatus(22)) << "a string cut off";
  const std::string output = ServerOutput();
  EXPECT_NE(output.find("Error 3 executing '" + tool + "'"), std::string::npos) << output;
  EXPECT_NE(output.find("Refused to run '/bin/sh'"), std::string::npos) << output;
}

// Starts the program with "forever PIDFILE" as a child of the calling process and waits until
// it runs (its pid is in the file). The pid, or -1.
pid_t StartForever(const std::string& program, const std::string& pidFile) {
  const std::string mode = "forever";
  // The argument list is put together before the fork, so the child has nothing left to do but
  // execve and, if that fails, _exit.
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(mode.c_str()),
                        const_cast<char*>(pidFile.c_str()), nullptr};
  char* const envp[] = {nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    execve(program.c_str(), argv, envp);
    // _exit leaves without running the test program's exit handlers or writing out its buffered
    // output a second time. It is reached only when execve failed.
    _exit(127);
  }
  if (pid < 0) return -1;
  // The wait ends when the file holds exactly the pid of the forked child, so an incomplete number
  // does not count as started. After 30 seconds it gives up and the result is -1.
  const double start = MonotonicNow();
  while (PidFromFile(pidFile) != pid && MonotonicNow() - start < 30) usleep(10000);
  return PidFromFile(pidFile) == pid ? pid : -1;
}

// Whether the process runs (is neither gone nor a zombie).
bool ProcessRuns(pid_t pid) {
  // The line reads like "123 (name) S ...", with the state letter behind the closing bracket. A
  // missing file means that the process is gone and has been reaped; "Z" means that it has ended
  // but nobody has waited for it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  return line.find(") Z ") == std::string::npos;
}

// Kills and reaps the processes it holds when it goes, also when a test ends early.
struct ChildProcesses {
  // Holds direct children of the test only, since waitpid works for no others. A pid that was
  // already reaped must be taken out, because its number may since belong to another process.
  std::vector<pid_t> pids;
  ~ChildProcesses() {
    // All are signalled before the first wait, so they can end side by side.
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  }
};

// "/bin/kill -KILL PID" ends a server the requesting application started itself, and no
// other process: neither another program it started nor a server someone else started.
TEST_F(PrivilegedCommandsTest, KillEndsOnlyAServerTheApplicationStarted) {
  // A program that bears the file tests server's name and sleeps until killed.
  const std::string server = dir / "BrindlewickFileTestsServer";
  // The same program as BW_SERVER_TEST_TOOL under another file name. The process started from the
  // copy and the one started from the original differ in nothing but the path they run from.
  bwtest::WriteFileBytes(server, ReadWhole(BW_SERVER_TEST_TOOL));
  ASSERT_EQ(chmod(server.c_str(), 0755), 0);

  // A server started by a process of its own, not by the application.
  ChildProcesses children;
  // Stays -1 until the pipe delivers a pid, and the cleanup below signals only positive numbers.
  pid_t foreign = -1;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const std::string foreignPidFile = dir / "foreign.pid";
  // The process in between becomes the parent of the "foreign" server, so the test process, which
  // plays the application, did not start it.
  const pid_t middle = fork();
  if (middle == 0) {
    close(report[0]);
    const pid_t started = StartForever(server, foreignPidFile);
    // Reports the pid, or -1 when the start failed. The parent then fails on its own assertion
    // instead of waiting for something that does not come.
    if (write(report[1], &started, sizeof started) != sizeof started) _exit(2);
    // Has to stay alive: if this process ended, its child would be handed to another parent, and
    // the relationship under test would be a different one.
    for (;;) pause();
  }
  ASSERT_GT(middle, 0);
  // Registered before the next assertion, so that a failure from here on still ends the process.
  children.pids.push_back(middle);
  // The parent's copy of the write end must be closed. Otherwise the read below would wait forever
  // if the child died without reporting.
  close(report[1]);
  const bool reported = read(report[0], &foreign, sizeof foreign) == static_cast<ssize_t>(sizeof foreign);
  close(report[0]);
  ASSERT_TRUE(reported);
  // The middle process's child: killed here, reaped by whoever adopts it.
  struct KillForeign {
    // A reference, so the destructor sees the value `foreign` has at that time. The object is
    // declared after `children` and so destroyed before it: the foreign server is killed while its
    // parent still exists.
    const pid_t& pid;
    ~KillForeign() {
      if (pid > 0) kill(pid, SIGKILL);
    }
  } killForeign{foreign};
  const pid_t own = StartForever(server, dir / "own.pid");
  // The processes are registered before any of the three pids is asserted, so a failed start of
  // one does not leave the others running.
  if (own > 0) children.pids.push_back(own);
  // Started by the application like `own`, but from the original path, so only its name keeps it
  // from being killed.
  const pid_t otherProgram = StartForever(BW_SERVER_TEST_TOOL, dir / "other.pid");
  if (otherProgram > 0) children.pids.push_back(otherProgram);
  ASSERT_GT(foreign, 0);
  ASSERT_GT(own, 0);
  ASSERT_GT(otherProgram, 0);

  struct KillCase {
    const char* what;
    pid_t pid;
    int32_t status;
  };
  // The permitted kill comes last, so the two refusals are judged while all three processes still
  // run.
  const KillCase cases[] = {
      {"a server someone else started", foreign, 1},
      {"another program the application started", otherProgram, 1},
      {"the server the application started", own, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ask(kMsgRTlW, ToolRequest({"/bin/kill", "-KILL", std::to_string(c.pid)})), EncodeStatus(c.status));
  }
  int status = 0;
  // Waits until the process has really ended; the answer 0 from the tool alone would not prove it.
  ASSERT_EQ(waitpid(own, &status, 0), own);
  // Its pid is free again after the wait. Left in the list, it would be signalled and waited for
  // once more.
  children.pids.erase(std::find(children.pids.begin(), children.pids.end(), own));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // ProcessRuns is used because a killed process that nobody has reaped yet would still pass an
  // existence check.
  EXPECT_TRUE(ProcessRuns(foreign));
  EXPECT_TRUE(ProcessRuns(otherProgram));
  const std::string output = ServerOutput();
  EXPECT_NE(output.find("Refused to kill process " + std::to_string(foreign)), std::string::npos) << output;
  EXPECT_NE(output.find("Refused to kill process " + std::to_string(otherProgram)), std::string::npos) << output;
}

TEST_F(PrivilegedCommandsTest, AToolGetsEightArgumentsNoEnvironmentTheRootFolderAndThreeDescriptors) {
  const std::string tool = BW_SERVER_TEST_TOOL;
  const std::string report = dir / "describe.txt";
  // These two arguments and the eight extras make ten. The server passes on eight: "describe", the
  // report's path and extra0 to extra5. The tool counts its own path as well and so reports 9,
  // while extra6 and extra7 are dropped without an error.
  std::vector<std::string> strings = {tool, "describe", report};
  for (int i = 0; i < 8; ++i) strings.push_back("extra" + std::to_string(i));
  ASSERT_EQ(strings.size(), 11u) << "the path and ten arguments";
  EXPECT_EQ(Ask(kMsgRTlW, ToolRequest(strings)), EncodeStatus(0));
  const std::string seen = ReadWhole(report);
  EXPECT_NE(seen.find("arguments 9\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("argument extra5\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("argument extra6\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("environment 0\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("folder /\n"), std::string::npos) << seen;
  // The three lines must follow each other directly. The next two checks make sure that none of
  // the server's own descriptors, such as its connections, appear behind them.
  EXPECT_NE(seen.find("fd 0\nfd 1\nfd 2\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("fd 3\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("fd 4\n"), std::string::npos) << seen;
}

// The request is sent on a raw connection without waiting, which leaves the application's link
// free to show that the server still answers while a tool runs. Both modes leave a process behind
// that only the deadline ends.
TEST_F(PrivilegedCommandsTest, AToolThatOutlivesTheDeadlineIsKilledWithItsGroupWhileTheServerAnswers) {
  const std::string tool = BW_SERVER_TEST_TOOL;
  struct DeadlineCase {
    const char* what;
    const char* mode;
    int32_t status;  // the tool itself ended with 0 while its child held the output
  };
  const DeadlineCase cases[] = {
      {"never exits", "forever", -1},
      {"a grandchild holds the output", "grandchild", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One file for each mode; with a shared one the second round would find the first round's pid
    // at once.
    const std::string pidFile = dir / (std::string(c.mode) + ".pid");
    RawPortConnection raw(kServerLocalPortName);
    ASSERT_TRUE(raw.Connected());
    MessageBytes frame;
    // The 1 is the sequence number by which ReadReply below finds the answer to this request.
    RawPortConnection::AppendFrame(&frame, kMsgRTlW, true, 1, ToolRequest({tool, c.mode, pidFile}));
    size_t offset = 0;
    ASSERT_TRUE(raw.WriteSome(frame, &offset));
    // WriteSome may send only part of a frame, and half a request would never be answered. The
    // offset shows that everything went out.
    ASSERT_EQ(offset, frame.size());
    const double start = MonotonicNow();
    // Meanwhile the server answers the keep-alive on the application's own connection.
    while (access(pidFile.c_str(), F_OK) != 0 && MonotonicNow() - start < 3) usleep(10000);
    // The loop above leaves early once the tool has written its pid, so this request arrives while
    // the tool runs and well before the deadline.
    MessageBytes keepAlive;
    ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgACK2, {}, &keepAlive), kMessagePortSuccess);
    EXPECT_TRUE(IsKeepAliveAnswer(keepAlive));
    const pid_t held = PidFromFile(pidFile);
    // PidFromFile gives 0 when the tool wrote nothing, and pid 1 could not be the tool's. Either
    // would make the checks on `held` meaningless.
    ASSERT_GT(held, 1);
    EXPECT_TRUE(ProcessExists(held));

    MessageBytes reply;
    ASSERT_TRUE(raw.ReadReply(1, 60, &reply));
    const double took = MonotonicNow() - start;
    EXPECT_EQ(reply, EncodeStatus(c.status));
    // An hour on the server's clock, which runs a thousand times faster.
    EXPECT_GT(took, 3.0);
    // The deadline falls at about 3.6 real seconds. An answer before 3 would mean that the tool
    // was ended too early; the wide upper bound leaves room for a slow machine.
    EXPECT_LT(took, 30.0);
    // The process that held on is gone (a grandchild is reaped by whoever adopted it).
    const double gone = MonotonicNow();
    while (ProcessExists(held) && MonotonicNow() - gone < 5) usleep(10000);
    // If the file cannot be read, the process is gone and the test is content. If it can, only a
    // zombie is accepted, as that has ended and is waiting for its parent.
    std::ifstream stat("/proc/" + std::to_string(held) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
      EXPECT_NE(line.find(") Z "), std::string::npos) << "still running: " << line;
    }
  }
}


MessageBytes Unmount(const std::string& device, const std::string& mountPoint, uint8_t force, uint8_t wait,
                     uint32_t seconds) {
  // The record starts zeroed, so the parts of the text fields that are not filled hold no stray
  // bytes.
  UnmountRequest request{};
  SetRecordText(request.mDeviceName, device.c_str());
  SetRecordText(request.mMountPoint, mountPoint.c_str());
  request.mForce = force;
  request.mWaitAndRefresh = wait;
  // Counted on the server's clock: 3 seconds are about 0.3 real ones when that clock runs ten
  // times faster.
  request.mWaitSeconds = seconds;
  return EncodeRecord(request);
}

// ---------------------------------------------------------------------------------------
// 'MtDI'

MessageBytes Attach(const std::string& path, uint8_t mount, const std::string& password = {}) {
  // The password is filled in even for images that need none, so a test can look for it in the
  // server's output afterwards.
  AttachDiskImageRequest request{};
  SetRecordText(request.mImagePath, path.c_str());
  SetRecordText(request.mPassword, password.c_str());
  request.mMount = mount;
  return EncodeRecord(request);
}

TEST_F(PrivilegedCommandsTest, OnlyRawImagesAttachAndTheirVolumesMount) {
  BW_REQUIRE_LOOP_DEVICES();
  if (!bwtest::HaveProgram("mkfs.ext2") || !bwtest::HaveProgram("sfdisk"))
    GTEST_SKIP() << bwtest::kSkipNeedsVolumeTools << ": mkfs.ext2, sfdisk";
  // A text that cannot occur in the output by chance. It goes along with the requests below and is
  // looked for in the log at the end.
  const std::string marker = "MarkerPassword-7731";
  // Raw images.
  const std::string ext2 = dir / "plain.img";
  bwtest::CreateSparseFile(ext2, 4 << 20);
  ASSERT_EQ(bwtest::RunCommand({"mkfs.ext2", "-q", "-F", "-L", "Attached", ext2}).exitCode, 0);
  // The ending is in capitals on purpose: the name must be accepted as that of a raw image all the
  // same.
  const std::string gpt = dir / "gpt.IMG";
  bwtest::CreateSparseFile(gpt, 4 << 20);
  // One partition from sector 2048 with 4096 sectors, that is 2 MiB starting at 1 MiB, which fits
  // the 4 MiB image and leaves room for the tables at both ends.
  ASSERT_EQ(bwtest::RunCommand({"sfdisk", "-q", gpt}, "label: gpt\nstart=2048, size=4096\n").exitCode, 0);
  const std::string readOnly = dir / "read-only.iso";
  bwtest::CreateSparseFile(readOnly, 1 << 20);
  // Without write permission on the file, the device is expected to be attached read-only. The
  // loop over the attached images reads that from sysfs.
  ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
  const std::string empty = dir / "nothing.cdr";
  bwtest::CreateSparseFile(empty, 1 << 20);
  // Refused formats and things.
  std::string trailer(1 << 16, '\0');
  // Puts the mark at the start of the last 512 bytes, at 65024 of 65536, where a UDIF image has
  // its trailer. The same bytes are written under a raw name too, so the contents and not just the
  // ending must lead to the refusal.
  memcpy(&trailer[trailer.size() - 512], "koly", 4);
  bwtest::WriteFileBytes(dir / "udif.dmg", trailer);
  bwtest::WriteFileBytes(dir / "udif-named-raw.img", trailer);
  std::string sparse(1 << 16, '\0');
  memcpy(&sparse[0], "sprs", 4);
  bwtest::WriteFileBytes(dir / "home.sparseimage", sparse);
  bwtest::WriteFileBytes(dir / "sparse-named-raw.img", sparse);
  std::string encrypted(1 << 16, '\0');
  memcpy(&encrypted[0], "encrcdsa", 8);
  bwtest::WriteFileBytes(dir / "encrypted.img", encrypted);
  std::string oldEncrypted(1 << 16, '\0');
  // This mark takes up the last eight bytes of the file, while the other encrypted format has its
  // mark at the start. A check of only one end would miss the other.
  memcpy(&oldEncrypted[oldEncrypted.size() - 8], "cdsaencr", 8);
  bwtest::WriteFileBytes(dir / "old-encrypted.img", oldEncrypted);
  ASSERT_EQ(mkdir((dir / "home.sparsebundle").c_str(), 0755), 0);
  bwtest::WriteFileBytes(dir / "home.sparsebundle/Info.plist", "x");
  // Opening a FIFO to read it blocks until a writer comes, so a server that opened it carelessly
  // would hang. The time limit in the loop below would show that.
  ASSERT_EQ(mkfifo((dir / "fifo.img").c_str(), 0644), 0);
  // Leads to an image that could be attached, so the refusal can only be due to the link.
  ASSERT_EQ(symlink(ext2.c_str(), (dir / "link.img").c_str()), 0);
  bwtest::WriteFileBytes(dir / "raw.bin", std::string(1 << 16, '\0'));

  struct RefusedCase {
    const char* what;
    std::string path;
  };
  const RefusedCase refused[] = {
      {"UDIF trailer", dir / "udif.dmg"},
      {"UDIF trailer under a raw name", dir / "udif-named-raw.img"},
      {"sparse image", dir / "home.sparseimage"},
      {"sparse header under a raw name", dir / "sparse-named-raw.img"},
      {"encrypted header", dir / "encrypted.img"},
      {"encrypted trailer", dir / "old-encrypted.img"},
      {"sparse-bundle folder", dir / "home.sparsebundle"},
      {"FIFO", dir / "fifo.img"},
      {"missing file", dir / "missing.img"},
      {"a link to a raw image", dir / "link.img"},
      {"not named as a raw image", dir / "raw.bin"},
      {"no path", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const double start = MonotonicNow();
    EXPECT_EQ(Ask(kMsgMtDI, Attach(c.path, 1, marker)), EncodeStatus(12164));
    EXPECT_LT(MonotonicNow() - start, 5.0);
    if (!c.path.empty()) {
      // Skipped for the empty path, which names no file to ask about.
      EXPECT_EQ(LoopsOn(c.path), "");
    }
  }
  // The link row aimed at this image. Asking under the image's own path shows whether the server
  // attached the target of the link.
  EXPECT_EQ(LoopsOn(ext2), "") << "a link was followed";
  EXPECT_EQ(Ask(kMsgMtDI, {}), EncodeStatus(12151));
  MessageBytes tooLong = Attach(ext2, 1);
  // One byte more than the record. A payload of the wrong size has a status of its own, 12151,
  // different from the 12164 for an image that is not accepted.
  tooLong.push_back(0);
  EXPECT_EQ(Ask(kMsgMtDI, tooLong), EncodeStatus(12151));
  EXPECT_EQ(LoopsOn(ext2), "");

  struct AttachCase {
    const char* what;
    std::string path;
    uint8_t mount;
    // Kept apart from `mount`, because asking for a mount does not mean that one results: the
    // image without a file system is attached with status 0 and nothing is mounted.
    bool mountsVolume;
    bool partition;
    bool readOnly;
  };
  const AttachCase attached[] = {
      {"ext2 image, mounted", ext2, 1, true, false, false},
      {"GPT image, attached only", gpt, 0, false, true, false},
      {"read-only file", readOnly, 0, false, false, true},
      {"no file system, mounting asked", empty, 1, false, false, false},
  };
  for (const auto& c : attached) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ask(kMsgMtDI, Attach(c.path, c.mount, marker)), EncodeStatus(0));
    const std::string loops = LoopsOn(c.path);
    // losetup prints one line for each device, so a single newline means that the image was
    // attached exactly once.
    ASSERT_EQ(std::count(loops.begin(), loops.end(), '\n'), 1) << loops;
    // In the example the colon is at index 10; from index 5 on, five characters remain: "loop3".
    const std::string name = loops.substr(5, loops.find(':') - 5);  // "/dev/loop3: ..."
    EXPECT_EQ(ReadWhole("/sys/block/" + name + "/ro"), c.readOnly ? "1\n" : "0\n");
    if (c.partition) {
      EXPECT_EQ(access(("/sys/block/" + name + "/" + name + "p1").c_str(), F_OK), 0);
    }
    // The first row's volume stays mounted while the later rows run, so "something is mounted"
    // proves nothing. The newest entry has to contain this row's own loop name.
    EXPECT_EQ(!MountsBelow(runtime).empty() && MountsBelow(runtime).back().find(name) != std::string::npos,
              c.mountsVolume);
    // Asked again: attached already, nothing more.
    EXPECT_EQ(Ask(kMsgMtDI, Attach(c.path, c.mount)), EncodeStatus(0));
    // An equal listing means the same device and no second one.
    EXPECT_EQ(LoopsOn(c.path), loops);
  }
  // The mounted image's volume shows its label.
  const std::vector<std::string> mounts = MountsBelow(runtime);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(Ask(kMsgVolN, Text(mounts[0])), Text("Attached"));

  // "hdiutil detach" lets go of a device this server attached, after unmounting its volume;
  // other devices are not its to detach.
  const std::string loops = LoopsOn(ext2);
  const std::string name = loops.substr(5, loops.find(':') - 5);
  // Attached by the test itself and not through the server, so the server must not let go of it
  // when asked to.
  bwtest::LoopDevice foreign(dir / "raw.bin");
  EXPECT_EQ(Ask(kMsgRTlW, ToolRequest({"/usr/bin/hdiutil", "detach", foreign.Name()})), EncodeStatus(1));
  EXPECT_EQ(Ask(kMsgRTlW, ToolRequest({"/usr/bin/hdiutil", "detach", "/dev/" + name})), EncodeStatus(0));
  EXPECT_TRUE(MountsBelow(runtime).empty());
  EXPECT_EQ(LoopsOn(ext2), "");
  // The device was detached a moment ago, so the server no longer counts it as its own. This row
  // also gives the name without "/dev/", where the one before used the full path.
  EXPECT_EQ(Ask(kMsgRTlW, ToolRequest({"/usr/bin/hdiutil", "detach", name})), EncodeStatus(1));

  const std::string output = ServerOutput();
  EXPECT_EQ(output.find(marker), std::string::npos) << "the password reached the log";
}


// ---------------------------------------------------------------------------------------
// 'Copy'

MessageBytes CopyRequest(const std::string& source, const std::string& folder, const std::string& name,
                         const std::string& owner = {}, const std::string& group = {}, const std::string& mode = {},
                         uint8_t recursive = 0) {
  // Owner, group and mode travel as text, as in "nobody" or "0640", and stay empty when the
  // request asks for none. Nothing is checked here, so malformed names and modes reach the server
  // as they are.
  CopyItemRequest request{};
  request.mRecursive = recursive;
  SetRecordText(request.mSource, source.c_str());
  SetRecordText(request.mFolder, folder.c_str());
  SetRecordText(request.mName, name.c_str());
  SetRecordText(request.mOwner, owner.c_str());
  SetRecordText(request.mGroup, group.c_str());
  SetRecordText(request.mMode, mode.c_str());
  return EncodeRecord(request);
}

// Uses lstat, so a link is described itself and not what it leads to. If the path is missing, the
// failure is recorded and a zeroed result is returned.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Names in a folder other than "." and "..".
std::vector<std::string> FolderNames(const std::string& path) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list, the same as an empty folder.
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  // readdir gives no particular order; sorting allows a comparison with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// A volume is attached through the server first, as only folders on such volumes are accepted as
// targets. Refusals are tried with traps lying in the folder, and afterwards its complete listing
// is compared. Only then do the permitted copies follow.
TEST_F(PrivilegedCommandsTest, CopyLandsOnAnAttachedVolumeWithItsOwnerAndModeAndNeverThroughALink) {
  BW_REQUIRE_LOOP_DEVICES();
  if (!bwtest::HaveProgram("mkfs.ext2")) GTEST_SKIP() << bwtest::kSkipNeedsVolumeTools << ": mkfs.ext2";
  const std::string image = dir / "target.img";
  bwtest::CreateSparseFile(image, 4 << 20);
  ASSERT_EQ(bwtest::RunCommand({"mkfs.ext2", "-q", "-F", image}).exitCode, 0);
  ASSERT_EQ(Ask(kMsgMtDI, Attach(image, 1)), EncodeStatus(0));
  const std::vector<std::string> mounts = MountsBelow(runtime);
  ASSERT_EQ(mounts.size(), 1u);
  const std::string volume = mounts[0];
  ASSERT_EQ(mkdir((volume + "/dest").c_str(), 0755), 0);
  const std::string folder = volume + "/dest";

  const std::string source = dir / "source.txt";
  bwtest::WriteFileBytes(source, "copied bytes");
  ASSERT_EQ(chmod(source.c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "tree").c_str(), 0755), 0);
  bwtest::WriteFileBytes(dir / "tree/inner", "inner");
  // Things planted at names in the folder, and a file outside that a link there leads to.
  const std::string outside = dir / "outside.txt";
  bwtest::WriteFileBytes(outside, "outside, unchanged");
  ASSERT_EQ(symlink(outside.c_str(), (folder + "/planted-link").c_str()), 0);
  ASSERT_EQ(mkfifo((folder + "/planted-fifo").c_str(), 0644), 0);
  bwtest::WriteFileBytes(folder + "/kept", "the old bytes");
  // The inode shows whether the file is still the same one. Equal bytes would not, as a refused
  // copy could have replaced the file and restored its contents.
  const ino_t keptInode = StatOf(folder + "/kept").st_ino;
  // Leads to the permitted folder on the same volume, so the only thing wrong with that path is
  // the link.
  ASSERT_EQ(symlink("dest", (volume + "/linked-dest").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "source-fifo").c_str(), 0644), 0);

  struct CopyCase {
    const char* what;
    MessageBytes payload;
    int32_t status;
  };
  MessageBytes shortPayload = CopyRequest(source, folder, "x");
  shortPayload.pop_back();
  // The statuses stand for kinds of refusal: 22 for a malformed request, 1 for a folder, owner or
  // group that is not accepted, 17 when something other than a plain file already has the name,
  // and 13 for a source that is missing or of the wrong kind.
  const CopyCase refused[] = {
      {"one byte short", shortPayload, 22},
      {"a name of two components", CopyRequest(source, folder, "a/b"), 22},
      {"a name that is ..", CopyRequest(source, folder, ".."), 22},
      {"no name", CopyRequest(source, folder, ""), 22},
      {"a set-user-ID mode", CopyRequest(source, folder, "x", "", "", "4755"), 22},
      {"a set-group-ID mode", CopyRequest(source, folder, "x", "", "", "2755"), 22},
      {"a symbolic mode", CopyRequest(source, folder, "x", "", "", "u+s"), 22},
      {"a folder with ..", CopyRequest(source, folder + "/../dest", "x"), 1},
      {"a folder outside the volumes", CopyRequest(source, dir.Path(), "x"), 1},
      {"the volumes folder itself", CopyRequest(source, runtime + "/volumes", "x"), 1},
      {"a folder reached through a link", CopyRequest(source, volume + "/linked-dest", "x"), 1},
      {"a link at the name", CopyRequest(source, folder, "planted-link"), 17},
      {"a FIFO at the name", CopyRequest(source, folder, "planted-fifo"), 17},
      {"a FIFO as the source", CopyRequest(dir / "source-fifo", folder, "x"), 13},
      {"a folder without recursion", CopyRequest(dir / "tree", folder, "x"), 13},
      {"a file with recursion", CopyRequest(source, folder, "x", "", "", "", 1), 13},
      {"a missing source", CopyRequest(dir / "missing", folder, "x"), 13},
      {"an unknown owner over an existing file", CopyRequest(source, folder, "kept", "no-such-user-bw"), 1},
      {"an unknown group", CopyRequest(source, folder, "kept", "", "no-such-group-bw"), 1},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const double start = MonotonicNow();
    EXPECT_EQ(Ask(kMsgCopy, c.payload), EncodeStatus(c.status));
    // The rows with a FIFO would block in a server that opened it and waited for the other end.
    EXPECT_LT(MonotonicNow() - start, 5.0);
  }
  // The complete list also shows leftovers: neither an "x" nor a temporary file of an abandoned
  // copy may remain.
  EXPECT_EQ(FolderNames(folder), (std::vector<std::string>{"kept", "planted-fifo", "planted-link"}));
  EXPECT_EQ(ReadWhole(outside), "outside, unchanged");
  EXPECT_EQ(ReadWhole(folder + "/kept"), "the old bytes");
  EXPECT_EQ(StatOf(folder + "/kept").st_ino, keptInode);

  // A file with owner, group and mode; over an existing file; a folder, recursively.
  EXPECT_EQ(Ask(kMsgCopy, CopyRequest(source, folder, "new.txt", "nobody", "nogroup", "0640")), EncodeStatus(0));
  struct stat made = StatOf(folder + "/new.txt");
  EXPECT_EQ(ReadWhole(folder + "/new.txt"), "copied bytes");
  EXPECT_EQ(made.st_uid, 65534u);
  EXPECT_EQ(made.st_gid, 65534u);
  // The mask drops the file type and keeps the permission and set-ID bits, so an unwanted set-ID
  // bit would be noticed too.
  EXPECT_EQ(made.st_mode & 07777, 0640u);
  EXPECT_EQ(Ask(kMsgCopy, CopyRequest(source, folder, "kept", "", "", "644")), EncodeStatus(0));
  EXPECT_EQ(ReadWhole(folder + "/kept"), "copied bytes");
  EXPECT_EQ(StatOf(folder + "/kept").st_mode & 07777, 0644u);
  EXPECT_EQ(Ask(kMsgCopy, CopyRequest(dir / "tree", folder, "tree", "", "", "", 1)), EncodeStatus(0));
  EXPECT_EQ(ReadWhole(folder + "/tree/inner"), "inner");
  EXPECT_EQ(FolderNames(folder),
            (std::vector<std::string>{"kept", "new.txt", "planted-fifo", "planted-link", "tree"}));

  // The volume's device unmounts through 'UMtH'.
  std::string device;
  {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
      // The spaces on both sides make the volume's path match as a whole field.
      if (line.find(" " + volume + " ") == std::string::npos) continue;
      // The number of fields before " - " varies. Behind it come the file system type and the
      // source, such as "ext2 /dev/loop3", from which "loop3" is taken.
      const size_t dash = line.find(" - ");
      std::istringstream rest(line.substr(dash + 3));
      std::string type, sourceDevice;
      rest >> type >> sourceDevice;
      device = sourceDevice.substr(sourceDevice.rfind('/') + 1);
    }
  }
  ASSERT_FALSE(device.empty());
  EXPECT_EQ(Ask(kMsgUMtH, Unmount(device, volume, 0, 1, 10)), EncodeStatus(0));
  EXPECT_TRUE(MountsBelow(runtime).empty());
}


// ---------------------------------------------------------------------------------------
// 'DmpD', asked by an application that runs as an ordinary user: a child of the test starts
// the server as root, then drops to uid and gid 65534 and asks for dumps on a connection it
// makes as that user. Each line the child writes back: the output path and the result.

constexpr uid_t kNobody = 65534;

// Runs in a forked child and does not return: it leaves through _exit, with a different code for
// each step that can fail, from 3 for the server's start to 7 for the report. The parent asserts
// 0, so the code tells where it stopped.
void AskForDumpsAsNobody(const std::string& runtimeFolder, const std::string& device,
                         const std::vector<std::string>& outputs, int reportFd) {
  setenv(kMessagePortRuntimeFolderVariable, runtimeFolder.c_str(), 1);
  bwtest::TestLink link =
      bwtest::MakeTestLink(bwtest::TestLinkOptions(BW_TEST_BUNDLE_DIR, runtimeFolder + "-server-output.txt"));
  if (!bwtest::StartTestServer(link.get(), BW_HURRIED_SERVER_PATH)) _exit(3);
  // The user may reach the server's port.
  if (chmod(runtimeFolder.c_str(), 0755) != 0) _exit(4);
  if (chmod((runtimeFolder + "/" + kServerLocalPortName).c_str(), 0666) != 0) _exit(4);
  // The order is fixed: groups and gid can be changed only while the process is still root, so the
  // uid has to go last. After that there is no way back.
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(5);
  RawPortConnection raw(kServerLocalPortName);
  if (!raw.Connected()) _exit(6);
  uint32_t sequence = 1;
  for (const auto& output : outputs) {
    DumpDirectoryRequest request{};
    request.mSectionFlags = 0x0010 | 0x0200;  // the HFS Plus header and catalog
    SetRecordText(request.mDeviceName, device.c_str());
    SetRecordText(request.mOutputPath, output.c_str());
    // The largest value the 32-bit field can hold; it must not keep the request from succeeding.
    request.mBufferSize = 0xFFFFFFFF;  // far more than the server takes at once
    MessageBytes frame;
    RawPortConnection::AppendFrame(&frame, kMsgDmpD, true, sequence, EncodeRecord(request));
    size_t offset = 0;
    MessageBytes reply;
    // Stands for "no usable answer". It matches none of the expected results, so a lost or
    // misshapen reply fails the parent's comparison.
    int32_t result = INT32_MIN;
    if (raw.WriteSome(frame, &offset) && offset == frame.size() && raw.ReadReply(sequence, 60, &reply) &&
        reply.size() == 2188)
      result = static_cast<int32_t>(LoadU32(reply.data() + 2184));
    const std::string line = output + " " + std::to_string(result) + "\n";
    if (write(reportFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(7);
    // Each request needs its own number, because ReadReply looks for the answer by it.
    ++sequence;
  }
  MessageBytes frame;
  RawPortConnection::AppendFrame(&frame, kMsgQUIT, true, sequence);
  size_t offset = 0;
  raw.WriteSome(frame, &offset);
  raw.ReadReply(sequence, 10, nullptr);
  int status = -1;
  ServerCommWaitForServerExit(link.get(), 30, &status);
  // Leaves without destructors and without returning into the copied test fixture, whose TearDown
  // would otherwise act on the parent's server from this child.
  _exit(0);
}

TEST_F(PrivilegedCommandsTest, DumpIsMadeOnlyWhereTheRequestingUserMayMakeAFile) {
  BW_REQUIRE_LOOP_DEVICES();
  if (!bwtest::HaveProgram("mkfs.hfsplus")) GTEST_SKIP() << bwtest::kSkipNeedsVolumeTools << ": mkfs.hfsplus";
  const std::unique_ptr<bwtest::LoopDevice> loop = DumpedVolume();
  ASSERT_TRUE(loop);
  // Lets the ordinary user pass through the test's folder. The refusals expected below then come
  // from the folders inside it and not from this one.
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  const std::string rootOnly = dir / "root-only";
  ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
  const std::string rootFolder = dir / "root-folder";
  ASSERT_EQ(mkdir(rootFolder.c_str(), 0755), 0);
  bwtest::WriteFileBytes(rootFolder + "/system-file", "root's bytes");
  const std::string own = dir / "own";
  ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(chown(own.c_str(), kNobody, kNobody), 0);
  // The link lies in the user's own folder but leads to a file of root's, so following it would
  // overwrite something the user cannot write.
  ASSERT_EQ(symlink((rootFolder + "/system-file").c_str(), (own + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((own + "/fifo").c_str(), 0666), 0);
  ASSERT_EQ(mkdir((own + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(chown((own + "/sub").c_str(), kNobody, kNobody), 0);
  // Leads to a folder the user may write to, so the refusal is owed to the link alone and not to
  // missing permission.
  ASSERT_EQ(symlink((own + "/sub").c_str(), (own + "/sublink").c_str()), 0);

  struct DumpCase {
    std::string output;
    int32_t result;
  };
  // 13 is EACCES, where the user may not create or write; 17 is EEXIST, for a name that is already
  // taken by a link or FIFO; 40 is ELOOP, for a link on the way. The last row is the one dump that
  // must be made.
  const DumpCase cases[] = {
      {rootOnly + "/dump", 13},
      {rootFolder + "/system-file", 13},
      {rootFolder + "/new", 13},
      {own + "/link", 17},
      {own + "/fifo", 17},
      {own + "/sublink/dump", 40},
      {own + "/dump", 0},
  };
  std::vector<std::string> outputs;
  for (const auto& c : cases) outputs.push_back(c.output);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const std::string runtimeFolder = dir / "run-nobody";
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    // Does not return, so the child never reaches the assertions below.
    AskForDumpsAsNobody(runtimeFolder, loop->Name(), outputs, report[1]);
  }
  ASSERT_GT(child, 0);
  // As long as the parent kept its own write end open, the read loop below would not see the end
  // of the pipe.
  close(report[1]);
  std::string lines;
  char chunk[512];
  // Collects until the end of the pipe, as the lines may arrive in pieces.
  for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;) lines.append(chunk, static_cast<size_t>(n));
  close(report[0]);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << lines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // The newline belongs to the text looked for, so a result of 1 would not be taken for the 1 in
    // 13 or 17.
    EXPECT_NE(lines.find(c.output + " " + std::to_string(c.result) + "\n"), std::string::npos) << lines;
  }
  EXPECT_EQ(ReadWhole(rootFolder + "/system-file"), "root's bytes");
  EXPECT_EQ(StatOf(rootFolder + "/system-file").st_uid, 0u);
  EXPECT_EQ(access((rootOnly + "/dump").c_str(), F_OK), -1);
  EXPECT_EQ(access((rootFolder + "/new").c_str(), F_OK), -1);
  EXPECT_TRUE(S_ISFIFO(StatOf(own + "/fifo").st_mode));
  EXPECT_EQ(access((own + "/sub/dump").c_str(), F_OK), -1) << "made through a link";
  const struct stat made = StatOf(own + "/dump");
  EXPECT_TRUE(S_ISREG(made.st_mode));
  // The dump belongs to the user who asked for it although a server running as root made it, and
  // nobody else may read it.
  EXPECT_EQ(made.st_uid, kNobody);
  EXPECT_EQ(made.st_gid, kNobody);
  EXPECT_EQ(made.st_mode & 07777, 0600u);
  EXPECT_GE(made.st_size, 1024) << "a label block and the header at least";

  // A request of the wrong size is answered in the record.
  const MessageBytes reply = Ask(kMsgDmpD, MessageBytes(100, 0));
  ASSERT_EQ(reply.size(), 2188u);
  EXPECT_EQ(static_cast<int32_t>(LoadU32(reply.data() + 2184)), 12151);
}

// A root requester may make a dump anywhere, but never through a link planted on the way:
// each folder of the path is entered without following one.
TEST_F(PrivilegedCommandsTest, DumpNeverFollowsALinkOnItsPathEvenForRoot) {
  BW_REQUIRE_LOOP_DEVICES();
  if (!bwtest::HaveProgram("mkfs.hfsplus")) GTEST_SKIP() << bwtest::kSkipNeedsVolumeTools << ": mkfs.hfsplus";
  const std::unique_ptr<bwtest::LoopDevice> loop = DumpedVolume();
  ASSERT_TRUE(loop);
  // "system" stands in for a folder such as /etc that the links point into.
  const std::string system = dir / "system";
  ASSERT_EQ(mkdir(system.c_str(), 0755), 0);
  bwtest::WriteFileBytes(system + "/unrelated", "system bytes");
  const std::string out = dir / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((out + "/deeper").c_str(), 0755), 0);
  ASSERT_EQ(symlink(system.c_str(), (dir / "planted").c_str()), 0);
  ASSERT_EQ(symlink(system.c_str(), (out + "/planted").c_str()), 0);
  // A link upwards inside the folder: "deeper/up" leads back to `out`. A path can thus return to a
  // permitted place and still be refused because of the link.
  ASSERT_EQ(symlink("..", (out + "/deeper/up").c_str()), 0);

  struct LinkCase {
    std::string output;
    int32_t result;
  };
  // A link on the way gives 40, and a name that is a link or ends in a slash gives 17. The last
  // row shows that a plain ".." is allowed: "deeper/../dump" is made as `out`/dump. It comes last,
  // so the refusals are tried while no dump exists.
  const LinkCase cases[] = {
      {dir / "planted/new", 40},
      {out + "/planted/unrelated", 40},
      {out + "/deeper/up/planted/new", 40},
      {out + "/deeper/up/dump", 40},
      {out + "/planted", 17},
      {out + "/dump/", 17},
      {out + "/deeper/../dump", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    DumpDirectoryRequest request{};
    request.mSectionFlags = 0x0010;  // the HFS Plus header
    SetRecordText(request.mDeviceName, loop->Name().c_str());
    SetRecordText(request.mOutputPath, c.output.c_str());
    request.mBufferSize = 65536;
    const MessageBytes reply = Ask(kMsgDmpD, EncodeRecord(request));
    ASSERT_EQ(reply.size(), 2188u);
    EXPECT_EQ(static_cast<int32_t>(LoadU32(reply.data() + 2184)), c.result);
  }
  EXPECT_EQ(ReadWhole(system + "/unrelated"), "system bytes");
  EXPECT_EQ(access((system + "/new").c_str(), F_OK), -1);
  // Together with the check on `out`/dump this shows that ".." was taken as the parent folder and
  // not skipped.
  EXPECT_EQ(access((out + "/deeper/dump").c_str(), F_OK), -1);
  const struct stat made = StatOf(out + "/dump");
  EXPECT_TRUE(S_ISREG(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777, 0600u);
  const std::string output = ServerOutput();
  EXPECT_NE(output.find("a folder on its path is a link"), std::string::npos) << output;
}


// ---------------------------------------------------------------------------------------
// 'DeFL' and 'UsGr'

MessageBytes DeletePayload(const std::string& path, int lengthDelta = 0) {
  // The four bytes in front give the path's length with its terminator: "/a" is sent as 3.
  // `lengthDelta` changes only this number and not the bytes that follow, so a delta of 3
  // announces 6 where three are present.
  MessageBytes bytes(4);
  StoreU32(bytes.data(), static_cast<uint32_t>(static_cast<int>(path.size()) + 1 + lengthDelta));
  bytes.insert(bytes.end(), path.begin(), path.end());
  bytes.push_back(0);
  return bytes;
}

MessageBytes OwnerPayload(const std::string& path, uint32_t uid, uint32_t gid) {
  SetOwnerRequest request{};
  request.mUserID = uid;
  request.mGroupID = gid;
  SetRecordText(request.mPath, path.c_str());
  return EncodeRecord(request);
}

// Both commands are tried on the same attached volume. The refusals are followed by requests that
// must work, and the links show whether the item itself or its target was touched.
TEST_F(PrivilegedCommandsTest, DeleteAndOwnerChangesStayOnAttachedVolumesAndOffLinks) {
  BW_REQUIRE_LOOP_DEVICES();
  if (!bwtest::HaveProgram("mkfs.ext2")) GTEST_SKIP() << bwtest::kSkipNeedsVolumeTools << ": mkfs.ext2";
  const std::string image = dir / "items.img";
  bwtest::CreateSparseFile(image, 4 << 20);
  ASSERT_EQ(bwtest::RunCommand({"mkfs.ext2", "-q", "-F", image}).exitCode, 0);
  ASSERT_EQ(Ask(kMsgMtDI, Attach(image, 1)), EncodeStatus(0));
  const std::vector<std::string> mounts = MountsBelow(runtime);
  ASSERT_EQ(mounts.size(), 1u);
  const std::string volume = mounts[0];
  const std::string outside = dir / "outside.txt";
  bwtest::WriteFileBytes(outside, "outside");
  ASSERT_EQ(mkdir((volume + "/sub").c_str(), 0755), 0);
  for (const char* name : {"file", "file2", "sub/f"}) bwtest::WriteFileBytes(volume + "/" + name, "x");
  ASSERT_EQ(mkdir((volume + "/folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink("sub", (volume + "/linkdir").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (volume + "/outlink").c_str()), 0);
  // Two links to the same file, because the first is deleted in the first half and the second is
  // needed for the change of owner.
  ASSERT_EQ(symlink(outside.c_str(), (volume + "/outlink2").c_str()), 0);

  struct ItemCase {
    const char* what;
    MessageBytes payload;
    int32_t status;
    std::string stays;  // must still exist afterwards (empty: nothing to look at)
  };
  // The order matters: the row with ".." needs "file" to be there still, and the row "a file" then
  // deletes it.
  const ItemCase deletes[] = {
      {"no payload", {}, 12151, ""},
      {"a length that does not match", DeletePayload(volume + "/file", 3), 22, volume + "/file"},
      {"a folder", DeletePayload(volume + "/folder"), 1, volume + "/folder"},
      {"through a link", DeletePayload(volume + "/linkdir/f"), 1, volume + "/sub/f"},
      {"off the volumes", DeletePayload(outside), 1, outside},
      {"with ..", DeletePayload(volume + "/sub/../file"), 1, volume + "/file"},
      {"the volumes folder's own entry", DeletePayload(runtime + "/volumes/x"), 1, ""},
      {"missing", DeletePayload(volume + "/missing"), 2, ""},
      {"a file", DeletePayload(volume + "/file"), 0, ""},
      {"a link, not what it leads to", DeletePayload(volume + "/outlink"), 0, outside},
  };
  for (const auto& c : deletes) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ask(kMsgDeFL, c.payload), EncodeStatus(c.status));
    if (!c.stays.empty()) {
      EXPECT_EQ(access(c.stays.c_str(), F_OK), 0);
    }
  }
  EXPECT_EQ(access((volume + "/file").c_str(), F_OK), -1);
  struct stat st {};
  // lstat is needed here: access would follow a link that is still present, and could not tell a
  // deleted link from one whose target is missing.
  EXPECT_EQ(lstat((volume + "/outlink").c_str(), &st), -1);

  MessageBytes longer = OwnerPayload(volume + "/file2", 1234, 5678);
  longer.push_back(0);
  // Shares the struct with the deletions but leaves `stays` empty. What changed is read from the
  // owners below the loop.
  const ItemCase owners[] = {
      {"no payload", {}, 12151, ""},
      {"a longer payload", longer, 22, ""},
      {"through a link", OwnerPayload(volume + "/linkdir/f", 1234, 5678), 1, ""},
      {"off the volumes", OwnerPayload(outside, 1234, 5678), 1, ""},
      {"a file", OwnerPayload(volume + "/file2", 1234, 5678), 0, ""},
      {"a link", OwnerPayload(volume + "/outlink2", 1234, 5678), 0, ""},
  };
  for (const auto& c : owners) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ask(kMsgUsGr, c.payload), EncodeStatus(c.status));
  }
  EXPECT_EQ(StatOf(volume + "/file2").st_uid, 1234u);
  EXPECT_EQ(StatOf(volume + "/file2").st_gid, 5678u);
  // StatOf does not follow links, so this is the owner of the link, while the next check reads its
  // target separately.
  EXPECT_EQ(StatOf(volume + "/outlink2").st_uid, 1234u) << "the link itself";
  EXPECT_EQ(StatOf(outside).st_uid, 0u) << "never what a link leads to";
  EXPECT_EQ(StatOf(volume + "/sub/f").st_uid, 0u);
}

// ---------------------------------------------------------------------------------------
// 'FKxt', with a bundle of its own that holds the preview driver's items.

class FixKextTest : public PrivilegedCommandsTest {
 protected:
  // The copy must exist before the base class starts the server, because that calls BundlePath. A
  // private copy also keeps the test from changing the shared bundle.
  void SetUp() override {
    bundle = dir / "Brindlewick.app";
    ASSERT_EQ(bwtest::RunCommand({"cp", "-a", BW_TEST_BUNDLE_DIR, bundle}).exitCode, 0);
    PrivilegedCommandsTest::SetUp();
  }
  std::string BundlePath() const override { return bundle; }
  std::string bundle;
};

TEST_F(FixKextTest, OnlyTheApplicationsBundleAndNeverThroughALink) {
  const std::string kext = bundle + "/Contents/PlugIns/BrindlewickPreview.kext";
  // Without the items: the look-up error of the first folder, nothing changed.
  EXPECT_EQ(Ask(kMsgFKxt, Text(bundle)), EncodeStatus(2));
  // Parents come before their contents, since mkdir makes one level at a time. The empty entry is
  // the driver's folder itself.
  const char* folders[] = {"", "/Contents", "/Contents/MacOS", "/Contents/Resources",
                           "/Contents/Resources/English.lproj", "/Contents/_CodeSignature"};
  // The order is used below: the entry at index 7 is turned into a link, and the seven before it
  // are expected to be finished by then.
  const char* files[] = {"/Contents/Info.plist",
                         "/Contents/MacOS/BrindlewickPreview",
                         "/Contents/Resources/Preview.icns",
                         "/Contents/Resources/English.lproj/InfoPlist.strings",
                         "/Contents/_CodeSignature/CodeDirectory",
                         "/Contents/_CodeSignature/CodeRequirements",
                         "/Contents/_CodeSignature/CodeResources",
                         "/Contents/_CodeSignature/CodeSignature"};
  // Folders start as 0700 and files as 0600 with owner 1234. These differ from the 0755, 0644 and
  // root expected in the end, so work that was not done is visible.
  for (const char* f : folders) ASSERT_EQ(mkdir((kext + f).c_str(), 0700), 0) << f;
  for (const char* f : files) {
    bwtest::WriteFileBytes(kext + f, "x");
    ASSERT_EQ(chmod((kext + f).c_str(), 0600), 0);
    ASSERT_EQ(chown((kext + f).c_str(), 1234, 1234), 0);
  }
  const std::string outside = dir / "outside";
  bwtest::WriteFileBytes(outside, "x");
  ASSERT_EQ(chmod(outside.c_str(), 0600), 0);
  // The last item a link to a file outside: everything before it is set, it stays.
  const std::string last = kext + files[7];
  ASSERT_EQ(unlink(last.c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), last.c_str()), 0);

  struct KextCase {
    const char* what;
    MessageBytes payload;
    int32_t status;
  };
  const KextCase refused[] = {
      {"no payload", {}, 22},
      {"another folder", Text(dir.Path()), 22},
      {"the bundle's parent", Text(dir.Path() + "/"), 22},
      {"a folder inside the bundle", Text(bundle + "/Contents"), 22},
      {"no terminator", MessageBytes(2000, 'a'), 22},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ask(kMsgFKxt, c.payload), EncodeStatus(c.status));
  }
  // Still the starting mode, so none of the refused requests reached the driver's items.
  EXPECT_EQ(StatOf(kext).st_mode & 07777, 0700u);

  // The slash at the end is accepted as the same bundle. The status 1 comes from the link at the
  // last item, although the items before it are set.
  EXPECT_EQ(Ask(kMsgFKxt, Text(bundle + "/")), EncodeStatus(1));
  for (const char* f : folders) EXPECT_EQ(StatOf(kext + f).st_mode & 07777, 0755u) << f;
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(StatOf(kext + files[i]).st_mode & 07777, 0644u) << files[i];
    EXPECT_EQ(StatOf(kext + files[i]).st_uid, 0u) << files[i];
  }
  EXPECT_EQ(StatOf(outside).st_mode & 07777, 0600u) << "a link's target was changed";

  ASSERT_EQ(unlink(last.c_str()), 0);
  bwtest::WriteFileBytes(last, "x");
  ASSERT_EQ(chown(last.c_str(), 1234, 1234), 0);
  // With an ordinary file back in place of the link, the same request completes and now reaches
  // the last item too.
  EXPECT_EQ(Ask(kMsgFKxt, Text(bundle)), EncodeStatus(0));
  EXPECT_EQ(StatOf(last).st_mode & 07777, 0644u);
  EXPECT_EQ(StatOf(last).st_uid, 0u);
  EXPECT_EQ(StatOf(last).st_gid, 1234u) << "without a wheel group the group stays";
}


// ---------------------------------------------------------------------------------------
// 'BlFV'

struct ListedImage {
  // Numbers of one entry. In the reply they take 4 + 4 + 8 + 2 = 18 bytes without padding, so they
  // are read one by one and not copied over this struct.
  uint32_t flags = 0, modTime = 0;
  uint64_t size = 0;
  uint16_t kind = 0;
  std::string user, image, volume, home, path, display;
  // Sorting by user gives a fixed order for the comparison; the tests use each user name once.
  bool operator<(const ListedImage& o) const { return user < o.user; }
};

// The reply's list; false when the bytes do not hold exactly one.
bool ParseImageList(const MessageBytes& bytes, std::vector<ListedImage>* list) {
  size_t at = 0;
  // `at` moves only after a successful check and so never passes the end. That keeps the
  // subtraction from wrapping below zero.
  auto need = [&](size_t n) { return bytes.size() - at >= n; };
  if (!need(4)) return false;
  const uint32_t count = LoadU32(bytes.data());
  at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    ListedImage e;
    if (!need(18)) return false;
    e.flags = LoadU32(bytes.data() + at);
    e.modTime = LoadU32(bytes.data() + at + 4);
    e.size = LoadU64(bytes.data() + at + 8);
    e.kind = LoadU16(bytes.data() + at + 16);
    at += 18;
    // The texts follow the numbers in this order, each with a four-byte length and no terminator.
    // A length of 0 leaves an empty string.
    for (std::string* text : {&e.user, &e.image, &e.volume, &e.home, &e.path, &e.display}) {
      if (!need(4)) return false;
      const uint32_t length = LoadU32(bytes.data() + at);
      at += 4;
      if (!need(length)) return false;
      text->assign(reinterpret_cast<const char*>(bytes.data() + at), length);
      at += length;
    }
    list->push_back(e);
  }
  // Bytes left over make the result false as well. After a false result the list may already hold
  // some entries.
  return at == bytes.size();
}

// Adds up the sizes of regular files in the folder and those below it. lstat keeps links out of
// the sum and out of the recursion, so a link back to a parent cannot make it run forever. Given a
// plain file, opendir fails and the sum is 0.
uint64_t FileBytesBelow(const std::string& path) {
  uint64_t total = 0;
  DIR* d = opendir(path.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (lstat((path + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
    if (S_ISDIR(st.st_mode)) total += FileBytesBelow(path + "/" + name);
  }
  closedir(d);
  return total;
}

// Builds a small system volume with good images and with things that must not be listed: links to
// images and homes, an image not named after its user, the shared folder, and a second volume
// without CoreServices. The expected sizes and times are read from the mounted volume before it is
// unmounted.
TEST_F(PrivilegedCommandsTest, HomeImagesAreListedFromMountedSystemVolumesWithoutFollowingLinks) {
  BW_REQUIRE_LOOP_DEVICES();
  if (!bwtest::HaveProgram("mkfs.ext2")) GTEST_SKIP() << bwtest::kSkipNeedsVolumeTools << ": mkfs.ext2";
  EXPECT_TRUE(Ask(kMsgBlFV, {}).empty()) << "no system volume is mounted yet";

  // A root-only folder outside with an image, which a link on the volume leads to.
  const std::string hidden = dir / "root-only";
  ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((hidden + "/eve.sparseimage").c_str(), 0700), 0);
  bwtest::WriteFileBytes(hidden + "/eve.sparseimage/x", "x");
  const std::string tree = dir / "tree";
  for (const char* folder : {"", "/System", "/System/Library", "/System/Library/CoreServices", "/Users",
                             "/Users/.jane", "/Users/.jane/jane.sparsebundle", "/Users/.jane/jane.sparsebundle/bands",
                             "/Users/bob", "/Users/Shared", "/Users/Deleted Users", "/Users/carl", "/Users/loopy",
                             "/Users/loopy/loopy.sparsebundle", "/Users/nothing"})
    ASSERT_EQ(mkdir((tree + folder).c_str(), 0755), 0) << folder;
  // The bundle's three files hold 300 + 70000 + 5000 = 75300 bytes, the size checked at the end.
  bwtest::WriteFileBytes(tree + "/Users/.jane/jane.sparsebundle/Info.plist", std::string(300, 'p'));
  bwtest::WriteFileBytes(tree + "/Users/.jane/jane.sparsebundle/bands/0", std::string(70000, 'b'));
  bwtest::WriteFileBytes(tree + "/Users/.jane/jane.sparsebundle/bands/1", std::string(5000, 'c'));
  // Its length is 1 MiB, but hardly any blocks are in use. That separates the two possible sizes,
  // as the list is expected to give the blocks occupied.
  bwtest::CreateSparseFile(tree + "/Users/bob/bob.sparseimage", 1 << 20);
  bwtest::WriteFileBytes(tree + "/Users/Shared/Shared.sparseimage", "s");
  bwtest::WriteFileBytes(tree + "/Users/nothing/other.sparseimage", "o");
  ASSERT_EQ(symlink("../bob/bob.sparseimage", (tree + "/Users/carl/carl.sparseimage").c_str()), 0);
  ASSERT_EQ(symlink(hidden.c_str(), (tree + "/Users/eve").c_str()), 0);
  bwtest::WriteFileBytes(tree + "/Users/loopy/loopy.sparsebundle/token", "tok");
  // Leads back to the folder that holds the bundle. A size count that followed it would go round,
  // or count more than the three bytes of "token".
  ASSERT_EQ(symlink("..", (tree + "/Users/loopy/loopy.sparsebundle/loop").c_str()), 0);

  const std::string image = dir / "mac.img";
  bwtest::CreateSparseFile(image, 8 << 20);
  // With -d the tool copies the prepared tree into the new file system, so nothing has to be
  // written after the mount.
  ASSERT_EQ(bwtest::RunCommand({"mkfs.ext2", "-q", "-F", "-L", "MacHD", "-d", tree, image}).exitCode, 0);
  bwtest::LoopDevice loop(image);
  ext2Mount = dir / "mac";
  ASSERT_EQ(mkdir(ext2Mount.c_str(), 0755), 0);
  ASSERT_EQ(mount(loop.Path().c_str(), ext2Mount.c_str(), "ext2", 0, nullptr), 0) << strerror(errno);
  // A volume without CoreServices adds nothing.
  const std::string plainTree = dir / "plain-tree";
  ASSERT_EQ(mkdir(plainTree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((plainTree + "/Users").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((plainTree + "/Users/zed").c_str(), 0755), 0);
  bwtest::WriteFileBytes(plainTree + "/Users/zed/zed.sparseimage", "z");
  const std::string plainImage = dir / "plain.img";
  bwtest::CreateSparseFile(plainImage, 4 << 20);
  ASSERT_EQ(bwtest::RunCommand({"mkfs.ext2", "-q", "-F", "-d", plainTree, plainImage}).exitCode, 0);
  bwtest::LoopDevice plainLoop(plainImage);
  const std::string plainMount = dir / "plain";
  ASSERT_EQ(mkdir(plainMount.c_str(), 0755), 0);
  ASSERT_EQ(mount(plainLoop.Path().c_str(), plainMount.c_str(), "ext2", 0, nullptr), 0) << strerror(errno);

  const MessageBytes reply = Ask(kMsgBlFV, {});
  // What the images are, judged from the mounted tree.
  struct stat stats[3] = {};
  uint64_t bundleBytes[3] = {};
  const char* paths[3] = {"/Users/bob/bob.sparseimage", "/Users/.jane/jane.sparsebundle",
                          "/Users/loopy/loopy.sparsebundle"};
  for (int i = 0; i < 3; ++i) {
    stats[i] = StatOf(ext2Mount + paths[i]);
    bundleBytes[i] = FileBytesBelow(ext2Mount + paths[i]);
  }
  // Both volumes are unmounted before the reply is judged, so a failed assertion below does not
  // leave them mounted.
  EXPECT_EQ(umount(plainMount.c_str()), 0);
  EXPECT_EQ(umount(ext2Mount.c_str()), 0);
  ext2Mount.clear();
  std::vector<ListedImage> list;
  ASSERT_TRUE(ParseImageList(reply, &list)) << reply.size() << " bytes";
  std::vector<std::string> displays;
  for (const auto& e : list) displays.push_back(e.display);
  // The display names are sorted apart from the entries, so the test asks only that the numbers 0
  // to 2 each occur once and not which image has which.
  std::sort(displays.begin(), displays.end());
  EXPECT_EQ(displays, (std::vector<std::string>{"File Vault 0", "File Vault 1", "File Vault 2"}));
  std::sort(list.begin(), list.end());
  ASSERT_EQ(list.size(), 3u);

  const std::string users = dir / "mac/Users";
  struct Expected {
    const char* user;
    const char* folder;
    const char* image;
    uint16_t kind;
  };
  const Expected expected[] = {
      {"bob", "bob", "bob.sparseimage", 1},
      {"jane", ".jane", "jane.sparsebundle", 2},
      {"loopy", "loopy", "loopy.sparsebundle", 2},
  };
  for (size_t i = 0; i < 3; ++i) {
    const Expected& x = expected[i];
    const ListedImage& e = list[i];
    SCOPED_TRACE(x.user);
    const std::string path = users + "/" + x.folder + "/" + x.image;
    const struct stat st = stats[i];
    EXPECT_EQ(e.user, x.user);
    EXPECT_EQ(e.image, x.image);
    EXPECT_EQ(e.kind, x.kind);
    EXPECT_EQ(e.flags, 0u);
    EXPECT_EQ(e.volume, "MacHD");
    // The home keeps the folder's real name, ".jane", while the user is given without the dot.
    EXPECT_EQ(e.home, std::string("/Users/") + x.folder);
    EXPECT_EQ(e.path, path);
    EXPECT_EQ(e.modTime, static_cast<uint32_t>(st.st_mtime));
    // For the single file (kind 1) the size is the number of 512-byte blocks in use, for a bundle
    // (kind 2) the sum of its files' lengths.
    EXPECT_EQ(e.size, x.kind == 1 ? static_cast<uint64_t>(st.st_blocks) * 512 : bundleBytes[i]);
  }
  EXPECT_EQ(list[1].size, 75300u) << "the bundle's three files";
  EXPECT_EQ(list[2].size, 3u) << "the loop is not entered";
}


// ---------------------------------------------------------------------------------------
// The command-line client fills the records by field name and 'RTlW' from "arg=" values.

TEST_F(PrivilegedCommandsTest, TheClientSendsPrivilegedRequestsByFieldName) {
  // A runtime folder of its own: the client makes the application's port there.
  const std::string clientRuntime = dir / "client-run";
  // Changed for the client only, which inherits it when it starts. It is set back right after the
  // run, so the rest of the test works with the fixture's folder again.
  setenv(kMessagePortRuntimeFolderVariable, clientRuntime.c_str(), 1);
  const bwtest::CommandResult r = bwtest::RunCommand(
      {BW_CLIENT_PATH, "--server", BW_HURRIED_SERVER_PATH, "RTlW", "arg=" BW_SERVER_TEST_TOOL, "arg=exit", "arg=3",
       "MtDI", "mImagePath=" + dir / "missing.img", "mMount=1", "Read", "mDeviceName=null", "mCount=512", "UMtH",
       "mDeviceName=null", "mMountPoint=/", "DmpD", "mDeviceName=null", "mSectionFlags=16", "QUIT"},
      {}, 60);
  setenv(kMessagePortRuntimeFolderVariable, runtime.c_str(), 1);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  // The 4 in each line is the reply's length, a bare status. 'DmpD' is looked at separately
  // because it answers with its whole record even when it fails.
  for (const char* line : {"reply RTlW 4 status=3\n", "reply MtDI 4 status=12164\n", "reply Read 4 status=22\n",
                           "reply UMtH 4 status=22\n", "reply QUIT 4 status=0\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_NE(r.out.find("reply DmpD 2188 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("mResult=22"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------------------
// 'UMtH', on a clock only ten times faster, so that a wait of three seconds is long enough to
// see how much the server works while it waits.

class UnmountCommandTest : public PrivilegedCommandsTest {
 protected:
  // Three seconds on the server's clock become about 0.3 real ones, long enough to compare with
  // CPU time that is counted in coarse ticks.
  const char* ClockFactor() const override { return "10"; }
};


bool MountedAt(const std::string& mountPoint) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + mountPoint + " ") != std::string::npos) return true;
  return false;
}

// The server's user and system CPU seconds so far.
double ProcessCPUSeconds(pid_t pid) {
  // The program's name stands in brackets and may itself contain spaces or brackets, so counting
  // starts behind the last ')'. The first field there is number 3, the state; 14 and 15 are user
  // and system time in clock ticks. The result is -1 when the process is gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) {
      system = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// First come requests that must leave the mount alone, then a volume kept busy by an open file,
// once without waiting and once with, and finally the same request after the file is closed.
TEST_F(UnmountCommandTest, UnmountsOnlyThatDevicesMountAndWaitsQuietlyForABusyOne) {
  BW_REQUIRE_LOOP_DEVICES();
  bwtest::LoopDevice* loop = nullptr;
  std::string mountPoint;
  MountExt2(&loop, &mountPoint);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string name = loop->Name();

  MessageBytes wrongSize = Unmount(name, mountPoint, 0, 0, 0);
  wrongSize.pop_back();
  struct RefusedCase {
    const char* what;
    MessageBytes payload;
  };
  const RefusedCase refused[] = {
      {"one byte short", wrongSize},
      {"no payload", {}},
      {"no device name", Unmount("", mountPoint, 0, 0, 0)},
      {"no mount point", Unmount(name, "", 0, 0, 0)},
      {"a path out of /dev", Unmount("../" + name, mountPoint, 0, 0, 0)},
      {"another device's mount point", Unmount(name, "/", 0, 0, 0)},
      {"a folder inside the volume", Unmount(name, mountPoint + "/lost+found", 0, 0, 0)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ask(kMsgUMtH, c.payload), EncodeStatus(22));
    // Checked after each row, so a failure names the request that took the mount away.
    EXPECT_TRUE(MountedAt(mountPoint));
  }

  {
    // A file held open keeps the volume busy.
    const std::string held = mountPoint + "/held";
    bwtest::WriteFileBytes(held, "busy");
    // This descriptor alone keeps the volume from being unmounted until it is closed below.
    const int fd = open(held.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    double start = MonotonicNow();
    // Here force is set and waiting is not. Force does not take a busy volume away: the answer is
    // still 12163, and the mount is checked below.
    EXPECT_EQ(Ask(kMsgUMtH, Unmount(name, mountPoint, 1, 0, 0)), EncodeStatus(12163));
    EXPECT_LT(MonotonicNow() - start, 1.0) << "without waiting the answer comes at once";
    const double cpuBefore = ProcessCPUSeconds(link->serverPid.load());
    start = MonotonicNow();
    // The wait is three seconds on the server's clock, or 0.3 real ones. Counted from a whole
    // second it can be as short as just over two, hence the lower bound of 0.19.
    EXPECT_EQ(Ask(kMsgUMtH, Unmount(name, mountPoint, 0, 1, 3)), EncodeStatus(12163));
    const double waited = MonotonicNow() - start;
    const double cpu = ProcessCPUSeconds(link->serverPid.load()) - cpuBefore;
    // Three seconds on a clock ten times faster, counted from a whole second.
    EXPECT_GT(waited, 0.19);
    // A spinning server burns the whole wait; the request's own work, counted in 10 ms ticks and
    // slowed by the sanitizers, has taken a third of it.
    EXPECT_LT(cpu, waited / 2) << "the server spun while it waited";
    EXPECT_TRUE(MountedAt(mountPoint));
    close(fd);
  }
  // The same request as the one that failed above; only the closed file makes the difference.
  EXPECT_EQ(Ask(kMsgUMtH, Unmount(name, mountPoint, 0, 1, 3)), EncodeStatus(0));
  EXPECT_FALSE(MountedAt(mountPoint));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Devices held open between reads: on the system's clock, so that the two quiet seconds after
// which the server lets a device go are real ones.

class HeldReadDeviceTest : public PrivilegedCommandsTest {
 protected:
  const char* ClockFactor() const override { return "1"; }
  // Whether the server has a descriptor open on the device node `path`.
  bool ServerHolds(const std::string& path) const {
    const std::string folder = "/proc/" + std::to_string(link->serverPid.load()) + "/fd";
    DIR* dir = opendir(folder.c_str());
    // A process that has ended cannot be looked into, and the answer is then false.
    if (!dir) return false;
    bool holds = false;
    while (dirent* entry = readdir(dir)) {
      char target[256] = {};
      const std::string fd = folder + "/" + entry->d_name;
      // readlink adds no terminator, so the length it returns is used. For "." and ".." it fails
      // and gives -1, which the next condition passes over.
      const ssize_t n = readlink(fd.c_str(), target, sizeof target - 1);
      if (n > 0 && path == std::string(target, static_cast<size_t>(n))) holds = true;
    }
    closedir(dir);
    return holds;
  }
  // Finds the status in both kinds of reply: at offset 152 when a header is present, or at the
  // start of a bare status. A reply too short for either gives -1. A good read is at least 160 +
  // 512 bytes long, so it counts as one with a header.
  int32_t ReadStatus(const MessageBytes& reply) const {
    if (reply.size() >= 164) return static_cast<int32_t>(LoadU32(reply.data() + 152));
    return reply.size() >= 4 ? static_cast<int32_t>(LoadU32(reply.data())) : -1;
  }
};

// Follows one device through the cases in which a descriptor kept from earlier reads could give
// wrong answers: a write, a change of size, and a detach after which the name may belong to
// another image.
TEST_F(HeldReadDeviceTest, AWriteOrAPauseLetsTheDeviceGoAndAKeptDeviceIsCheckedAgain) {
  BW_REQUIRE_LOOP_DEVICES();
  const std::string image = RandomImage("disk.img", 1 << 20);
  bwtest::LoopDevice loop(image);
  const std::string bytes = ReadWhole(image);

  // A burst of reads, then a write: the write finds the device let go, and the next read
  // answers what was written.
  for (uint64_t offset : {0u, 4096u, 8192u}) {
    const MessageBytes reply = Ask(kMsgRead, BlockIO(loop.Name(), offset, 4096));
    ASSERT_EQ(reply.size(), 160u + 4096);
    EXPECT_EQ(std::string(reply.begin() + 160, reply.end()), bytes.substr(offset, 4096));
  }
  MessageBytes write = BlockIO(loop.Name(), 0, 512);
  const std::string data(512, 'W');
  write.insert(write.end(), data.begin(), data.end());
  ASSERT_EQ(ReadStatus(Ask(kMsgWrit, write)), 0);
  EXPECT_FALSE(ServerHolds(loop.Path())) << "a device stayed open across a write request";
  const MessageBytes written = Ask(kMsgRead, BlockIO(loop.Name(), 0, 512));
  ASSERT_EQ(written.size(), 160u + 512);
  EXPECT_EQ(std::string(written.begin() + 160, written.end()), data);

  // The device grows while it is kept: a read beyond its old end is measured again, not refused.
  ASSERT_EQ(truncate(image.c_str(), 2 << 20), 0);
  // The kernel does not notice by itself that the backing file has grown; -c makes the loop device
  // take its new size.
  ASSERT_EQ(bwtest::RunCommand({"losetup", "-c", loop.Path()}).exitCode, 0);
  // This starts 4096 bytes past the old end of 1 MiB. A server that relied on the size it measured
  // first would refuse it.
  const MessageBytes grown = Ask(kMsgRead, BlockIO(loop.Name(), (1 << 20) + 4096, 4096));
  ASSERT_EQ(grown.size(), 160u + 4096) << "status " << ReadStatus(grown);
  // truncate fills the added part with zeros, which random bytes from the old part would not
  // match.
  EXPECT_EQ(std::string(grown.begin() + 160, grown.end()), std::string(4096, '\0'));

  // A detach asked for while the device is kept completes once the reads pause; the device
  // is then not read again through the old descriptor.
  ASSERT_EQ(ReadStatus(Ask(kMsgRead, BlockIO(loop.Name(), 0, 512))), 0);
  // While somebody has the device open, the kernel only marks it, and the detach takes effect when
  // the last descriptor is closed. The command succeeds either way, so the loop below waits for
  // the effect.
  ASSERT_EQ(bwtest::RunCommand({"losetup", "-d", loop.Path()}).exitCode, 0);
  // Tests running beside this one may bind their own images under the freed name at once, so
  // the device counts as detached once it no longer serves this image.
  const std::string backing = "/sys/block/" + loop.Name() + "/loop/backing_file";
  // Compares device and inode numbers instead of paths, so the same file is recognised whatever
  // the path looks like. A missing entry means that the device has no backing file.
  auto servesImage = [&] {
    std::ifstream in(backing);
    std::string path;
    if (!std::getline(in, path)) return false;
    struct stat bound {}, ours {};
    return stat(path.c_str(), &bound) == 0 && stat(image.c_str(), &ours) == 0 && bound.st_dev == ours.st_dev &&
           bound.st_ino == ours.st_ino;
  };
  // Waits up to 3000 times 10 ms, or 30 seconds, although the server should let go after about
  // two. No read may be sent during this time, as that would keep the device in use.
  for (int i = 0; i < 3000 && (servesImage() || ServerHolds(loop.Path())); ++i) usleep(10000);
  EXPECT_FALSE(servesImage()) << "the detach still waits for the server";
  EXPECT_FALSE(ServerHolds(loop.Path()));
  // A read that succeeds can only have found another image bound under the name since.
  const MessageBytes after = Ask(kMsgRead, BlockIO(loop.Name(), 0, 512));
  if (ReadStatus(after) == 0) {
    ASSERT_EQ(after.size(), 160u + 512);
    // The image begins with the 512 bytes of 'W' written above, so reading those would mean that
    // the old image was still being served.
    EXPECT_NE(std::string(after.begin() + 160, after.end()), data) << "a detached device was read";
    EXPECT_TRUE(access(backing.c_str(), F_OK) == 0 && !servesImage()) << "a detached device was read";
  }
}
