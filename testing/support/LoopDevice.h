// A loop device over an image file for the lifetime of the object.
#pragma once
#include <sys/types.h>

#include <string>

#include "SkipReasons.h"

namespace bwtest {

struct LoopOptions {
  bool readOnly = false;
  bool sector4096 = false;   // losetup --sector-size 4096
  bool partitions = false;   // scan the partition table (loopNpM devices)
};

class LoopDevice {
 public:
  LoopDevice(const std::string& imagePath, LoopOptions options = {});
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& Path() const { return mPath; }   // "/dev/loop3"
  std::string Name() const;                           // "loop3"
  // Kernel name of partition n ("loop3p2"); waits briefly for the node to appear.
  std::string PartitionName(int n) const;

  // The device was given another image (LOOP_CHANGE_FD): it is that image the device is
  // detached from at the end.
  void ServesImageNow(const std::string& imagePath);

  // Whether loop devices can be used here; *why says why not.
  static bool Available(std::string* why);

 private:
  // Whether the device still serves this object's image: a device found let go already may
  // have been taken by another test since, and must then be left alone.
  bool StillServesImage() const;
  // Detaches the device if it still serves this object's image: 1 done, 0 refused for now
  // (try again), -1 not this object's device any more.
  int DetachIfOwn() const;

  std::string mPath;
  dev_t mImageDevice = 0;
  ino_t mImageInode = 0;
};

// Skips the running test when loop devices (root) are not available.
#define BW_REQUIRE_LOOP_DEVICES()                                  \
  do {                                                             \
    std::string bwWhyNot_;                                         \
    if (!::bwtest::LoopDevice::Available(&bwWhyNot_))              \
      GTEST_SKIP() << ::bwtest::kSkipNeedsLoopDevices << ": " << bwWhyNot_; \
  } while (0)

// Skips the running test when not running as root.
#define BW_REQUIRE_ROOT()                                          \
  do {                                                             \
    if (geteuid() != 0) GTEST_SKIP() << ::bwtest::kSkipNeedsRoot << ": not root"; \
  } while (0)

}  // namespace bwtest
