// Another process's memory through a pidfd, process_vm_readv and /proc/PID/maps.
#include "ProcessMemory.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Lines of /proc/PID/maps read before the list is taken as hostile: the kernel's own limit on
// mappings per process (vm.max_map_count) is 65530 by default; a process that raised it still
// has its first ranges checked, and ranges past this many count as unreadable.
constexpr size_t kMaxMapLines = 1u << 22;

}  // namespace

int ProcessMemory::Open(int32_t pid) {
  Close();
  if (pid <= 0) return EINVAL;
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return errno != 0 ? errno : ESRCH;
  mPidFD = fd;
  mPid = pid;
  return 0;
}

void ProcessMemory::Close() {
  if (mPidFD >= 0) close(mPidFD);
  mPidFD = -1;
  mPid = 0;
}

bool ProcessMemory::HasExited() const {
  if (mPidFD < 0) return true;
  pollfd p{mPidFD, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A pidfd turns readable when its process ends; a poll that fails tells nothing good.
  return n != 0;
}

int ProcessMemory::Read(uint64_t address, void* buffer, size_t length) const {
  if (mPidFD < 0) return EBADF;
  if (length > static_cast<size_t>(std::numeric_limits<ssize_t>::max()) ||
      (length > 0 && address > std::numeric_limits<uint64_t>::max() - (length - 1)) ||
      address > std::numeric_limits<uintptr_t>::max()) {
    return EFAULT;
  }
  size_t done = 0;
  while (done < length) {
    iovec local{static_cast<char*>(buffer) + done, length - done};
    iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address + done)), length - done};
    ssize_t n = process_vm_readv(static_cast<pid_t>(mPid), &local, 1, &remote, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      if (HasExited()) return ESRCH;
      return error == ESRCH ? ESRCH : (error != 0 ? error : EFAULT);
    }
    if (n == 0) return HasExited() ? ESRCH : EFAULT;
    done += static_cast<size_t>(n);
  }
  // The id may have been taken by another process between the exit and the read.
  return HasExited() ? ESRCH : 0;
}

int ProcessReadableRanges::Load(const ProcessMemory& memory) {
  mRanges.clear();
  if (!memory.IsOpen()) return EBADF;
  char path[64];
  snprintf(path, sizeof path, "/proc/%" PRId32 "/maps", memory.Pid());
  FILE* f = fopen(path, "re");
  if (!f) {
    const int error = errno;
    return memory.HasExited() || error == 0 ? ESRCH : error;
  }
  char* line = nullptr;
  size_t capacity = 0;
  size_t lines = 0;
  int status = 0;
  while (lines < kMaxMapLines && getline(&line, &capacity, f) >= 0) {
    ++lines;
    char* end = nullptr;
    errno = 0;
    const unsigned long long first = strtoull(line, &end, 16);
    if (errno != 0 || end == line || *end != '-') continue;
    const char* second = end + 1;
    const unsigned long long last = strtoull(second, &end, 16);
    if (errno != 0 || end == second || *end != ' ' || last <= first) continue;
    if (end[1] != 'r') continue;
    mRanges.emplace_back(first, last);
  }
  if (ferror(f)) status = EIO;
  free(line);
  fclose(f);
  if (status == 0 && memory.HasExited()) status = ESRCH;
  if (status != 0) {
    mRanges.clear();
    return status;
  }
  std::sort(mRanges.begin(), mRanges.end());
  // Join ranges that touch or overlap, so a span across neighbouring mappings is one range.
  std::vector<std::pair<uint64_t, uint64_t>> joined;
  for (const auto& range : mRanges) {
    if (!joined.empty() && range.first <= joined.back().second) {
      joined.back().second = std::max(joined.back().second, range.second);
    } else {
      joined.push_back(range);
    }
  }
  mRanges = std::move(joined);
  return 0;
}

bool ProcessReadableRanges::Contains(uint64_t address, uint64_t length) const {
  if (length > 0 && address > std::numeric_limits<uint64_t>::max() - (length - 1)) return false;
  // The last range starting at or before address.
  auto after = std::upper_bound(mRanges.begin(), mRanges.end(), address,
                                [](uint64_t a, const std::pair<uint64_t, uint64_t>& r) { return a < r.first; });
  if (after == mRanges.begin()) return false;
  const auto& range = *(after - 1);
  if (address >= range.second) return false;
  return length <= range.second - address;
}
