// A mount namespace whose /run is the machine's but for the product's runtime folder.
#include "PrivateRuntimeFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace bwtest {

namespace {

constexpr char kRun[] = "/run";
constexpr char kRuntimeName[] = "brindlewick";

std::string Failed(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + strerror(errno);
}

// Puts the entry `name` of the machine's /run at the same place under `staging`: a folder or
// file bound from the original (with what is mounted below it), a symbolic link copied.
std::string Carry(const std::string& name, const std::string& staging) {
  const std::string from = std::string(kRun) + "/" + name;
  const std::string to = staging + "/" + name;
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0) return errno == ENOENT ? std::string() : Failed("cannot look at", from);
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t length = readlink(from.c_str(), target.data(), target.size() - 1);
    if (length < 0) return Failed("cannot read the link", from);
    target[length] = '\0';
    return symlink(target.data(), to.c_str()) == 0 ? std::string() : Failed("cannot copy the link", from);
  }
  if (S_ISDIR(st.st_mode)) {
    if (mkdir(to.c_str(), st.st_mode & 07777) != 0) return Failed("cannot make", to);
  } else {
    const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Failed("cannot make", to);
    close(fd);
  }
  if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return Failed("cannot bind", from);
  return {};
}

}  // namespace

std::string EnterOwnRuntimeNamespace(const std::string& own, const std::string& staging) {
  if (unshare(CLONE_NEWNS) != 0) return Failed("cannot have a mount namespace of its own for", own);
  // Nothing mounted here reaches the machine's namespace, nor the other way round.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Failed("cannot make private", "/");
  if (mount("bwtest", staging.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    return Failed("cannot mount a tmpfs on", staging);
  std::unique_ptr<DIR, int (*)(DIR*)> run(opendir(kRun), closedir);
  if (!run) return Failed("cannot list", kRun);
  errno = 0;
  while (dirent* entry = readdir(run.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == kRuntimeName) continue;
    std::string why = Carry(name, staging);
    if (!why.empty()) return why;
    errno = 0;
  }
  if (errno != 0) return Failed("cannot list", kRun);
  const std::string runtime = staging + "/" + kRuntimeName;
  if (mkdir(runtime.c_str(), 0700) != 0) return Failed("cannot make", runtime);
  if (mount(own.c_str(), runtime.c_str(), nullptr, MS_BIND, nullptr) != 0) return Failed("cannot bind", own);
  if (mount(staging.c_str(), kRun, nullptr, MS_MOVE, nullptr) != 0) return Failed("cannot move the new /run from", staging);
  return {};
}

}  // namespace bwtest
