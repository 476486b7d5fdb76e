// Facts about this computer for a report's system information: memory, memory activity,
// privileges, how the system was started, the kernel, the system's name, the model and its
// serial number. Every fact that cannot be read is left absent.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

struct SystemFacts {
  std::optional<uint64_t> installedMemory;  // bytes: online memory blocks, else MemTotal
  std::optional<uint64_t> userMemory;       // bytes: MemTotal
  std::optional<uint64_t> freeMemory;       // bytes: MemFree
  std::optional<uint64_t> pageIns;          // pgpgin of /proc/vmstat
  std::optional<uint64_t> pageOuts;         // pgpgout
  bool runningAsRoot = false;
  std::optional<bool> networkBoot;          // the root file system is NFS
  std::string kernelVersion;                // /proc/version on one line; empty: unknown
  std::string systemVersion;                // PRETTY_NAME of os-release; empty: unknown
  std::string model;                        // the firmware's product name; empty: unknown
  std::string serialNumber;                 // readable by root only; empty: unknown
};

// The facts of this computer. root replaces "/" before /sys, /proc and /etc (tests); with a
// root the process's own user is still what it is.
SystemFacts ReadSystemFacts(const std::string& root = std::string());
