// The host's memory figures from statistics files, pages from the kernel, and power assertions'
// arguments.
#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(VirtualMemory, WholeLargePagesAreAlignedZeroFilledAndGivenBack) {
  const size_t large = VMLargePageSize();
  uint32_t pageSize = 0;
  ASSERT_EQ(HostPageSize(&pageSize), 0);
  // Whole large pages (when the host has them) and a size that is not.
  const size_t sizes[] = {large != 0 ? 2 * large : 2u << 20, 3 * size_t(pageSize)};
  for (size_t bytes : sizes) {
    SCOPED_TRACE(bytes);
    auto* p = static_cast<uint8_t*>(VMAllocate(bytes));
    ASSERT_NE(p, nullptr);
    if (large != 0 && bytes % large == 0) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % large, 0u);
    }
    for (size_t at = 0; at < bytes; at += pageSize) {
      ASSERT_EQ(p[at], 0) << at;
      p[at] = 0x5A;
    }
    p[bytes - 1] = 0xA5;
    EXPECT_EQ(VMDeallocate(p, bytes), 0);
  }
  EXPECT_EQ(VMAllocate(0), nullptr);
}

}  // namespace
