// Port folders of a server's parent on /proc and descriptor-relative calls.
#include "ParentPortFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// /proc/<pid>/status is a few kilobytes; anything longer than this is not what it should be.
constexpr size_t kMaxStatusSize = 65536;

// The second number (the effective ID) of the status line `key` ("Uid:" or "Gid:").
bool EffectiveID(std::string_view status, std::string_view key, uint32_t* id) {
  // Goes line by line until one starts with the key, which includes the colon. "Uid:\t1000\t1001"
  // fills values with 1000 and 1001, and the second is returned. A line with fewer than two
  // numbers fails.
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    uint64_t values[2] = {};
    for (uint64_t& value : values) {
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
      if (line.empty() || line.front() < '0' || line.front() > '9') return false;
      value = 0;
      while (!line.empty() && line.front() >= '0' && line.front() <= '9') {
        value = value * 10 + uint64_t(line.front() - '0');
        // Tested after each digit, so the 64-bit value cannot wrap: 4294967295 passes, 4294967296
        // is refused.
        if (value > UINT32_MAX) return false;
        line.remove_prefix(1);
      }
    }
    *id = static_cast<uint32_t>(values[1]);
    return true;
  }
  return false;
}

}  // namespace

OwnedPortFolder::OwnedPortFolder(OwnedPortFolder&& other) noexcept : mFolder(other.mFolder), mPath(std::move(other.mPath)) {
  // The descriptor has one owner; without this the destructor of the moved-from object would close
  // it under the new one.
  other.mFolder.fd = -1;
}

OwnedPortFolder& OwnedPortFolder::operator=(OwnedPortFolder&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before it is overwritten, or it would leak. The
    // self-check above keeps an object moved onto itself open.
    Close();
    mFolder = other.mFolder;
    mPath = std::move(other.mPath);
    other.mFolder.fd = -1;
  }
  return *this;
}

OwnedPortFolder::~OwnedPortFolder() { Close(); }

void OwnedPortFolder::Close() {
  if (mFolder.fd >= 0) close(mFolder.fd);
  mFolder.fd = -1;
}

int ReadProcessCredentials(int32_t pid, uid_t* uid, gid_t* gid) {
  if (pid <= 0 || !uid || !gid) return EINVAL;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A missing /proc entry means there is no such process, hence ESRCH in place of ENOENT.
  if (fd < 0) return errno == ENOENT ? ESRCH : errno;
  std::string status(kMaxStatusSize, '\0');
  size_t size = 0;
  int error = 0;
  while (size < status.size()) {
    ssize_t n = read(fd, status.data() + size, status.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno == ESRCH ? ESRCH : errno;
    if (n <= 0) break;
    size += size_t(n);
  }
  close(fd);
  if (error) return error;
  // A full buffer leaves no proof that the end was reached, so even exactly 65536 bytes are
  // refused rather than parsed in part.
  if (size == status.size()) return EBADMSG;
  status.resize(size);
  uint32_t user = 0, group = 0;
  // Both IDs are parsed into locals first, so the caller's values stay untouched unless the whole
  // call succeeds.
  if (!EffectiveID(status, "Uid:", &user) || !EffectiveID(status, "Gid:", &group)) return EBADMSG;
  *uid = user;
  *gid = group;
  return 0;
}

int OpenUserPortFolder(uid_t uid, gid_t gid, OwnedPortFolder* folder, std::string* error) {
  // Closed before any check, so that after a failure the caller does not go on with the descriptor
  // of an earlier folder.
  folder->Close();
  const std::string path = MessagePortRuntimeFolderOf(uid);
  if (path.empty() || path[0] != '/') {
    *error = "the port folder \"" + path + "\" is no absolute path";
    return EINVAL;
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT)
      *error = "the port folder " + path + " is missing";
    else if (e == ELOOP || e == ENOTDIR)
      *error = "the port folder " + path + " is a link or no folder";
    else
      *error = "cannot open the port folder " + path + ": " + strerror(e);
    return e;
  }
  // The checks look at the opened descriptor, not at the path again, so the folder examined is the
  // one that is used even if the path is renamed or replaced meanwhile.
  struct stat st {};
  int refusal = 0;
  if (fstat(fd, &st) != 0) {
    refusal = errno;
    *error = "cannot examine the port folder " + path + ": " + strerror(refusal);
  } else if (!S_ISDIR(st.st_mode)) {
    refusal = ENOTDIR;
    *error = "the port folder " + path + " is no folder";
  } else if (st.st_uid != uid) {
    refusal = EPERM;
    *error = "the port folder " + path + " belongs to user " + std::to_string(st.st_uid) + ", not " +
             std::to_string(uid);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refusal = EPERM;
    *error = "the port folder " + path + " may be written by other users";
  }
  if (refusal) {
    close(fd);
    return refusal;
  }
  // From here the folder object owns the descriptor and closes it; on the refusals above it was
  // still this function's to close.
  folder->mFolder.fd = fd;
  folder->mFolder.owner = uid;
  folder->mFolder.group = gid;
  folder->mPath = path;
  return 0;
}

int OpenParentPortFolder(int32_t parent, const std::function<int32_t()>& currentParent, OwnedPortFolder* folder,
                         std::string* error) {
  folder->Close();
  uid_t uid = 0;
  gid_t gid = 0;
  // A parent number of 1 or less gives ESRCH without a look at /proc: a process whose parent ended
  // is commonly handed to process 1, whose user must not decide the folder.
  int e = parent > 1 ? ReadProcessCredentials(parent, &uid, &gid) : ESRCH;
  // What was read is the parent's only while the parent is still this process's: a parent
  // that ended hands the process on and its number may be another process's by then.
  if (e == 0 && (!currentParent || currentParent() != parent)) e = ESRCH;
  if (e != 0) {
    *error = "cannot tell the user of the parent process " + std::to_string(parent) + ": " + strerror(e);
    return e;
  }
  return OpenUserPortFolder(uid, gid, folder, error);
}
