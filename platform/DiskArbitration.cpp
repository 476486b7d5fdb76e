// Mount, unmount and the mount table through libmount.
#include "DiskArbitration.h"

#include <fcntl.h>
#include <libmount/libmount.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "MediaProbe.h"
#include "RawDevice.h"

namespace {

bool HasOption(const char* options, const char* name) {
  if (!options) return false;
  char* value = nullptr;
  size_t valueSize = 0;
  return mnt_optstr_get_option(options, name, &value, &valueSize) == 0;
}

// Makes path a directory owned by this process's user, or accepts it when it already is
// one (never a symbolic link).
int MakePrivateFolder(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errno;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return EPERM;
  return 0;
}

bool IsInside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/' && path.find('/', folder.size() + 1) == std::string::npos;
}

// The errno value behind a failed libmount call.
int ContextError(libmnt_context* context, int result) {
  if (mnt_context_syscall_called(context)) {
    int e = mnt_context_get_syscall_errno(context);
    if (e != 0) return e;
  }
  if (result < 0) return -result;
  return EIO;
}

libmnt_context* NewKernelOnlyContext() {
  libmnt_context* context = mnt_new_context();
  if (!context) return nullptr;
  // No mount helper programs (the file-system type comes from the disk), no fstab or
  // mtab look-ups, and names taken as given.
  mnt_context_disable_helpers(context, 1);
  mnt_context_disable_mtab(context, 1);
  mnt_context_disable_canonicalize(context, 1);
  mnt_context_set_optsmode(context, MNT_OMODE_IGNORE);
  return context;
}

// The program that mounts HFS and HFS Plus volumes through FUSE where the kernel has no
// driver for them: fixed when the product is built or installed.
#ifndef BW_HFSMOUNT_PROGRAM
#define BW_HFSMOUNT_PROGRAM "/usr/libexec/brindlewick/bwhfsmount"
#endif
constexpr char kHFSMountProgram[] = BW_HFSMOUNT_PROGRAM;
constexpr char kHFSMountOptions[] = "ro,blkdev,subtype=hfsplus,nosuid,nodev,allow_other,default_permissions";
// How long the program may take to check the volume and mount it.
constexpr int kHFSMountSeconds = 120;

bool IsHFSType(const std::string& type) { return type == "hfsplus" || type == "hfs"; }

// Runs the mount program on /dev/<name> at target and waits for its answer: it exits only once
// the volume is mounted (0) or the mount failed. 0, EBUSY when the device is in use, ENOEXEC
// when the program is missing, else EIO (its own message went to standard error).
int MountThroughFuse(const char* name, const std::string& target) {
  if (access(kHFSMountProgram, X_OK) != 0) return ENOEXEC;
  std::string device = std::string("/dev/") + name;
  std::string options = std::string(kHFSMountOptions) + ",fsname=" + device;
  const char* argv[] = {kHFSMountProgram, device.c_str(), target.c_str(), "-o", options.c_str(), nullptr};
  const char* envp[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
  pid_t pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
    }
    // The program outlives the caller's request: it keeps none of the caller's descriptors.
    close_range(STDERR_FILENO + 1, ~0u, 0);
    execve(kHFSMountProgram, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    _exit(127);
  }
  int waitStatus = 0;
  for (int tenth = 0;; ++tenth) {
    pid_t r = waitpid(pid, &waitStatus, tenth < kHFSMountSeconds * 10 ? WNOHANG : 0);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return errno;
    if (tenth == kHFSMountSeconds * 10) kill(pid, SIGKILL);
    timespec slice{0, 100 * 1000 * 1000};
    nanosleep(&slice, nullptr);
  }
  if (!WIFEXITED(waitStatus)) return EIO;
  switch (WEXITSTATUS(waitStatus)) {
    case 0: return 0;
    case kHFSMountExitBusy: return EBUSY;
    case 127: return ENOEXEC;
    default: return EIO;
  }
}

// Whether the mount at target is a FUSE mount whose program is gone.
bool IsDeadFuseMount(const std::string& target) {
  std::vector<MountTableEntry> table;
  if (ReadMountTable(&table) != 0) return false;
  for (const auto& e : table) {
    if (e.target != target) continue;
    if (e.fileSystemType.compare(0, 4, "fuse") != 0) return false;
    struct statfs fs {};
    return statfs(target.c_str(), &fs) != 0 && errno == ENOTCONN;
  }
  return false;
}

}  // namespace

int ReadMountTable(std::vector<MountTableEntry>* entries) {
  if (!entries) return EINVAL;
  entries->clear();
  errno = 0;
  libmnt_table* table = mnt_new_table_from_file("/proc/self/mountinfo");
  if (!table) return errno != 0 ? errno : EIO;
  libmnt_iter* iter = mnt_new_iter(MNT_ITER_FORWARD);
  if (!iter) {
    mnt_unref_table(table);
    return ENOMEM;
  }
  libmnt_fs* fs = nullptr;
  while (mnt_table_next_fs(table, iter, &fs) == 0) {
    MountTableEntry e;
    if (const char* s = mnt_fs_get_source(fs)) e.source = s;
    if (const char* s = mnt_fs_get_target(fs)) e.target = s;
    if (const char* s = mnt_fs_get_fstype(fs)) e.fileSystemType = s;
    e.device = mnt_fs_get_devno(fs);
    e.mountID = mnt_fs_get_id(fs);
    const char* vfs = mnt_fs_get_vfs_options(fs);
    e.readOnly = HasOption(vfs, "ro");
    e.noSuid = HasOption(vfs, "nosuid");
    e.noDev = HasOption(vfs, "nodev");
    e.noExec = HasOption(vfs, "noexec");
    entries->push_back(std::move(e));
  }
  mnt_free_iter(iter);
  mnt_unref_table(table);
  return 0;
}

