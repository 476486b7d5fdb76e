// Shared set-up of the server tests: a private runtime folder, the log captured in a file,
// the manual clock, a server in this process whose parent is this process, preview
// services with chosen answers, the application's link on the same thread, the
// base of the tests that run the server program on loop devices, and the command line of a
// test client that runs the test server program.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/Log.h"
#include "HurriedRunLoopClock.h"
#include "LoopDevice.h"
#include "MessagePort.h"
#include "PlixServerComm.h"
#include "RebuildProcessHandler.h"
#include "RebuildServer.h"
#include "RunLoopClock.h"
#include "protocol/ServerProtocol.h"
#include "SharedLogCapture.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace bwtest {

// The test server program bwhurriedserver (the real server's, its wall clock hurried) and the
// factor the tests that run whole rebuilds give it: their steps then wait a tenth of the
// minimum step time and of the pace of progress messages, which the tests of those durations
// measure on the delivered program. Ten times keeps the watchdog's pings (every 1.5 s) and the
// yields far apart from the real time-outs, also under the sanitizers' load.
inline constexpr int kTestClockFactor = 10;

enum class ClientMode { Requests, Rebuild };
// The start of the command line of a test client that runs the test server with that factor:
// `env BW_SERVER_CLOCK_FACTOR=10 [assignments] bwclient [rebuild] --server bwhurriedserver`,
// followed by the requests, or by the rebuild's target and options.
inline std::vector<std::string> HurriedClient(ClientMode mode = ClientMode::Requests,
                                              const std::vector<std::string>& assignments = {}) {
  std::string factor = kServerClockFactorVariable;
  factor.append(1, '=').append(std::to_string(kTestClockFactor));
  std::vector<std::string> args;
  args.emplace_back("env");
  args.push_back(std::move(factor));
  args.insert(args.end(), assignments.begin(), assignments.end());
  args.emplace_back(BW_CLIENT_PATH);
  if (mode == ClientMode::Rebuild) args.emplace_back("rebuild");
  args.emplace_back("--server");
  args.emplace_back(BW_HURRIED_SERVER_PATH);
  return args;
}

// Runs `client ... --preview` under sh with its output in out. Once the client waits for Enter
// (or has ended; at most waitTurns turns of 0.1 s), whilePreviewStands runs with $dev set to
// the preview device the client printed (empty when none), then Enter is sent.
inline CommandResult RunPreviewClient(const std::vector<std::string>& client, const std::string& out,
                                      const std::string& whilePreviewStands, int waitTurns = 1200) {
  std::string command;
  for (const std::string& a : client) command += "'" + a + "' ";
  const std::string script =
      "{ for i in $(seq " + std::to_string(waitTurns) + "); do grep -q 'Press Enter' '" + out +
      "' 2>/dev/null && break; grep -q 'Summary of the rebuild' '" + out + "' 2>/dev/null && break; sleep 0.1; done; "
      "dev=$(sed -n 's|^Preview disk: \\(/dev/[a-z0-9]*\\).*|\\1|p' '" + out + "'); " + whilePreviewStands +
      "; echo; } | " + command + " > '" + out + "' 2>&1";
  return RunCommand({"sh", "-c", script}, {}, 300);
}

