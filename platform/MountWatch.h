// Mount and unmount events of the running system, from libmount's monitor of the kernel's
// mount table: a descriptor a run loop can poll, and on each change the mounts that came and
// went since the last look (matched by the kernel's mount ID, so a volume mounted again on the
// same folder counts as gone and come).
#pragma once

#include <memory>
#include <vector>

#include "DiskArbitration.h"

struct MountEvent {
  bool mounted = false;    // true: a new mount; false: the mount went away
  MountTableEntry entry;   // the mount as the table shows (or showed) it
};

class MountWatch {
 public:
  MountWatch();
  ~MountWatch();
  MountWatch(const MountWatch&) = delete;
  MountWatch& operator=(const MountWatch&) = delete;

  // Starts watching and takes the table as it is now. 0 or an errno value.
  int Start();
  // The descriptor that becomes readable when the table may have changed (-1 before Start).
  int Descriptor() const;
  // Takes the monitor's pending notices and appends the mounts that came and went since the
  // last look. 0 or an errno value (the events found so far stay).
  int Collect(std::vector<MountEvent>* events);
  // Waits at most timeoutMilliseconds for a change, then collects. 0, ETIMEDOUT when nothing
  // changed in time, or an errno value.
  int WaitAndCollect(int timeoutMilliseconds, std::vector<MountEvent>* events);

 private:
  struct State;
  std::unique_ptr<State> mState;
};
