// The rebuild server link against a scripted peer on the real ports (for what the real server
// never sends) and against the real test server: the bytes of each request, the handling of
// each reply length, the callback's handling of every kind of message, the keep-alive ping,
// quitting, the stage clients' waits, and requests from several threads at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "DriveInfoClass.h"
#include "HeadlessRebuildHost.h"
#include "HurriedRunLoopClock.h"
#include "LoopDevice.h"
#include "MessageLogClass.h"
#include "MessagePort.h"
#include "RootServerLaunch.h"
#include "PlixServerComm.h"
#include "RawPortConnection.h"
#include "RebuildLinkTarget.h"
#include "RebuildOperationClass.h"
#include "RebuildStageClients.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "ServerDiskDevice.h"
#include "TempDir.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "protocol/ProgressMessages.h"
#include "protocol/ServerProtocol.h"
#include "volume/VolumeHeaderLocation.h"

namespace {

// Takes the operation's place at the end of the link and keeps codes and lengths, not contents.
// The log stays null unless a test opens one, and the error path can end a client's wait through
// the finished flag.
struct Target final : RebuildLinkTarget {
  void HandleResult(uint32_t code, const uint8_t*, size_t length) override { results.push_back({code, length}); }
  void HandleProgress(uint32_t code, const uint8_t*, size_t length) override { progress.push_back({code, length}); }
  MessageLogClass* MessageLog() override { return log; }
  void HandleError(int32_t privateErr, int32_t osErr) override {
    errors.push_back({privateErr, osErr});
    // The error is recorded before the flag is raised, so whoever stops waiting on the flag finds
    // the error already in the list.
    if (finished) finished->store(true);
  }
  std::vector<std::pair<uint32_t, size_t>> results, progress;
  std::vector<std::pair<int32_t, int32_t>> errors;
  std::atomic<bool>* finished = nullptr;
  MessageLogClass* log = nullptr;
};

// Plays the application around the link. A null target means that no operation is running, and
// cancel counts as not requested as long as a test sets no poll function.
struct Controller final : ServerCommController {
  RebuildLinkTarget* RebuilderObject() override { return target; }
  std::string CreateAppBundlePath() override { return bundle; }
  void RebuildOpFinished(const uint8_t*, size_t length) override { finishes.push_back(length); }
  bool UserRequestedCancel() override { return onCancelPoll ? onCancelPoll() : false; }
  DriveInfoClass* FindDriveByBSDName(const std::string&) override { return nullptr; }
  bool PreviewDiskExists() override { return false; }
  RebuildLinkTarget* target = nullptr;
  std::string bundle = "/opt/Brindlewick.app";
  std::vector<size_t> finishes;
  std::function<bool()> onCancelPoll;
};

// Turns this thread's run loop until `done` or about two seconds have passed.
template <typename Predicate>
bool PumpUntil(Predicate done, int turns = 2000) {
  // The predicate is looked at before each turn, so a condition that already holds costs no time,
  // and once more after the last turn, so one met at the very end still counts. With 2000 turns of
  // 0.001 seconds this gives the two seconds; a predicate that stays false makes it a plain wait.
  for (int i = 0; i < turns && !done(); ++i) RunLoopRunInMode(kRunLoopDefaultMode, 0.001, true);
  return done();
}

// The server's port, played by the test: it records what arrives and answers as scripted.
class ScriptedPeer {
 public:
  // The port takes the name under which the link looks for the server, and it is served by the run
  // loop of the thread that creates the peer. Messages are recorded before they are answered, so a
  // request without a scripted reply is still counted.
  ScriptedPeer() {
    bool taken = false;
    port = MessagePortCreateLocal(
        kServerLocalPortName,
        [this](const MessagePortRef&, uint32_t code, const MessageBytes& data) -> std::optional<MessageBytes> {
          seen.push_back({code, data});
          // A message function replaces the reply table completely: when it returns no value the
          // request stays unanswered, even if the table holds a reply for that code.
          if (onMessage) return onMessage(code, data);
          auto it = replies.find(code);
          if (it != replies.end()) return it->second;
          return std::nullopt;
        },
        [](const MessagePortPeer&) { return true; }, &taken);
    if (port) MessagePortScheduleWithRunLoop(port, RunLoop::Current(), kRunLoopDefaultMode);
  }
  ~ScriptedPeer() {
    if (app) MessagePortInvalidate(app);
    if (port) MessagePortInvalidate(port);
  }
  // A message of the server's own to the application.
  void SendToApp(uint32_t code, const MessageBytes& data) {
    // The connection is made at the first message and not in the constructor, because the fixture
    // creates the peer before the application's port exists. It is then kept for later messages.
    if (!app) app = MessagePortCreateRemote(kServerRemotePortName, [](const MessagePortPeer&) { return true; });
    ASSERT_TRUE(app);
    ASSERT_EQ(MessagePortSendRequest(app, code, &data, 5, 0, nullptr, nullptr), 0);
  }
  // Counts over everything in the list, so tests either clear the list or compare with a count
  // taken before the call.
  size_t Count(uint32_t code) const {
    size_t n = 0;
    for (const auto& m : seen) n += m.first == code;
    return n;
  }
  MessagePortRef port, app;
  std::vector<std::pair<uint32_t, MessageBytes>> seen;
  std::map<uint32_t, MessageBytes> replies;
  std::function<std::optional<MessageBytes>(uint32_t, const MessageBytes&)> onMessage;
};

MessageBytes Status(int32_t status) { return EncodeStatus(status); }

// The server's answers to 'Read' (with dataBytes of 0xAB behind the header) and to 'Writ'.
MessageBytes ReadAnswer(int32_t status, uint32_t done, size_t dataBytes, uint8_t fill = 0xAB) {
  // The header takes 160 bytes, with the bytes done at 148 and the status at 152, and the data
  // follows it. An answer of 1024 bytes is 1184 long. An answer without data is padded to 164, so
  // that it is still longer than a bare header.
  MessageBytes b(160 + dataBytes, fill);
  std::fill(b.begin(), b.begin() + 160, 0);
  StoreU32(b.data() + 148, done);
  StoreU32(b.data() + 152, static_cast<uint32_t>(status));
  if (b.size() < 164) b.resize(164, 0);
  return b;
}
MessageBytes WritAnswer(int32_t status, uint32_t done) {
  // The same two offsets as in the answer to a read, in a record of 168 bytes without data.
  MessageBytes b(168, 0);
  StoreU32(b.data() + 148, done);
  StoreU32(b.data() + 152, static_cast<uint32_t>(status));
  return b;
}

// An image whose every sector holds its own number (the low byte).
std::string NumberedSectorsImage(const bwtest::TempDir& dir, uint32_t sectors) {
  // The low byte is enough to tell sectors apart in images of up to 256 sectors, and the tests use
  // 64 and 128. The stream is closed when the function returns, so the file is complete before a
  // loop device is made from it.
  const std::string image = dir / "sectors.img";
  std::ofstream out(image, std::ios::binary);
  for (uint32_t s = 0; s < sectors; ++s) {
    std::vector<uint8_t> sector(512, static_cast<uint8_t>(s));
    out.write(reinterpret_cast<const char*>(sector.data()), sector.size());
  }
  return image;
}

// A drive record of a name no device on this machine has: whatever reaches that device
// reached it through the server.
DriveInfoClass RecordOf(const std::string& name, uint32_t blockSize, uint64_t blockCount) {
  DriveInfoClass drive;
  drive.SetBSDName(name);
  drive.mBlockSize = blockSize;
  drive.mBlockCount = blockCount;
  return drive;
}

// A rebuild operation on the drive record of "nodisk9" (64 sectors) over the link, its volume
// check having left the header given.
struct OperationOnNoDisk {
  // Members are built in the order of declaration, so the host exists when the operation takes its
  // address, and the operation is destroyed first. With 64 sectors the alternate volume header
  // belongs at sector 62, which the header repair test relies on.
  OperationOnNoDisk(PlixServerComm* link, const uint8_t* header) : op(&host, link, RebuildOpOptions{}) {
    op.SetDrive(&drive);
    op.SetVolumeHeader(header);
  }
  DriveInfoClass drive = RecordOf("nodisk9", 512, 64);
  HeadlessRebuildHost host;
  RebuildOperationClass op;
};

class LinkTest : public ::testing::Test {
 protected:
  // The order matters. The runtime folder is set before any port is made, the peer's port exists
  // before the link connects, and the link is told which process is the server before it connects,
  // since it has to match the peer with that process.
  void SetUp() override {
    setenv(kMessagePortRuntimeFolderVariable, (dir / "run").c_str(), 1);
    peer = std::make_unique<ScriptedPeer>();
    ASSERT_TRUE(peer->port);
    controller.target = &target;
    ServerCommInit(&link, &controller);
    ASSERT_EQ(ServerCommCreateLocalPort(&link), 0);
    // The server is played by this process.
    ServerCommUseServerProcess(&link, getpid());
    ASSERT_EQ(ServerCommConnect(&link), 0);
  }
  // The link is released while the peer's port still exists, and the folder variable is removed
  // last, when no port needs it any more.
  void TearDown() override {
    ServerCommDispose(&link);
    peer.reset();
    unsetenv(kMessagePortRuntimeFolderVariable);
  }
  // The last message of that code the peer received (after turning the run loop for it).
  MessageBytes Received(uint32_t code) {
    // Requests without a reply arrive only when the loop is turned. If a message of that code is
    // already recorded no turn is made, so a test that sends the same code twice without clearing
    // the list may be handed the earlier one.
    PumpUntil([&] { return peer->Count(code) > 0; });
    for (auto it = peer->seen.rbegin(); it != peer->seen.rend(); ++it)
      if (it->first == code) return it->second;
    ADD_FAILURE() << "no " << CodeToString(code);
    return {};
  }

