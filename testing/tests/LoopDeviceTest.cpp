// The tests' loop devices: a device let go before its owner ends is never taken from the test
// that has it now.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "LoopDevice.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace {

using bwtest::LoopDevice;
using bwtest::RunCommand;
using bwtest::TempDir;

std::string BackingFile(const std::string& name) {
  const bwtest::CommandResult r = RunCommand({"cat", "/sys/block/" + name + "/loop/backing_file"});
  return r.exitCode == 0 ? r.out.substr(0, r.out.find('\n')) : std::string();
}

TEST(TestLoopDevice, ADeviceLetGoEarlyIsNotDetachedFromItsNextOwner) {
  BW_REQUIRE_LOOP_DEVICES();
  TempDir dir;
  bwtest::CreateSparseFile(dir / "first.img", 1 << 20);
  bwtest::CreateSparseFile(dir / "second.img", 1 << 20);
  auto first = std::make_unique<LoopDevice>(dir / "first.img");
  const std::string name = first->Name();
  // The second image's device is let go at the end, whatever happens before.
  struct Release {
    std::string name;
    std::string image;
    ~Release() {
      for (int attempt = 0; attempt < 20 && BackingFile(name) == image; ++attempt) {
        RunCommand({"losetup", "--detach", "/dev/" + name});
        if (BackingFile(name) == image) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  } release{name, dir / "second.img"};
  // Let go by someone else, then taken by the next test under the same name.
  ASSERT_EQ(RunCommand({"losetup", "--detach", first->Path()}).exitCode, 0);
  const bwtest::CommandResult taken = RunCommand({"losetup", first->Path(), dir / "second.img"});
  // Another process may take the free device first: then there is nothing to check.
  if (taken.exitCode != 0) return;
  first.reset();
  EXPECT_EQ(BackingFile(name), dir / "second.img");
}

}  // namespace
