// Four threads requesting from the real (hurried) rebuild server at once, for a while, over the
// one link: each gets its own replies. Every sector of the loop device holds its own number;
// each thread reads its own sectors with a length of its own, and two of them ask for the
// device's geometry between reads, so that a reply handed to the wrong thread shows as a wrong
// length, a wrong sector or a wrong kind of answer.
//
// It runs for 20 seconds; BW_SERVER_THREADS_SECONDS asks for longer (or shorter) runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HurriedRunLoopClock.h"
#include "LoopDevice.h"
#include "PlixServerComm.h"
#include "RebuildLinkTarget.h"
#include "RootServerLaunch.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "TempDir.h"
#include "protocol/ServerProtocol.h"

namespace {

double RunSeconds() {
  const char* text = getenv("BW_SERVER_THREADS_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0;
  return seconds > 0 ? seconds : 20;
}

constexpr uint32_t kSectors = 256;
constexpr int kThreads = 4;
constexpr uint32_t kSectorsPerThread = kSectors / kThreads;

}  // namespace

TEST(ServerCommThreads, FourThreadsEachGetTheirOwnRepliesForAWhile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the server";
  BW_REQUIRE_LOOP_DEVICES();
  bwtest::TempDir dir;
  setenv(kMessagePortRuntimeFolderVariable, (dir / "run").c_str(), 1);
  setenv(bwtest::kServerClockFactorVariable, "100", 1);
  const std::string image = dir / "sectors.img";
  {
    std::ofstream out(image, std::ios::binary);
    for (uint32_t s = 0; s < kSectors; ++s) {
      const std::vector<char> sector(512, static_cast<char>(s));
      out.write(sector.data(), sector.size());
    }
  }
  bwtest::LoopDevice loop(image);
  const std::string device = loop.Name();

  bwtest::HurriedRunLoopClock clock{100};
  SetRunLoopClock(&clock);
  bwtest::BundleController controller;
  ServerCommOptions options;
  options.serverPath = BW_HURRIED_SERVER_PATH;
  options.inheritEnvironment = true;
  options.serverOutputPath = dir / "server.log";
  PlixServerComm link;
  ServerCommInit(&link, &controller, options);
  ASSERT_EQ(ServerCommStart(&link, nullptr), 0) << bwtest::ReadFileBytes(dir / "server.log");

  const double seconds = RunSeconds();
  const double end = MonotonicSeconds() + seconds;
  std::atomic<int> done{0};
  struct Tally {
    int requests = 0, wrong = 0;
    std::string first;
  };
  std::vector<Tally> tallies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Tally& tally = tallies[t];
      auto wrong = [&](const std::string& what) {
        if (tally.wrong++ == 0) tally.first = what;
      };
      // Thread t reads t + 1 sectors at a time from its own quarter.
      const uint32_t count = static_cast<uint32_t>(t + 1);
      std::vector<uint8_t> buffer(count * 512 + 512);
      for (uint32_t i = 0; MonotonicSeconds() < end; ++i) {
        const uint32_t first = t * kSectorsPerThread + (i * 7) % (kSectorsPerThread - count + 1);
        std::fill(buffer.begin(), buffer.end(), 0xEE);
        const int32_t status = ServerCommReadBlocks(&link, device.c_str(), first, count * 512, buffer.data(), 0, 0);
        ++tally.requests;
        if (status != 0) {
          wrong("read status " + std::to_string(status));
        } else {
          for (uint32_t s = 0; s < count; ++s)
            if (std::count(buffer.begin() + s * 512, buffer.begin() + (s + 1) * 512, static_cast<uint8_t>(first + s)) !=
                512) {
              wrong("sector " + std::to_string(first + s) + " read wrong");
              break;
            }
          // Nothing beyond the request is written.
          if (std::count(buffer.begin() + count * 512, buffer.end(), 0xEE) != 512) wrong("past the request");
        }
        if (t % 2 == 1) {
          uint32_t blockSize = 0;
          uint64_t blockCount = 0;
          const int32_t info = ServerCommGetDeviceInfo(&link, device.c_str(), &blockSize, &blockCount);
          ++tally.requests;
          if (info != 0 || blockSize != 512 || blockCount != kSectors)
            wrong("device info " + std::to_string(info) + " " + std::to_string(blockSize) + " " +
                  std::to_string(blockCount));
        }
      }
      done.fetch_add(1);
    });
  }
  // The receiving port stays served meanwhile.
  while (done.load() < kThreads) RunLoopRunInMode(kRunLoopDefaultMode, 0.01, false);
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(tallies[t].wrong, 0) << "thread " << t << " of " << tallies[t].requests << ": " << tallies[t].first;
    EXPECT_GT(tallies[t].requests, 10) << "thread " << t;
  }
  EXPECT_TRUE(ServerCommPing(nullptr, nullptr));
  ServerCommDispose(&link);
  SetRunLoopClock(nullptr);
  unsetenv(bwtest::kServerClockFactorVariable);
  unsetenv(kMessagePortRuntimeFolderVariable);
}
