// The application's link to the file tests server: error mapping, the callback's handling
// of each message, the 'strt' it sends and the keep-alive ping, against a port of the test
// process standing in for the server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "PlixFileTestsComm.h"
#include "RunLoop.h"
#include "TempDir.h"
#include "protocol/FileTestsProtocol.h"

using namespace filetests;

namespace {

// Takes the operation's place and keeps what the callback hands on, in order of arrival. Progress
// arrives as code, param2, param1, so the second parameter of a message comes before its first.
struct Sink final : FileTestsMessageSink {
  void HandleProgressMessage(uint32_t code, uint32_t param2, uint32_t param1) override {
    progress.push_back({code, param2, param1});
  }
  void HandleReportMessage(const std::vector<uint8_t>& message) override { reports.push_back(message); }
  void HandleDone(const std::vector<uint8_t>& message) override { done.push_back(message); }
  std::vector<std::array<uint32_t, 3>> progress;
  std::vector<std::vector<uint8_t>> reports, done;
};

// The four statuses 13100 to 13103 share one application error. A value without a mapping, such as
// 13104, -128 or 5, must come back unchanged.
TEST(PlixFileTestsComm, MapsServerStatusesToApplicationErrors) {
  struct Row {
    int32_t in, out;
  } rows[] = {{0, 0},       {13000, 2979}, {13001, 2976}, {13002, 2975}, {13003, 2983}, {13100, 2981},
              {13101, 2981}, {13102, 2981}, {13103, 2981}, {13104, 13104}, {-128, -128}, {5, 5}};
  for (const Row& r : rows) EXPECT_EQ(MapFileTestsError(r.in), r.out) << r.in;
}

// The choices add up as bits: the second alone gives 0x7D and the first alone 0x300. All three
// give 0x137D, which is 0x300 + 0x7D + 0x1000.
TEST(PlixFileTestsComm, FlagsForTheApplicationsChoices) {
  EXPECT_EQ(FileTestsFlagsFor(false, true, false), 0x7Du);
  EXPECT_EQ(FileTestsFlagsFor(true, false, false), 0x300u);
  EXPECT_EQ(FileTestsFlagsFor(true, true, true), 0x137Du);
  EXPECT_EQ(FileTestsFlagsFor(false, false, false), 0u);
}

// The callback finds its receiver through one object shared by the whole process. The test clears
// it first to see the case without an operation, and clears it again at the end because the sink
// is a local that is about to go away.
TEST(PlixFileTestsComm, TheCallbackHandsEachMessageOnOrDropsIt) {
  SetFileTestingObject(nullptr);
  EXPECT_FALSE(FileTestsCommCallback(kMsgAck2, {}).has_value());  // no operation: no reply at all
  Sink sink;
  SetFileTestingObject(&sink);
  auto ack = FileTestsCommCallback(kMsgAck2, {});
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->size(), 8u);
  uint32_t answer;
  std::memcpy(&answer, ack->data(), 4);
  EXPECT_EQ(answer, kKeepAliveAnswer);
  // The reply is eight bytes long: the four of the answer, compared above, and four zero bytes.
  EXPECT_EQ(std::vector<uint8_t>(ack->begin() + 4, ack->end()), std::vector<uint8_t>(4, 0));

  FileTestsMessage prog;
  prog.code = kMsgProg;
  prog.param1 = 33;
  prog.param2 = kProgPercent;
  EXPECT_FALSE(FileTestsCommCallback(kMsgProg, EncodeMessage(prog)));
  EXPECT_FALSE(FileTestsCommCallback(kMsgProg, {}));                        // no data: ignored
  EXPECT_FALSE(FileTestsCommCallback(kMsgStat, MessageBytes(10, 0)));       // shorter than a header
  ASSERT_EQ(sink.progress.size(), 1u);
  EXPECT_EQ(sink.progress[0], (std::array<uint32_t, 3>{kMsgProg, kProgPercent, 33}));

  Report r;
  r.code = kRptLinksGood;
  r.path = "/V";
  MessageBytes report = EncodeMessage(EncodeReport(r));
  // An empty report is ignored, while a whole one reaches the sink with two zero bytes added
  // behind it. Those bytes are part of what the operation expects in HandleReportMessage.
  EXPECT_FALSE(FileTestsCommCallback(kMsgRprt, report));
  EXPECT_FALSE(FileTestsCommCallback(kMsgRprt, {}));
  ASSERT_EQ(sink.reports.size(), 1u);
  EXPECT_EQ(sink.reports[0].size(), report.size() + 2);
  EXPECT_EQ(sink.reports[0][report.size()], 0);
  EXPECT_EQ(sink.reports[0][report.size() + 1], 0);

  // A 'strt' is a request to the server and is not handed on when it arrives here, nor is an
  // unknown code. An empty 'done' is handed on all the same, unlike an empty 'prog' or 'rprt',
  // since its arrival is the news.
  EXPECT_FALSE(FileTestsCommCallback(kMsgStrt, report));
  EXPECT_FALSE(FileTestsCommCallback(FourCC("what"), report));
  EXPECT_FALSE(FileTestsCommCallback(kMsgDone, {}));
  EXPECT_EQ(sink.done.size(), 1u);
  SetFileTestingObject(nullptr);
}