  bwtest::TempDir dir;
  std::unique_ptr<ScriptedPeer> peer;
  Target target;
  Controller controller;
  PlixServerComm link;
};

// ---------------------------------------------------------------------------------------
// The callback.

TEST_F(LinkTest, PathAnswerIsTheWholeZeroFilledFieldAndReadiesTheLinkEvenWithoutOne) {
  // The field holds 2048 bytes including the terminating zero, so a path of 2047 characters fits
  // and one of 2048 does not. An empty path gives no answer either. The link counts as ready in
  // all four cases, because the question itself shows that the server is up.
  struct Row {
    std::string bundle;
    bool answered;
  } rows[] = {{"/opt/Brindlewick.app", true}, {"", false}, {std::string(2047, 'a'), true},
              {std::string(2048, 'a'), false}};
  for (const Row& r : rows) {
    controller.bundle = r.bundle;
    // Reset for each row, so that the byte found afterwards was set by this message and not by the
    // one before.
    link.serverReady.store(0);
    auto reply = ServerCommCallback(kMsgpATH, {});
    EXPECT_EQ(link.serverReady.load(), 1) << r.bundle.size();
    ASSERT_EQ(reply.has_value(), r.answered) << r.bundle.size();
    if (!reply) continue;
    ASSERT_EQ(reply->size(), 2048u);
    EXPECT_EQ(std::memcmp(reply->data(), r.bundle.data(), r.bundle.size()), 0);
    for (size_t i = r.bundle.size(); i < 2048; ++i) ASSERT_EQ((*reply)[i], 0) << i;
  }
}

// The counter reaches two because a request is counted even when the answer is held back. The
// option suppresses the reply, not the record that the server asked.
TEST_F(LinkTest, KeepAliveIsAnsweredUnlessHeldBack) {
  auto reply = ServerCommCallback(kMsgACK2, {});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(IsKeepAliveAnswer(*reply));
  link.options.answerKeepAlive = false;
  EXPECT_FALSE(ServerCommCallback(kMsgACK2, {}));
  EXPECT_EQ(link.keepAliveRequests.load(), 2);
}

TEST_F(LinkTest, MessagesReachTheOperationOnlyWhenThereIsOneAndTheyAreWhole) {
  // An operation string starts with three 32-bit values, the last of which is the number of texts,
  // followed by that many zero-terminated texts. The size of the array includes its zero, so this
  // message is whole; copying six bytes further down leaves that zero off.
  MessageBytes ostpGood = EncodeU32Values({2001, 18, 1});
  const char text[] = "12,345";
  ostpGood.insert(ostpGood.end(), text, text + sizeof text);
  MessageBytes ostpShort = EncodeU32Values({2001, 18, 2});
  ostpShort.insert(ostpShort.end(), text, text + sizeof text);  // the count promises two
  MessageBytes ostpUnterminated = EncodeU32Values({2001, 18, 1});
  ostpUnterminated.insert(ostpUnterminated.end(), text, text + 6);

  // Size is judged in different places: a result of 547 bytes still goes to the operation, which
  // has its own error path for it, while a broken operation string is stopped here. The end of the
  // rebuild goes to the controller and so arrives without an operation too.
  struct Row {
    const char* what;
    bool operation;
    uint32_t code;
    MessageBytes data;
    size_t results, progress, finishes;
  } rows[] = {
      {"result", true, kMsgVyDn, MessageBytes(548), 1, 0, 0},
      {"result of a wrong size is the operation's to judge", true, kMsgVyDn, MessageBytes(547), 1, 0, 0},
      {"result without operation", false, kMsgVyDn, MessageBytes(548), 0, 0, 0},
      {"progress", true, kMsgProg, MessageBytes(4), 0, 1, 0},
      {"progress without data", true, kMsgProg, {}, 0, 0, 0},
      {"operation string", true, kMsgOStP, ostpGood, 0, 1, 0},
      {"operation string, count past its data", true, kMsgOStP, ostpShort, 0, 0, 0},
      {"operation string, unterminated", true, kMsgOStP, ostpUnterminated, 0, 0, 0},
      {"operation string, short header", true, kMsgOStP, MessageBytes(11), 0, 0, 0},
      {"finish without operation", false, kMsgROpF, MessageBytes(132), 0, 0, 1},
      {"unknown code", true, FourCC("Zzzz"), MessageBytes(8), 0, 0, 0},
  };
  for (const Row& r : rows) {
    target.results.clear();
    target.progress.clear();
    controller.finishes.clear();
    controller.target = r.operation ? &target : nullptr;
    EXPECT_FALSE(ServerCommCallback(r.code, r.data)) << r.what;
    EXPECT_EQ(target.results.size(), r.results) << r.what;
    EXPECT_EQ(target.progress.size(), r.progress) << r.what;
    EXPECT_EQ(controller.finishes.size(), r.finishes) << r.what;
  }
  // I/O progress is counted whether or not it is handed on.
  controller.target = nullptr;
  ServerCommCallback(kMsgIOPg, MessageBytes(4));
  EXPECT_EQ(link.ioProgressCount.load(), 1u);
}

// A record is put together from several messages: a start, the parameters, and an end that writes
// it. Broken messages are mixed in between to show that they are skipped without ending or
// restarting the record in progress.
TEST_F(LinkTest, ReportLogMessagesBuildOneRecordAndBrokenOnesAddNothing) {
  MessageLogClass log;
  ASSERT_EQ(log.OpenDatabase(false), 0);
  target.log = &log;
  const uint32_t code = 0x00120034;
  auto u32 = [](std::initializer_list<uint32_t> values) { return EncodeU32Values(values); };
  const char name[] = "Folder";
  // The first byte is the length, 5, and five characters follow. The shortened copy in the list
  // still says 5 but has four, so it must not be read.
  const MessageBytes pascal = {5, 'F', 'i', 'l', 'e', 's'};
  const MessageBytes unicode = {2, 0, 'A', 0, 0xE9, 0};  // count 2, host order
  // Of the ten messages four leave a parameter: the number 42, "Folder", the Pascal text and the
  // two UTF-16 units. If the start message of six bytes were taken, it would begin a new record
  // and the parameters before it would not be found together.
  const struct {
    uint32_t code;
    MessageBytes data;
  } messages[] = {
      {kMsgLgSt, u32({code, 7})},
      {kMsgLgFL, u32({42})},
      {kMsgLgFL, u32({43, 44})},  // 8 bytes: dropped
      {kMsgLgF8, MessageBytes(name, name + sizeof name)},
      {kMsgLgF8, {}},             // nothing
      {FourCC("LgLP"), pascal},
      {FourCC("LgLP"), MessageBytes(pascal.begin(), pascal.end() - 1)},  // one short: dropped
      {FourCC("LgFU"), unicode},
      {kMsgLgSt, MessageBytes(6, 1)},  // dropped: does not start another record
      {kMsgLgEn, MessageBytes(18, 'x')},
  };
  for (const auto& m : messages) EXPECT_FALSE(ServerCommCallback(m.code, m.data));
  std::vector<uint8_t> buffer(8192);
  uint16_t length = 0;
  MessageLogKey key;
  ASSERT_EQ(log.GetDatabase()->FindFirstRecord(code, 0, buffer.data(), 8192, &length, &key), 0);
  std::vector<LogParam> params;
  ASSERT_TRUE(ReadLogParams(buffer.data(), length, 64, &params));
  // The text that comes with the end message is not counted as a parameter, or there would be
  // five.
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0].type, 10);
  EXPECT_EQ(LoadU32(params[0].data), 42u);
  EXPECT_EQ(params[1].type, 24);
  EXPECT_STREQ(reinterpret_cast<const char*>(params[1].data), "Folder");
  EXPECT_EQ(params[2].type, 16);
  EXPECT_EQ(MessageBytes(params[2].data, params[2].data + pascal.size()), pascal);
  EXPECT_EQ(params[3].type, 20);
  EXPECT_EQ(params[3].length, unicode.size());
  EXPECT_EQ(MessageBytes(params[3].data, params[3].data + unicode.size()), unicode);
  // The search must find no second record under the code, which shows that the broken start
  // message did not open one.
  EXPECT_NE(log.GetDatabase()->FindNextRecord(code, 0, buffer.data(), 8192, &length, &key), 0);
  // The log is a local of this test while the target belongs to the fixture and is still in use
  // during TearDown, so the pointer is cleared first.
  target.log = nullptr;
}

// Checks the decoder by itself, without ports or a log. Most rows come in pairs on either side of
// a limit, so that a size rule moved by one shows up.
TEST(ReportLogDecoding, SizeRulesAndOwnLengths) {
  // The length written in the text and the number of bytes sent are separate arguments, which lets
  // a row claim more or less than it delivers.
  auto pascal = [](uint8_t declared, size_t sent) {
    MessageBytes b(sent, 'x');
    if (sent) b[0] = declared;
    return b;
  };
  auto unicode = [](uint16_t declared, size_t sent) {
    MessageBytes b(sent, 0);
    if (sent >= 2) std::memcpy(b.data(), &declared, 2);
    return b;
  };
  // A Pascal text may take 1 + 255 = 256 bytes and a UTF-16 text 2 + 2 × 255 = 512. Three units
  // need 2 + 6 = 8 bytes, so the row with 7 is refused and the one with 8 is taken.
  struct Row {
    const char* what;
    uint32_t code;
    MessageBytes data;
    bool taken;
  } rows[] = {
      {"LgSt of 4", FourCC("LgSt"), MessageBytes(4, 1), true},
      {"LgSt of 8", FourCC("LgSt"), MessageBytes(8, 1), true},
      {"LgSt of 6", FourCC("LgSt"), MessageBytes(6, 1), false},
      {"LgFL of 4", FourCC("LgFL"), MessageBytes(4, 1), true},
      {"LgFL of 8", FourCC("LgFL"), MessageBytes(8, 1), false},
      {"LgF8 empty adds nothing", FourCC("LgF8"), {}, false},
      {"LgEn with its text", FourCC("LgEn"), MessageBytes(18, 'a'), true},
      {"LgPS whole", FourCC("LgPS"), pascal(255, 256), true},
      {"LgPS of 300", FourCC("LgPS"), pascal(10, 300), false},
      {"LgPS one past the bytes", FourCC("LgPS"), pascal(5, 5), false},
      {"LgPS exactly its bytes", FourCC("LgPS"), pascal(4, 5), true},
      {"LgUs whole", FourCC("LgUs"), unicode(255, 512), true},
      {"LgUs of 514", FourCC("LgUs"), unicode(1, 514), false},
      {"LgUs one unit past", FourCC("LgUs"), unicode(3, 7), false},
      {"LgUs odd byte short", FourCC("LgUs"), unicode(3, 8), true},
      {"LgUs without its count", FourCC("LgUs"), unicode(0, 1), false},
  };
  for (const Row& r : rows) {
    ReportLogEntry entry;
    std::string why;
    EXPECT_EQ(DecodeReportLogMessage(r.code, r.data.data(), r.data.size(), &entry, &why), r.taken) << r.what;
    if (r.taken && entry.action == ReportLogAction::kPascal) {
      // The length byte is kept in front of the characters, so a declared length of 4 gives 5
      // bytes.
      EXPECT_EQ(entry.bytes.size(), size_t(1) + r.data[0]);
    }
  }
  ReportLogEntry entry;
  const MessageBytes begin = {1, 0, 0, 0, 2, 0, 0, 0};
  ASSERT_TRUE(DecodeReportLogMessage(FourCC("LgSt"), begin.data(), 8, &entry, nullptr));
  EXPECT_EQ(entry.value, 1u);
  EXPECT_EQ(entry.subCode, 2u);
  // Text without a terminating zero ends where the message ends, so "ab" is read without looking
  // at a third byte. This code gives parameter type 25, where the similar LgF8 gave 24.
  const char unterminated[] = {'a', 'b'};
  ASSERT_TRUE(DecodeReportLogMessage(FourCC("LgL8"), reinterpret_cast<const uint8_t*>(unterminated), 2, &entry, nullptr));
  EXPECT_EQ(entry.text, "ab");
  EXPECT_EQ(entry.paramType, 25);
}

