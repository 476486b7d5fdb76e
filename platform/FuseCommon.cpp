/*
 * Gives FUSE servers a common base: a table of callbacks that refuse changes with EROFS, a check
 * for mount option values, and the creation of a mounted session. A server fills its table with
 * the refusals first and then adds its own reading callbacks, since the fill overwrites those
 * entries. Option values are to be checked before they are joined into the options string, because
 * the session setup passes that string to libfuse unexamined.
 */
#include "FuseCommon.h"

#include <cerrno>
#include <vector>

namespace {

void ReadOnly(fuse_req_t req) { fuse_reply_err(req, EROFS); }
void OpSetattr(fuse_req_t req, fuse_ino_t, struct stat*, int, fuse_file_info*) { ReadOnly(req); }
void OpMknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { ReadOnly(req); }
void OpMkdir(fuse_req_t req, fuse_ino_t, const char*, mode_t) { ReadOnly(req); }
void OpUnlink(fuse_req_t req, fuse_ino_t, const char*) { ReadOnly(req); }
void OpSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { ReadOnly(req); }
void OpRename(fuse_req_t req, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned int) { ReadOnly(req); }
void OpLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { ReadOnly(req); }
void OpWrite(fuse_req_t req, fuse_ino_t, const char*, size_t, off_t, fuse_file_info*) { ReadOnly(req); }
void OpSetxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) { ReadOnly(req); }
void OpRemovexattr(fuse_req_t req, fuse_ino_t, const char*) { ReadOnly(req); }
void OpCreate(fuse_req_t req, fuse_ino_t, const char*, mode_t, fuse_file_info*) { ReadOnly(req); }
void OpFallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info*) { ReadOnly(req); }
void OpCopyFileRange(fuse_req_t req, fuse_ino_t, off_t, fuse_file_info*, fuse_ino_t, off_t, fuse_file_info*, size_t,
                     int) {
  ReadOnly(req);
}

}  // namespace

bool SafeFuseOptionValue(const std::string& value) {
  if (value.empty()) return false;
  // A value such as "a,suid" would otherwise add a second option. The cast keeps bytes from 0x80
  // up, as in UTF-8 names, from counting as negative and being refused where char is signed.
  for (char c : value)
    if (c == ',' || c == '\\' || c == '=' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

void SetReadOnlyOperations(fuse_lowlevel_ops* ops) {
  ops->setattr = OpSetattr;
  ops->mknod = OpMknod;
  ops->mkdir = OpMkdir;
  ops->unlink = OpUnlink;
  // rmdir has the same signature as unlink, so one callback answers both.
  ops->rmdir = OpUnlink;
  ops->symlink = OpSymlink;
  ops->rename = OpRename;
  ops->link = OpLink;
  ops->write = OpWrite;
  ops->setxattr = OpSetxattr;
  ops->removexattr = OpRemovexattr;
  ops->create = OpCreate;
  ops->fallocate = OpFallocate;
  ops->copy_file_range = OpCopyFileRange;
}

fuse_session* NewMountedFuseSession(const std::string& options, const fuse_lowlevel_ops& ops, void* userdata,
                                    const std::string& mountPoint, int* error, std::string* message) {
  char arg0[] = "bwfuse";
  char argO[] = "-o";
  // libfuse takes writable, null-terminated arguments, so the options are copied out of the const
  // string.
  std::vector<char> optionChars(options.begin(), options.end());
  optionChars.push_back('\0');
  char* argv[] = {arg0, argO, optionChars.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  // libfuse copies the ops table, so a temporary will do, but userdata is kept as a pointer and
  // must outlive the session.
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, userdata);
  fuse_opt_free_args(&args);
  if (!session) {
    *error = EINVAL;
    *message = "the session could not be set up";
    return nullptr;
  }
  // A mount can fail without setting errno; clearing it keeps an older value from being reported,
  // and EIO stands in when it is still 0.
  errno = 0;
  if (fuse_session_mount(session, mountPoint.c_str()) != 0) {
    *error = errno != 0 ? errno : EIO;
    *message = "the mount failed";
    fuse_session_destroy(session);
    return nullptr;
  }
  // The caller owns the session and must unmount it before destroying it.
  return session;
}
