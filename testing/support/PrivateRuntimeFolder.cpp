// A mount namespace whose /run is the machine's but for the product's runtime folder.
#include "PrivateRuntimeFolder.h"
#include "MountInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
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

// The mount points of /proc/self/mountinfo, with their octal escapes undone.
std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    points.push_back(UnescapeMountField(point));
  }
  return points;
}

// Whether `path` is `folder` or lies below it.
bool Within(const std::string& path, const std::string& folder) {
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The test folder (the temporary folder's "bwtest.*" entry) `path` lies in, or "".
std::string TestFolderOf(const std::string& path, const std::string& temp) {
  if (!Within(path, temp) || path.size() <= temp.size() + 1) return {};
  const size_t end = path.find('/', temp.size() + 1);
  const std::string folder = path.substr(0, end);
  return folder.compare(temp.size() + 1, 7, "bwtest.") == 0 ? folder : std::string();
}

}  // namespace

std::string EnterOwnRuntimeNamespace(const std::string& own, const std::string& staging) {
  if (unshare(CLONE_NEWNS) != 0) return Failed("cannot have a mount namespace of its own for", own);
  // Nothing mounted here reaches the machine's namespace; what the machine unmounts goes from
  // here too, so that this namespace never keeps another test's volume, mount program or loop
  // device alive after that test unmounted it.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return Failed("cannot make a follower of", "/");
  // Where the machine's mounts are private, nothing propagates: the copies of the other tests'
  // mounts (in their own "bwtest.*" folders) are let go here at once, deepest first.
  const char* tempBase = getenv("TMPDIR");
  const std::string temp = tempBase && *tempBase ? tempBase : "/tmp";
  const std::string ownFolder = TestFolderOf(own, temp);
  std::vector<std::string> points = MountPoints();
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    const std::string folder = TestFolderOf(*it, temp);
    if (!folder.empty() && folder != ownFolder) umount2(it->c_str(), MNT_DETACH);
  }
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
