// Reading another process's memory: a process held by a pidfd and read through
// process_vm_readv, and the readable ranges of its address space from /proc/PID/maps.
//
// The process id alone can be reused once the process ends; the pidfd taken when the process
// is opened cannot. After every read the pidfd is polled: a read that raced the process's exit
// (and so may have reached a newcomer under the same id) fails.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class ProcessMemory {
 public:
  ProcessMemory() = default;
  ~ProcessMemory() { Close(); }
  ProcessMemory(const ProcessMemory&) = delete;
  ProcessMemory& operator=(const ProcessMemory&) = delete;

  // Takes a pidfd for pid. 0, EINVAL for a pid of 0 or less, or the errno value of pidfd_open
  // (ESRCH: no such process).
  int Open(int32_t pid);
  void Close();
  bool IsOpen() const { return mPidFD >= 0; }
  int32_t Pid() const { return mPid; }
  // Whether the process has ended (or nothing is open).
  bool HasExited() const;

  // Reads length bytes at address in the process. 0 when every byte was read while the
  // process lived; EFAULT when any byte is not readable there, ESRCH when the process has
  // ended (also when it ended during the read), EBADF when nothing is open, else the errno
  // value of process_vm_readv. A length of 0 reads nothing and answers as the process is.
  int Read(uint64_t address, void* buffer, size_t length) const;

 private:
  int mPidFD = -1;
  int32_t mPid = 0;
};

// The readable ranges of a process's address space as /proc/PID/maps lists them at one time,
// adjacent ranges joined.
class ProcessReadableRanges {
 public:
  // Reads the maps of the process held by memory; the process must still be alive once the
  // list is read (ESRCH otherwise, as the list may then belong to another process). 0, EBADF
  // when memory is not open, or the errno value of reading the list.
  int Load(const ProcessMemory& memory);
  // Whether [address, address + length) lies wholly inside readable ranges. A length of 0 is
  // inside when address is; a range that wraps the address space never is.
  bool Contains(uint64_t address, uint64_t length) const;
  size_t RangeCount() const { return mRanges.size(); }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> mRanges;  // [first, end), ascending, disjoint
};