// A test name made of a table row's description ("busy, silent" → "busy__silent").
inline std::string TestNameOf(const char* description) {
  std::string name = description;
  for (char& ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

// The bytes in lower-case hexadecimal, as the test client takes a "hex:" field value.
inline std::string HexText(const uint8_t* bytes, size_t size) {
  std::string out;
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
    snprintf(pair, sizeof pair, "%02x", bytes[i]);
    out += pair;
  }
  return out;
}
inline std::string HexText(const std::string& bytes) {
  return HexText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The application's link of a test: made the global link, and let go of when the test drops
// it, its server killed and reaped when it still runs.
struct TestLinkRelease {
  void operator()(PlixServerComm* link) const {
    ServerCommAbandon(link);
    delete link;
  }
};
using TestLink = std::unique_ptr<PlixServerComm, TestLinkRelease>;

// The options of a test's link: the bundle answered to 'pATH' (none when empty), every
// message kept, and a server started as a child with this process's environment, its output
// in outputPath (inherited when empty).
inline ServerCommOptions TestLinkOptions(const std::string& bundlePath = BW_TEST_BUNDLE_DIR,
                                         const std::string& outputPath = {}) {
  ServerCommOptions options;
  options.bundlePath = bundlePath;
  options.serverOutputPath = outputPath;
  options.inheritEnvironment = true;
  options.keepMessages = true;
  return options;
}

inline TestLink MakeTestLink(ServerCommOptions options = TestLinkOptions()) {
  TestLink link(new PlixServerComm);
  ServerCommInit(link.get(), nullptr, std::move(options));
  return link;
}

// Starts `program` as the link's server, with this process's id, without connecting.
inline ::testing::AssertionResult LaunchTestServer(PlixServerComm* link, const std::string& program) {
  link->options.serverPath = program;
  if (const int32_t status = ServerCommLaunchServer(link, nullptr))
    return ::testing::AssertionFailure() << "starting " << program << ": " << status;
  return ::testing::AssertionSuccess();
}

// Starts `program` as the link's server the way the application does: the receiving port,
// the server with this process's id, the connection to its port, and the wait for its
// 'pATH', after which the server knows the bundle that it checks requests against.
inline ::testing::AssertionResult StartTestServer(PlixServerComm* link, const std::string& program) {
  link->options.serverPath = program;
  if (const int32_t status = ServerCommStart(link, nullptr))
    return ::testing::AssertionFailure() << "starting " << program << ": " << status;
  if (!link->serverReady.load())
    return ::testing::AssertionFailure() << program << " never asked for the application's bundle";
  return ::testing::AssertionSuccess();
}

// How many messages of that code the link kept.
inline size_t CountMessages(const PlixServerComm& link, uint32_t code) {
  size_t count = 0;
  for (const auto& m : link.messages) count += m.code == code;
  return count;
}

// Preview services whose answers the test sets, counting what the server asks of them.
class TestPreviews : public PreviewServicesClass {
 public:
  bool PreviewMediaExist() override { return mediaExist; }
  StatusCode ResolveAbandonedPreviews() override {
    ++resolves;
    if (resolveClearsMedia) mediaExist = false;
    return resolveStatus;
  }
  StatusCode FindPreviewController(bool* found, bool* badVersion) override {
    *found = controllerFound;
    *badVersion = badVersionFound;
    return badVersionFound && !controllerFound ? 2310 : 0;
  }
  StatusCode TerminatePreviewController() override {
    ++terminates;
    return 0;
  }
  StatusCode UnloadPreviewKext() override {
    ++unloads;
    return 0;
  }

  bool mediaExist = false;
  bool resolveClearsMedia = false;
  StatusCode resolveStatus = 0;
  bool controllerFound = false;
  bool badVersionFound = false;
  int resolves = 0;
  int terminates = 0;
  int unloads = 0;
};

// A server whose parent is whatever the test says (this process to begin with).
class TestServer : public RebuildServerClass {
 public:
  pid_t parent = getpid();

 protected:
  pid_t CurrentParentPID() override { return parent; }
};

// The runtime folder, the captured log and the manual clock.
class ServerEnvironment {
 public:
  ServerEnvironment() {
    setenv(kMessagePortRuntimeFolderVariable, (dir / "run").c_str(), 1);
    SetRunLoopClock(&clock);
  }
  ~ServerEnvironment() {
    SetRunLoopClock(nullptr);
    unsetenv(kMessagePortRuntimeFolderVariable);
  }
  // What was logged so far (nothing yet: empty).
  std::string Log() const { return log.Text(); }
  // The position of a line in the log, or npos.
  size_t Find(const std::string& text, size_t from = 0) const { return Log().find(text, from); }

  TempDir dir;
  SharedLogCapture log{"BrindlewickRebuildServer"};
  ManualRunLoopClock clock;
};

// A test of the server program on loop devices: skipped without loop devices or the
// volume tools, with the ports folder in the test's own folder.
class ServerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    setenv(kMessagePortRuntimeFolderVariable, (dir / "run").c_str(), 1);
  }
  void TearDown() override { unsetenv(kMessagePortRuntimeFolderVariable); }

  TempDir dir;
};

// A server started in this process with Init, and the application's side connected to it.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    link = MakeTestLink();
    ASSERT_EQ(ServerCommCreateLocalPort(link.get()), 0);
    ServerCommUseServerProcess(link.get(), getpid());
    server = std::make_unique<TestServer>();
    auto owned = std::make_unique<TestPreviews>();
    previews = owned.get();
    server->SetPreviewServices(std::move(owned));
    ASSERT_EQ(server->Init(), 0) << env.Log();
    ASSERT_EQ(ServerCommConnect(link.get()), 0);
  }
  void TearDown() override {
    link.reset();
    server.reset();
  }

  // Sends a one-way request and lets the server handle it.
  void SendOneWay(uint32_t code, const MessageBytes& payload = {}) {
    ASSERT_EQ(ServerCommSendRequest(link.get(), code, payload, nullptr), kMessagePortSuccess);
    ServerCommPump(0);
  }
  // Sends a request and returns its 4-byte status, or a value no status has.
  int32_t RequestStatus(uint32_t code, const MessageBytes& payload = {}) {
    MessageBytes reply;
    if (ServerCommSendAndWait(link.get(), code, payload, 30, &reply) != kMessagePortSuccess) return INT32_MIN;
    int32_t status = 0;
    return DecodeStatus(reply, &status) ? status : INT32_MIN + 1;
  }
  MessageBytes StartRequest() {
    StartRebuildRequest request{};
    SetRecordText(request.mAppBundlePath, BW_TEST_BUNDLE_DIR);
    return EncodeRecord(request);
  }

  ServerEnvironment env;
  TestLink link;
  std::unique_ptr<TestServer> server;
  TestPreviews* previews = nullptr;
};

}  // namespace bwtest
