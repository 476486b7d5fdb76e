// Loop devices over image files: a free device bound to a regular file, read-write or
// read-only, for as long as the attachment lives. The device is marked to clear itself on
// its last close and the attachment holds it open, so a process that ends without detaching
// leaves no device behind.
#pragma once
#include <cstdint>
#include <string>

// The kernel name of an attached loop device ("loop3") whose backing file is the file with
// that device and inode number, other than the device named except; "" when there is none.
// A device is matched by the backing file sysfs names or, for a file renamed or out of this
// process's view, by the device and inode the loop device itself reports. An image attached
// elsewhere may be mounted or held there: callers do not attach and rewrite it under it.
std::string LoopDeviceBackedBy(uint64_t fileDevice, uint64_t fileInode, const std::string& except = {});
// The backing file the kernel reports for the loop device of that kernel name ("loop3"), as
// the path it was reached by (with " (deleted)" behind it once removed); "" when the name is
// no attached loop device.
std::string LoopDeviceBackingFile(const std::string& name);
// Whether reads of the block device of that kernel name reach a file of the file system with
// that device number: the device itself or any device it rests on (the disk of a partition,
// the devices under a mapped or RAID device) is a loop device over a file of it. The walk
// ends after a bounded number of devices; a device that cannot be looked at counts as none.
bool BlockDeviceReadsFileSystem(const std::string& name, uint64_t fileSystemDevice);

class LoopAttachment {
 public:
  LoopAttachment() = default;
  ~LoopAttachment() { Detach(); }
  LoopAttachment(const LoopAttachment&) = delete;
  LoopAttachment& operator=(const LoopAttachment&) = delete;

  // Binds the regular file at imagePath to a free loop device (one lost to another process
  // between finding and binding it is given up for the next free one). 0, EINVAL for an
  // empty path, something not a regular file, or an attachment already held, or the errno
  // value of the failing call. With directIO the device's reads reach the image without
  // passing through the image's page cache (the kernel serves them buffered when the image's
  // file system cannot take direct I/O); with scanPartitions the kernel reads the image's
  // partition table and publishes its partitions (loop3p1, ...).
  int Attach(const std::string& imagePath, bool readOnly, bool directIO = false, bool scanPartitions = false);
  // Lets the device go and waits (about five seconds at most) until the kernel has released
  // the image, which happens on the last close of anyone still holding the device. 0 (also
  // when nothing is attached), or EBUSY when the image was still held when the wait ended;
  // the device then clears itself once its last holder closes it.
  int Detach();
  // Lets the device go without waiting: it clears itself now, or on the last close of anyone
  // still holding it. Name() keeps naming it so that IsReleased can tell when that happened.
  void Release();
  // After Release: whether the kernel has let the image go (also true when nothing was
  // attached).
  bool IsReleased() const;
  // Drops the device's cached data, so that later reads reach the image. 0 or the errno value
  // (EBADF when nothing is attached).
  int DropCachedData() const;

  bool IsAttached() const { return mFD >= 0; }
  // The kernel name of the device ("loop3"); empty when nothing is attached.
  const std::string& Name() const { return mName; }
  // Its node ("/dev/loop3").
  std::string Path() const { return mName.empty() ? std::string() : "/dev/" + mName; }

 private:
  int mFD = -1;
  std::string mName;
  std::string mBackingFile;  // as the kernel reports it, to tell a reuse of the device
};