// A false result does not mean an empty one: the texts read before the data ran out are still
// filled in. The long text is cut to 1023 characters, but reading goes on behind its real end,
// which is why the second text is "b" and not the rest of the first.
TEST(OperationStringDecoding, ReadsNothingPastTheDataAndCutsLongParameters) {
  MessageBytes data = EncodeU32Values({2001, 7, 3});
  const std::string longText(2000, 'q');
  data.insert(data.end(), longText.begin(), longText.end());
  data.push_back(0);
  data.push_back('b');
  data.push_back(0);
  OperationStringParams out;
  EXPECT_FALSE(DecodeOperationStringMessage(data.data(), data.size(), &out));  // promises three
  ASSERT_EQ(out.params.size(), 2u);
  EXPECT_EQ(out.params[0].size(), 1023u);
  EXPECT_EQ(out.params[1], "b");
  // Byte 8 is the low byte of the count. With 2 the same data keeps its promise and is accepted.
  data[8] = 2;
  EXPECT_TRUE(DecodeOperationStringMessage(data.data(), data.size(), &out));
  data[8] = 0xFF;
  data[11] = 0xFF;  // a count of billions ends at the data's end
  EXPECT_FALSE(DecodeOperationStringMessage(data.data(), data.size(), &out));
}

// ---------------------------------------------------------------------------------------
// Requests.

TEST_F(LinkTest, RequestRecordsCarryTheirFieldsAtTheirOffsets) {
  // The error code is expected twice, at 128 and 132, behind the 128 bytes of the device name. The
  // call returns before the peer has seen the message, so the test waits for it through Received.
  ASSERT_EQ(ServerCommEndRebuild(&link, "disk2s3", 2151), 0);
  MessageBytes rebc = Received(kMsgRebC);
  ASSERT_EQ(rebc.size(), 652u);
  EXPECT_STREQ(reinterpret_cast<const char*>(rebc.data()), "disk2s3");
  EXPECT_EQ(LoadU32(rebc.data() + 128), 2151u);
  EXPECT_EQ(LoadU32(rebc.data() + 132), 2151u);

  ASSERT_EQ(ServerCommRebuildWrapper(&link, "disk3s1"), 0);
  MessageBytes wrp3 = Received(kMsgWrp3);
  ASSERT_EQ(wrp3.size(), 128u);
  EXPECT_STREQ(reinterpret_cast<const char*>(wrp3.data()), "disk3s1");

  peer->replies[kMsgRTlW] = Status(0);
  // Null arguments are left out, wherever they stand, but an empty string is a real argument. The
  // five entries here therefore come to three, and the count sent is 4 because the tool's path is
  // included.
  ASSERT_EQ(ServerCommRunTool(&link, "/usr/bin/tool", {"a", nullptr, "bc", "", nullptr}), 0);
  const MessageBytes rtlw = Received(kMsgRTlW);
  const MessageBytes expectedTool = [] {
    MessageBytes b = {4, 0, 0, 0};
    for (const char* s : {"/usr/bin/tool", "a", "bc", ""}) {
      // Each text is preceded by a 16-bit length, low byte first, that includes the terminating
      // zero: "bc" has length 3 and the empty argument has length 1.
      uint16_t n = static_cast<uint16_t>(std::strlen(s) + 1);
      b.push_back(n & 0xFF);
      b.push_back(n >> 8);
      b.insert(b.end(), s, s + n);
    }
    return b;
  }();
  EXPECT_EQ(rtlw, expectedTool);

  peer->replies[kMsgDeFL] = Status(0);
  ASSERT_EQ(ServerCommDeleteFile(&link, "/tmp/x"), 0);
  const MessageBytes defl = Received(kMsgDeFL);
  // The 32-bit length in front is 7: the six characters of the path and its zero.
  EXPECT_EQ(defl, (MessageBytes{7, 0, 0, 0, '/', 't', 'm', 'p', '/', 'x', 0}));

  peer->replies[kMsgCopy] = Status(0);
  // Everything has a fixed place: the flag at 0, the two paths of 1024 bytes at 1 and 1025, the
  // name at 2049. A null argument leaves its field empty, as at 2369. The mode at 2497 has the
  // last 27 bytes of the 2524.
  ASSERT_EQ(ServerCommCopyItem(&link, true, "/a", "/b", "c", nullptr, "wheel", "0644"), 0);
  const MessageBytes copy = Received(kMsgCopy);
  ASSERT_EQ(copy.size(), 2524u);
  EXPECT_EQ(copy[0], 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(copy.data() + 1), "/a");
  EXPECT_STREQ(reinterpret_cast<const char*>(copy.data() + 1025), "/b");
  EXPECT_STREQ(reinterpret_cast<const char*>(copy.data() + 2049), "c");
  EXPECT_EQ(copy[2369], 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(copy.data() + 2433), "wheel");
  EXPECT_STREQ(reinterpret_cast<const char*>(copy.data() + 2497), "0644");

  // 'Read': offset in bytes, count, the link's option byte; 'Writ' repeats the count at 158.
  MessageBytes readReply(160 + 512, 0);
  StoreU32(readReply.data() + 148, 512);
  peer->replies[kMsgRead] = readReply;
  link.blockIOOption.store(1);
  uint8_t sector[512];
  // The caller counts in sectors and the request in bytes: sector 3 becomes offset 3 × 512 = 1536.
  // The option byte at 144 is taken from the link and set back to zero afterwards for the requests
  // that follow.
  ASSERT_EQ(ServerCommReadBlocks(&link, "loop7", 3, 512, sector, 0, 0), 0);
  const MessageBytes read = Received(kMsgRead);
  ASSERT_EQ(read.size(), 164u);
  EXPECT_STREQ(reinterpret_cast<const char*>(read.data()), "loop7");
  EXPECT_EQ(LoadU64(read.data() + 128), 1536u);
  EXPECT_EQ(LoadU64(read.data() + 136), 512u);
  EXPECT_EQ(read[144], 1);
  link.blockIOOption.store(0);

  MessageBytes writeReply(168, 0);
  StoreU32(writeReply.data() + 148, 1024);
  peer->replies[kMsgWrit] = writeReply;
  MessageBytes data(1024);
  // The bytes differ from their neighbours, so data placed one byte off in the request would not
  // compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(ServerCommWriteBlocks(&link, "loop7", 2, 1024, data.data()), 0);
  const MessageBytes writ = Received(kMsgWrit);
  ASSERT_EQ(writ.size(), 164u + 1024);
  EXPECT_EQ(LoadU64(writ.data() + 128), 1024u);
  EXPECT_EQ(writ[156], 0);
  EXPECT_EQ(writ[157], 0);
  EXPECT_EQ(LoadU32(writ.data() + 158), 1024u);
  EXPECT_EQ(MessageBytes(writ.begin() + 164, writ.end()), data);
}

// Each text is as long as its field or longer, which leaves no room for the terminating zero.
// Cutting it would send the server a different but valid-looking name, so the call must fail
// before anything is sent.
TEST_F(LinkTest, TextThatDoesNotFitItsFieldIsRefusedNotCut) {
  const std::string device(128, 'd');     // no room for the terminator
  const std::string path(1024, 'p');
  uint8_t buffer[512];
  uint32_t blockSize = 0;
  uint64_t blockCount = 0;
  struct Row {
    const char* what;
    std::function<int32_t()> call;
    int32_t expected;
  } rows[] = {
      {"Wrp3", [&] { return ServerCommRebuildWrapper(&link, device.c_str()); }, 22},
      {"RebC", [&] { return ServerCommEndRebuild(&link, device.c_str(), 0); }, 22},
      {"Read", [&] { return ServerCommReadBlocks(&link, device.c_str(), 0, 512, buffer, 0, 0); }, -50},
      {"Writ", [&] { return ServerCommWriteBlocks(&link, device.c_str(), 0, 512, buffer); }, -50},
      {"DvIn", [&] { return ServerCommGetDeviceInfo(&link, std::string(64, 'd').c_str(), &blockSize, &blockCount); }, 22},
      {"Copy", [&] { return ServerCommCopyItem(&link, false, path.c_str(), "/b", "c", nullptr, nullptr, nullptr); }, 22},
      {"Copy mode", [&] { return ServerCommCopyItem(&link, false, "/a", "/b", "c", nullptr, nullptr, std::string(27, '7').c_str()); }, 22},
      {"DeFL", [&] { return ServerCommDeleteFile(&link, path.c_str()); }, 22},
      {"MtDI", [&] { return ServerCommMountDiskImage(&link, std::string(1025, 'i').c_str(), nullptr, false); }, 22},
      {"TLKx", [&] { return ServerCommTestLoadKext(&link, path.c_str()); }, 22},
      {"VIB1 record", [&] {
         // This record is filled by the caller, not from a string, so the check has to notice a
         // name field that holds no zero anywhere.
         VolumeInfoBlockRequest r{};
         std::memset(r.mDeviceName, 'd', sizeof r.mDeviceName);
         return ServerCommCheckVolumeInfo(&link, &r);
       }, 22},
      {"RTlW eleven arguments", [&] { return ServerCommRunTool(&link, "/t", std::vector<const char*>(11, "a")); }, -50},
  };
  for (const Row& r : rows) EXPECT_EQ(r.call(), r.expected) << r.what;
  // Half the requests would travel without a reply and show up only later, so the loop is turned
  // 50 times before the peer's list is trusted to be empty.
  PumpUntil([] { return false; }, 50);
  // The text behind the assertion is evaluated only when it fails, so the first message is asked
  // for only if there is one.
  EXPECT_TRUE(peer->seen.empty()) << CodeToString(peer->seen.front().first);
  // A refused call must not leave the link marked as busy. The ping sends nothing while that mark
  // is set, so one left behind would stop it from asking the server.
  EXPECT_EQ(link.busy.load(), 0);
}

