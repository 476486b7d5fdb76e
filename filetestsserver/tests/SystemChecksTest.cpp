// The system-links test and the permissions run through the real server, on tmpfs volumes:
// links intact, missing, dangling or replaced, a read-only volume, and the disk utility's
// stand-in writing much output, failing, missing or being cancelled.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileTestsHarness.h"

using namespace filetests;
using namespace fttest;

namespace {

// Each test prepares a volume in a temporary folder, runs a real server session over it and
// compares the recorded messages with an expected list. The base volume holds the version list and
// three empty private folders but no links, so each case adds only the links it is about. The
// links test compares reports and percentages as one sequence, while the permissions tests
// separate output chunks from the closing reports. The volume must be complete before the run
// starts, and a session reused for another volume is cleared first.
void MakeSystemVolume(const std::string& v) {
  WriteFile(v + "/System/Library/CoreServices/SystemVersion.plist", "{}");
  for (const char* f : {"etc", "tmp", "var"}) MakeFolders(v + "/private/" + f);
}

// Keeps arrival order and adds 1000 to percentages, so one comparison also proves which link a
// report belongs to: 1033, then a report, then 1066 places it in the second step. Other progress
// and status messages are dropped.
std::vector<uint32_t> Codes(const ServerSession& s) {
  std::vector<uint32_t> out;
  for (const auto& m : s.recorder.messages) {
    if (m.code == kMsgRprt) out.push_back(m.param1);
    if (m.code == kMsgProg && m.param2 == kProgPercent) out.push_back(1000 + m.param1);
  }
  return out;
}

// readlink writes no terminating NUL, so the string is built from the returned length. A missing
// path or a non-link gives an empty string, which the table test uses to prove that a link was not
// created.
std::string LinkAt(const std::string& path) {
  char buffer[256];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, size_t(n));
}

TEST(FileTestsSystemLinks, TheLinkTable) {
  struct Row {
    const char* what;
    std::function<void(const std::string&)> prepare;
    std::vector<uint32_t> codes;
  } rows[] = {
      {"all three intact",
       [](const std::string& v) {
         for (const char* f : {"etc", "tmp", "var"}) symlink((std::string("private/") + f).c_str(), (v + "/" + f).c_str());
       },
       {1033, 1066, 1100, kRptLinksGood}},
      {"tmp missing, its target present: recreated",
       [](const std::string& v) {
         // A repaired link still counts as a finding: the expected codes end at 1100 without
         // kRptLinksGood.
         symlink("private/etc", (v + "/etc").c_str());
         symlink("private/var", (v + "/var").c_str());
       },
       {1033, kRptLinkMissing, kRptLinkRecreated, 1066, 1100}},
      {"var and its target missing: not created",
       [](const std::string& v) {
         symlink("private/etc", (v + "/etc").c_str());
         symlink("private/tmp", (v + "/tmp").c_str());
         // rmdir succeeds because the base volume leaves this folder empty.
         rmdir((v + "/private/var").c_str());
       },
       {1033, 1066, kRptLinkMissing, kRptLinkTargetMissingPrivate, 1100}},
      {"etc pointing nowhere",
       [](const std::string& v) {
         // The link itself exists, so only its target is reported, with no kRptLinkMissing before
         // it.
         symlink("private/gone", (v + "/etc").c_str());
         symlink("private/tmp", (v + "/tmp").c_str());
         symlink("/private/var", (v + "/var").c_str());  // absolute: taken inside the volume
       },
       {kRptLinkTargetMissingPrivate, 1033, 1066, 1100}},
      {"a folder where the link should be",
       [](const std::string& v) {
         MakeFolders(v + "/etc");
         symlink("private/tmp", (v + "/tmp").c_str());
         symlink("private/var", (v + "/var").c_str());
       },
       {kRptLinkUnexaminable, 1033, 1066, 1100}},
      {"no SystemVersion.plist",
       [](const std::string& v) { unlink((v + "/System/Library/CoreServices/SystemVersion.plist").c_str()); },
       {kRptLinksNoSystem}},
  };
  // One session serves all rows, so this also checks that no state leaks from one run into the
  // next.
  ServerSession s(BW_FILETESTS_SERVER_TEST_BUILD);
  ASSERT_EQ(s.startStatus, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TmpfsDir volume;
    MakeSystemVolume(volume.Path());
    row.prepare(volume.Path());
    // Without this, Codes would still return the previous row's messages.
    s.Clear();
    ASSERT_TRUE(s.Run(volume.Path(), kTestSystemLinks));
    EXPECT_EQ(s.recorder.doneStatus, 0);  // the links test never sets the run's status
    EXPECT_EQ(Codes(s), row.codes);
    for (const auto& m : s.recorder.messages) {
      if (m.code != kMsgRprt) continue;
      if (m.param1 == kRptLinkRecreated) {
        EXPECT_EQ(m.report.text, "private/tmp");
        EXPECT_EQ(m.report.name, "tmp");
        EXPECT_EQ(m.report.parent, "/");
        EXPECT_EQ(LinkAt(volume / "tmp"), "private/tmp");
      }
      if (m.param1 == kRptLinkMissing) {
        // 2 is ENOENT.
        EXPECT_EQ(m.report.status, 2u);
      }
      // Two rows produce this code; the text holds the link's full path and tells them apart,
      // while name and parent describe the target.
      if (m.param1 == kRptLinkTargetMissingPrivate && m.report.text == volume / "var") {
        EXPECT_EQ(m.report.name, "var");
        EXPECT_EQ(m.report.parent, "private");
        EXPECT_EQ(LinkAt(volume / "var"), "");  // never created
      }
      if (m.param1 == kRptLinkTargetMissingPrivate && m.report.text == volume / "etc") {
        EXPECT_EQ(m.report.name, "gone");
      }
      if (m.param1 == kRptLinkUnexaminable) {
        // EINVAL is what readlink gives for something that is not a link.
        EXPECT_EQ(m.report.status, uint32_t(EINVAL));
      }
    }
  }
}

