// The mount watch over libmount's mnt_monitor and the mount table.
#include "MountWatch.h"

#include <libmount/libmount.h>
#include <poll.h>

#include <cerrno>
#include <map>

struct MountWatch::State {
  libmnt_monitor* monitor = nullptr;
  std::map<int, MountTableEntry> known;  // by mount ID
};

MountWatch::MountWatch() : mState(std::make_unique<State>()) {}

MountWatch::~MountWatch() {
  if (mState->monitor) mnt_unref_monitor(mState->monitor);
}

int MountWatch::Start() {
  if (mState->monitor) return 0;
  libmnt_monitor* monitor = mnt_new_monitor();
  if (!monitor) return ENOMEM;
  int r = mnt_monitor_enable_kernel(monitor, 1);
  if (r < 0 || mnt_monitor_get_fd(monitor) < 0) {
    mnt_unref_monitor(monitor);
    return r < 0 ? -r : EIO;
  }
  std::vector<MountTableEntry> table;
  int status = ReadMountTable(&table);
  if (status != 0) {
    mnt_unref_monitor(monitor);
    return status;
  }
  mState->monitor = monitor;
  mState->known.clear();
  for (auto& e : table) mState->known[e.mountID] = e;
  return 0;
}

int MountWatch::Descriptor() const {
  return mState->monitor ? mnt_monitor_get_fd(mState->monitor) : -1;
}

int MountWatch::Collect(std::vector<MountEvent>* events) {
  if (!mState->monitor || !events) return EINVAL;
  // Drain every notice: the table itself is read once afterwards. Bounded, so a monitor that
  // keeps answering cannot hold the caller.
  for (int i = 0; i < 10000; ++i) {
    const char* file = nullptr;
    int type = 0;
    if (mnt_monitor_next_change(mState->monitor, &file, &type) != 0) break;
  }
  // The table may change while it is read; a read that fails is tried again, a few times.
  std::vector<MountTableEntry> table;
  int status = ReadMountTable(&table);
  for (int attempt = 0; attempt < 3 && status != 0; ++attempt) status = ReadMountTable(&table);
  if (status != 0) return status;
  std::map<int, MountTableEntry> now;
  for (auto& e : table) now[e.mountID] = e;
  // The kernel hands a freed mount ID to the next mount, so between two reads one ID may have
  // gone from one mount to another: an ID whose mount differs counts as one gone and one come.
  auto same = [](const MountTableEntry& a, const MountTableEntry& b) {
    return a.target == b.target && a.source == b.source && a.device == b.device &&
           a.fileSystemType == b.fileSystemType;
  };
  for (const auto& [id, entry] : mState->known) {
    auto found = now.find(id);
    if (found == now.end() || !same(found->second, entry)) events->push_back(MountEvent{false, entry});
  }
  for (const auto& [id, entry] : now) {
    auto found = mState->known.find(id);
    if (found == mState->known.end() || !same(found->second, entry)) events->push_back(MountEvent{true, entry});
  }
  mState->known = std::move(now);
  return 0;
}

int MountWatch::WaitAndCollect(int timeoutMilliseconds, std::vector<MountEvent>* events) {
  int fd = Descriptor();
  if (fd < 0 || !events) return EINVAL;
  pollfd p{fd, POLLIN, 0};
  int r = poll(&p, 1, timeoutMilliseconds);
  if (r < 0) return errno == EINTR ? ETIMEDOUT : errno;
  if (r == 0) return ETIMEDOUT;
  size_t before = events->size();
  int status = Collect(events);
  if (status != 0) return status;
  return events->size() == before ? ETIMEDOUT : 0;
}