// A port of this process in the server's place, answering 'ack2' with a chosen reply and
// recording what arrives.
class StandInServer {
 public:
  // The runtime folder is set before the port is created, so that port and link meet in this
  // test's own folder. The port is served by the current run loop, which means that one-way
  // messages are recorded only while the test turns that loop.
  explicit StandInServer(MessageBytes ackReply) : mAckReply(std::move(ackReply)) {
    setenv("BRINDLEWICK_RUNTIME_DIR", mRuntime.Path().c_str(), 1);
    bool taken = false;
    mPort = MessagePortCreateLocal(
        kServerPortName,
        [this](const MessagePortRef&, uint32_t code, const MessageBytes& data) -> std::optional<MessageBytes> {
          received.push_back({code, data});
          if (code == kMsgAck2) return mAckReply;
          return std::nullopt;
        },
        [](const MessagePortPeer&) { return true; }, &taken);
    MessagePortScheduleWithRunLoop(mPort, RunLoop::Current(), kRunLoopDefaultMode);
    FileTestsCommInit(&link);
    link.serverPid = getpid();  // the link trusts only the server it started: here, this process
  }
  // The link is released before the port it is connected to.
  ~StandInServer() {
    FileTestsCommDispose(&link);
    MessagePortInvalidate(mPort);
  }
  PlixFileTestsComm link;
  std::vector<std::pair<uint32_t, MessageBytes>> received;

 private:
  bwtest::TempDir mRuntime;
  MessageBytes mAckReply;
  MessagePortRef mPort;
};

// Starting fails with the same error before the link is connected and for a null path. Of the four
// start calls one gets through, so exactly one 'strt' may arrive, followed by the stop.
TEST(PlixFileTestsComm, StrtCarriesTheFlagsAndThePathWithoutATerminatingZero) {
  StandInServer server(KeepAliveBytes());
  EXPECT_EQ(FileTestsCommStartTests(&server.link, "/mnt/Disk", true, true, true), kFTLinkNotConnected);
  ASSERT_EQ(FileTestsCommConnect(&server.link), 0);
  EXPECT_EQ(FileTestsCommStartTests(&server.link, nullptr, true, true, true), kFTLinkNotConnected);
  ASSERT_EQ(FileTestsCommStartTests(&server.link, "/mnt/Disk", true, true, true), 0);
  bool sent = false;
  ASSERT_EQ(FileTestsCommStop(&server.link, &sent), 0);
  EXPECT_TRUE(sent);
  // Both messages are sent without waiting for the server, so the loop has to be turned before
  // they show up: at most 20 turns of 0.05 seconds, or about one second.
  for (int i = 0; i < 20 && server.received.size() < 2; ++i) RunLoopRunInMode(kRunLoopDefaultMode, 0.05, false);
  ASSERT_EQ(server.received.size(), 2u);
  EXPECT_EQ(server.received[0].first, kMsgStrt);
  auto m = DecodeMessage(server.received[0].second);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, 1);
  EXPECT_EQ(m->code, kMsgStrt);
  EXPECT_EQ(m->param1, 0u);
  EXPECT_EQ(m->param2, 0x137Du);
  // The text is built from the data's full length, so a terminating zero sent along would make it
  // one character longer and fail the comparison.
  EXPECT_EQ(std::string(m->data.begin(), m->data.end()), "/mnt/Disk");
  EXPECT_EQ(server.received[1].first, kMsgStop);
  EXPECT_TRUE(server.received[1].second.empty());  // a bare message id
}

// The ping judges the first four bytes: more behind them does no harm, while three bytes or one
// changed byte give error 2978. The process id is reported in each case, including the refused
// ones.
TEST(PlixFileTestsComm, ThePingAcceptsOnlyTheKeepAliveAnswer) {
  MessageBytes wrong = KeepAliveBytes();
  wrong[0] ^= 0xFF;
  MessageBytes shorter = KeepAliveBytes();
  shorter.resize(3);
  MessageBytes longer = KeepAliveBytes();
  longer.insert(longer.end(), 4, 0);
  struct Row {
    const char* what;
    MessageBytes reply;
    bool alive;
    int32_t error;
  } rows[] = {
      {"the answer", KeepAliveBytes(), true, 0},
      {"the answer and more", longer, true, 0},
      {"three bytes", shorter, false, 2978},
      {"wrong four bytes", wrong, false, 2978},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StandInServer server(row.reply);
    ASSERT_EQ(FileTestsCommConnect(&server.link), 0);
    int32_t pid = 0, error = 0;
    EXPECT_EQ(FileTestsCommPing(&pid, &error), row.alive);
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(server.received.size(), 1u);  // no retry in the same ping
  }
}

TEST(PlixFileTestsComm, ExecutableNotFoundAndUserStartWithoutLauncher) {
  SetFileTestsBundlePath("/nonexistent-bundle");
  char buffer[1024];
  EXPECT_EQ(LocateFileTestsServerExecutable(nullptr), kFTLinkParamErr);
  PlixFileTestsComm link;
  FileTestsCommInit(&link);
  // The launch is tried only where the locator finds no program, so the test does not start a real
  // server on a machine that has one.
  if (LocateFileTestsServerExecutable(buffer) != 0) {
    EXPECT_EQ(LaunchFileTestsServer(&link, nullptr), kFTLinkNoExecutable);
  }
  SetFileTestsBundlePath("");
  FileTestsCommDispose(&link);
}

}  // namespace