TEST_F(LinkTest, RepliesOfEachLengthGiveTheirStatus) {
  // A catalog answer is 518 bytes of key and 520 of record, 1038 in all. One byte less is not a
  // catalog answer, so its first four bytes are read as a status, here 77. Whatever lies behind
  // the 1038 is the path.
  MessageBytes catalog(1038);
  for (size_t i = 0; i < catalog.size(); ++i) catalog[i] = static_cast<uint8_t>(i);
  MessageBytes catalogShort(catalog.begin(), catalog.end() - 1);
  StoreU32(catalogShort.data(), 77);
  MessageBytes catalogPath = catalog;
  catalogPath.insert(catalogPath.end(), {'a', 0, 'b', 0});
  auto readReply = [](int32_t status, uint32_t done, size_t dataBytes) {
    MessageBytes b(160 + dataBytes, 0xAB);
    std::fill(b.begin(), b.begin() + 160, 0);
    StoreU32(b.data() + 148, done);
    StoreU32(b.data() + 152, static_cast<uint32_t>(status));
    if (b.size() < 164) b.resize(164, 0);
    return b;
  };
  auto writeReply = [](int32_t status, uint32_t done) {
    MessageBytes b(168, 0);
    StoreU32(b.data() + 148, done);
    StoreU32(b.data() + 152, static_cast<uint32_t>(status));
    return b;
  };
  uint8_t key[518], record[520];
  MessageBytes path;
  std::vector<uint8_t> buffer(1024 + 16, 0xEE);
  // Not every status is passed through. A read gives back 1 as it is, but -36 or an answer too
  // short for its header becomes 2865. A write that moved 512 of 1024 bytes becomes 2866 although
  // its status is 0, and so does a bare status without a byte count.
  struct Row {
    const char* what;
    uint32_t code;
    MessageBytes reply;
    std::function<int32_t()> call;
    int32_t expected;
  } rows[] = {
      {"FCaT whole", kMsgFCaT, catalog, [&] { return ServerCommLookupCatalogNode(&link, 16, key, record); }, 0},
      {"FCaT 1037 bytes", kMsgFCaT, catalogShort, [&] { return ServerCommLookupCatalogNode(&link, 16, key, record); }, 77},
      {"FCaT node 0", kMsgFCaT, catalog, [&] { return ServerCommLookupCatalogNode(&link, 0, key, record); }, 22},
      {"BthC exactly 1038", kMsgBthC, catalog, [&] { return ServerCommLookupCatalogPath(&link, 16, key, record, &path); }, 0},
      {"BthC with a path", kMsgBthC, catalogPath, [&] { return ServerCommLookupCatalogPath(&link, 16, key, record, &path); }, 0},
      {"Read status 1", kMsgRead, readReply(1, 0, 0), [&] { return ServerCommReadBlocks(&link, "loop1", 0, 1024, buffer.data(), 0, 0); }, 1},
      {"Read -36", kMsgRead, readReply(-36, 0, 0), [&] { return ServerCommReadBlocks(&link, "loop1", 0, 1024, buffer.data(), 0, 0); }, 2865},
      {"Read status only", kMsgRead, Status(0), [&] { return ServerCommReadBlocks(&link, "loop1", 0, 1024, buffer.data(), 0, 0); }, 2865},
      {"Read 3 bytes", kMsgRead, MessageBytes(3), [&] { return ServerCommReadBlocks(&link, "loop1", 0, 1024, buffer.data(), 0, 0); }, 2865},
      {"Writ short", kMsgWrit, writeReply(0, 512), [&] { return ServerCommWriteBlocks(&link, "loop1", 0, 1024, buffer.data()); }, 2866},
      {"Writ whole", kMsgWrit, writeReply(0, 1024), [&] { return ServerCommWriteBlocks(&link, "loop1", 0, 1024, buffer.data()); }, 0},
      {"Writ status 0 only", kMsgWrit, Status(0), [&] { return ServerCommWriteBlocks(&link, "loop1", 0, 1024, buffer.data()); }, 2866},
      {"Writ EIO", kMsgWrit, writeReply(5, 0), [&] { return ServerCommWriteBlocks(&link, "loop1", 0, 1024, buffer.data()); }, 2866},
      {"DeFL no reply data", kMsgDeFL, {}, [&] { return ServerCommDeleteFile(&link, "/x"); }, -1},
      {"Copy status", kMsgCopy, Status(13), [&] { return ServerCommCopyItem(&link, false, "/a", "/b", "c", nullptr, nullptr, nullptr); }, 13},
      {"Copy without status", kMsgCopy, {}, [&] { return ServerCommCopyItem(&link, false, "/a", "/b", "c", nullptr, nullptr, nullptr); }, 2855},
      {"PrvS without a record", kMsgPrvS, MessageBytes(524), [&] { return ServerCommStopPreview(&link, nullptr); }, 22},
  };
  for (const Row& r : rows) {
    peer->replies[r.code] = r.reply;
    EXPECT_EQ(r.call(), r.expected) << r.what;
  }
  // 'BthC' of exactly 1038 bytes has no path; one longer hands the rest over.
  EXPECT_EQ(path, (MessageBytes{'a', 0, 'b', 0}));
  EXPECT_EQ(std::memcmp(key, catalog.data(), 518), 0);
  EXPECT_EQ(std::memcmp(record, catalog.data() + 518, 520), 0);
}

TEST(BlockIOTimeouts, FollowTheTransferAndTheDrive) {
  // For a read the ticks are turned into whole seconds per sector and multiplied: 7200 / 60 = 120,
  // times 8 sectors is 960. With 59 ticks the quotient is 0, so 64 sectors still give the least
  // value, 1. A write gets 480 seconds for each whole sector, 48000 for 100, and 360 when there is
  // no whole sector.
  struct Row {
    const char* what;
    bool write;
    uint32_t ticksPerSector, bytes;
    double seconds;
  } rows[] = {
      {"read 8 sectors, 7200 ticks", false, 7200, 8 * 512, 960},
      {"read 8 sectors, 0 ticks", false, 0, 8 * 512, 1},
      {"read under a second per sector", false, 59, 64 * 512, 1},
      {"write 1 sector", true, 0, 512, 480},
      {"write less than a sector", true, 0, 511, 360},
      {"write 100 sectors", true, 0, 100 * 512, 48000},
  };
  for (const Row& r : rows) {
    const double seconds =
        r.write ? ServerCommWriteReceiveTimeout(r.bytes) : ServerCommReadReceiveTimeout(r.ticksPerSector, r.bytes);
    EXPECT_EQ(seconds, r.seconds) << r.what;
  }
}

TEST_F(LinkTest, ReadCopiesNoMoreThanTheReplyHolds) {
  // The number copied is the smallest of three: the bytes the server says it read, the data really
  // in the reply, and the bytes asked for. A claim of 0xFFFFFFFF with 1536 bytes of data is held
  // to the 1024 requested.
  struct Row {
    const char* what;
    uint32_t bytesDone;
    size_t dataBytes;
    size_t copied;
  } rows[] = {
      {"all", 1024, 1024, 1024},
      {"bytes done past the reply", 1024, 100, 100},
      {"bytes done past the request", 0xFFFFFFFF, 1024 + 512, 1024},
      {"header only", 4096, 4, 4},
  };
  for (const Row& r : rows) {
    MessageBytes reply(160 + r.dataBytes, 0xAB);
    std::fill(reply.begin(), reply.begin() + 160, 0);
    StoreU32(reply.data() + 148, r.bytesDone);
    peer->replies[kMsgRead] = reply;
    // The buffer has 64 bytes more than the request and is filled with another value than the
    // reply's data. A copy that runs too far then changes bytes that the second count expects
    // untouched.
    std::vector<uint8_t> buffer(1024 + 64, 0xEE);
    EXPECT_EQ(ServerCommReadBlocks(&link, "loop1", 0, 1024, buffer.data(), 0, 0), 0) << r.what;
    const size_t copied = std::count(buffer.begin(), buffer.end(), 0xAB);
    EXPECT_EQ(copied, r.copied) << r.what;
    EXPECT_EQ(std::count(buffer.begin() + r.copied, buffer.end(), 0xEE), static_cast<long>(buffer.size() - r.copied))
        << r.what;
  }
}

