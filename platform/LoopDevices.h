// Loop devices over image files: a free device bound to a regular file, read-write or
// read-only, for as long as the attachment lives. The device is marked to clear itself on
// its last close and the attachment holds it open, so a process that ends without detaching
// leaves no device behind.
#pragma once
#include <string>

class LoopAttachment {
 public:
  LoopAttachment() = default;
  ~LoopAttachment() { Detach(); }
  LoopAttachment(const LoopAttachment&) = delete;
  LoopAttachment& operator=(const LoopAttachment&) = delete;

  // Binds the regular file at imagePath to a free loop device (one lost to another process
  // between finding and binding it is given up for the next free one). 0, EINVAL for an
  // empty path, something not a regular file, or an attachment already held, or the errno
  // value of the failing call.
  int Attach(const std::string& imagePath, bool readOnly);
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