int FindDeviceMounts(const char* name, std::vector<MountTableEntry>* mounts) {
  if (!mounts) return EINVAL;
  mounts->clear();
  dev_t device = 0;
  int status = CheckKernelDeviceName(name, &device);
  if (status != 0) return status;
  std::vector<MountTableEntry> table;
  status = ReadMountTable(&table);
  if (status != 0) return status;
  for (auto& e : table)
    if (e.device == device) mounts->push_back(std::move(e));
  return 0;
}

std::string VolumesFolder() {
  const char* runtime = getenv("BRINDLEWICK_RUNTIME_DIR");
  std::string root = runtime && runtime[0] == '/' ? runtime : "/run/brindlewick";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + "/volumes";
}

namespace {

// Mounts the volume on the device at the folder, which exists: 0 or the errno value.
int MountDeviceAt(const char* name, const std::string& fileSystemType, const std::string& target, bool readOnly) {
  std::vector<MountTableEntry> table;
  int status = ReadMountTable(&table);
  if (status != 0) return status;
  for (const auto& e : table)
    if (e.target == target) return EBUSY;

  libmnt_context* context = NewKernelOnlyContext();
  if (!context) return ENOMEM;
  std::string source = std::string("/dev/") + name;
  mnt_context_set_source(context, source.c_str());
  mnt_context_set_target(context, target.c_str());
  mnt_context_set_fstype(context, fileSystemType.c_str());
  mnt_context_set_options(context, readOnly ? "ro,nosuid,nodev" : "nosuid,nodev");
  int result = mnt_context_mount(context);
  if (result == 0 && mnt_context_get_status(context) == 1) {
    status = 0;
  } else {
    status = ContextError(context, result);
  }
  mnt_free_context(context);
  if (status == ENODEV && IsHFSType(fileSystemType)) {
    // No HFS in this kernel: the volume is served read-only through FUSE instead.
    std::vector<MountTableEntry> mounts;
    if ((status = FindDeviceMounts(name, &mounts)) == 0) status = mounts.empty() ? MountThroughFuse(name, target) : EBUSY;
  }
  return status;
}

}  // namespace

int MountDeviceVolume(const char* name, std::string* mountPoint, bool readOnly) {
  if (!mountPoint) return EINVAL;
  int status = CheckKernelDeviceName(name, nullptr);
  if (status != 0) return status;

  MediaProbeResult probe;
  status = ProbeMedia(name, &probe);
  if (status != 0) return status;
  if (probe.fileSystemType.empty()) return ENODEV;

  std::string folder = VolumesFolder();
  std::string root = folder.substr(0, folder.rfind('/'));
  if ((status = MakePrivateFolder(root, 0755)) != 0) return status;
  if ((status = MakePrivateFolder(folder, 0755)) != 0) return status;
  std::string target = folder + "/" + name;
  if ((status = MakePrivateFolder(target, 0755)) != 0) return status;

  status = MountDeviceAt(name, probe.fileSystemType, target, readOnly);
  if (status != 0) {
    rmdir(target.c_str());
    return status;
  }
  *mountPoint = target;
  return 0;
}

int MountDeviceVolumeAt(const char* name, const std::string& folder, bool readOnly) {
  int status = CheckKernelDeviceName(name, nullptr);
  if (status != 0) return status;
  struct stat st {};
  if (folder.empty() || folder[0] != '/' || lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ENOTDIR;
  MediaProbeResult probe;
  status = ProbeMedia(name, &probe);
  if (status != 0) return status;
  if (probe.fileSystemType.empty()) return ENODEV;
  return MountDeviceAt(name, probe.fileSystemType, folder, readOnly);
}

int UnmountMountPoint(const std::string& mountPoint, bool force) {
  if (mountPoint.empty() || mountPoint[0] != '/') return EINVAL;
  libmnt_context* context = NewKernelOnlyContext();
  if (!context) return ENOMEM;
  mnt_context_set_target(context, mountPoint.c_str());
  mnt_context_enable_force(context, force ? 1 : 0);
  int result = mnt_context_umount(context);
  int status = (result == 0 && mnt_context_get_status(context) == 1) ? 0 : ContextError(context, result);
  mnt_free_context(context);
  // A FUSE mount whose program died answers nothing: it can only be detached.
  if (status != 0 && IsDeadFuseMount(mountPoint)) status = umount2(mountPoint.c_str(), MNT_DETACH) == 0 ? 0 : errno;
  if (status == 0 && IsInside(mountPoint, VolumesFolder())) rmdir(mountPoint.c_str());
  return status;
}

int LookUpMountStatus(const char* path) {
  struct statfs fs {};
  return statfs(path, &fs) == 0 ? 0 : errno;
}