TEST_F(LinkTest, AReadMemoAsksOnceForEachWholeAnswerAndForgetsOnAWrite) {
  std::vector<uint8_t> buffer(1024);
  // Reads the key and tells whether the server was asked and which byte came back.
  const auto read = [&](const char* device, uint64_t sector, uint32_t count) {
    const size_t before = peer->Count(kMsgRead);
    // Cleared before each read, so the byte returned comes from this answer and not from an
    // earlier one.
    std::fill(buffer.begin(), buffer.end(), 0);
    EXPECT_EQ(ServerCommReadBlocks(&link, device, sector, count, buffer.data(), 0, 0), 0);
    return std::make_pair(peer->Count(kMsgRead) > before, buffer[0]);
  };
  const auto asked = [](uint8_t fill) { return std::make_pair(true, fill); };
  const auto remembered = [](uint8_t fill) { return std::make_pair(false, fill); };
  peer->replies[kMsgRead] = ReadAnswer(0, 1024, 1024, 0xAB);
  peer->replies[kMsgWrit] = WritAnswer(0, 512);
  {
    // Answers are remembered as long as this object lives. The scripted reply is changed after the
    // first read, so the old byte 0xAB coming back proves that it came from memory and not from
    // the server.
    ServerReadMemo memo;
    EXPECT_EQ(read("loop1", 0, 1024), asked(0xAB));
    peer->replies[kMsgRead] = ReadAnswer(0, 1024, 1024, 0xCD);
    EXPECT_EQ(read("loop1", 0, 1024), remembered(0xAB));
    {
      // Memos may be nested. The inner one uses what the outer one already knows, and its end must
      // not throw that away.
      ServerReadMemo inner;
      EXPECT_EQ(read("loop1", 0, 1024), remembered(0xAB));
    }
    EXPECT_EQ(read("loop1", 0, 1024), remembered(0xAB)) << "the inner memo's end kept the outer one's answers";
    // Another sector, length or device is another question.
    EXPECT_EQ(read("loop1", 2, 1024), asked(0xCD));
    EXPECT_EQ(read("loop1", 0, 512), asked(0xCD));
    EXPECT_EQ(read("loop2", 0, 1024), asked(0xCD));
    // A short answer and a failed read are asked again; so is a verified read.
    peer->replies[kMsgRead] = ReadAnswer(0, 100, 100, 0xEF);
    // The server reports success with 100 of 1024 bytes. The read itself succeeds, but an
    // incomplete answer is not kept, so the same question reaches the server twice.
    EXPECT_EQ(read("loop3", 0, 1024), asked(0xEF));
    EXPECT_EQ(read("loop3", 0, 1024), asked(0xEF));
    peer->replies[kMsgRead] = ReadAnswer(5, 0, 0);
    EXPECT_NE(ServerCommReadBlocks(&link, "loop4", 0, 1024, buffer.data(), 0, 0), 0);
    peer->replies[kMsgRead] = ReadAnswer(0, 1024, 1024, 0x11);
    EXPECT_EQ(read("loop4", 0, 1024), asked(0x11));
    // With the option set the server has to be asked even though the outer memo knows this sector,
    // because a remembered answer would say nothing about what the disk holds now.
    link.blockIOOption = 1;
    EXPECT_EQ(read("loop1", 0, 1024), asked(0x11));
    link.blockIOOption = 0;
    // A write forgets everything.
    const std::vector<uint8_t> data(512, 0x22);
    // The write goes to another device than the reads, and still the answer for "loop1" is
    // forgotten. The second read after it shows that the memo goes on remembering.
    ASSERT_EQ(ServerCommWriteBlocks(&link, "loop9", 0, 512, data.data()), 0);
    EXPECT_EQ(read("loop1", 0, 1024), asked(0x11));
    EXPECT_EQ(read("loop1", 0, 1024), remembered(0x11));
  }
  peer->replies[kMsgRead] = ReadAnswer(0, 1024, 1024, 0x33);
  EXPECT_EQ(read("loop1", 0, 1024), asked(0x33)) << "answers outlived the memo";
}

// A device of the scripted peer: 200 KiB of bytes that tell their place, a bad sector at
// 99840, and a record of the ranges asked for.
struct ScriptedDevice {
  static constexpr uint64_t kBytes = 200 * 1024;
  static constexpr uint64_t kBadSector = 99840;
  // The sector's number and the position both enter the value, so data taken from the wrong place
  // in a window is noticed. Byte 512, for example, is 1 × 7 + 512 % 251 = 7 + 10 = 17, while byte
  // 0 is 0.
  static uint8_t ByteAt(uint64_t offset) { return static_cast<uint8_t>(offset / 512 * 7 + offset % 251); }
  std::vector<std::pair<uint64_t, uint64_t>> asked;

  MessageBytes Answer(const MessageBytes& request) {
    BlockIOHeader header{};
    if (request.size() < kBlockIOHeaderSize ||
        !DecodeRecordBytes(RecordTraits<BlockIOHeader>::kLayout, request.data(), kBlockIOHeaderSize, &header))
      return ReadAnswer(22, 0, 0);
    // The range is noted before it is checked, so refused requests appear in the list as well. The
    // rows below depend on that to see a failed window and the smaller read after it.
    asked.emplace_back(header.mOffset, header.mCount);
    // The offset is compared first and the count then against what is left, so neither the
    // subtraction nor a sum can wrap round.
    if (header.mOffset > kBytes || header.mCount > kBytes - header.mOffset) return ReadAnswer(22, 0, 0);
    // One unreadable sector fails the whole range that includes it, as a disk would. That is what
    // makes a large window fail where a small read beside the bad sector succeeds.
    if (header.mOffset <= kBadSector && kBadSector < header.mOffset + header.mCount) return ReadAnswer(5, 0, 0);
    MessageBytes reply = ReadAnswer(0, static_cast<uint32_t>(header.mCount), header.mCount);
    for (uint64_t i = 0; i < header.mCount; ++i) reply[160 + i] = ByteAt(header.mOffset + i);
    return reply;
  }
};

TEST_F(LinkTest, AReadMemoReadsAToldDeviceInWindowsAndFailuresStayTheReadsOwn) {
  // The rows run in order inside one memo and build on each other: a row that expects no request
  // relies on an earlier row having loaded its window.
  ScriptedDevice device;
  peer->onMessage = [&](uint32_t code, const MessageBytes& data) -> std::optional<MessageBytes> {
    if (code == kMsgRead) return device.Answer(data);
    if (code == kMsgWrit) return WritAnswer(0, 512);
    return std::nullopt;
  };
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Row {
    const char* what;
    const char* name;
    uint64_t sector;
    uint32_t bytes;
    bool ok;
    Ranges asked;
  };
  constexpr uint64_t kWindow = kServerReadAheadBytes;
  // Dividing and multiplying again rounds down to the start of a window. If windows had 65536
  // bytes, the bad sector at 99840 would lie in the one at 65536, and the last one would start at
  // 196608 with 8192 bytes left. The assertion below keeps the rows meaningful when the window
  // size is changed.
  constexpr uint64_t kBadWindow = ScriptedDevice::kBadSector / kWindow * kWindow;
  constexpr uint64_t kLastWindow = (ScriptedDevice::kBytes - 1) / kWindow * kWindow;
  static_assert(kWindow >= 8192 && kBadWindow > 0 && ScriptedDevice::kBadSector - kBadWindow >= 1024 &&
                    ScriptedDevice::kBytes - kLastWindow < kWindow,
                "the rows need a bad sector past the window's first two sectors and a short last window");
  // Reading ahead may not make a read fail that would succeed by itself. When a window is refused
  // the read is sent again with its own range, and that window is not tried a second time. The
  // read of the bad sector therefore asks for its 512 bytes alone, and its error is its own.
  const Row rows[] = {
      {"the first read asks for its window", "loop1", 0, 512, true, {{0, kWindow}}},
      {"a read within it asks nothing", "loop1", 2, 512, true, {}},
      {"a node within it asks nothing", "loop1", 8, 4096, true, {}},
      {"a read across two windows asks for itself", "loop1", kWindow / 512 - 2, 2048, true, {{kWindow - 1024, 2048}}},
      {"the last window ends at the device's end", "loop1", ScriptedDevice::kBytes / 512 - 2, 512, true,
       {{kLastWindow, ScriptedDevice::kBytes - kLastWindow}}},
      {"past the end: asked as it is, and refused", "loop1", ScriptedDevice::kBytes / 512, 512, false,
       {{ScriptedDevice::kBytes, 512}}},
      {"a window with a bad sector leaves the read its own", "loop1", kBadWindow / 512 + 1, 512, true,
       {{kBadWindow, kWindow}, {kBadWindow + 512, 512}}},
      {"that read's answer is kept", "loop1", kBadWindow / 512 + 1, 512, true, {}},
      {"the bad sector itself fails, its window not asked again", "loop1", ScriptedDevice::kBadSector / 512, 512,
       false, {{ScriptedDevice::kBadSector, 512}}},
      {"a device not told is read as asked", "loop2", 0, 512, true, {{0, 512}}},
  };
  std::vector<uint8_t> buffer(4096);
  const auto check = [&](const Row& r) {
    device.asked.clear();
    std::fill(buffer.begin(), buffer.end(), 0);
    const int32_t status = ServerCommReadBlocks(&link, r.name, r.sector, r.bytes, buffer.data(), 0, 0);
    EXPECT_EQ(status == 0, r.ok) << r.what << ": " << status;
    EXPECT_EQ(device.asked, r.asked) << r.what;
    if (r.ok) {
      size_t wrong = 0;
      // Each byte is compared with the value for its place on the device, so an answer cut from
      // the wrong part of a window fails even though the requests were right.
      for (uint32_t i = 0; i < r.bytes; ++i) wrong += buffer[i] != ScriptedDevice::ByteAt(r.sector * 512 + i);
      EXPECT_EQ(wrong, 0u) << r.what;
    }
  };
  {
    ServerReadMemo memo;
    // The size of the device has to be told, since a window at the end must be shortened to fit. A
    // device that was not announced, such as "loop2", is read exactly as asked.
    ServerCommReadAhead("loop1", ScriptedDevice::kBytes);
    for (const Row& r : rows) check(r);
    // A write forgets the windows.
    const std::vector<uint8_t> data(512, 0x22);
    ASSERT_EQ(ServerCommWriteBlocks(&link, "loop9", 0, 512, data.data()), 0);
    check({"after a write, read again", "loop1", 2, 512, true, {{0, kWindow}}});
  }
  check({"after the memo, read as asked", "loop1", 2, 512, true, {{1024, 512}}});
  // Being told about a device has no effect without a memo, as there would be nowhere to keep the
  // rest of the window.
  ServerCommReadAhead("loop1", ScriptedDevice::kBytes);
  check({"told without a memo, read as asked", "loop1", 2, 512, true, {{1024, 512}}});
}

TEST_F(LinkTest, PreviewRepliesSetAndClearThePreviewByte) {
  // The name of the preview device stands at byte 524, behind the result record. The zero bytes in
  // front of it mean success.
  MessageBytes started(784, 0);
  std::memcpy(started.data() + 524, "loop9", 6);
  peer->replies[kMsgPrvD] = started;
  StartPreviewRequest request{};
  FitRecordText(request.mDeviceName, "loop1");
  StartPreviewResponse response{};
  EXPECT_EQ(ServerCommStartPreview(&link, &request, &response), 0);
  EXPECT_STREQ(response.mPreviewName, "loop9");
  EXPECT_EQ(link.previewStarted.load(), 1);
  peer->replies[kMsgPrvS] = Status(22);  // no session: the byte stays
  RSError error{};
  EXPECT_EQ(ServerCommStopPreview(&link, &error), 22);
  EXPECT_EQ(link.previewStarted.load(), 1);
  // Stopping succeeds with a whole result record of 524 zero bytes, and this is what clears the
  // byte. The refusal before it left the byte set, so the application still knows that a preview
  // is open.
  peer->replies[kMsgPrvS] = MessageBytes(524, 0);
  EXPECT_EQ(ServerCommStopPreview(&link, &error), 0);
  EXPECT_EQ(link.previewStarted.load(), 0);
}

