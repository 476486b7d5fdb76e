// Message ports over real Unix-domain sockets: round trips of every size, one-way and
// empty replies, time-outs, messages handled nested in a callback, owner-only sockets,
// taken and stale names, peer checks on both ends, and bad frames.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MessagePort.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "TempDir.h"

namespace {

constexpr uint32_t kEcho = 0x4543484F;   // 'ECHO'
constexpr uint32_t kNote = 0x4E4F5445;   // 'NOTE'
constexpr uint32_t kQuiet = 0x51554954;  // 'QUIT'

bool AnyPeer(const MessagePortPeer&) { return true; }
bool OnlyMe(const MessagePortPeer& peer) { return peer.pid == getpid(); }

class MessagePortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = dir / "run";
    setenv(kMessagePortRuntimeFolderVariable, runtime.c_str(), 1);
    SetRunLoopClock(&clock);
  }
  void TearDown() override {
    for (auto& p : ports) MessagePortInvalidate(p);
    SetRunLoopClock(nullptr);
    unsetenv(kMessagePortRuntimeFolderVariable);
  }

  // A local port that records what arrives and answers requests by reversing the data.
  MessagePortRef MakeLocal(const char* name, MessagePortPeerCheck check = OnlyMe, bool schedule = true) {
    auto port = MessagePortCreateLocal(
        name,
        [this](const MessagePortRef&, uint32_t id, const MessageBytes& data) -> std::optional<MessageBytes> {
          received.push_back({id, data});
          if (onMessage) onMessage(id);
          if (id == kQuiet) return std::nullopt;
          return MessageBytes(data.rbegin(), data.rend());
        },
        check, nullptr);
    if (port && schedule) MessagePortScheduleWithRunLoop(port, RunLoop::Current(), kRunLoopDefaultMode);
    if (port) ports.push_back(port);
    return port;
  }

  struct Received {
    uint32_t id;
    MessageBytes data;
  };

  bwtest::TempDir dir;
  std::string runtime;
  ManualRunLoopClock clock;
  std::vector<MessagePortRef> ports;
  std::vector<Received> received;
  std::function<void(uint32_t)> onMessage;
};

TEST_F(MessagePortTest, RequestsAndOneWayMessagesOfEverySizeArriveWhole) {
  auto local = MakeLocal("com.test.port");
  ASSERT_TRUE(local);
  auto remote = MessagePortCreateRemote("com.test.port", OnlyMe);
  ASSERT_TRUE(remote);
  EXPECT_EQ(MessagePortGetPeer(remote).pid, getpid());

  // Both ends are on this thread, so a message must fit the socket's buffer; larger ones
  // cross between processes below.
  for (size_t size : {size_t(0), size_t(1), size_t(3), size_t(4096), size_t(65537)}) {
    SCOPED_TRACE(size);
    MessageBytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + size);
    MessageBytes reply;
    ASSERT_EQ(MessagePortSendRequest(remote, kEcho, &data, 5, 5, kRunLoopDefaultMode, &reply), kMessagePortSuccess);
    EXPECT_EQ(reply, MessageBytes(data.rbegin(), data.rend()));
    ASSERT_EQ(received.back().id, kEcho);
    EXPECT_EQ(received.back().data, data);

    // One way: written, then handled when the run loop turns; whatever the callback
    // returns goes nowhere.
    size_t before = received.size();
    ASSERT_EQ(MessagePortSendRequest(remote, kNote, &data, 5, 0, nullptr, nullptr), kMessagePortSuccess);
    RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(received.back().data, data);
  }

  // A callback that returns nothing gives an empty reply, not an error.
  MessageBytes reply{1, 2, 3};
  EXPECT_EQ(MessagePortSendRequest(remote, kQuiet, nullptr, 5, 5, kRunLoopDefaultMode, &reply), kMessagePortSuccess);
  EXPECT_TRUE(reply.empty());
}

