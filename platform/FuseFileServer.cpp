// The changing read-only FUSE file system: libfuse3's low-level callbacks on a thread.
#include "FuseFileServer.h"

#include "FuseCommon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The largest read answered at once.
constexpr size_t kMaxReadBytes = 1u << 20;
constexpr size_t kMaxListBytes = 64u << 10;

// Read answers are composed in a buffer aligned to the page, so that a file system can read
// into it directly (O_DIRECT) from a device of any logical block size. It is a huge page where
// the system gives one: every direct read into it and every answer copied from it pins all of
// its pages first, which costs one look-up for a huge page instead of 256.
constexpr size_t kReadBufferAlignment = 2u << 20;
static_assert(kMaxReadBytes <= kReadBufferAlignment);

// The threads that take requests: the kernel sends the parts of a long read, and the reads of
// the device read-ahead, several at once, and a thread waiting for its source lets another copy
// its answer meanwhile.
constexpr int kServerThreads = 4;

struct FreeBuffer {
  void operator()(char* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<char[], FreeBuffer>;

AlignedBuffer NewReadBuffer() {
  AlignedBuffer buffer(static_cast<char*>(std::aligned_alloc(kReadBufferAlignment, kReadBufferAlignment)));
  if (buffer) madvise(buffer.get(), kReadBufferAlignment, MADV_HUGEPAGE);  // a hint only
  return buffer;
}

// The answer buffers of the serving thread that runs the request.
struct ThreadBuffers {
  AlignedBuffer read = NewReadBuffer();
  std::vector<char> list = std::vector<char>(kMaxListBytes);
};
thread_local ThreadBuffers* tBuffers = nullptr;

// The session's user data is the file system itself.
FuseFileSystem* FS(fuse_req_t req) { return static_cast<FuseFileSystem*>(fuse_req_userdata(req)); }

int ErrnoOf(int result) {
  switch (result) {
    case ENOENT: case EIO: case ENXIO: case ENOMEM: case EBUSY: case ENODEV: case ENOTDIR: case EISDIR:
    case EINVAL: case EROFS: case ERANGE: case ENAMETOOLONG: case ENODATA: case EOPNOTSUPP: case EACCES:
      return result;
    default:
      return EIO;
  }
}

uint64_t ToFS(fuse_req_t req, fuse_ino_t ino) { return ino == FUSE_ROOT_ID ? FS(req)->RootInode() : ino; }
fuse_ino_t ToKernel(FuseFileSystem* fs, uint64_t inode) {
  return inode == fs->RootInode() ? FUSE_ROOT_ID : static_cast<fuse_ino_t>(inode);
}

void FillStat(FuseFileSystem* fs, const FuseItemAttributes& item, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = ToKernel(fs, item.inode);
  st->st_mode = item.mode;
  st->st_nlink = item.linkCount;
  st->st_uid = item.userID;
  st->st_gid = item.groupID;
  st->st_size = static_cast<off_t>(item.size);
  st->st_blksize = 4096;
  st->st_blocks = static_cast<blkcnt_t>((item.size + 511) / 512);
  st->st_atim.tv_sec = item.accessSeconds;
  st->st_mtim.tv_sec = item.modifySeconds;
  st->st_ctim.tv_sec = item.changeSeconds;
}

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  FuseItemAttributes item;
  const int r = FS(req)->Lookup(ToFS(req, parent), name, &item);
  if (r != 0) {
    fuse_reply_err(req, ErrnoOf(r));
    return;
  }
  fuse_entry_param e{};
  e.ino = ToKernel(FS(req), item.inode);
  e.generation = 1;
  FillStat(FS(req), item, &e.attr);  // timeouts 0: nothing is kept
  fuse_reply_entry(req, &e);
}

void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  FuseItemAttributes item;
  const int r = FS(req)->GetAttributes(ToFS(req, ino), &item);
  if (r != 0) {
    fuse_reply_err(req, ErrnoOf(r));
    return;
  }
  struct stat st;
  FillStat(FS(req), item, &st);
  fuse_reply_attr(req, &st, 0.0);
}

void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & (O_TRUNC | O_APPEND | O_CREAT))) {
    fuse_reply_err(req, EROFS);
    return;
  }
  uint64_t handle = 0;
  const int r = FS(req)->Open(ToFS(req, ino), &handle);
  if (r != 0) {
    fuse_reply_err(req, ErrnoOf(r));
    return;
  }
  fi->fh = handle;
  fi->direct_io = 1;
  fi->keep_cache = 0;
  fuse_reply_open(req, fi);
}

void OpRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  if (off < 0 || !tBuffers) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  if (size > kMaxReadBytes) size = kMaxReadBytes;
  size_t done = 0;
  char* buffer = tBuffers->read.get();
  const int r = FS(req)->Read(ToFS(req, ino), fi->fh, static_cast<uint64_t>(off), size, buffer, &done);
  if (r != 0) {
    fuse_reply_err(req, ErrnoOf(r));
    return;
  }
  fuse_reply_buf(req, buffer, done > size ? size : done);
}

void OpRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  FS(req)->Release(ToFS(req, ino), fi->fh);
  fuse_reply_err(req, 0);
}

void OpOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EROFS);
    return;
  }
  FuseItemAttributes item;
  const int r = FS(req)->GetAttributes(ToFS(req, ino), &item);
  if (r != 0) {
    fuse_reply_err(req, ErrnoOf(r));
    return;
  }
  if (!S_ISDIR(item.mode)) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  fuse_reply_open(req, fi);
}

// Position 0 is ".", 1 "..", and the file system's position p is p + 2.
void OpReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  FuseFileSystem* fs = FS(req);
  if (off < 0 || !tBuffers) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  std::vector<char>& buffer = tBuffers->list;
  if (size > buffer.size()) size = buffer.size();
  size_t used = 0;
  const uint64_t folder = ToFS(req, ino);
  auto add = [&](const std::string& name, const FuseItemAttributes& item, uint64_t next) {
    struct stat st;
    FillStat(fs, item, &st);
    const size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, name.c_str(), &st,
                                          static_cast<off_t>(next));
    if (need > size - used) return false;
    used += need;
    return true;
  };
  uint64_t position = static_cast<uint64_t>(off);
  if (position < 2) {
    FuseItemAttributes dot;
    dot.inode = folder;
    dot.mode = S_IFDIR;
    if (position == 0 && !add(".", dot, 1)) {
      fuse_reply_buf(req, buffer.data(), used);
      return;
    }
    dot.inode = fs->ParentOf(folder);
    if (!add("..", dot, 2)) {
      fuse_reply_buf(req, buffer.data(), used);
      return;
    }
    position = 2;
  }
  const int r = fs->ReadFolder(folder, position - 2, [&](const std::string& name, const FuseItemAttributes& item,
                                                         uint64_t next) { return add(name, item, next + 2); });
  if (r != 0 && used == 0) {
    fuse_reply_err(req, ErrnoOf(r));
    return;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void OpReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void OpStatfs(fuse_req_t req, fuse_ino_t) {
  FuseVolumeFigures figures;
  const int r = FS(req)->GetVolumeFigures(&figures);
  if (r != 0) {
    fuse_reply_err(req, ErrnoOf(r));
    return;
  }
  struct statvfs sv {};
  sv.f_bsize = figures.blockSize;
  sv.f_frsize = figures.blockSize;
  sv.f_blocks = figures.totalBlocks;
  sv.f_bfree = figures.freeBlocks;
  sv.f_bavail = figures.freeBlocks;
  sv.f_files = figures.files;
  sv.f_ffree = figures.freeFiles;
  sv.f_favail = figures.freeFiles;
  sv.f_namemax = figures.nameMax;
  sv.f_flag = ST_RDONLY;
  fuse_reply_statfs(req, &sv);
}

void OpGetxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) { fuse_reply_err(req, ENODATA); }
void OpListxattr(fuse_req_t req, fuse_ino_t, size_t size) {
  if (size == 0) {
    fuse_reply_xattr(req, 0);
  } else {
    fuse_reply_buf(req, nullptr, 0);
  }
}

void OpInit(void*, fuse_conn_info* conn) {
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS);
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
  if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
}

fuse_lowlevel_ops MakeOperations() {
  fuse_lowlevel_ops ops{};
  SetReadOnlyOperations(&ops);
  ops.init = OpInit;
  ops.lookup = OpLookup;
  ops.getattr = OpGetattr;
  ops.open = OpOpen;
  ops.read = OpRead;
  ops.release = OpRelease;
  ops.opendir = OpOpendir;
  ops.readdir = OpReaddir;
  ops.releasedir = OpReleasedir;
  ops.statfs = OpStatfs;
  ops.getxattr = OpGetxattr;
  ops.listxattr = OpListxattr;
  return ops;
}

