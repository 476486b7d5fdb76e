// The read-only FUSE session: libfuse3's low-level callbacks turned into FuseFileSystem calls.
#include "FuseSession.h"

#include "FuseCommon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The volume never changes under the mount, so the kernel may keep what it was told.
constexpr double kCacheSeconds = 3600.0;
// The largest read answered at once (the kernel asks for at most this much anyway).
constexpr size_t kMaxReadBytes = 1u << 20;
// The largest listing or attribute answer put together at once.
constexpr size_t kMaxAnswerBytes = 1u << 20;

struct SessionState {
  FuseFileSystem* fs = nullptr;
  std::unique_ptr<char[]> readBuffer;
  std::unique_ptr<char[]> listBuffer;  // kMaxAnswerBytes, for listings
  bool kernelOpensFolders = false;
};

// The last message libfuse logged, for the failure report.
std::string* gLastLibraryMessage = nullptr;

__attribute__((format(printf, 2, 0))) void CaptureLibraryMessage(enum fuse_log_level level, const char* format,
                                                                 va_list args) {
  char line[512];
  va_list copy;
  va_copy(copy, args);
  vsnprintf(line, sizeof line, format, copy);
  va_end(copy);
  if (gLastLibraryMessage && level <= FUSE_LOG_ERR) {
    *gLastLibraryMessage = line;
    while (!gLastLibraryMessage->empty() && gLastLibraryMessage->back() == '\n') gLastLibraryMessage->pop_back();
  }
}

FuseFileSystem* FS(fuse_req_t req) { return static_cast<SessionState*>(fuse_req_userdata(req))->fs; }

// The errno-valued codes of core/StatusCodes.h pass as they are; anything else (a component's
// own code that happens to be small, a negative status) is an I/O error.
int ErrnoOf(int result) {
  switch (result) {
    case ENOENT: case EIO: case ENXIO: case E2BIG: case ENOMEM: case EBUSY: case ENODEV: case ENOTDIR:
    case EISDIR: case EINVAL: case EFBIG: case EROFS: case ERANGE: case ENAMETOOLONG: case ENODATA:
    case EOPNOTSUPP:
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
  st->st_ino = item.inode;
  (void)fs;
  st->st_mode = item.mode;
  st->st_nlink = item.linkCount;
  st->st_uid = item.userID;
  st->st_gid = item.groupID;
  st->st_rdev = item.deviceNumber;
  st->st_size = static_cast<off_t>(item.size);
  st->st_blksize = 4096;
  st->st_blocks = static_cast<blkcnt_t>((item.size + 511) / 512);
  st->st_atim.tv_sec = item.accessSeconds;
  st->st_mtim.tv_sec = item.modifySeconds;
  st->st_ctim.tv_sec = item.changeSeconds;
}

void FillEntry(FuseFileSystem* fs, const FuseItemAttributes& item, fuse_entry_param* e) {
  std::memset(e, 0, sizeof *e);
  e->ino = ToKernel(fs, item.inode);
  e->generation = 1;
  e->attr_timeout = kCacheSeconds;
  e->entry_timeout = kCacheSeconds;
  FillStat(fs, item, &e->attr);
}

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  FuseFileSystem* fs = FS(req);
  FuseItemAttributes item;
  int r = fs->Lookup(ToFS(req, parent), name, &item);
  if (r != 0) {
    if (r == ENOENT) {
      // A negative answer the kernel may keep: the volume does not change.
      fuse_entry_param e{};
      e.entry_timeout = kCacheSeconds;
      fuse_reply_entry(req, &e);
      return;
    }
    fuse_reply_err(req, ErrnoOf(r));
    return;
  }
  fuse_entry_param e;
  FillEntry(fs, item, &e);
  fuse_reply_entry(req, &e);
}

void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  FuseFileSystem* fs = FS(req);
  FuseItemAttributes item;
  int r = fs->GetAttributes(ToFS(req, ino), &item);
  if (r != 0) {
    fuse_reply_err(req, ErrnoOf(r));
    return;
  }
  struct stat st;
  FillStat(fs, item, &st);
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void OpReadlink(fuse_req_t req, fuse_ino_t ino) {
  std::string target;
  int r = FS(req)->ReadLink(ToFS(req, ino), &target);
  if (r != 0) {
    fuse_reply_err(req, ErrnoOf(r));
    return;
  }
  fuse_reply_readlink(req, target.c_str());
}

