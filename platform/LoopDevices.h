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

class LoopAttachment {
 public:
  LoopAttachment() = default;
  ~LoopAttachment() { Detach(); }
  LoopAttachment(const LoopAttachment&) = delete;
  LoopAttachment& operator=(const LoopAttachment&) = delete;

  // Binds the regular file at imagePath to a free loop device (one lost to another process
  // between finding and binding it is given up for the next free one). 0, EINVAL for an
  // empty path, something not a regular file, or an attachment already held, or the errno
  // value of the failing call. With scanPartitions the kernel reads the image's partition
  // table and publishes its partitions (loop3p1, ...).
  int Attach(const std::string& imagePath, bool readOnly, bool scanPartitions = false);
  // Lets the device go and waits (about five seconds at most) until the kernel has released
  // the image, which happens on the last close of anyone still holding the device. 0 (also
  // when nothing is attached), or EBUSY when the image was still held when the wait ended;
  // the device then clears itself once its last holder closes it.
  int Detach();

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
