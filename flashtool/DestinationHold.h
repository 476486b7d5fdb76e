// The destination device held for one run: a lock that another Flashwright on the same device
// meets for the whole run, and an exclusive open (O_EXCL) whenever the device is neither mounted
// nor lent to one of the tool's own steps, so that a mount or a volume maker of another program
// is refused meanwhile. The tool's own mounts, erases, copies and header writes claim the
// device themselves: the exclusive open is let go while they run (Lend) and taken again after.
#pragma once
#include <string>

class DestinationHold {
 public:
  DestinationHold() = default;
  ~DestinationHold() { Release(); }
  DestinationHold(const DestinationHold&) = delete;
  DestinationHold& operator=(const DestinationHold&) = delete;

  // Takes the device of that kernel name: 0, EBUSY when another run holds it or (not mounted)
  // another program claims it, or the errno value of the open.
  int Take(const char* bsdName);
  // Lets the exclusive open go for a step of the tool's own (the lock stays).
  void Lend();
  // Takes the exclusive open again after a step, unless the device is mounted (the mount then
  // holds it). 0, or the errno value of a failed open (logged; the run goes on).
  int Reclaim();
  // Lets everything go.
  void Release();
  bool Locked() const { return mLockFD >= 0; }
  bool Claimed() const { return mClaimFD >= 0; }

 private:
  std::string mPath;
  int mLockFD = -1;
  int mClaimFD = -1;
};

// Lends the hold (when there is one) for its life.
class LentDestination {
 public:
  explicit LentDestination(DestinationHold* hold) : mHold(hold) {
    if (mHold) mHold->Lend();
  }
  ~LentDestination() {
    if (mHold) mHold->Reclaim();
  }
  LentDestination(const LentDestination&) = delete;
  LentDestination& operator=(const LentDestination&) = delete;

 private:
  DestinationHold* mHold;
};
