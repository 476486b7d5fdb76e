// Scratch folders, private files and script checks on plain POSIX calls.
#include "NotifierFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "MachineIdentity.h"

// An override counts only when it is an absolute path and is then returned as it stands, without
// an added subfolder. An unset, empty or relative value falls through to the next choice; with
// neither variable usable, uid 1000 gets /run/user/1000/brindlewick.
std::string MailScratchParentFolder() {
  const char* own = getenv("BRINDLEWICK_RUNTIME_DIR");
  if (own && *own == '/') return own;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return std::string(runtime) + "/brindlewick";
  return "/run/user/" + std::to_string(getuid()) + "/brindlewick";
}

// The parent must exist already, since mkdtemp makes only the last component, with mode 0700.
// *folder is set on success only.
int CreateScratchFolder(const std::string& parent, std::string* folder) {
  std::string pattern = parent + "/mail.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (!mkdtemp(buffer.data())) return errno != 0 ? errno : EIO;
  *folder = buffer.data();
  return 0;
}

void RemoveScratchFolder(const std::string& folder) {
  if (folder.empty()) return;
  // With O_NOFOLLOW a symbolic link in place of the folder is not opened, so nothing in its target
  // is unlinked.
  const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd >= 0) {
    DIR* dir = fdopendir(dirFd);
    if (dir) {
      // Names are gathered before the first unlink, because removing entries during a readdir pass
      // leaves open what later calls return.
      std::vector<std::string> names;
      // The folder holds the few files one mail makes; a bound keeps a filled one finite.
      for (int i = 0; i < 4096; ++i) {
        struct dirent* entry = readdir(dir);
        if (!entry) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      // Names resolve against the open descriptor, not the path. Flag 0 removes no subfolders, and
      // one left behind makes the final rmdir fail.
      for (const auto& name : names) unlinkat(dirfd(dir), name.c_str(), 0);
      closedir(dir);
    } else {
      // Needed only here: after a successful fdopendir, closedir closes the descriptor too.
      close(dirFd);
    }
  }
  rmdir(folder.c_str());
}

int WritePrivateFile(const std::string& path, const std::string& bytes) {
  // O_EXCL makes an existing path fail with EEXIST, so no earlier file is overwritten.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno != 0 ? errno : EIO;
  size_t written = 0;
  int error = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    // A write may take fewer bytes than asked; the loop resumes after those already written.
    written += static_cast<size_t>(n);
  }
  // A close error is reported only when no earlier write error would be hidden by it.
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

int ReadPrivateFile(const std::string& path, size_t maxBytes, std::string* bytes) {
  bytes->clear();
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test then
  // refuses it.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno != 0 ? errno : EIO;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return EINVAL;
  }
  if (static_cast<unsigned long long>(info.st_size) > maxBytes) {
    close(fd);
    return EFBIG;
  }
  std::string out(static_cast<size_t>(info.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // A file that shrank after fstat gives fewer bytes, so the zero padding is cut off.
  out.resize(got);
  *bytes = std::move(out);
  return 0;
}

ScriptRefusal CheckUserScript(const std::string& path) {
  if (path.empty() || path[0] != '/') return ScriptRefusal::kRelative;
  struct stat info {};
  // stat follows links, so the checks below judge the link's target.
  if (stat(path.c_str(), &info) != 0) return ScriptRefusal::kMissing;
  if (!S_ISREG(info.st_mode)) return ScriptRefusal::kNotRegular;
  if (info.st_uid != geteuid() && info.st_uid != 0) return ScriptRefusal::kForeignOwner;
  // Mode 0775 is refused here, as 0775 & 0022 leaves 0020.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return ScriptRefusal::kWritableByOthers;
  // For root, access accepts an execute bit of any class, so the owner's bit is tested as well.
  if (access(path.c_str(), X_OK) != 0 || (info.st_mode & S_IXUSR) == 0) return ScriptRefusal::kNotExecutable;
  return ScriptRefusal::kNone;
}

const char* ScriptRefusalText(ScriptRefusal refusal) {
  switch (refusal) {
    case ScriptRefusal::kNone: return "accepted";
    case ScriptRefusal::kRelative: return "not an absolute path";
    case ScriptRefusal::kMissing: return "missing";
    case ScriptRefusal::kNotRegular: return "not a regular file";
    case ScriptRefusal::kNotExecutable: return "not executable";
    case ScriptRefusal::kWritableByOthers: return "writable by group or others";
    case ScriptRefusal::kForeignOwner: return "owned by another user";
  }
  return "refused";
}

// Built from fixed values and the identity lookups, so nothing is inherited from this process's
// environment; a failed lookup leaves its variables out.
std::vector<std::string> NotifierChildEnvironment() {
  std::vector<std::string> environment = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
  std::string home, name;
  if (GetIdentityHomeFolder(&home)) environment.push_back("HOME=" + home);
  if (GetIdentityUserName(&name)) {
    environment.push_back("USER=" + name);
    environment.push_back("LOGNAME=" + name);
  }
  return environment;
}
