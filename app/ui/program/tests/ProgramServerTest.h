// The set-up the program's whole-rebuild tests share: a controller of the program with its
// rebuild observers, the hurried rebuild server started through a link of its own, a runtime
// folder inside the test's folder and the hurried run-loop clock.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "AppTestSupport.h"
#include "HurriedRunLoopClock.h"
#include "PlixServerComm.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "TempDir.h"
#include "app/core/PlixAppController.h"
#include "host/DiskArbClass.h"

namespace programtest {

// Turns the main thread (its run loop and Qt's events) until done() or a generous bound.
template <typename Done>
bool TurnUntil(Done done, double seconds = 120) {
  const double deadline = MonotonicSeconds() + seconds;
  while (!done()) {
    if (MonotonicSeconds() > deadline) return false;
    RunLoopRunInMode(kRunLoopDefaultMode, 0.02, true);
  }
  return true;
}

template <class Base = ::testing::Test>
class ProgramServerTest : public Base {
 protected:
  // The controller and its server; withMountSession also opens the process's mount session,
  // for tests whose volumes are mounted and unmounted.
  void StartProgramWithServer(bool withMountSession) {
    apptest::EnsureApplication();
    SetRunLoopClock(&mClock);
    setenv("BRINDLEWICK_RUNTIME_DIR", (mDir / "run").c_str(), 1);
    mkdir((mDir / "run").c_str(), 0700);
    if (withMountSession) {
      static DiskArbClass session;
      if (!session.HasSession()) session.Init();
    }
    mApp = std::make_unique<PlixAppController>();
    mApp->RegisterRebuildObservers();
    ServerCommOptions options;
    options.serverPath = BW_HURRIED_SERVER_PATH;
    options.bundlePath = BW_TEST_BUNDLE_DIR;
    options.inheritEnvironment = true;
    ServerCommInit(&mLink, mApp->RebuildServerController(), options);
    mLinkMade = true;
    ASSERT_EQ(ServerCommStart(&mLink, nullptr), 0);
  }
  // A rebuild the test left running is cancelled and waited for.
  void EndRunningRebuild() {
    if (mApp && mApp->rebuilderObject() != nullptr) {
      mApp->setCancelRequested(true);
      TurnUntil([&] { return mApp->rebuilderObject() == nullptr && !mApp->RebuildThreadRunning(); }, 60);
    }
  }

  bwtest::TempDir mDir;
  std::string mImage = mDir / "volume.img";
  bwtest::HurriedRunLoopClock mClock{20};
  std::unique_ptr<PlixAppController> mApp;
  PlixServerComm mLink;
  bool mLinkMade = false;
};

}  // namespace programtest
