// Disk images the server attaches for the application: telling a raw image from the formats
// that are refused (UDIF images with their 'koly' trailer, sparse images, encrypted images, or
// anything that is not a regular file), and the loop devices the server itself holds on the
// images it attached, for as long as it runs (a mounted volume holds its device beyond that).
#pragma once
#include <cstdint>
#include <string>

enum class DiskImageKind : uint8_t {
  kRaw,           // a regular file with a raw image's name and none of the signatures below
  kNotAFile,      // missing, a link, a folder (a sparse bundle), FIFO, device or socket
  kUnknownName,   // a regular file whose name is not that of a raw image (.img, .iso, .cdr)
  kUDIF,          // 'koly' at the start of the last 512 bytes
  kSparseImage,   // "sprs" at the start
  kEncrypted,     // "encrcdsa" at the start, or "cdsaencr" at the end
  kUnreadable,    // a regular file whose first or last bytes cannot be read
};

// What the file at path is, looked at without following a link at its last component and
// without blocking on it. Its device and inode go to *device and *inode (optional).
DiskImageKind ClassifyDiskImage(const char* path, uint64_t* device, uint64_t* inode);

// Attaches the raw image to a loop device held by this process, with its partitions scanned:
// read-write when the file has a write permission bit and the kernel lets it be written, else
// read-only. The image must still be the file of that device and inode once attached (it is
// let go otherwise, EINVAL). 0 and the device's kernel name, or an errno value.
int AttachHeldDiskImage(const char* path, uint64_t device, uint64_t inode, std::string* name);

// Lets go of a loop device this process attached with AttachHeldDiskImage (the whole device's
// name, or one of its partitions'). 0; ENOENT when this process holds no such device; EBUSY when
// the image was still held when the wait for its release ended.
int DetachHeldDiskImage(const std::string& name);
// Whether name is a loop device (or a partition of one) that this process attached so.
bool IsHeldDiskImageDevice(const std::string& name);
