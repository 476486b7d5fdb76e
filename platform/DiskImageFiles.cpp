// Disk image signatures and the loop devices held on attached images.
#include "DiskImageFiles.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "IORegistry.h"
#include "LoopDevices.h"

namespace {

// Decides which files may be attached as raw disk images and keeps the loop devices made for them.
// ClassifyDiskImage judges a file by its signatures and then by its name, and hands out the device
// and inode that AttachHeldDiskImage later compares with the file behind the new loop device.
// Attached devices go into one process-wide list, which DetachHeldDiskImage and
// IsHeldDiskImageDevice search by the whole device's name. Partitions the kernel did not publish
// are added before a device joins that list.
bool HasRawImageName(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a folder, so "/a.img/disk" has no extension and is
  // refused.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string extension = path.substr(dot + 1);
  for (auto& c : extension) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return extension == "img" || extension == "iso" || extension == "cdr";
}

// True only when all length bytes arrived: short reads are continued, and reaching the end of the
// file early counts as failure.
bool ReadAt(int fd, uint64_t offset, uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A kernel built without the partition-table parsers publishes no partitions for a scanned
// device: they are read with libblkid and added one by one. Bounded by the partition numbers
// the kernel takes.
void AddUnpublishedPartitions(const std::string& name) {
  struct stat st {};
  // Partition 1 in sysfs means the kernel has read the table itself, so nothing is added.
  if (stat(("/sys/class/block/" + name + "/" + name + "p1").c_str(), &st) == 0) return;
  const std::string path = "/dev/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (blkid_probe probe = blkid_new_probe()) {
    if (blkid_probe_set_device(probe, fd, 0, 0) == 0) {
      // libblkid probes superblocks by default; only the partition table is wanted here.
      blkid_probe_enable_superblocks(probe, 0);
      blkid_probe_enable_partitions(probe, 1);
      if (blkid_do_fullprobe(probe) == 0) {
        blkid_partlist list = blkid_probe_get_partitions(probe);
        const int count = list ? blkid_partlist_numof_partitions(list) : 0;
        for (int i = 0; i < count && i < 256; ++i) {
          blkid_partition part = blkid_partlist_get_partition(list, i);
          if (!part) continue;
          const long long start = static_cast<long long>(blkid_partition_get_start(part));
          const long long size = static_cast<long long>(blkid_partition_get_size(part));
          const int number = blkid_partition_get_partno(part);
          if (start <= 0 || size <= 0 || number <= 0 || number > 255) continue;
          blkpg_partition entry {};
          // libblkid counts in 512-byte sectors while BLKPG takes bytes: a start of 2048 becomes
          // 1048576.
          entry.start = start * 512;
          entry.length = size * 512;
          entry.pno = number;
          blkpg_ioctl_arg arg {};
          arg.op = BLKPG_ADD_PARTITION;
          arg.datalen = sizeof entry;
          arg.data = &entry;
          // The result is not looked at: a partition the kernel refuses is left out and the others
          // are still tried.
          ioctl(fd, BLKPG, &arg);
        }
      }
    }
    blkid_free_probe(probe);
  }
  close(fd);
}

std::vector<std::unique_ptr<LoopAttachment>>& HeldImages() {
  static std::vector<std::unique_ptr<LoopAttachment>> held;
  return held;
}

}  // namespace

DiskImageKind ClassifyDiskImage(const char* path, uint64_t* device, uint64_t* inode) {
  if (!path || !*path) return DiskImageKind::kNotAFile;
  // O_NONBLOCK: a FIFO put in the image's place does not hold the server.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return DiskImageKind::kNotAFile;
  struct stat st {};
  // The type, device, inode and signatures all come from the open descriptor, so they describe one
  // file even if the path changes meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return DiskImageKind::kNotAFile;
  }
  // Stored before the signatures are read, so refused formats report them too; kNotAFile leaves
  // both untouched.
  if (device) *device = static_cast<uint64_t>(st.st_dev);
  if (inode) *inode = static_cast<uint64_t>(st.st_ino);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint8_t head[8] = {};
  uint8_t tail[512] = {};
  DiskImageKind kind = DiskImageKind::kRaw;
  // A file too short for a signature keeps the zeros in that buffer. One of 100 bytes has its head
  // read but not its tail, and can still be kSparseImage.
  if (size >= sizeof head && !ReadAt(fd, 0, head, sizeof head)) kind = DiskImageKind::kUnreadable;
  if (kind == DiskImageKind::kRaw && size >= sizeof tail && !ReadAt(fd, size - sizeof tail, tail, sizeof tail))
    kind = DiskImageKind::kUnreadable;
  close(fd);
  if (kind != DiskImageKind::kRaw) return kind;
  // Signatures come before the name, so a "disk.img" with a koly trailer is kUDIF and not kRaw.
  if (size >= 512 && memcmp(tail, "koly", 4) == 0) return DiskImageKind::kUDIF;
  if (size >= 8 && memcmp(head, "sprs", 4) == 0) return DiskImageKind::kSparseImage;
  if (size >= 8 && (memcmp(head, "encrcdsa", 8) == 0 || (size >= 512 && memcmp(tail + 504, "cdsaencr", 8) == 0)))
    return DiskImageKind::kEncrypted;
  if (!HasRawImageName(path)) return DiskImageKind::kUnknownName;
  return DiskImageKind::kRaw;
}

int AttachHeldDiskImage(const char* path, uint64_t device, uint64_t inode, std::string* name) {
  if (!path || !name) return EINVAL;
  struct stat st {};
  if (lstat(path, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  auto attachment = std::make_unique<LoopAttachment>();
  // The permission bits are tested, not access, which would let root write regardless: an image of
  // mode 0444 starts at EROFS and goes straight to the read-only attempt below.
  const bool writable = (st.st_mode & 0222) != 0;
  int status = writable ? attachment->Attach(path, false, false, true) : EROFS;
  // Only these three refusals earn a second, read-only attempt; any other error is final.
  if (status == EROFS || status == EPERM || status == EACCES) status = attachment->Attach(path, true, false, true);
  if (status != 0) return status;
  // The file attached must be the one looked at: a path changed in between is let go.
  if (LoopDeviceBackedBy(device, inode) != attachment->Name()) {
    attachment->Detach();
    return EINVAL;
  }
  *name = attachment->Name();
  AddUnpublishedPartitions(*name);
  // The list owns the attachment from here on; on the earlier returns it is destroyed with this
  // function.
  HeldImages().push_back(std::move(attachment));
  return 0;
}

int DetachHeldDiskImage(const std::string& name) {
  std::string whole;
  std::vector<std::string> partitions;
  if (WholeDiskAndPartitions(name.c_str(), &whole, &partitions) != 0) return ENOENT;
  auto& held = HeldImages();
  for (auto it = held.begin(); it != held.end(); ++it) {
    if ((*it)->Name() != whole) continue;
    // The entry is dropped whatever Detach returns, so a second call for the same device gives
    // ENOENT. The status is taken first because erase destroys the attachment.
    const int status = (*it)->Detach();
    held.erase(it);
    return status;
  }
  return ENOENT;
}

bool IsHeldDiskImageDevice(const std::string& name) {
  std::string whole;
  std::vector<std::string> partitions;
  if (WholeDiskAndPartitions(name.c_str(), &whole, &partitions) != 0) return false;
  for (const auto& held : HeldImages())
    if (held->IsAttached() && held->Name() == whole) return true;
  return false;
}
