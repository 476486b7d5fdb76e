// A block device with faults on demand: an image file served through the bwfaultydisk FUSE
// tool and attached to a loop device. The tool is told which transfers to fail, slow down
// or garble, and reports every transfer that reached it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LoopDevice.h"
#include "SkipReasons.h"
#include "TempDir.h"

namespace bwtest {

struct DiskTransfer {
  char kind = 0;         // 'R' read, 'W' write; 'r' / 'w' when the tool failed it
  uint64_t offset = 0;   // bytes from the start of the image
  uint64_t length = 0;
};

class FaultyDisk {
 public:
  // Serves imagePath (which stays the backing store) and attaches it. Throws when the tool
  // cannot be started or the loop device cannot be made.
  explicit FaultyDisk(const std::string& imagePath, LoopOptions options = {});
  ~FaultyDisk();
  FaultyDisk(const FaultyDisk&) = delete;
  FaultyDisk& operator=(const FaultyDisk&) = delete;

  std::string Name() const { return mLoop->Name(); }   // the loop device's kernel name

  // Fault rules (byte ranges of the image); count -1 is every time.
  void FailReads(uint64_t offset, uint64_t length, int count);
  void FailWrites(uint64_t offset, uint64_t length, int count);
  void DelayReads(uint64_t offset, uint64_t length, int milliseconds);
  void DelayWrites(uint64_t offset, uint64_t length, int milliseconds);
  void GarbleReads(uint64_t offset, uint64_t length, int count);
  // Lets the next count writes through, then fails every write (a disk that died there).
  void FailWritesAfter(uint64_t count);
  void ClearFaults();

  // Forgets the transfers seen so far; Transfers() lists those since.
  void ResetTransfers();
  std::vector<DiskTransfer> Transfers() const;
  // Transfers of one kind that touch the byte range.
  int CountTransfers(char kind, uint64_t offset, uint64_t length) const;

  // Whether the tool can run here (FUSE and loop devices); *why says why not.
  static bool Available(std::string* why);

 private:
  void Command(const std::string& text) const;

  TempDir mDir;
  std::string mMountPoint;
  int mToolPid = -1;
  std::unique_ptr<LoopDevice> mLoop;
};

// Skips the running test when faulty disks cannot be made here.
#define BW_REQUIRE_FAULTY_DISK()                                   \
  do {                                                             \
    std::string bwWhyNot_;                                         \
    if (!::bwtest::FaultyDisk::Available(&bwWhyNot_))              \
      GTEST_SKIP() << ::bwtest::kSkipNeedsFuse << ": " << bwWhyNot_; \
  } while (0)

}  // namespace bwtest