TEST_F(MessagePortTest, ALargeMessageCrossesBetweenProcesses) {
  SetRunLoopClock(nullptr);
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    // The child serves its own port in a mode of its own, away from the parent's sources
    // that it inherited.
    auto port = MessagePortCreateLocal(
        "com.test.big",
        [](const MessagePortRef&, uint32_t, const MessageBytes& data) -> std::optional<MessageBytes> {
          return MessageBytes(data.rbegin(), data.rend());
        },
        [parent](const MessagePortPeer& peer) { return peer.pid == parent; }, nullptr);
    if (!port) _exit(2);
    MessagePortScheduleWithRunLoop(port, RunLoop::Current(), "child");
    for (int i = 0; i < 200; ++i) RunLoopRunInMode("child", 0.05, false);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  MessagePortRef remote;
  for (int i = 0; i < 200 && !remote; ++i) {
    remote = MessagePortCreateRemote("com.test.big", [child](const MessagePortPeer& p) { return p.pid == child; });
    if (!remote) usleep(10000);
  }
  ASSERT_TRUE(remote);
  MessageBytes data((size_t(1) << 20) + 7);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  MessageBytes reply;
  EXPECT_EQ(MessagePortSendRequest(remote, kEcho, &data, 10, 10, kRunLoopDefaultMode, &reply), kMessagePortSuccess);
  EXPECT_EQ(reply, MessageBytes(data.rbegin(), data.rend()));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST_F(MessagePortTest, ANestedTurnHandlesTheNextMessageOfTheSameConnection) {
  auto local = MakeLocal("com.test.nested");
  auto remote = MessagePortCreateRemote("com.test.nested", OnlyMe);
  ASSERT_TRUE(local && remote);
  std::vector<std::string> order;
  onMessage = [&](uint32_t id) {
    if (id != kNote) {
      order.push_back("echo");
      return;
    }
    order.push_back("note begins");
    RunLoopRunInMode(kRunLoopDefaultMode, 1, true);
    order.push_back("note ends");
  };
  MessagePortSendRequest(remote, kNote, nullptr, 5, 0, nullptr, nullptr);
  MessageBytes reply;
  MessageBytes data{9};
  ASSERT_EQ(MessagePortSendRequest(remote, kEcho, &data, 5, 5, kRunLoopDefaultMode, &reply), kMessagePortSuccess);
  EXPECT_EQ(reply, data);
  EXPECT_EQ(order, std::vector<std::string>({"note begins", "echo", "note ends"}));
}

TEST_F(MessagePortTest, NoReplyWithinTheReceiveTimeOutIsATimeOut) {
  // Not scheduled: nothing ever answers.
  auto local = MakeLocal("com.test.silent", OnlyMe, false);
  auto remote = MessagePortCreateRemote("com.test.silent", OnlyMe);
  ASSERT_TRUE(local && remote);
  const double start = clock.Now();
  MessageBytes reply;
  EXPECT_EQ(MessagePortSendRequest(remote, kEcho, nullptr, 5, 3, kRunLoopDefaultMode, &reply),
            kMessagePortReceiveTimeout);
  EXPECT_NEAR(clock.Now() - start, 3.0, 1e-9);
  EXPECT_TRUE(received.empty());
  // The port still works once the other side serves it; the late reply is dropped.
  MessagePortScheduleWithRunLoop(local, RunLoop::Current(), kRunLoopDefaultMode);
  MessageBytes data{1, 2};
  ASSERT_EQ(MessagePortSendRequest(remote, kEcho, &data, 5, 3, kRunLoopDefaultMode, &reply), kMessagePortSuccess);
  EXPECT_EQ(reply, MessageBytes({2, 1}));
}

TEST_F(MessagePortTest, TheFolderAndTheSocketAreOwnerOnly) {
  ASSERT_TRUE(MakeLocal("com.test.modes"));
  struct stat folder {}, socket {};
  ASSERT_EQ(lstat(runtime.c_str(), &folder), 0);
  ASSERT_EQ(lstat((runtime + "/com.test.modes").c_str(), &socket), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 07777, 0600u);
  // Invalidating removes the socket; a remote port on it stops being valid.
  auto remote = MessagePortCreateRemote("com.test.modes", OnlyMe);
  ASSERT_TRUE(remote);
  MessagePortInvalidate(ports.back());
  EXPECT_NE(lstat((runtime + "/com.test.modes").c_str(), &socket), 0);
  EXPECT_FALSE(MessagePortIsValid(remote));
  EXPECT_EQ(MessagePortSendRequest(remote, kNote, nullptr, 1, 0, nullptr, nullptr), kMessagePortIsInvalid);
}

TEST_F(MessagePortTest, ANameOfALivePortIsTakenAndAStaleSocketIsReplaced) {
  ASSERT_TRUE(MakeLocal("com.test.name"));
  bool taken = false;
  EXPECT_FALSE(MessagePortCreateLocal("com.test.name", nullptr, OnlyMe, &taken));
  EXPECT_TRUE(taken);

  // A socket left behind by a process that died.
  std::string stale = runtime + "/com.test.stale";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, stale.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
  EXPECT_TRUE(MakeLocal("com.test.stale"));

  // Something that is not a socket is never removed.
  bwtest::WriteFileBytes(runtime + "/com.test.file", "data");
  taken = false;
  EXPECT_FALSE(MessagePortCreateLocal("com.test.file", nullptr, OnlyMe, &taken));
  EXPECT_EQ(bwtest::ReadFileBytes(runtime + "/com.test.file"), "data");

  for (const char* bad : {"", "../escape", "a/b", ".hidden", "spaces here"})
    EXPECT_FALSE(MessagePortCreateLocal(bad, nullptr, AnyPeer, nullptr)) << bad;
}

TEST_F(MessagePortTest, APeerTheCheckRefusesIsDroppedWithoutAReply) {
  int checks = 0;
  bool allow = false;
  auto local = MakeLocal("com.test.refuse", [&](const MessagePortPeer& peer) {
    ++checks;
    EXPECT_EQ(peer.pid, getpid());
    EXPECT_EQ(peer.uid, geteuid());
    return allow;
  });
  auto remote = MessagePortCreateRemote("com.test.refuse", OnlyMe);
  ASSERT_TRUE(local && remote);
  MessageBytes reply;
  EXPECT_EQ(MessagePortSendRequest(remote, kEcho, nullptr, 5, 5, kRunLoopDefaultMode, &reply),
            kMessagePortBecameInvalidError);
  EXPECT_TRUE(received.empty());
  EXPECT_GE(checks, 1);

  // The check runs again before every message: a peer that stops passing it is dropped.
  allow = true;
  remote = MessagePortCreateRemote("com.test.refuse", OnlyMe);
  ASSERT_EQ(MessagePortSendRequest(remote, kEcho, nullptr, 5, 5, kRunLoopDefaultMode, &reply), kMessagePortSuccess);
  EXPECT_EQ(received.size(), 1u);
  allow = false;
  EXPECT_EQ(MessagePortSendRequest(remote, kEcho, nullptr, 5, 5, kRunLoopDefaultMode, &reply),
            kMessagePortBecameInvalidError);
  EXPECT_EQ(received.size(), 1u);
}

TEST_F(MessagePortTest, ARemotePortTrustsOnlyTheOwnerItExpects) {
  ASSERT_TRUE(MakeLocal("com.test.owner"));
  EXPECT_FALSE(MessagePortCreateRemote("com.test.owner", [](const MessagePortPeer& p) { return p.pid == 1; }));
  EXPECT_FALSE(MessagePortCreateRemote("com.test.none", AnyPeer));
  EXPECT_TRUE(MessagePortCreateRemote("com.test.owner", OnlyMe));
}

TEST_F(MessagePortTest, ABadFrameEndsOnlyItsConnection) {
  auto local = MakeLocal("com.test.frames");
  ASSERT_TRUE(local);
  struct Case {
    const char* what;
    uint32_t header[4];
  };
  const Case cases[] = {
      {"unknown kind", {kEcho, 9, 1, 0}},
      {"a reply sent to a local port", {kEcho, 2, 1, 0}},
      {"a length beyond the limit", {kEcho, 1, 1, static_cast<uint32_t>(kMessagePortMaxMessageSize + 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, (runtime + "/com.test.frames").c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(write(fd, c.header, sizeof c.header), static_cast<ssize_t>(sizeof c.header));
    RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
    RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
    char byte;
    EXPECT_EQ(read(fd, &byte, 1), 0) << "the connection was not closed";
    close(fd);
    EXPECT_TRUE(received.empty());
  }
  auto remote = MessagePortCreateRemote("com.test.frames", OnlyMe);
  MessageBytes reply;
  EXPECT_EQ(MessagePortSendRequest(remote, kEcho, nullptr, 5, 5, kRunLoopDefaultMode, &reply), kMessagePortSuccess);
}

TEST_F(MessagePortTest, MessagesThatMustWaitAreKeptInOrderUntilTheRunningCallbackHasReturned) {
  auto local = MakeLocal("com.test.wait");
  auto remote = MessagePortCreateRemote("com.test.wait", OnlyMe);
  ASSERT_TRUE(local && remote);
  // Notes wait while a callback runs, two at most; beyond that, and echoes, are handled
  // at once.
  MessagePortSetNestingCheck(local, [](uint32_t id, size_t waiting) {
    return id == kNote && waiting < 2 ? MessagePortNesting::kWait : MessagePortNesting::kHandleNow;
  });
  std::vector<std::string> order;
  onMessage = [&](uint32_t id) {
    const MessageBytes data = received.back().data;
    if (id == kEcho) {
      order.push_back("echo");
    } else if (data == MessageBytes{1}) {
      order.push_back("1 begins");
      RunLoopRunInMode(kRunLoopDefaultMode, 1, false);
      order.push_back("1 ends");
    } else {
      order.push_back(std::to_string(data.at(0)));
    }
  };
  for (uint8_t note = 1; note <= 4; ++note) {
    MessageBytes data{note};
    ASSERT_EQ(MessagePortSendRequest(remote, kNote, &data, 5, 0, nullptr, nullptr), kMessagePortSuccess);
  }
  MessageBytes reply;
  MessageBytes data{9};
  ASSERT_EQ(MessagePortSendRequest(remote, kEcho, &data, 5, 5, kRunLoopDefaultMode, &reply), kMessagePortSuccess);
  EXPECT_EQ(reply, data);
  RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
  RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
  EXPECT_EQ(order, std::vector<std::string>({"1 begins", "4", "echo", "1 ends", "2", "3"}));
}

// A frame as the ports write it.
void AppendRawFrame(MessageBytes* bytes, uint32_t id, uint32_t kind, uint32_t sequence, uint32_t length,
                    uint8_t fill) {
  uint32_t header[4] = {id, kind, sequence, length};
  const uint8_t* h = reinterpret_cast<const uint8_t*>(header);
  bytes->insert(bytes->end(), h, h + sizeof header);
  for (uint32_t i = 0; i < length; ++i) bytes->push_back(static_cast<uint8_t>(fill + i));
}

int ConnectRaw(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(MessagePortTest, ABurstOfFramesOfMixedSizesArrivesWholeAndInOrder) {
  auto local = MakeLocal("com.test.burst");
  ASSERT_TRUE(local);
  int fd = ConnectRaw(runtime + "/com.test.burst");
  ASSERT_GE(fd, 0);
  // Small frames with now and then one larger than a read, so that frames are cut at every
  // place by the reads.
  constexpr uint32_t kFrames = 20000;
  MessageBytes burst;
  for (uint32_t i = 0; i < kFrames; ++i)
    AppendRawFrame(&burst, kNote, 3, i, i % 997 == 0 ? 70001 : i % 61, static_cast<uint8_t>(i));
  size_t offset = 0;
  for (int turns = 0; turns < 100000 && (offset < burst.size() || received.size() < kFrames); ++turns) {
    ssize_t n = send(fd, burst.data() + offset, burst.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) offset += static_cast<size_t>(n);
    RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
  }
  close(fd);
  ASSERT_EQ(received.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    const MessageBytes& data = received[i].data;
    ASSERT_EQ(data.size(), i % 997 == 0 ? 70001u : i % 61) << i;
    for (size_t k = 0; k < data.size(); ++k) ASSERT_EQ(data[k], static_cast<uint8_t>(i + k)) << i;
  }
}

TEST_F(MessagePortTest, ThePortsInputHasOneBoundOverAllItsConnections) {
  auto local = MakeLocal("com.test.bound");
  ASSERT_TRUE(local);
  const std::string path = runtime + "/com.test.bound";
  // Each connection sends the header of a large message and never its data.
  auto openWithHeader = [&](size_t length) {
    int fd = ConnectRaw(path);
    uint32_t header[4] = {kNote, 3, 1, static_cast<uint32_t>(length)};
    EXPECT_EQ(write(fd, header, sizeof header), static_cast<ssize_t>(sizeof header));
    for (int i = 0; i < 4; ++i) RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
    return fd;
  };
  auto isOpen = [](int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  };
  constexpr size_t kMiB = size_t(1) << 20;
  const size_t large = kMessagePortMaxInputSize / 2 + kMiB;  // two do not fit
  const size_t rest = kMessagePortMaxInputSize - large - kMiB;

  int first = openWithHeader(large);
  EXPECT_TRUE(isOpen(first));
  int second = openWithHeader(large);
  EXPECT_FALSE(isOpen(second)) << "a message that does not fit ends its connection";
  int third = openWithHeader(rest);
  EXPECT_TRUE(isOpen(third)) << "one that fits in what is left is kept";
  // Small messages still fit.
  auto remote = MessagePortCreateRemote("com.test.bound", OnlyMe);
  MessageBytes reply, data{1, 2, 3};
  EXPECT_EQ(MessagePortSendRequest(remote, kEcho, &data, 5, 5, kRunLoopDefaultMode, &reply), kMessagePortSuccess);
  EXPECT_EQ(reply, MessageBytes({3, 2, 1}));
  // A connection that ends gives its part back.
  close(first);
  for (int i = 0; i < 4; ++i) RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
  int fourth = openWithHeader(large);
  EXPECT_TRUE(isOpen(fourth));
  for (int fd : {second, third, fourth}) close(fd);
  EXPECT_TRUE(received.size() == 1 && received[0].id == kEcho);
}

// A pipe in the default mode: a message source that must not be served while a send waits.
class PipeSource final : public RunLoopSource {
 public:
  PipeSource() {
    if (pipe(mFds) != 0) mFds[0] = mFds[1] = -1;
  }
  ~PipeSource() override {
    close(mFds[0]);
    close(mFds[1]);
  }
  int Descriptor() const override { return mFds[0]; }
  void Perform(short) override {
    char c;
    if (read(mFds[0], &c, 1) == 1) ++performed;
    if (action) action();
  }
  void Signal() { (void)!write(mFds[1], "x", 1); }
  int performed = 0;
  std::function<void()> action;

 private:
  int mFds[2];
};

TEST_F(MessagePortTest, ASendThatWaitsForRoomServesOnlyTheCommonModesAndAStopGivesItUp) {
  struct Case {
    const char* what;
    bool stopBeforeTheSend;     // a stop already pending for the run the send is made in
    int32_t status;
    double seconds;             // on the manual clock
  };
  const Case cases[] = {
      {"a stop during the wait gives the send up", false, kMessagePortSendAbandoned, 5},
      {"a stop made before the send leaves its wait alone", true, kMessagePortSendTimeout, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Not scheduled: nothing reads what is sent.
    const std::string name = c.stopBeforeTheSend ? "com.test.full1" : "com.test.full0";
    auto local = MakeLocal(name.c_str(), OnlyMe, false);
    auto remote = MessagePortCreateRemote(name.c_str(), OnlyMe);
    ASSERT_TRUE(local && remote);
    auto other = std::make_shared<PipeSource>();
    RunLoop::Current().AddSource(other, kRunLoopDefaultMode);
    // A timer of the common modes stands for a signal: it stops the run loop 5 s on.
    auto timer = std::make_shared<RunLoopTimer>(clock.Now() + 5, 0, [](RunLoopTimer&) { RunLoop::Current().Stop(); });
    if (!c.stopBeforeTheSend) RunLoop::Current().AddTimer(timer, kRunLoopCommonModes);

    auto sender = std::make_shared<PipeSource>();
    RunLoop::Current().AddSource(sender, kRunLoopDefaultMode);
    int32_t status = 1;
    const double start = clock.Now();
    sender->action = [&] {
      if (c.stopBeforeTheSend) RunLoop::Current().Stop();
      other->Signal();
      MessageBytes big(size_t(8) << 20, 7);
      status = MessagePortSendRequest(remote, kNote, &big, 20, 0, nullptr, nullptr);
    };
    sender->Signal();
    // The stop ends the run the send was made in, not a later one.
    EXPECT_EQ(RunLoopRunInMode(kRunLoopDefaultMode, 100, false), kRunLoopRunStopped);
    EXPECT_EQ(status, c.status);
    EXPECT_NEAR(clock.Now() - start, c.seconds, 0.5);
    EXPECT_EQ(other->performed, 0) << "a message source was served inside the send";
    EXPECT_FALSE(MessagePortIsValid(remote)) << "a frame cut off ends the port";
    RunLoop::Current().RemoveSource(other, kRunLoopDefaultMode);
    RunLoop::Current().RemoveSource(sender, kRunLoopDefaultMode);
    RunLoop::Current().RemoveTimer(timer, kRunLoopCommonModes);
  }
}

// A message may carry a password: once it has been handled, no buffer of the port that took
// it in holds its bytes any more, neither the room of a buffer that grew while it arrived nor
// the front of one that still holds the start of the next message.
TEST_F(MessagePortTest, AHandledMessageLeavesNoCopyInThePortsBuffers) {
  auto local = MakeLocal("com.test.secret");
  ASSERT_TRUE(local);
  const std::string text = "pw:correct-horse-battery";
  const MessageBytes secret(text.begin(), text.end());
  struct Case {
    const char* what;
    size_t length;                 // of the message carrying the secret
    std::vector<size_t> at;        // where the secret lies in it
    size_t nextBytes;              // bytes of a following message sent with it (none of the secret)
  };
  const Case cases[] = {
      {"a short message", 300, {10}, 0},
      {"one read over many reads, the buffer grown on the way", 300000, {0, 150000, 300000 - 24}, 0},
      {"the start of the next message kept behind it", 100000, {5, 99000}, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    received.clear();
    MessageBytes bytes;
    AppendRawFrame(&bytes, kEcho, 1, 1, uint32_t(c.length), 0);
    for (size_t at : c.at) std::copy(secret.begin(), secret.end(), bytes.begin() + 16 + ptrdiff_t(at));
    const size_t first = bytes.size();
    if (c.nextBytes) AppendRawFrame(&bytes, kNote, 3, 2, uint32_t(c.nextBytes * 4), 0);
    bytes.resize(first + c.nextBytes);
    int fd = ConnectRaw(runtime + "/com.test.secret");
    ASSERT_GE(fd, 0);
    size_t sent = 0;
    for (int turns = 0; turns < 10000 && (sent < bytes.size() || received.empty()); ++turns) {
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
      RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
    }
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(received[0].data.size(), c.length);
    EXPECT_TRUE(std::search(received[0].data.begin(), received[0].data.end(), secret.begin(), secret.end()) !=
                received[0].data.end());
    EXPECT_FALSE(MessagePortBuffersHold(local, secret));
    close(fd);
    RunLoopRunInMode(kRunLoopDefaultMode, 0, false);
  }

  // Both ends of a request through a remote port: the reply (the data reversed) does not stay
  // in the remote port's buffer either.
  auto remote = MessagePortCreateRemote("com.test.secret", OnlyMe);
  ASSERT_TRUE(remote);
  MessageBytes data(5000, 'x'), reply;
  std::copy(secret.begin(), secret.end(), data.begin() + 2000);
  ASSERT_EQ(MessagePortSendRequest(remote, kEcho, &data, 5, 5, kRunLoopDefaultMode, &reply), kMessagePortSuccess);
  EXPECT_EQ(reply, MessageBytes(data.rbegin(), data.rend()));
  EXPECT_FALSE(MessagePortBuffersHold(local, secret));
  EXPECT_FALSE(MessagePortBuffersHold(remote, MessageBytes(secret.rbegin(), secret.rend())));
}

}  // namespace