TEST(FileTestsSystemLinks, ALinkThatCannotBeMadeOnAReadOnlyVolumeIs4511With30) {
  TmpfsDir outer;
  const std::string v = outer / "ro";
  MakeFolders(v);
  ASSERT_EQ(mount("tmpfs", v.c_str(), "tmpfs", 0, "size=4m"), 0);
  // Destroyed before outer, as it is declared later; the inner block below ends the session before
  // either.
  MountGuard guard(v);
  MakeSystemVolume(v);
  symlink("private/etc", (v + "/etc").c_str());
  symlink("private/var", (v + "/var").c_str());
  // The volume is filled first, since nothing can be written after this remount.
  ASSERT_EQ(mount(nullptr, v.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  {
    ServerSession s(BW_FILETESTS_SERVER_TEST_BUILD);
    ASSERT_EQ(s.startStatus, 0);
    ASSERT_TRUE(s.Run(v, kTestSystemLinks));
    auto failed = s.Reports(kRptLinkRecreateFailed);
    ASSERT_EQ(failed.size(), 1u);
    // 30 is EROFS.
    EXPECT_EQ(failed[0].status, 30u);
    EXPECT_EQ(failed[0].name, "tmp");
    EXPECT_EQ(failed[0].text, "private/tmp");
    EXPECT_TRUE(s.Reports(kRptLinksGood).empty());
  }
}

TEST(FileTestsPermissions, TheStandInsRunsAndTheirReports) {
  struct Row {
    const char* what;
    const char* server;
    const char* config;
    int32_t status;
    std::vector<uint32_t> tail;  // the reports after the output chunks
    size_t outputBytes;          // the stand-in's filler bytes (the first line comes too)
  } rows[] = {
      {"5000 bytes of output", BW_FILETESTS_SERVER_TEST_BUILD, "bytes 5000\n", 0, {kRptPermComplete}, 5000},
      {"exit 3", BW_FILETESTS_SERVER_TEST_BUILD, "bytes 10\nexit 3\n", 3, {kRptPermComplete, kRptPermFailed}, 10},
      {"no tool at all", BW_FILETESTS_SERVER, "", 2, {kRptPermComplete, kRptPermFailed}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Created anew for each row, so no row sees another's configuration file.
    TmpfsDir outer;
    // A path with a space and a semicolon reaches the tool as one argument.
    const std::string v = outer / "Macintosh HD; x";
    MakeSystemVolume(v);
    WriteFile(v + "/.standin", row.config);
    ServerSession s(row.server);
    ASSERT_EQ(s.startStatus, 0);
    ASSERT_TRUE(s.Run(v, kTestRepairPermissions));
    EXPECT_EQ(s.recorder.doneStatus, row.status);
    std::string output;
    std::vector<uint32_t> tail;
    size_t chunks = 0;
    for (const auto& m : s.recorder.messages) {
      if (m.code != kMsgRprt) continue;
      if (m.param1 == kRptPermOutput) {
        EXPECT_LE(m.report.text.size(), 2047u);
        output += m.report.text;
        ++chunks;
        // No output chunk may arrive once a closing report has been seen.
        EXPECT_TRUE(tail.empty());
      } else {
        tail.push_back(m.param1);
        if (m.param1 == kRptPermFailed) {
          EXPECT_EQ(m.report.status, uint32_t(row.status));
        }
      }
    }
    EXPECT_EQ(tail, row.tail);
    // The std::string makes this compare the characters, not the two pointers.
    if (row.server == std::string(BW_FILETESTS_SERVER)) {
      EXPECT_TRUE(output.empty());
    } else {
      const std::string first = "repairPermissions " + v + "\n";
      EXPECT_EQ(output.substr(0, first.size()), first);
      EXPECT_EQ(output.size(), first.size() + row.outputBytes);
      // 5000 bytes plus the first line exceed two full chunks (2 x 2047 = 4094), so at least three
      // are needed.
      if (row.outputBytes > 2047) {
        EXPECT_GE(chunks, 3u);
      }
    }
  }
}

TEST(FileTestsPermissions, ACancelKillsOnlyTheToolAndStillCompletes) {
  TmpfsDir volume;
  MakeSystemVolume(volume.Path());
  WriteFile(volume / ".standin", "bytes 100\nhang\n");
  ServerSession s(BW_FILETESTS_SERVER_TEST_BUILD);
  ASSERT_EQ(s.startStatus, 0);
  // Sent directly rather than through Run, because the test must act while the tool is still
  // hanging.
  ASSERT_EQ(s.Send(kMsgStrt, 0, kTestRepairPermissions, volume.Path()), 0);
  // Wait for the first output, then cancel.
  for (int i = 0; i < 200 && s.Reports(kRptPermOutput).empty(); ++i) RunLoopRunInMode(kRunLoopDefaultMode, 0.05, false);
  // Output proves the tool was already running, so the stop below meets a live process.
  ASSERT_FALSE(s.Reports(kRptPermOutput).empty());
  ASSERT_EQ(FileTestsCommStop(&s.link, nullptr), 0);
  ASSERT_TRUE(s.WaitForDone(1, 20));
  EXPECT_EQ(s.recorder.doneStatus, 0);
  std::vector<uint32_t> tail;
  for (uint32_t c : s.Sequence())
    if (c != kRptPermOutput && c != kMsgProg && c != kMsgStat) tail.push_back(c);
  // The cancelled run still reports completion first, and kRptPermFailed must not appear although
  // the tool was killed.
  EXPECT_EQ(tail, (std::vector<uint32_t>{kRptPermComplete, kRptCancelled, kMsgDone}));
  // The server itself goes on.
  EXPECT_TRUE(FileTestsCommPing(nullptr, nullptr));
  EXPECT_FALSE(s.link.serverEnded);
}

}  // namespace