// A wrong answer is asked for again, ten times in all, before the ping gives up with 2853. The
// process id starts as -1 and must be 0 after the failure, so a caller does not go on with an old
// value.
TEST_F(LinkTest, PingNeedsTheAgreedAnswer) {
  peer->replies[kMsgACK2] = Status(12345);
  int32_t error = 0, pid = -1;
  EXPECT_FALSE(ServerCommPing(&pid, &error));
  EXPECT_EQ(error, 2853);
  EXPECT_EQ(peer->Count(kMsgACK2), 10u);
  EXPECT_EQ(pid, 0);

  peer->replies[kMsgACK2] = EncodeKeepAliveAnswer();
  error = 0;
  EXPECT_TRUE(ServerCommPing(&pid, &error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(pid, getpid());

  // While the link is busy nothing is sent: the server's process is looked at instead.
  const size_t sent = peer->Count(kMsgACK2);
  // The mark is set by hand to look like a request under way. The ping still says yes, because the
  // server's process is this one and is running, and the count of messages stays the same.
  link.busy.store(1);
  EXPECT_TRUE(ServerCommPing(&pid, nullptr));
  link.busy.store(0);
  EXPECT_EQ(peer->Count(kMsgACK2), sent);
}

// The refusal is reported to the caller, but the link is taken down all the same: both ports are
// released and it no longer counts as connected. The second call therefore has nothing to do and
// sends no further message.
TEST_F(LinkTest, QuitReturnsTheServersRefusalAndReleasesThePorts) {
  peer->replies[kMsgQUIT] = Status(12173);
  EXPECT_EQ(ServerCommQuit(&link), 12173);
  EXPECT_EQ(link.connected.load(), 0);
  EXPECT_FALSE(link.localPort);
  EXPECT_FALSE(link.remotePort);
  EXPECT_EQ(ServerCommQuit(&link), 0);  // not connected any more
  EXPECT_EQ(peer->Count(kMsgQUIT), 1u);
}

// ---------------------------------------------------------------------------------------
// Stage clients against the scripted peer.

class StageTest : public LinkTest {
 protected:
  // The fast clock is installed before the link is set up and removed after the link is gone, so
  // no part of a test runs against two different clocks.
  void SetUp() override {
    SetRunLoopClock(&clock);
    LinkTest::SetUp();
  }
  void TearDown() override {
    LinkTest::TearDown();
    SetRunLoopClock(nullptr);
  }
  bwtest::HurriedRunLoopClock clock{bwtest::kMaximumServerClockFactor};
};

TEST_F(StageTest, AVolumeResultOfTheWrongSizeGoesToTheErrorPathAndTheWaitEndsWhenTheOperationDoes) {
  std::atomic<bool> finished{false};
  // This closes the circle of the test. The result of 1203 bytes is not accepted, the callback
  // reports an error to the target, and the target raises the flag that the client was given in
  // Init. Without it the client would go on waiting for a result.
  target.finished = &finished;
  peer->onMessage = [&](uint32_t code, const MessageBytes&) -> std::optional<MessageBytes> {
    if (code == kMsgVIB1) peer->SendToApp(kMsgVIB2, MessageBytes(1203, 1));
    return std::nullopt;
  };
  VolumeInfoBlockOpClass client;
  client.Init(1, &finished);
  uint8_t header[512];
  // The two values are expected in the request at 132 and 140, behind the name and the 32-bit
  // number at 128.
  const uint64_t geometry[2] = {16, 4096};
  const int32_t status =
      client.Run(header, "loop4", true, nullptr, false, true, geometry, true, true, false, true, false, true);
  client.Unregister();
  EXPECT_EQ(status, 12168);
  ASSERT_EQ(target.errors.size(), 1u);
  EXPECT_EQ(target.errors[0], (std::pair<int32_t, int32_t>{12168, 3500}));
  // The wait was ended by the operation and not by a reply, so the client must not claim that it
  // has a result to read.
  EXPECT_FALSE(client.mReplyArrived.load());
  const MessageBytes vib1 = Received(kMsgVIB1);
  ASSERT_EQ(vib1.size(), 160u);
  EXPECT_STREQ(reinterpret_cast<const char*>(vib1.data()), "loop4");
  EXPECT_EQ(LoadU32(vib1.data() + 128), 1u);
  EXPECT_EQ(LoadU64(vib1.data() + 132), 16u);
  EXPECT_EQ(LoadU64(vib1.data() + 140), 4096u);
  EXPECT_EQ(MessageBytes(vib1.begin() + 148, vib1.begin() + 158), (MessageBytes{1, 0, 1, 0, 1, 1, 1, 0, 1, 1}));
}

TEST_F(StageTest, CancelSendsOneCancelAndAResultInTheGraceStillCancels) {
  struct Row {
    const char* what;
    bool answerCancel;  // the server sends its result after the cancel
  } rows[] = {{"result in the grace", true}, {"no result at all", false}};
  for (const Row& r : rows) {
    peer->seen.clear();
    // Cancel is requested at each look, yet one cancel message may be sent. Both rows end with
    // 2151: a result that comes after the cancel does not turn the stage into a success.
    controller.onCancelPoll = [] { return true; };
    peer->onMessage = [&](uint32_t code, const MessageBytes&) -> std::optional<MessageBytes> {
      if (code == kMsgCNCL && r.answerCancel) peer->SendToApp(kMsgBtrD, MessageBytes(1296, 0));
      return std::nullopt;
    };
    RebuildBTreesOpClass client;
    client.Init();
    RebuildBTreesRequest request{};
    FitRecordText(request.mDeviceName, "loop2");
    const int64_t start = clock.WallSeconds();
    EXPECT_EQ(client.Run("loop2", &request), 2151) << r.what;
    client.Unregister();
    EXPECT_EQ(client.mResult, 2151) << r.what;
    EXPECT_EQ(peer->Count(kMsgCNCL), 1u) << r.what;
    EXPECT_EQ(peer->Count(kMsgBtrR), 1u) << r.what;
    if (!r.answerCancel) {
      // Without a result the client waits at least 360 seconds for the server to wind up. They are
      // counted on the hurried clock, so the test itself takes far less.
      EXPECT_GE(clock.WallSeconds() - start, 360) << r.what;
    }
  }
}

TEST_F(StageTest, BTreesResultSelectsTheServersCodes) {
  // The system's error wins when there is one: 2304 with -36 gives -36, and 2304 with 0 gives
  // 2304. The byte for I/O errors is passed on separately.
  struct Row {
    int32_t privateErr, osErr;
    uint8_t ioErrors;
    int32_t expected;
  } rows[] = {{0, 0, 0, 0}, {2304, 0, 1, 2304}, {2304, -36, 1, -36}};
  for (const Row& r : rows) {
    RebuildBTreesResponse response{};
    response.mResult = MakeRSError(r.privateErr, r.osErr, 1);
    response.mIOErrors = r.ioErrors;
    const MessageBytes bytes = EncodeRecord(response);
    peer->onMessage = [&](uint32_t code, const MessageBytes&) -> std::optional<MessageBytes> {
      if (code == kMsgBtrR) peer->SendToApp(kMsgBtrD, bytes);
      return std::nullopt;
    };
    RebuildBTreesOpClass client;
    client.Init();
    RebuildBTreesRequest request{};
    EXPECT_EQ(client.Run("loop2", &request), r.expected);
    client.Unregister();
    EXPECT_EQ(client.mIOErrors, r.ioErrors);
  }
  // A result of the wrong size carries its 4-byte status to the error path.
  target.errors.clear();
  RebuildBTreesOpClass client;
  client.Init();
  // The reply is handed to the client directly, without a wait. Four bytes are read as a status
  // and reported with 12170; with no data at all 3575 takes the status's place. The temporary
  // bytes live until the call has ended.
  client.HandleReply(Status(-36).data(), 4);
  client.HandleReply(nullptr, 0);
  client.Unregister();
  EXPECT_EQ(target.errors, (std::vector<std::pair<int32_t, int32_t>>{{12170, -36}, {12170, 3575}}));
}

// Two kinds of failure are kept apart. Validate returns 0 because the exchange worked, while the
// server's -36 is found in the result; a missing block is refused with 22.
TEST_F(StageTest, WrapperValidationKeepsTheServersErrorInTheResult) {
  WrapperResponse response{};
  response.mResult = MakeRSError(0, -36, 7);
  response.mSecondFlag = 1;
  const MessageBytes bytes = EncodeRecord(response);
  peer->onMessage = [&](uint32_t code, const MessageBytes&) -> std::optional<MessageBytes> {
    if (code == kMsgWrp1) peer->SendToApp(kMsgWrp2, bytes);
    return std::nullopt;
  };
  uint8_t mdb[162];
  // The bytes run from 1 to 162 and none of them is zero, so the zero expected at 815 cannot be
  // part of the block: it starts at 653 and ends at 814.
  for (size_t i = 0; i < sizeof mdb; ++i) mdb[i] = static_cast<uint8_t>(i + 1);
  WrapperValidatorOpClass client;
  client.Init();
  EXPECT_EQ(client.Validate(mdb, "loop5", 1), 0);
  EXPECT_EQ(client.Validate(nullptr, "loop5", 1), 22);
  client.Unregister();
  EXPECT_EQ(client.mResult, -36);
  EXPECT_EQ(client.mIOErrors, 1);
  const MessageBytes wrp1 = Received(kMsgWrp1);
  ASSERT_EQ(wrp1.size(), 816u);
  EXPECT_EQ(wrp1[652], 1);
  EXPECT_EQ(std::memcmp(wrp1.data() + 653, mdb, 162), 0);
  EXPECT_EQ(wrp1[815], 0);
}

// ---------------------------------------------------------------------------------------
// The real test server.

class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skipped test still goes through TearDown, so that function also has to work with a link
    // that was not initialised.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the server";
    setenv(kMessagePortRuntimeFolderVariable, (dir / "run").c_str(), 1);
    // The server learns the speed of its clock from the environment, and the factor equals the one
    // given to this process's clock. The environment has to be set before the start and inherited,
    // as it also tells the server where the ports are.
    setenv(bwtest::kServerClockFactorVariable, "100", 1);
    SetRunLoopClock(&clock);
    ServerCommOptions options;
    options.serverPath = BW_HURRIED_SERVER_PATH;
    options.inheritEnvironment = true;
    options.serverOutputPath = dir / "server.log";
    controller.bundle = BW_TEST_BUNDLE_DIR;
    ServerCommInit(&link, &controller, options);
    ASSERT_EQ(ServerCommStart(&link, nullptr), 0) << bwtest::ReadFileBytes(dir / "server.log");
    // The callback sets this byte when the server asks for the path of the application, so a start
    // that succeeds must already have had that question.
    ASSERT_EQ(link.serverReady.load(), 1);
  }
  void TearDown() override {
    ServerCommDispose(&link);
    SetRunLoopClock(nullptr);
    unsetenv(bwtest::kServerClockFactorVariable);
    unsetenv(kMessagePortRuntimeFolderVariable);
  }
  bwtest::TempDir dir;
  bwtest::HurriedRunLoopClock clock{100};
  Target target;
  Controller controller;
  PlixServerComm link;
};

