// The file tests operation end to end against the real file tests server, started through
// the application's link: the report of a small tree judged by what find says of it, and
// every way a run ends (no link, a 'strt' that cannot be sent, a server that fails the test,
// dies, or is cancelled with and without answering in the grace).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "FileTestsOperationClass.h"
#include "HeadlessFileTestsHost.h"
#include "HurriedRunLoopClock.h"
#include "ReportRecords.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "drives/DriveInfoClass.h"
#include "protocol/FileTestsProtocol.h"

using namespace filetests;

namespace {

// The pace of the operation's waits: its 15-second server check and grace take 3 s.
constexpr double kClockFactor = 5;

// Puts the fast clock in place for the whole process while it lives. The tests declare it before
// the server and the operation, so it is destroyed after them and their waits run at the fast pace
// to the end.
class HurriedClock {
 public:
  HurriedClock() : mClock(kClockFactor) { SetRunLoopClock(&mClock); }
  // The clock is unset here because mClock is destroyed right after this body, and the run loop
  // would be left with a dangling pointer.
  ~HurriedClock() { SetRunLoopClock(nullptr); }

 private:
  bwtest::HurriedRunLoopClock mClock;
};

// The real server, started by the application's link as the application starts it.
class RealServer {
 public:
  RealServer() {
    // The test process and the server, through the environment set below, get the same runtime
    // directory, which is a fresh one for each RealServer.
    setenv("BRINDLEWICK_RUNTIME_DIR", (mRuntime / "run").c_str(), 1);
    const std::string helpers = mRuntime / "Bundle/Contents/Helpers";
    bwtest::RunCommand({"mkdir", "-p", helpers});
    // The built server is linked in under the bundle's Helpers folder, and the bundle path is set
    // before the start, so that the link launches it from there.
    EXPECT_EQ(symlink(BW_FILETESTS_SERVER, (helpers + "/BrindlewickFileTestsServer").c_str()), 0);
    SetFileTestsBundlePath(mRuntime / "Bundle");
    SetFileTestsServerEnvironment({"BRINDLEWICK_RUNTIME_DIR=" + (mRuntime / "run")});
    FileTestsCommInit(&link);
    // A failed start is only recorded. The tests assert on startStatus before they use the link.
    startStatus = FileTestsCommStart(&link, nullptr);
  }
  ~RealServer() {
    // A server still held by SIGSTOP cannot act on the quit request, so it is woken first. The row
    // that cancels a stopped server and never continues it depends on this.
    if (link.serverPid > 0 && !link.serverEnded) kill(link.serverPid, SIGCONT);
    FileTestsCommQuitAndRelease(&link);
    // The run loop has to keep turning for the link to take note of the server's end. The deadline
    // keeps a server that does not quit from hanging the test.
    const double deadline = MonotonicSeconds() + 10;
    while (link.serverPid > 0 && !link.serverEnded && MonotonicSeconds() < deadline)
      RunLoopRunInMode(kRunLoopDefaultMode, 0.05, false);
    // The link is disposed of only after the wait, and the global path and environment are then
    // cleared so that the next test starts without them.
    FileTestsCommDispose(&link);
    SetFileTestsBundlePath("");
    SetFileTestsServerEnvironment({});
  }
  // A request carrying a FileTestsMessage (the thresholds of a test).
  int32_t Send(uint32_t code, uint32_t param1) {
    FileTestsMessage message;
    message.code = code;
    message.param1 = param1;
    MessageBytes bytes = EncodeMessage(message);
    return MessagePortSendRequest(link.remotePort, code, &bytes, 5, 0, nullptr, nullptr);
  }
  PlixFileTestsComm link;
  int32_t startStatus = -1;