// One serving thread: takes requests until stop becomes readable or the connection ends. One
// thread at a time waits for the device (the one holding `waiting`) and lets the next wait as
// soon as it has a request: the kernel wakes every thread polling the device for each request,
// and four of them polling at once spent more time contending for the connection's lock than
// copying the answers. The device is read without blocking, so a wake-up without a request
// for this thread goes back to waiting.
void Serve(fuse_session* session, int stop, std::mutex* waiting) {
  ThreadBuffers buffers;
  if (!buffers.read) return;
  tBuffers = &buffers;
  fuse_buf request{};
  pollfd waits[2] = {{fuse_session_fd(session), POLLIN, 0}, {stop, POLLIN, 0}};
  while (!fuse_session_exited(session)) {
    int got = 0;
    {
      std::lock_guard<std::mutex> turn(*waiting);
      waits[0].revents = waits[1].revents = 0;
      if (poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The stop descriptor stays readable: every thread sees it in its turn.
      if (waits[1].revents != 0) break;
      // An ended connection reads as 0 (ENODEV), which also marks the session as exited.
      got = fuse_session_receive_buf(session, &request);
    }
    if (got == -EAGAIN || got == -EINTR) continue;
    if (got <= 0) break;
    fuse_session_process_buf(session, &request);
  }
  tBuffers = nullptr;
  std::free(request.mem);
}

}  // namespace

struct FuseFileServer::Serving {
  std::vector<std::thread> threads;
  int stop = -1;  // an eventfd, written once to end every thread
  std::mutex waiting;  // held by the thread whose turn it is to wait for a request
};

FuseFileServer::FuseFileServer() = default;
FuseFileServer::~FuseFileServer() { Stop(); }

int FuseFileServer::Start(FuseFileSystem* fileSystem, const std::string& mountPoint, const std::string& fsName,
                          std::string* message) {
  std::string ignored;
  if (!message) message = &ignored;
  message->clear();
  if (mSession) {
    *message = "already serving";
    return EBUSY;
  }
  if (!fileSystem || mountPoint.empty() || !SafeFuseOptionValue(fsName)) {
    *message = "invalid mount request";
    return EINVAL;
  }
  const std::string options = "ro,fsname=" + fsName + ",default_permissions,nosuid,nodev,noexec";
  auto serving = std::make_unique<Serving>();
  serving->stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (serving->stop < 0) {
    *message = "no event descriptor for stopping";
    return errno;
  }
  int error = 0;
  fuse_session* session =
      NewMountedFuseSession(options, MakeOperations(), fileSystem, mountPoint, &error, message);
  if (!session) {
    close(serving->stop);
    return error;
  }
  const int device = fuse_session_fd(session);
  const int flags = fcntl(device, F_GETFL);
  if (flags < 0 || fcntl(device, F_SETFL, flags | O_NONBLOCK) != 0) {
    error = errno;
    *message = "the device could not be made non-blocking";
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    close(serving->stop);
    return error;
  }
  mSession = session;
  mMountPoint = mountPoint;
  mServing = std::move(serving);
  for (int i = 0; i < kServerThreads; ++i) {
    try {
      mServing->threads.emplace_back(Serve, session, mServing->stop, &mServing->waiting);
    } catch (const std::system_error&) {
      break;  // served by the threads there are
    }
  }
  if (mServing->threads.empty()) {
    Stop();
    *message = "no thread to serve the mount";
    return EAGAIN;
  }
  // Asked only now: the answer comes from the threads.
  struct stat st {};
  if (stat(mountPoint.c_str(), &st) == 0) mDeviceNumber = st.st_dev;
  return 0;
}

void FuseFileServer::Stop() {
  if (!mSession) return;
  fuse_session_exit(mSession);
  umount2(mMountPoint.c_str(), MNT_DETACH);
  // The threads wait for the device and for the stop descriptor both: they end at once, also
  // while files of the mount are still held (a loop device over one) and so the connection
  // lives on. (Only a full counter refuses the write, and it is readable then already.)
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(mServing->stop, &one, sizeof one);
  for (std::thread& thread : mServing->threads) thread.join();
  // Closing the device ends the connection: what the holders ask from now on fails.
  fuse_session_unmount(mSession);
  fuse_session_destroy(mSession);
  close(mServing->stop);
  mServing.reset();
  mSession = nullptr;
  mMountPoint.clear();
  mDeviceNumber = 0;
}

int DetachStaleMount(const std::string& path) {
  if (path.empty()) return EINVAL;
  struct stat st {};
  struct stat parent {};
  const std::string above = path + "/..";
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    // A FUSE mount whose server died answers "not connected".
    if (errno != ENOTCONN) return errno;
  } else if (stat(above.c_str(), &parent) != 0 || st.st_dev == parent.st_dev) {
    return 0;
  }
  return umount2(path.c_str(), MNT_DETACH) == 0 ? 0 : errno;
}

int PrepareOwnerOnlyMountFolder(const std::string& path) {
  const int stale = DetachStaleMount(path);
  if (stale != 0) return stale;
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return ENOTDIR;
  if ((st.st_mode & 07777) != 0700 && chmod(path.c_str(), 0700) != 0) return errno;
  return 0;
}

int RemoveMountFolder(const std::string& path) { return rmdir(path.c_str()) == 0 ? 0 : errno; }