TEST(ServerCommStart, WithoutTheServerProgramTheStartFailsAtOnce) {
  bwtest::TempDir dir;
  setenv(kMessagePortRuntimeFolderVariable, (dir / "run").c_str(), 1);
  EXPECT_EQ(LocateRebuildServerExecutable(nullptr), -50);
  ServerCommOptions options;
  // The path points into a new and empty folder, so the program is certain to be missing.
  options.serverPath = dir / "missing";
  PlixServerComm link;
  ServerCommInit(&link, nullptr, options);
  char path[1024];
  EXPECT_EQ(LocateRebuildServerExecutable(path), -43);
  // A server that cannot be started will not answer either, so the start has to fail without
  // waiting for one. The limit of 5 seconds tells this from a timeout.
  const double start = CurrentRunLoopClock().Now();
  EXPECT_EQ(ServerCommStart(&link, nullptr), 2854);
  EXPECT_LT(CurrentRunLoopClock().Now() - start, 5);
  EXPECT_EQ(link.connected.load(), 0);
  EXPECT_FALSE(ServerCommPing(nullptr, nullptr));
  ServerCommDispose(&link);
  EXPECT_EQ(GlobalServerComm(), nullptr);
  unsetenv(kMessagePortRuntimeFolderVariable);
}

TEST_F(RealServerTest, ServerDeathEndsAStageWaitWithinTheCheckTime) {
  controller.target = &target;
  // The server is killed while the client waits (the first look at the cancel button).
  bool killed = false;
  controller.onCancelPoll = [&] {
    // The kill is sent once, at the first look, and the function then says that nobody cancelled.
    // The stage must end with 2852 for the lost server and not with the code for a cancel.
    if (!killed) kill(link.serverPid.load(), SIGKILL);
    killed = true;
    return false;
  };
  RebuildBTreesOpClass client;
  client.Init();
  RebuildBTreesRequest request{};
  FitRecordText(request.mDeviceName, "loop0");
  const int64_t start = clock.WallSeconds();
  EXPECT_EQ(client.Run("loop0", &request), 2852);
  client.Unregister();
  EXPECT_TRUE(killed);
  // The look every 20 s, one 4 s turn, and slack: on a clock a hundred times faster a second is
  // 10 ms, which a loaded machine's scheduling alone can take.
  EXPECT_LE(clock.WallSeconds() - start, 20 + 4 + 5);
  EXPECT_FALSE(ServerCommPing(nullptr, nullptr));
}

TEST_F(RealServerTest, FourThreadsEachGetTheirOwnReplies) {
  BW_REQUIRE_LOOP_DEVICES();
  const std::string image = NumberedSectorsImage(dir, 128);
  bwtest::LoopDevice loop(image);
  const std::string device = loop.Name();
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      uint8_t sector[512];
      for (int i = 0; i < 40; ++i) {
        // Each thread has its own 32 sectors: thread 0 reads 0 to 31 and thread 3 reads 96 to 127.
        // As a sector is filled with its number, a reply given to the wrong thread has a byte from
        // another range and is counted as wrong.
        const uint32_t s = static_cast<uint32_t>(t * 32 + i % 32);
        if (ServerCommReadBlocks(&link, device.c_str(), s, 512, sector, 0, 0) != 0 ||
            std::count(sector, sector + 512, static_cast<uint8_t>(s)) != 512)
          wrong.fetch_add(1);
      }
      done.fetch_add(1);
    });
  }
  // The receiving port stays served meanwhile.
  while (done.load() < 4) RunLoopRunInMode(kRunLoopDefaultMode, 0.01, false);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(ServerCommPing(nullptr, nullptr));
}

