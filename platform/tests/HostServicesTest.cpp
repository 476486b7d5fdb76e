// The host's memory figures from statistics files, whole pages from the kernel, and power
// assertions' arguments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "PowerAssertion.h"
#include "SkipReasons.h"
#include "TempDir.h"
#include "VMStatistics.h"
#include "VirtualMemory.h"

namespace {

TEST(VMStatistics, PageOutsAndAvailablePagesComeFromTheStatisticsFiles) {
  bwtest::TempDir dir;
  std::string vmstat = dir / "vmstat", meminfo = dir / "meminfo";
  bwtest::WriteFileBytes(vmstat, "nr_free_pages 10\npswpin 7\npswpout 12345\npgfault 99\n");
  bwtest::WriteFileBytes(meminfo, "MemTotal: 16000000 kB\nMemFree: 100 kB\nMemAvailable: 8192 kB\n");
  SetHostVMStatPath(vmstat.c_str());
  SetHostMemoryStatisticsPath(meminfo.c_str());
  uint32_t pageSize = 0;
  ASSERT_EQ(HostPageSize(&pageSize), 0);
  HostVMInfo info;
  EXPECT_EQ(HostVMStatistics(&info), 0);
  EXPECT_EQ(info.pageouts, 12345u);
  EXPECT_EQ(info.freePages, 8192u * 1024 / pageSize);

  bwtest::WriteFileBytes(vmstat, "nr_free_pages 10\n");
  EXPECT_EQ(HostVMStatistics(&info), ENODATA);
  SetHostVMStatPath((dir / "missing").c_str());
  EXPECT_EQ(HostVMStatistics(&info), ENOENT);

  SetHostVMStatPath(nullptr);
  SetHostMemoryStatisticsPath(nullptr);
  EXPECT_EQ(HostVMStatistics(&info), 0);
}

// Bytes of this process's mappings, from /proc/self/maps.
uint64_t MappedBytes() {
  FILE* f = fopen("/proc/self/maps", "re");
  if (!f) return 0;
  uint64_t total = 0;
  unsigned long long start = 0, end = 0;
  char line[512];
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "%llx-%llx", &start, &end) == 2) total += end - start;
  fclose(f);
  return total;
}

// Requests of a large page or more are placed on large-page boundaries (2 MB where the host
// names no large page) from a larger mapping: what is handed out is zero-filled and writable to
// its last byte, and giving it back leaves nothing of the larger mapping behind.
TEST(VirtualMemory, PagesAreZeroFilledAndGivenBackWhole) {
  const size_t large = VMLargePageSize() != 0 ? VMLargePageSize() : size_t{2} << 20;
  const size_t sizes[] = {1, 4096, large - 4096, large, large + 4096 + 17, 2 * large, 5 * large + 3};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    VMReleaseKeptPages();
    const uint64_t before = MappedBytes();
    for (int round = 0; round < 20; ++round) {
      auto* p = static_cast<uint8_t*>(VMAllocate(size));
      ASSERT_NE(p, nullptr);
      if (size >= large) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % large, 0u);
      }
      for (size_t at : {size_t{0}, size / 2, size - 1}) ASSERT_EQ(p[at], 0);
      for (size_t at : {size_t{0}, size / 2, size - 1}) p[at] = 0xA5;
      ASSERT_EQ(VMDeallocate(p, size), 0);
    }
    // Twenty rounds leaving even one page each behind would show.
    VMReleaseKeptPages();
    EXPECT_LT(MappedBytes(), before + 20 * 4096);
  }
  EXPECT_EQ(VMAllocate(0), nullptr);
}

// Large pages given back are kept for the next request of one large page: that request gets
// every byte cleared, whatever was written there, and no more than 16 are kept mapped however
// many come back (here from regions of several large pages and from unaligned ones).
TEST(VirtualMemory, KeptLargePagesComeBackClearedAndAreBounded) {
  const size_t large = VMLargePageSize() != 0 ? VMLargePageSize() : size_t{2} << 20;
  VMReleaseKeptPages();
  const uint64_t before = MappedBytes();
  std::vector<std::pair<uint8_t*, size_t>> regions;
  for (size_t size : {large, 3 * large, large + 4096 + 17, 5 * large + 3, 4 * large, large, 2 * large}) {
    auto* p = static_cast<uint8_t*>(VMAllocate(size));
    ASSERT_NE(p, nullptr);
    memset(p, 0xA5, size);
    regions.emplace_back(p, size);
  }
  for (int i = 0; i < 20; ++i) {
    auto* p = static_cast<uint8_t*>(VMAllocate(large * 3 / 2));  // not aligned: ordinary pages
    ASSERT_NE(p, nullptr);
    memset(p, 0x5A, large * 3 / 2);
    regions.emplace_back(p, large * 3 / 2);
  }
  for (auto [p, size] : regions) ASSERT_EQ(VMDeallocate(p, size), 0);
  EXPECT_LE(MappedBytes(), before + 16 * large + 20 * 4096);

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto* p = static_cast<uint8_t*>(VMAllocate(large));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % large, 0u);
    size_t nonZero = 0;
    for (size_t at = 0; at < large; ++at) nonZero += p[at] != 0;
    EXPECT_EQ(nonZero, 0u);
    memset(p, 0xC3, large);
    regions[round] = {p, large};
  }
  for (int round = 0; round < 20; ++round) ASSERT_EQ(VMDeallocate(regions[round].first, large), 0);
  VMReleaseKeptPages();
  EXPECT_LT(MappedBytes(), before + 20 * 4096);
}

TEST(PowerAssertion, OnlyTheNoIdleSleepAssertionAtFullLevelIsKnown) {
  uint32_t id = 77;
  EXPECT_EQ(PowerAssertionCreate("PreventSystemSleep", kPowerAssertionLevelOn, "test", &id), -EINVAL);
  EXPECT_EQ(PowerAssertionCreate(kPowerAssertionNoIdleSleep, 0, "test", &id), -EINVAL);
  EXPECT_EQ(PowerAssertionCreate(kPowerAssertionNoIdleSleep, kPowerAssertionLevelOn, "test", nullptr), -EINVAL);
  EXPECT_EQ(PowerAssertionRelease(123456), -EINVAL);
}

TEST(PowerAssertion, AnAssertionIsHeldUntilReleased) {
  if (access("/run/dbus/system_bus_socket", F_OK) != 0) GTEST_SKIP() << ::bwtest::kSkipNeedsLogindBus << ": no system bus on this machine";
  uint32_t id = 0;
  int32_t status = PowerAssertionCreate(kPowerAssertionNoIdleSleep, kPowerAssertionLevelOn, "test", &id);
  if (status != 0) GTEST_SKIP() << ::bwtest::kSkipNeedsLogindBus << ": the system bus has no login manager that takes inhibitor locks: " << status;
  EXPECT_NE(id, 0u);
  EXPECT_EQ(PowerAssertionRelease(id), 0);
  EXPECT_EQ(PowerAssertionRelease(id), -EINVAL);
}

}  // namespace