void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) {
    fuse_reply_err(req, EROFS);
    return;
  }
  uint64_t handle = 0;
  int r = FS(req)->Open(ToFS(req, ino), &handle);
  if (r != 0) {
    fuse_reply_err(req, ErrnoOf(r));
    return;
  }
  fi->fh = handle;
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

void OpRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  auto* state = static_cast<SessionState*>(fuse_req_userdata(req));
  if (off < 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  if (size > kMaxReadBytes) size = kMaxReadBytes;
  size_t done = 0;
  int r = state->fs->Read(ToFS(req, ino), fi->fh, static_cast<uint64_t>(off), size, state->readBuffer.get(), &done);
  if (r != 0) {
    fuse_reply_err(req, ErrnoOf(r));
    return;
  }
  fuse_reply_buf(req, state->readBuffer.get(), done > size ? size : done);
}

void OpRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  FS(req)->Release(ToFS(req, ino), fi->fh);
  fuse_reply_err(req, 0);
}

void OpOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  // A kernel that opens folders by itself is told so once and sends no more opens or releases
  // of folders: a walk then costs one round trip less per folder (two with the release). It
  // refuses to open a folder for writing on its own, and keeps the listings it was given.
  if (static_cast<SessionState*>(fuse_req_userdata(req))->kernelOpensFolders) {
    fuse_reply_err(req, ENOSYS);
    return;
  }
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EROFS);
    return;
  }
  FuseItemAttributes item;
  int r = FS(req)->GetAttributes(ToFS(req, ino), &item);
  if (r != 0) {
    fuse_reply_err(req, ErrnoOf(r));
    return;
  }
  if (!S_ISDIR(item.mode)) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  fi->cache_readdir = 1;
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

// Listings: position 0 is ".", 1 "..", and the file system's position p is p + 2.
void ListFolder(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus) {
  FuseFileSystem* fs = FS(req);
  if (off < 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  if (size > kMaxAnswerBytes) size = kMaxAnswerBytes;
  char* buffer = static_cast<SessionState*>(fuse_req_userdata(req))->listBuffer.get();
  size_t used = 0;
  const uint64_t folder = ToFS(req, ino);

  auto add = [&](const std::string& name, const FuseItemAttributes& item, uint64_t next, bool dots) -> bool {
    size_t need;
    if (plus) {
      fuse_entry_param e;
      FillEntry(fs, item, &e);
      if (dots) e.ino = 0;  // the kernel keeps no entry for "." and ".."
      need = fuse_add_direntry_plus(req, buffer + used, size - used, name.c_str(), &e,
                                    static_cast<off_t>(next));
    } else {
      struct stat st;
      FillStat(fs, item, &st);
      need = fuse_add_direntry(req, buffer + used, size - used, name.c_str(), &st, static_cast<off_t>(next));
    }
    if (need > size - used) return false;
    used += need;
    return true;
  };

  uint64_t position = static_cast<uint64_t>(off);
  if (position < 2) {
    FuseItemAttributes dot;
    dot.inode = folder;
    dot.mode = S_IFDIR;
    if (position == 0 && !add(".", dot, 1, true)) {
      fuse_reply_buf(req, buffer, used);
      return;
    }
    dot.inode = fs->ParentOf(folder);
    if (!add("..", dot, 2, true)) {
      fuse_reply_buf(req, buffer, used);
      return;
    }
    position = 2;
  }
  int r = fs->ReadFolder(folder, position - 2,
                         [&](const std::string& name, const FuseItemAttributes& item, uint64_t next) {
                           return add(name, item, next + 2, false);
                         });
  if (r != 0 && used == 0) {
    fuse_reply_err(req, ErrnoOf(r));
    return;
  }
  fuse_reply_buf(req, buffer, used);
}

void OpReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  ListFolder(req, ino, size, off, false);
}
void OpReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  ListFolder(req, ino, size, off, true);
}
void OpReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void OpStatfs(fuse_req_t req, fuse_ino_t) {
  FuseVolumeFigures figures;
  int r = FS(req)->GetVolumeFigures(&figures);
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

void OpGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  std::string value;
  uint64_t fullSize = 0;
  int r = FS(req)->GetAttribute(ToFS(req, ino), name, size, &value, &fullSize);
  if (r != 0) {
    fuse_reply_err(req, ErrnoOf(r));
    return;
  }
  if (size == 0) {
    fuse_reply_xattr(req, fullSize > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(fullSize));
  } else if (fullSize > size || value.size() > size) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, value.data(), value.size());
  }
}

void OpListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  std::vector<std::string> names;
  int r = FS(req)->ListAttributes(ToFS(req, ino), &names);
  if (r != 0) {
    fuse_reply_err(req, ErrnoOf(r));
    return;
  }
  std::string list;
  for (const auto& n : names) {
    list += n;
    list.push_back('\0');
  }
  if (size == 0) {
    fuse_reply_xattr(req, list.size());
  } else if (list.size() > size) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, list.data(), list.size());
  }
}

void OpInit(void* userdata, fuse_conn_info* conn) {
  auto* state = static_cast<SessionState*>(userdata);
  // Nothing is ever written: no write-back cache, no locks served here.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
  // Listings always carry the entries' attributes: a walk that stats what it lists (find, ls -l,
  // a copy) then costs no look-up per entry. With the kernel's own choice it would ask for the
  // attributes of the first batch only, and a folder larger than one answer would cost a
  // look-up for every later entry.
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
  state->kernelOpensFolders = (conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) != 0;
  if (conn->capable & FUSE_CAP_CACHE_SYMLINKS) conn->want |= FUSE_CAP_CACHE_SYMLINKS;
  if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
  conn->max_readahead = conn->max_readahead > kMaxReadBytes ? kMaxReadBytes : conn->max_readahead;
}

fuse_lowlevel_ops MakeOperations() {
  fuse_lowlevel_ops ops{};
  SetReadOnlyOperations(&ops);
  ops.init = OpInit;
  ops.lookup = OpLookup;
  ops.getattr = OpGetattr;
  ops.readlink = OpReadlink;
  ops.open = OpOpen;
  ops.read = OpRead;
  ops.release = OpRelease;
  ops.opendir = OpOpendir;
  ops.readdir = OpReaddir;
  ops.readdirplus = OpReaddirplus;
  ops.releasedir = OpReleasedir;
  ops.statfs = OpStatfs;
  ops.getxattr = OpGetxattr;
  ops.listxattr = OpListxattr;
  return ops;
}

}  // namespace

int RunFuseSession(FuseFileSystem* fileSystem, const FuseMountRequest& request, std::string* message) {
  std::string ignored;
  if (!message) message = &ignored;
  message->clear();
  if (!fileSystem || request.mountPoint.empty() || !SafeFuseOptionValue(request.source) ||
      (!request.subtype.empty() && !SafeFuseOptionValue(request.subtype))) {
    *message = "invalid mount request";
    return EINVAL;
  }

  std::string options = "ro,fsname=" + request.source;
  if (!request.subtype.empty()) options += ",subtype=" + request.subtype;
  if (request.blockDevice) options += ",blkdev";
  if (request.allowOther) options += ",allow_other";
  if (request.defaultPermissions) options += ",default_permissions";
  if (request.noSuid) options += ",nosuid";
  if (request.noDev) options += ",nodev";
  if (request.blockDevice) options += ",blksize=4096";

  std::string libraryMessage;
  gLastLibraryMessage = &libraryMessage;
  fuse_set_log_func(CaptureLibraryMessage);

  SessionState state;
  state.fs = fileSystem;
  state.readBuffer.reset(new char[kMaxReadBytes]);
  state.listBuffer.reset(new char[kMaxAnswerBytes]);
  int error = 0;
  fuse_session* session = NewMountedFuseSession(options, MakeOperations(), &state, request.mountPoint, &error, message);
  if (!session) {
    if (!libraryMessage.empty()) *message += ": " + libraryMessage;
    if (libraryMessage.find("busy") != std::string::npos) error = EBUSY;
    gLastLibraryMessage = nullptr;
    return error;
  }
  gLastLibraryMessage = nullptr;
  // From here on the mount is in the mount table: the starter may go.
  if (request.background && fuse_daemonize(0) != 0) {
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    *message = "could not go into the background";
    return EIO;
  }
  int status = 0;
  if (fuse_set_signal_handlers(session) != 0) {
    status = EIO;
    *message = "could not take the signals";
  } else {
    int r = fuse_session_loop(session);
    if (r < 0 && r != -EINTR) {
      status = -r;
      *message = "the session ended on an error";
    }
    fuse_remove_signal_handlers(session);
  }
  fuse_session_unmount(session);
  fuse_session_destroy(session);
  return status;
}

bool FuseAvailable(std::string* why) {
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = std::string("/dev/fuse: ") + std::strerror(errno);
    return false;
  }
  close(fd);
  return true;
}