TEST_F(RealServerTest, OnlyTheServerAndItsParentAreServedAtEitherPort) {
  // A keep-alive request from a process that is neither: the server's port must not answer
  // it, nor the application's.
  struct Row {
    const char* what;
    uid_t user;
  } rows[] = {{"a root process that is not the parent", 0}, {"another user's process", 65534}};
  // No answer at all is the expected result. The ping that follows shows that the server was
  // running, so the silence was a refusal and not a dead server.
  for (const Row& r : rows) EXPECT_EQ(bwtest::AnswersToAStranger(r.user, kMsgACK2), 0) << r.what;
  // The parent is still served.
  EXPECT_TRUE(ServerCommPing(nullptr, nullptr));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The application's disk device.

TEST(ServerDiskDeviceGeometry, TheDriveRecordAnswersFirstThenTheSystem) {
  // Sectors are counted in units of 512 bytes: 1000 blocks of 4096 give 8000, and 3 blocks of 2048
  // give 12. In the last row the product does not fit in 64 bits, so the answer is an error and
  // not a number that has wrapped round.
  struct Row {
    const char* what;
    std::string recordName;
    uint32_t blockSize;
    uint64_t blockCount;
    int32_t status;
    uint64_t sectors, infoCount, infoSize;
  } rows[] = {
      {"4096-byte blocks", "nodisk9", 4096, 1000, 0, 8000, 1000, 4096},
      {"512-byte blocks", "nodisk9", 512, 1000, 0, 1000, 1000, 512},
      {"2048-byte blocks", "nodisk9", 2048, 3, 0, 12, 3, 2048},
      // Nothing else knows the name: neither the record without a block size nor the system.
      // Without a block size the record's count is in sectors; its block size is unknown.
      {"record without a block size", "nodisk9", 0, 1000, 0, 1000, 0, 0},
      {"record of another device", "nodisk8", 512, 1000, -56, 0, 0, 0},
      {"bytes wider than 64 bits", "nodisk9", 4096, UINT64_MAX / 2, -56, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const DriveInfoClass drive = RecordOf(r.recordName, r.blockSize, r.blockCount);
    // The values start at 99, so the zeros expected after a failure must have been written by the
    // call.
    uint64_t sectors = 99, count = 99, size = 99;
    EXPECT_EQ(GetDeviceSectorCountViaDriveList(&drive, "nodisk9", &sectors), r.status);
    EXPECT_EQ(sectors, r.sectors);
    const int32_t info = GetDeviceBlockInfoViaDriveList(&drive, "nodisk9", &count, &size);
    // Block count and size are handed on without being multiplied. The record that is too large
    // for a sector count therefore still answers here.
    if (r.blockSize != 0 && r.recordName == "nodisk9") {
      EXPECT_EQ(info, 0);
      EXPECT_EQ(count, r.blockCount);
      EXPECT_EQ(size, r.blockSize);
    } else {
      EXPECT_EQ(info, -56);
      EXPECT_EQ(count, 0u);
      EXPECT_EQ(size, 0u);
    }
  }
}

TEST_F(LinkTest, ServerDiskDeviceSendsEveryTransferToTheServerAndAFailedOneIsADiskError) {
  const DriveInfoClass drive = RecordOf("nodisk9", 512, 64);
  DiskDevice device = ServerDiskDevice(&link, "nodisk9", &drive);
  ASSERT_EQ(device.CheckSource(), 0);
  uint64_t sectors = 0;
  ASSERT_EQ(device.GetSectorCount(&sectors), 0);
  EXPECT_EQ(sectors, 64u);

  MessageBytes data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  peer->replies[kMsgWrit] = WritAnswer(0, 1024);
  // Two sectors from sector 5 become one request at byte 5 × 512 = 2560 for 1024 bytes. The device
  // takes sectors and the server takes bytes, so the factor must be applied exactly once on the
  // way.
  ASSERT_EQ(device.WriteSectors(data.data(), 5, 2, nullptr, false), 0);
  const MessageBytes writ = Received(kMsgWrit);
  ASSERT_EQ(writ.size(), 164u + 1024);
  EXPECT_STREQ(reinterpret_cast<const char*>(writ.data()), "nodisk9");
  EXPECT_EQ(LoadU64(writ.data() + 128), 5u * 512);
  EXPECT_EQ(LoadU64(writ.data() + 136), 1024u);
  EXPECT_EQ(MessageBytes(writ.begin() + 164, writ.end()), data);

  peer->replies[kMsgRead] = ReadAnswer(0, 512, 512, 0x5A);
  uint8_t sector[512] = {};
  ASSERT_EQ(device.ReadSectors(sector, 7, 1, nullptr, false), 0);
  EXPECT_EQ(std::count(sector, sector + 512, 0x5A), 512);
  const MessageBytes read = Received(kMsgRead);
  EXPECT_EQ(LoadU64(read.data() + 128), 7u * 512);
  EXPECT_EQ(LoadU64(read.data() + 136), 512u);

  // A failed write is tried again as a disk's is (three attempts), an unverified read once;
  // each failed attempt counts as the device's error.
  struct Row {
    const char* what;
    uint32_t code;
    MessageBytes reply;
    bool write;
    uint64_t first, count;
    int32_t status;
    size_t attempts;
  } rows[] = {
      {"a short write", kMsgWrit, WritAnswer(0, 512), true, 5, 2, 5, 3},
      {"a refused write", kMsgWrit, WritAnswer(13, 0), true, 5, 2, 5, 3},
      {"a failed read", kMsgRead, ReadAnswer(-36, 0, 0), false, 5, 2, 5, 1},
      // Never sent: the run lies past the end of the device.
      {"a write past the end", kMsgWrit, WritAnswer(0, 1024), true, 63, 2, 22, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    peer->replies[r.code] = r.reply;
    // Requests of earlier rows are still in the peer's list, so the attempts are counted from
    // here.
    const size_t sent = peer->Count(r.code);
    const uint32_t errorsBefore = r.write ? device.ErrorCounts().writes : device.ErrorCounts().reads;
    std::vector<uint8_t> buffer(r.count * 512, 0x11);
    const int32_t status = r.write ? device.WriteSectors(buffer.data(), r.first, r.count, nullptr, false)
                                   : device.ReadSectors(buffer.data(), r.first, r.count, nullptr, false);
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(peer->Count(r.code), sent + r.attempts);
    const uint32_t errorsAfter = r.write ? device.ErrorCounts().writes : device.ErrorCounts().reads;
    // Errors are counted for each attempt, so a failed write adds 3 and a failed read 1. A run
    // refused for its range is no fault of the disk and adds nothing.
    EXPECT_EQ(errorsAfter, errorsBefore + (r.status == 5 ? r.attempts : 0));
  }

  // Without a link nothing moves.
  DiskDevice unlinked = ServerDiskDevice(nullptr, "nodisk9", &drive);
  EXPECT_EQ(unlinked.WriteSectors(data.data(), 5, 2, nullptr, false), -50);
  EXPECT_EQ(WriteDeviceSectorsViaServer(nullptr, "nodisk9", data.data(), 0, 1), -50);
  EXPECT_EQ(ReadDeviceSectorsViaServer(nullptr, "nodisk9", sector, 0, 1, 0), -50);
}

TEST_F(LinkTest, HeaderRepairWritesBothHeadersThroughTheServerAndAFailedWriteEndsTheStep) {
  // An HFS Plus header (host order) whose unmounted bit the repair sets.
  uint8_t header[512] = {};
  // The signature and version are what marks the block as an HFS Plus header. The attributes stay
  // zero, so the bit that is looked for later can only have been set by the repair.
  StoreU16(header + vhdr::kSignature, vhdr::kHFSPlusSignature);
  StoreU16(header + vhdr::kVersion, 4);
  struct Row {
    const char* what;
    MessageBytes reply;
    bool finished;
    RebuildError error;
  } rows[] = {
      {"written", WritAnswer(0, 512), false, {}},
      {"refused", WritAnswer(13, 0), true, {kRebuildErr, 5}},
      {"cut short", WritAnswer(0, 100), true, {kRebuildErr, 5}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    peer->seen.clear();
    peer->replies[kMsgWrit] = r.reply;
    OperationOnNoDisk run(&link, header);
    RebuildOperationClass& op = run.op;
    HeaderRepairRefCon refCon{};
    refCon.tag = kRefConEmbeddedHeader;
    ASSERT_TRUE(op.PostStep(kDecisionDoIt, &refCon, sizeof refCon));
    // One step was posted and one must run. The step that follows a successful repair is left in
    // the queue, where the last check of the row looks for it.
    EXPECT_EQ(op.PumpSteps(), 1u);
    EXPECT_EQ(op.Finished(), r.finished);
    EXPECT_EQ(op.Error(), r.error);
    // Both headers went to the server, the primary at sector 2 and the alternate at the
    // second-to-last sector, even when the first write failed (then each in three attempts).
    std::vector<uint64_t> offsets;
    for (const auto& [code, data] : peer->seen) {
      // Other messages and writes of another size are passed over; what remains are single sectors
      // behind a header of 164 bytes.
      if (code != kMsgWrit || data.size() != 164u + 512) continue;
      offsets.push_back(LoadU64(data.data() + 128));
      VolumeInfoBlock written{};
      std::memcpy(written.bytes, data.data() + 164, 512);
      // The server receives the header in the disk's byte order, so it is turned back before the
      // attributes are read as a host number. The test fails here if it was sent unswapped.
      ASSERT_EQ(SwapVolumeHeader(written.bytes, kSwapDiskToHost), 0);
      EXPECT_EQ(LoadU32(written.bytes + vhdr::kAttributes) & (1u << 8), 1u << 8);
    }
    // The primary header goes to 2 × 512 = 1024 and the alternate to 62 × 512 = 31744. When writes
    // fail there are three attempts for each, six in all, and the alternate is still tried after
    // the primary has failed.
    const std::vector<uint64_t> expected =
        r.finished ? std::vector<uint64_t>{1024, 1024, 1024, 62 * 512, 62 * 512, 62 * 512}
                   : std::vector<uint64_t>{1024, 62 * 512};
    EXPECT_EQ(offsets, expected);
    // Written: the wrapper check comes next.
    EXPECT_EQ(op.QueuedSteps(), r.finished ? 0u : 1u);
  }
}

TEST_F(RealServerTest, ServerDiskDeviceReadsAndWritesALoopDeviceWithTheSystemsSize) {
  BW_REQUIRE_LOOP_DEVICES();
  const std::string image = NumberedSectorsImage(dir, 64);
  {
    bwtest::LoopDevice loop(image);
    const std::string name = loop.Name();
    DiskDevice device = ServerDiskDevice(&link, name.c_str(), nullptr);
    uint64_t sectors = 0;
    ASSERT_EQ(device.GetSectorCount(&sectors), 0);
    EXPECT_EQ(sectors, 64u);
    std::vector<uint8_t> two(1024, 0);
    // Reading across two sectors shows that they come back in order: the first half must be full
    // of 9 and the second full of 10.
    ASSERT_EQ(device.ReadSectors(two.data(), 9, 2, nullptr, false), 0);
    EXPECT_EQ(std::count(two.begin(), two.begin() + 512, 9), 512);
    EXPECT_EQ(std::count(two.begin() + 512, two.end(), 10), 512);
    std::vector<uint8_t> written(512, 0xC3), back(512, 0);
    ASSERT_EQ(device.WriteSectors(written.data(), 20, 1, nullptr, false), 0);
    ASSERT_EQ(device.ReadSectors(back.data(), 20, 1, nullptr, false), 0);
    EXPECT_EQ(back, written);
    // A drive record of the device answers before the system.
    const DriveInfoClass drive = RecordOf(name, 4096, 1000);
    // The record says 1000 blocks of 4096 bytes, 8000 sectors, while the device has 64. Two
    // answers that differ this much show which source was used.
    EXPECT_EQ(ServerDiskDevice(&link, name.c_str(), &drive).GetSectorCount(&sectors), 0);
    EXPECT_EQ(sectors, 8000u);
  }
  // The image is read after the loop device has been released at the end of the block above, so
  // that what was written through the device is looked for in the file itself.
  std::ifstream in(image, std::ios::binary);
  std::vector<char> bytes(64 * 512);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(std::count(bytes.begin() + 20 * 512, bytes.begin() + 21 * 512, static_cast<char>(0xC3)), 512);
  // The sector behind the written one must still hold its own number, which shows that the write
  // did not run over its end.
  EXPECT_EQ(std::count(bytes.begin() + 21 * 512, bytes.begin() + 22 * 512, 21), 512);

  // A sparse image of a terabyte disk: its size comes from the system, in whole sectors.
  const std::string large = dir / "large.img";
  {
    std::ofstream out(large, std::ios::binary);
  }
  // The file has to exist before it can be given a size, hence the empty stream above. Nothing is
  // written, so it takes almost no room. 1000204886016 / 512 = 1953525168 sectors, a byte count
  // far beyond 32 bits.
  ASSERT_EQ(truncate(large.c_str(), 1000204886016LL), 0);
  bwtest::LoopDevice loop(large);
  uint64_t sectors = 0;
  EXPECT_EQ(GetDeviceSectorCountViaDriveList(nullptr, loop.Name().c_str(), &sectors), 0);
  EXPECT_EQ(sectors, 1953525168u);
  EXPECT_EQ(ServerDiskDevice(&link, loop.Name().c_str(), nullptr).GetSectorCount(&sectors), 0);
  EXPECT_EQ(sectors, 1953525168u);
}

TEST_F(LinkTest, ARefusedWrapperRestoreEndsTheWrapperCheckWithItsError) {
  // The checked header names an HFS Plus volume in a wrapper; on the disk the wrapper's
  // embedded signature was changed to 'BD', which the restore puts back through the server.
  uint8_t header[512] = {};
  StoreU16(header + mdb::kSigWord, mdb::kHFSSignature);
  StoreU16(header + mdb::kEmbedSigWord, vhdr::kHFSPlusSignature);
  // The reply carries the sector as it is on the disk, so its fields are stored with the high byte
  // first from byte 160 on, while the header given to the operation is in host order. Mixing the
  // two would make the signatures unrecognisable.
  MessageBytes onDisk = ReadAnswer(0, 512, 512, 0);
  StoreBE16(onDisk.data() + 160, mdb::kHFSSignature);
  StoreBE16(onDisk.data() + 160 + mdb::kEmbedSigWord, mdb::kHFSSignature);
  peer->replies[kMsgRead] = onDisk;
  peer->replies[kMsgWrit] = WritAnswer(13, 0);
  OperationOnNoDisk run(&link, header);
  RebuildOperationClass& op = run.op;
  RebuildStepHeader step{};
  ASSERT_TRUE(op.PostStep(kStepCheckWrapper, &step, sizeof step));
  // The single step reads the sector, finds the changed signature and tries to write it back. The
  // server refuses, so the operation ends in this step and reports 5, as it does for a failed
  // header repair.
  EXPECT_EQ(op.PumpSteps(), 1u);
  EXPECT_TRUE(op.Finished());
  EXPECT_EQ(op.Error(), (RebuildError{kRebuildErr, 5}));
  const MessageBytes writ = Received(kMsgWrit);
  ASSERT_EQ(writ.size(), 164u + 512);
  EXPECT_EQ(LoadU64(writ.data() + 128), 2u * 512);
  // The refused write must have held the right correction: the sector at byte 1024 with the
  // embedded signature put back.
  EXPECT_EQ(LoadBE16(writ.data() + 164 + mdb::kEmbedSigWord), vhdr::kHFSPlusSignature);
  // The validation itself was never asked for.
  EXPECT_EQ(peer->Count(kMsgWrp1), 0u);
}
