// A test suite of the drive code that reads and writes devices: every raw transfer goes
// through the real (hurried) rebuild server, started once for the suite as the global link;
// loop devices and the volume tools are needed.
#pragma once
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HurriedRunLoopClock.h"
#include "LoopDevice.h"
#include "MessagePort.h"
#include "PlixServerComm.h"
#include "RootServerLaunch.h"
#include "RunLoopClock.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace bwtest {

// The suite shares one folder, clock and server among its tests, held in static members. A null
// dir means that the setup gave up early, and SetUp() turns that into a skip for each test.
class RealServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || !LoopDevice::Available(nullptr)) return;
    if (!HaveProgram("sfdisk") || !HaveProgram("mkfs.hfsplus") || !HaveProgram("mkfs.ext4"))
      return;
    dir = new TempDir;
    // Both variables must be set before the server starts, as it inherits this environment. Its
    // factor of "100" matches the clock below, so both sides run at the same speed.
    setenv(kMessagePortRuntimeFolderVariable, (*dir / "run").c_str(), 1);
    setenv(kServerClockFactorVariable, "100", 1);
    clock = new HurriedRunLoopClock(100);
    SetRunLoopClock(clock);
    link = new PlixServerComm;
    ServerCommOptions options;
    options.serverPath = BW_HURRIED_SERVER_PATH;
    options.inheritEnvironment = true;
    options.serverOutputPath = *dir / "server.log";
    ServerCommInit(link, &controller, options);
    serverStatus = ServerCommStart(link, nullptr);
  }
  // Undoes the setup from the last step back: the link goes while the clock and the folder with
  // the server's log still exist.
  static void TearDownTestSuite() {
    if (link) {
      ServerCommDispose(link);
      delete link;
      link = nullptr;
    }
    // The global clock is taken back before the object is deleted, so nothing can reach it through
    // the old pointer.
    SetRunLoopClock(nullptr);
    delete clock;
    clock = nullptr;
    unsetenv(kServerClockFactorVariable);
    unsetenv(kMessagePortRuntimeFolderVariable);
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    if (!dir) GTEST_SKIP() << kSkipNeedsVolumeTools << ": sfdisk, mkfs.hfsplus or mkfs.ext4 missing";
    ASSERT_EQ(serverStatus, 0) << ReadFileBytes(*dir / "server.log");
  }

  static std::string Image(const std::string& name, size_t bytes) {
    const std::string path = *dir / name;
    std::filesystem::remove(path);
    WriteFileBytes(path, std::string(bytes, '\0'));
    return path;
  }
  // A failing ASSERT leaves this helper and not the calling test, which goes on with the failure
  // recorded.
  static void Run(const std::vector<std::string>& argv, const std::string& input = {}) {
    const CommandResult r = RunCommand(argv, input);
    ASSERT_EQ(r.exitCode, 0) << argv[0] << ": " << r.err;
  }

  static inline TempDir* dir = nullptr;
  static inline HurriedRunLoopClock* clock = nullptr;
  static inline BundleController controller;
  static inline PlixServerComm* link = nullptr;
  static inline int32_t serverStatus = -1;
};

}  // namespace bwtest
