// Mounting and unmounting volumes of kernel block devices, and the mount table, through
// libmount. Mounted file systems are matched to devices by device number, never by name.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

struct MountTableEntry {
  std::string source;          // what was mounted ("/dev/loop3p1", "tmpfs", ...)
  std::string target;          // the mount point
  std::string fileSystemType;  // "ext2", "hfsplus", ...
  dev_t device = 0;            // the device number the mounted file system reports
  int mountID = 0;             // the kernel's mount ID (as statx reports it)
  bool readOnly = false;
  bool noSuid = false;
  bool noDev = false;
  bool noExec = false;
};

// The running system's mount table (/proc/self/mountinfo). 0, or an errno value.
int ReadMountTable(std::vector<MountTableEntry>* entries);

// The mounts of the kernel block device name, in mount-table order (empty when none).
// 0, EINVAL for a refused name, or the error of ReadMountTable.
int FindDeviceMounts(const char* name, std::vector<MountTableEntry>* mounts);

// The folder under which volumes get their mount points: "volumes" in the runtime folder
// ($BRINDLEWICK_RUNTIME_DIR, or /run/brindlewick).
std::string VolumesFolder();

// Mounts the file system that libblkid finds on the device at VolumesFolder()/<name>,
// creating the mount point, with nosuid and nodev. The kernel is asked first, with no mount
// helper program; when it has no driver for an HFS or HFS Plus volume (ENODEV), the project's
// own mount program (its path fixed at build time) serves the volume read-only through FUSE,
// and returns once it is mounted. 0 and the mount point; else the errno value of the refusal
// (ENODEV when the kernel has no driver for the file system or none was found, EBUSY when
// something is already mounted at the mount point or the device is mounted, EINVAL for a
// refused name, ENOEXEC when the mount program is missing, EIO when it refused the volume).
// With readOnly the kernel mounts it read-only too (the FUSE mount always is).
int MountDeviceVolume(const char* name, std::string* mountPoint, bool readOnly = false);
// As MountDeviceVolume, at a folder of the caller's that exists (a whole path, not a link):
// ENOTDIR when it is none.
int MountDeviceVolumeAt(const char* name, const std::string& folder, bool readOnly = false);

// The exit status of the FUSE mount program when the device is in use (mounted already).
constexpr int kHFSMountExitBusy = 3;

// Unmounts the file system mounted at mountPoint; force adds MNT_FORCE. A FUSE mount ends its
// program; one whose program died (ENOTCONN) is detached (the only lazy detach done). A mount
// point inside VolumesFolder() is removed afterwards. 0 or errno.
int UnmountMountPoint(const std::string& mountPoint, bool force);

// 0 when the file system that holds path can be looked up (statfs), else the errno value.
int LookUpMountStatus(const char* path);
