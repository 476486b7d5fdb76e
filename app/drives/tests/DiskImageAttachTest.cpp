// Attaching and detaching disk images: raw images through the real server's 'MtDI' and
// detach, a device that never appears, and what the real server never answers (a password
// needed) from a scripted server.
#include <gtest/gtest.h>

#include <filesystem>

#include "DiskImageAttach.h"
#include "RealServerSuite.h"
#include "ScriptedRebuildServer.h"
#include "SharedLogCapture.h"
#include "host/MediaRegistry.h"
#include "volume/PartitionContent.h"

namespace {

class DiskImageServerTest : public bwtest::RealServerSuite {};

TEST_F(DiskImageServerTest, ARawImageIsAttachedFoundAndDetached) {
  const std::string image = Image("disk.img", 8 << 20);
  Run({"mkfs.hfsplus", "-v", "Image", image});
  char name[kBSDNameSize] = {};
  ASSERT_EQ(AttachDiskImage(image.c_str(), 0, name), 0);
  // With position 0, rfind can match at the start alone, so this is a prefix test: "loop3" passes,
  // while "xloop3" gives npos and fails.
  ASSERT_EQ(std::string(name).rfind("loop", 0), 0u) << name;
  char found[kBSDNameSize] = {};
  // The lookup is given the resolved path, while attach and detach take the path as Image returned
  // it. The two spellings differ when a folder on the way is a symbolic link.
  ASSERT_EQ(FindBSDNameForDiskImage(std::filesystem::canonical(image).c_str(), found), 0);
  EXPECT_STREQ(found, name);

  EXPECT_EQ(DetachDiskImage(image.c_str()), 0);
  EXPECT_EQ(FindBSDNameForDiskImage(std::filesystem::canonical(image).c_str(), found), kNoSuchEntryErr);
  // Not attached any more: nothing to do.
  EXPECT_EQ(DetachDiskImage(image.c_str()), 0);
  EXPECT_EQ(AttachDiskImage(nullptr, 0, name), kInvalidArgumentErr);
}

TEST_F(DiskImageServerTest, AnImageWhoseDeviceNeverAppearsAnswers2AfterThirtySeconds) {
  // A raw image without an HFS volume attaches, but no device that can hold HFS appears.
  const std::string image = Image("linux.img", 4 << 20);
  Run({"mkfs.ext4", "-q", "-F", image});
  char name[kBSDNameSize] = {};
  const int64_t start = CurrentRunLoopClock().WallSeconds();
  EXPECT_EQ(AttachDiskImage(image.c_str(), 0, name), kNoSuchEntryErr);
  // An early refusal would give the same status, so the time is checked too: by the run loop's
  // clock the attach must have waited at least 30 seconds before giving up.
  EXPECT_GE(CurrentRunLoopClock().WallSeconds() - start, 30);
  // The buffer started out zeroed, so an empty string shows that the failed attach left no
  // half-found name for the caller to use.
  EXPECT_STREQ(name, "");
  // The server lets its device go.
  const std::string loop = bwtest::RunCommand({"losetup", "-n", "-O", "NAME", "-j", image}).out;
  // losetup -j lists the loop devices backed by this file. A line here shows that the device
  // outlived the failed attach, so the test has to detach it by name.
  ASSERT_FALSE(loop.empty());
  const std::string device = loop.substr(0, loop.find('\n'));
  EXPECT_EQ(ServerCommRunTool(link, "/usr/bin/hdiutil", {"detach", device.c_str()}), 0);
}

TEST(DiskImagePassword, ThePromptComesOnlyAfterTheServerAsksAndACancelEndsTheAttach) {
  bwtest::TempDir dir;
  setenv(kMessagePortRuntimeFolderVariable, (dir / "run").c_str(), 1);
  // The destructor also runs when an ASSERT returns early. That matters because the prompt set
  // below captures locals of the loop body by reference and must not stay installed after this
  // test.
  struct Restore {
    ~Restore() {
      SetDiskImagePasswordPrompt(nullptr);
      unsetenv(kMessagePortRuntimeFolderVariable);
    }
  } restore;
  const std::string image = dir / "home.img";
  bwtest::WriteFileBytes(image, std::string(1 << 20, '\0'));

  // With a password the server sees two attach requests, the refused one and the repeat that
  // carries "secret". After a cancel there is no repeat, so the count stays at 1.
  const struct {
    const char* what;
    bool answer;           // what the prompt does: give "secret", or cancel
    StatusCode status;
    size_t attachRequests;
  } cases[] = {
      {"password given", true, 0, 2},
      {"prompt cancelled", false, kUserCanceledErr, 1},
  };
  for (const auto& c : cases) {
    bwtest::SharedLogCapture log("DrivesTests");
    int prompts = 0;
    SetDiskImagePasswordPrompt([&](const std::string& item, std::string* password) {
      ++prompts;
      EXPECT_EQ(item, image);
      if (c.answer) *password = "secret";
      return c.answer;
    });
    int attaches = 0;
    bwtest::ScriptedRebuildServer server(dir, [&attaches](uint32_t code, const MessageBytes&) {
      bwtest::ScriptedAction action;
      // The counter is raised after the comparison: the first request sees 0 and is told that a
      // password is needed, the second sees 1 and gets status 0.
      if (code == kMsgMtDI) action.reply = EncodeStatus(attaches++ == 0 ? kDiskImageNeedsPassword : 0);
      if (code == kMsgQUIT) action.reply = EncodeStatus(0);
      return action;
    });
    ASSERT_TRUE(server.Ready()) << c.what;
    PlixServerComm link;
    ServerCommInit(&link, nullptr);
    ASSERT_EQ(ServerCommCreateLocalPort(&link), 0);
    ServerCommUseServerProcess(&link, server.Pid());
    ASSERT_EQ(ServerCommConnect(&link), 0);
    EXPECT_EQ(AttachDiskImage(image.c_str(), 1, nullptr), c.status) << c.what;
    EXPECT_EQ(prompts, 1) << c.what;
    ServerCommDispose(&link);

    std::vector<MessageBytes> requests;
    for (const auto& m : server.Received())
      if (m.code == kMsgMtDI) requests.push_back(m.data);
    // A mismatch has to end the test here, since front() and back() on an empty vector are
    // undefined.
    ASSERT_EQ(requests.size(), c.attachRequests) << c.what;
    AttachDiskImageRequest first{}, last{};
    ASSERT_TRUE(DecodeRecord(requests.front(), &first));
    ASSERT_TRUE(DecodeRecord(requests.back(), &last));
    EXPECT_STREQ(first.mImagePath, image.c_str());
    EXPECT_STREQ(first.mPassword, "") << c.what;
    if (c.answer) {
      EXPECT_STREQ(last.mPassword, "secret") << c.what;
    }
    EXPECT_EQ(log.Text().find("hdiutil"), std::string::npos) << c.what << ": " << log.Text();
    // The password has to travel in the request, as checked above, but must not be written to the
    // log.
    EXPECT_EQ(log.Text().find("secret"), std::string::npos) << c.what;
  }
}

TEST(DiskImageDetach, AnImageThatIsNotAttachedSendsNothing) {
  bwtest::TempDir dir;
  setenv(kMessagePortRuntimeFolderVariable, (dir / "run").c_str(), 1);
  const std::string image = dir / "loose.img";
  bwtest::WriteFileBytes(image, std::string(1 << 20, '\0'));
  {
    bwtest::ScriptedRebuildServer server(dir, [](uint32_t code, const MessageBytes&) {
      bwtest::ScriptedAction action;
      action.reply = EncodeStatus(code == kMsgRTlW ? 1 : 0);
      return action;
    });
    ASSERT_TRUE(server.Ready());
    PlixServerComm link;
    ServerCommInit(&link, nullptr);
    ASSERT_EQ(ServerCommCreateLocalPort(&link), 0);
    ServerCommUseServerProcess(&link, server.Pid());
    ASSERT_EQ(ServerCommConnect(&link), 0);
    EXPECT_EQ(DetachDiskImage(image.c_str()), 0);
    ServerCommDispose(&link);
    // A status of 0 alone would not show that nothing was asked, so the messages the server
    // recorded are searched for the code as well.
    for (const auto& m : server.Received()) EXPECT_NE(m.code, kMsgRTlW);
  }
  unsetenv(kMessagePortRuntimeFolderVariable);
}

}  // namespace
