// Points the host's memory statistics at a file of the test's own, so that a test can make
// the machine look short of memory, and turns the memory check on and off around it.
#pragma once
#include <cstdint>
#include <string>

#include "core/MemoryPool.h"
#include "TempDir.h"
#include "VirtualMemory.h"

namespace bwtest {

class SimulatedHostMemory {
 public:
  SimulatedHostMemory() = default;
  ~SimulatedHostMemory() {
    gCheckMemory = false;
    SetHostMemoryStatisticsPath(nullptr);
  }
  SimulatedHostMemory(const SimulatedHostMemory&) = delete;
  SimulatedHostMemory& operator=(const SimulatedHostMemory&) = delete;

  // The statistics file holds exactly this text.
  void SetStatistics(const std::string& text) {
    WriteFileBytes(mStats, text);
    SetHostMemoryStatisticsPath(mStats.c_str());
  }
  // Statistics that report this much available memory (in whole KiB, as the kernel does).
  void SetAvailableBytes(uint64_t bytes) {
    SetStatistics("MemTotal:       99999999 kB\nMemFree:            1000 kB\nMemAvailable:   " +
                  std::to_string(bytes / 1024) + " kB\n");
  }
  // Statistics that cannot be read at all.
  void SetMissing() { SetHostMemoryStatisticsPath((mDir / "missing").c_str()); }

 private:
  TempDir mDir;
  std::string mStats = mDir / "meminfo";
};

}  // namespace bwtest