 private:
  // Members are destroyed after the destructor's body, so the directory outlasts the quit and the
  // wait for the server.
  bwtest::TempDir mRuntime;
};

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// function returns.
void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A failed ASSERT leaves only this helper, not the test that called it.
void MakeFolder(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

// find's answers, NUL-separated.
std::vector<std::string> Find(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"find"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto result = bwtest::RunCommand(argv);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::vector<std::string> out;
  // The NUL separators keep a name with a newline, such as "bad\nname.plist", in one piece. A
  // final NUL adds no empty entry, because the loop ends once at reaches the size.
  size_t at = 0;
  while (at < result.out.size()) {
    size_t end = result.out.find('\0', at);
    if (end == std::string::npos) end = result.out.size();
    out.push_back(result.out.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Expected names go through ReportText as well, so odd bytes and control characters are compared
// in their displayed form.
std::string Shown(const std::string& name) {
  bool changed = false;
  return ReportText(name, false, &changed);
}

// The records of one code, each its parameters from the first on.
std::multiset<std::string> Of(const std::vector<std::string>& records, const std::string& code) {
  std::multiset<std::string> out;
  // A code is 8 characters and the bar is the ninth: "5A0A5A0B|12:2 1:3" gives "12:2 1:3". The
  // multiset keeps repeats, so a record reported twice fails the comparison.
  for (const std::string& r : records)
    if (r.compare(0, 9, code + "|") == 0) out.insert(r.substr(9));
  return out;
}

// The parameters up to (not including) the volume's path or the display path.
std::multiset<std::string> Heads(const std::multiset<std::string>& records) {
  std::multiset<std::string> out;
  // The cut is at whichever mark comes first. A missing mark gives npos, so a record with neither
  // is kept whole.
  for (const std::string& r : records) out.insert(r.substr(0, std::min(r.find(" 26:"), r.find(" 27:"))));
  return out;
}

// Builds a tree with a known case for each check, runs the operation on it with lowered
// thresholds, then works out the expected records from find and compares them as whole sets, so
// both a missing and an extra record fail.
TEST(FileTestsOperation, TheReportOfATreeIsWhatFindSaysOfIt) {
  bwtest::TempDir volume;
  const std::string v = volume.Path();
  MakeFolder(v + "/deep");
  MakeFolder(v + "/deep/d1");
  MakeFolder(v + "/deep/d1/d2");
  MakeFolder(v + "/deep/d1/d2/d3");
  MakeFolder(v + "/many");
  // A folder name that is not valid UTF-8, to see that such a name is counted and reported too.
  MakeFolder(v + "/\xff\xfe");
  // Six files in each folder, one more than the threshold of 5 sent below. The volume's own folder
  // is over it too, with seven items.
  for (int i = 0; i < 6; ++i) {
    Write(v + "/many/f" + std::to_string(i), "x");
    Write(v + "/\xff\xfe/g" + std::to_string(i), "x");
  }
  // Two damaged property lists and one whole one: two damage records are expected, but a total of
  // 3 files checked.
  Write(v + "/bad\nname.plist", "<?xml version=\"1.0\"?><plist><dict><key>a</key>");
  Write(v + "/bad2.plist", "not a property list at all");
  Write(v + "/good.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>a</key><integer>1</integer>"
        "</dict></plist>\n");
  std::string path = v;
  // Each level adds 201 bytes, so the six folders add 1206 and the path passes 1024 on the way
  // down. The chain is also the deepest in the tree, at depth 6.
  for (char c : std::string("abcdef")) {
    path += "/" + std::string(200, c);
    MakeFolder(path);
  }

  HurriedClock clock;
  RealServer server;
  ASSERT_EQ(server.startStatus, 0);
  // These thresholds must reach the server before the run. They come back in the records, 5 as
  // "1:5" for crowded folders and 3 as "1:3" for deep ones.
  ASSERT_EQ(server.Send(kMsgSfct, 5), 0);
  ASSERT_EQ(server.Send(kMsgSfdt, 3), 0);
  DriveInfoClass drive;
  drive.SetDisplayName("Disk");
  ASSERT_TRUE(drive.SetMountPath(v));
  HeadlessFileTestsHost host(&server.link);
  std::vector<std::string> records;
  {
    FileTestsOperationClass operation(&host, false, true);
    auto outcome = host.RunOperation(&operation, &drive, 1, 60);
    ASSERT_TRUE(outcome.ended);
    EXPECT_TRUE(outcome.reportShown);
    EXPECT_EQ(outcome.runResult, 0);
    EXPECT_EQ(outcome.closeMode, 1);
    EXPECT_TRUE(host.Errors().empty());
    // The records are copied out here because the operation and its log end with this block.
    records = AllRecords(operation.ReportLog());
    EXPECT_GT(operation.IndexEntryCount(), 0u);
    EXPECT_EQ(host.ShownReport().diskName, "Disk");
  }
  EXPECT_TRUE(host.Finished());

  // Damaged property lists: their node IDs and names.
  std::multiset<std::string> plists;
  for (const std::string& line : Find({v, "-name", "bad*.plist", "-printf", "%i/%f\\0"})) {
    // A file name cannot hold a slash, so the first one ends the node ID. The ID is cut to its low
    // 32 bits to match the report: 4294967303 becomes 7.
    const size_t slash = line.find('/');
    plists.insert("10:" + std::to_string(uint32_t(std::stoull(line.substr(0, slash)))) + " 24:" +
                  Shown(line.substr(slash + 1)));
  }
  EXPECT_EQ(Heads(Of(records, "5A4F5A50")), plists);
  EXPECT_EQ(Of(records, "5A0A5A0B"),
            std::multiset<std::string>{"12:2 1:" + std::to_string(Find({v, "-name", "*.plist", "-print0"}).size())});

  // Folders deeper than 3: the first of each chain.
  std::multiset<std::string> deep;
  // Depth 4 exactly picks the first folder past the limit in each chain: d3 and the folder of d's.
  // The two folders below the latter must not be reported again.
  for (const std::string& name : Find({v, "-mindepth", "4", "-maxdepth", "4", "-type", "d", "-printf", "%f\\0"}))
    deep.insert("25:" + Shown(name) + " 1:3 1:100");
  EXPECT_EQ(Heads(Of(records, "5B5E5B5F")), deep);
  size_t maxDepth = 0;
  // find counts the starting folder as depth 0, so the folder of f's gives 6.
  for (const std::string& d : Find({v, "-type", "d", "-printf", "%d\\0"})) maxDepth = std::max<size_t>(maxDepth, std::stoul(d));
  EXPECT_EQ(Of(records, "5A135A14"), std::multiset<std::string>{"12:2 1:" + std::to_string(maxDepth) + " 1:100"});

  // Folders holding more than 5 files and folders.
  std::multiset<std::string> crowded;
  for (const std::string& folder : Find({v, "-type", "d", "-print0"})) {
    // Only direct children count, both files and folders. The starting folder v is among those
    // examined.
    const size_t items = Find({folder, "-mindepth", "1", "-maxdepth", "1", "(", "-type", "f", "-o", "-type", "d", ")", "-print0"}).size();
    if (items > 5) crowded.insert("25:" + Shown(folder.substr(folder.rfind('/') + 1)) + " 1:5 1:100000");
  }
  EXPECT_EQ(Heads(Of(records, "5B545B55")), crowded);

  // The first folder whose whole path passes 1024 bytes.
  std::multiset<std::string> tooLong;
  for (const std::string& item : Find({v, "-type", "d", "-printf", "%h/%f\\0"})) {
    const std::string parent = item.substr(0, item.rfind('/'));
    // Only the folder that crosses the limit qualifies: its own path is over 1024 bytes while its
    // parent's is not. Folders further down have a parent already over it.
    if (item.size() > 1024 && parent.size() <= 1024)
      tooLong.insert("25:" + item.substr(item.rfind('/') + 1) + " 1:" + std::to_string(item.size()) +
                     " 1:1024");
  }
  EXPECT_EQ(Heads(Of(records, "5B655B66")), tooLong);
  // No resource files and no forks: a total of 0.
  EXPECT_EQ(Of(records, "5A105A11"), std::multiset<std::string>{"12:2 1:0"});
  // Nothing else.
  std::set<std::string> codes;
  // The earlier checks look only at the codes they name. This one fails on a record of any other
  // kind.
  for (const std::string& r : records) codes.insert(r.substr(0, 8));
  EXPECT_EQ(codes, (std::set<std::string>{"5A0A5A0B", "5A105A11", "5A135A14", "5A4F5A50", "5B545B55", "5B5E5B5F",
                                          "5B655B66"}));
}

// Runs the operation once for each way of ending, with a fresh server where the row needs one, and
// checks the close mode, the errors, the report and the time taken.
TEST(FileTestsOperation, EveryRunEnds) {
  bwtest::TempDir volume;
  for (int i = 0; i < 20; ++i) Write(volume / ("f" + std::to_string(i)), "x");
  HurriedClock clock;
  enum class Server { kNone, kNotConnected, kRunning, kStopped };
  struct Row {
    const char* what;
    Server server;
    std::string mountPath;
    // Seconds after the start: cancel, continue a stopped server, kill it (negative: never).
    double cancelAt, continueAt, killAt;
    // In these rows the close mode equals the private code of the error shown. A cancel closes
    // with -128 and shows no error at all.
    int32_t closeMode;
    std::vector<std::pair<int32_t, int32_t>> errors;
    bool reportShown;
    // The limit is part of the check: the grace takes 3 s at this pace, so the cancel that is
    // answered must end within 2.5 s, which waiting out the grace could not do.
    double atMostSeconds;
  } rows[] = {
      {"no link", Server::kNone, volume.Path(), -1, -1, -1, kFTNoLinkErr, {{kFTNoLinkErr, 1}}, false, 10},
      {"'strt' cannot be sent", Server::kNotConnected, volume.Path(), -1, -1, -1, 22, {{22, 0}}, false, 10},
      {"the server fails the test: the report, then the error", Server::kRunning, "/nonexistent-volume", -1, -1, -1,
       kFTOpenReportErr, {{kFTOpenReportErr, 2}}, true, 20},
      {"the server dies", Server::kStopped, volume.Path(), -1, -1, 0.3, kFTLinkServerKilled,
       {{kFTLinkServerKilled, 0}}, false, 20},
      {"cancel answered in the grace", Server::kStopped, volume.Path(), 0.3, 0.5, -1, -128, {}, false, 2.5},
      {"cancel a stopped server: only the grace", Server::kStopped, volume.Path(), 0.3, -1, -1, -128, {}, false, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<RealServer> server;
    // Never started, so the operation has a link to send on but no connection. The row without a
    // link leaves the pointer null instead.
    PlixFileTestsComm unconnected;
    PlixFileTestsComm* link = nullptr;
    if (row.server == Server::kNotConnected) {
      link = &unconnected;
    } else if (row.server != Server::kNone) {
      // Declared before the host and the operation, so the server is shut down only after both are
      // gone at the end of the row.
      server = std::make_unique<RealServer>();
      ASSERT_EQ(server->startStatus, 0);
      link = &server->link;
      if (row.server == Server::kStopped) {
        // Stopped before the run begins, so that the server cannot finish the small volume before
        // the cancel or the kill comes.
        ASSERT_EQ(kill(server->link.serverPid, SIGSTOP), 0);
      }
    }
    DriveInfoClass drive;
    ASSERT_TRUE(drive.SetMountPath(row.mountPath));
    HeadlessFileTestsHost host(link);
    FileTestsOperationClass operation(&host, false, true);
    const double start = MonotonicSeconds();
    bool cancelled = false, continued = false, killed = false;
    // The host calls this while the operation runs. The flags make each action happen once, though
    // its time stays past on every later call.
    auto between = [&] {
      const double t = MonotonicSeconds() - start;
      if (row.cancelAt >= 0 && t >= row.cancelAt && !cancelled) {
        operation.RequestCancel();
        cancelled = true;
      }
      if (row.continueAt >= 0 && t >= row.continueAt && !continued) {
        kill(server->link.serverPid, SIGCONT);
        continued = true;
      }
      if (row.killAt >= 0 && t >= row.killAt && !killed) {
        // SIGKILL ends a stopped process too, so no SIGCONT is needed first.
        kill(server->link.serverPid, SIGKILL);
        killed = true;
      }
    };
    auto outcome = host.RunOperation(&operation, &drive, 1, 30, between);
    const double took = MonotonicSeconds() - start;
    // The run must end by itself within the time given to RunOperation. The stricter limit of the
    // row is checked last.
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.closeMode, row.closeMode);
    // The whole list is compared, so a second error or a different order fails as well.
    EXPECT_EQ(host.Errors(), row.errors);
    EXPECT_EQ(outcome.reportShown, row.reportShown);
    EXPECT_LT(took, row.atMostSeconds);
  }
}

}  // namespace
