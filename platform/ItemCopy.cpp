// The protected copy: descriptors for the folder and the source, the requester's own open of
// the source in a child that took its identity, cp through /proc magic links to those
// descriptors, and the new item's owner, group, mode and rename done on the folder's
// descriptor.
#include "ItemCopy.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "ToolRunner.h"

namespace {

constexpr char kCopyTool[] = "/bin/cp";
constexpr char kRemoveTool[] = "/bin/rm";
// The most groups taken from a process's status.
constexpr size_t kMaxGroups = 65536;

// Owns one file descriptor and closes it on destruction, so an early return gives back what was
// opened. -1 stands for none. Copying is ruled out because two owners would close the same number
// twice.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : mFd(fd) {}
  ~Descriptor() {
    if (mFd >= 0) close(mFd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return mFd; }
  void Reset(int fd) {
    if (mFd >= 0) close(mFd);
    mFd = fd;
  }
  // Gives the descriptor up without closing it.
  int Release() {
    const int fd = mFd;
    mFd = -1;
    return fd;
  }

 private:
  int mFd;
};

// Opens the folder at an absolute path component by component, following no link. 0 and
// the descriptor (O_PATH); kItemCopyNotAllowed for a ".." or a link on the way; else errno.
int OpenFolderFollowingNoLink(const std::string& path, Descriptor* folder) {
  if (path.empty() || path[0] != '/') return kItemCopyNotAllowed;
  Descriptor at(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.Get() < 0) return errno;
  std::istringstream parts(path);
  std::string part;
  // "/mnt//a" splits into "", "mnt", "" and "a"; empty parts and "." mean the folder already
  // reached.
  while (std::getline(parts, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return kItemCopyNotAllowed;
    // Each step starts from the descriptor of the folder just reached, so replacing an earlier
    // part of the path cannot redirect the walk. O_NOFOLLOW covers only a path's last component,
    // hence one component at a time.
    const int next = openat(at.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // With O_PATH and O_DIRECTORY a link shows up as ENOTDIR, just as a plain file does. A missing
    // component still gives ENOENT.
    if (next < 0) return errno == ELOOP || errno == ENOTDIR ? kItemCopyNotAllowed : errno;
    at.Reset(next);
  }
  folder->Reset(at.Release());
  return 0;
}

// Whether the requester can open the item at path itself and finds the same item there. A
// child takes the requester's groups, group and user, and opens it as the requester would.
bool RequesterOpensSameItem(const ItemCopyRequest& request, const struct stat& item) {
  std::vector<gid_t> groups(request.requesterGroups.begin(), request.requesterGroups.end());
  const pid_t pid = fork();
  if (pid == 0) {
    // Groups and group go first: once the user id has changed, the process may no longer have the
    // right to change them. Real, effective and saved ids are all replaced, so none of the old
    // ones stays.
    if (setgroups(groups.size(), groups.data()) != 0) _exit(1);
    if (setresgid(request.requesterGID, request.requesterGID, request.requesterGID) != 0) _exit(1);
    if (setresuid(request.requesterUID, request.requesterUID, request.requesterUID) != 0) _exit(1);
    const int fd = open(request.source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) _exit(1);
    struct stat seen {};
    // Device and inode together name the item. The parent holds its own descriptor on it, so the
    // inode number cannot pass to another file meanwhile.
    if (fstat(fd, &seen) != 0 || seen.st_dev != item.st_dev || seen.st_ino != item.st_ino) _exit(1);
    // _exit leaves out the exit handlers and stdio buffers inherited from the parent, which exit
    // would run and flush a second time.
    _exit(0);
  }
  if (pid < 0) return false;
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // A child ended by a signal counts as a refusal, like a non-zero exit.
  return waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The process id is spelled out because cp and rm use the path: under /proc/self they would find
// their own descriptors. The path works only while this process keeps the descriptor open.
std::string DescriptorPath(int fd) {
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

// Removes the new item (and, for a folder, everything in it) from the folder.
void RemoveNewItem(int folder, const std::string& name, double deadline) {
  struct stat st {};
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(folder, name.c_str(), 0);
    return;
  }
  ToolRunOptions options;
  options.deadlineSeconds = deadline;
  ToolRunResult result;
  RunToolProcess(kRemoveTool, {"-rf", "--", DescriptorPath(folder) + "/" + name}, options, &result);
}

std::atomic<uint32_t> gCopyCounter{0};

}  // namespace

bool LookUpUserID(const std::string& name, uint32_t* uid) {
  if (name.empty() || !uid) return false;
  std::vector<char> buffer(16384);
  passwd entry {};
  passwd* found = nullptr;
  // getpwnam_r returns 0 for an unknown name too and then leaves found null, so both are tested.
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  *uid = found->pw_uid;
  return true;
}

bool LookUpGroupIDExactly(const std::string& name, uint32_t* gid) {
  if (name.empty() || !gid) return false;
  std::vector<char> buffer(65536);
  group entry {};
  group* found = nullptr;
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  *gid = found->gr_gid;
  return true;
}

bool ReadProcessGroups(int32_t pid, std::vector<uint32_t>* groups) {
  if (pid <= 0 || !groups) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Groups:", 0) != 0) continue;
    // "Groups:" has seven characters, so "Groups:\t4 24 27" leaves 4, 24 and 27. A process without
    // supplementary groups gives true and an empty list.
    std::istringstream values(line.substr(7));
    groups->clear();
    unsigned long value = 0;
    while (values >> value && groups->size() < kMaxGroups) groups->push_back(static_cast<uint32_t>(value));
    return true;
  }
  return false;
}

int CopyItemIntoVolume(const ItemCopyRequest& request, const std::string& volumesFolder) {
  // The slash at the end keeps a sibling out: with "/mnt" as the volumes folder, "/mnt2/a" fails
  // the test.
  const std::string prefix = volumesFolder + "/";
  if (request.folder.compare(0, prefix.size(), prefix) != 0) return kItemCopyNotAllowed;
  Descriptor folder;
  if (int status = OpenFolderFollowingNoLink(request.folder, &folder)) return status;
  struct stat folderStat {}, volumesStat {};
  if (fstat(folder.Get(), &folderStat) != 0 || stat(volumesFolder.c_str(), &volumesStat) != 0 ||
      folderStat.st_dev == volumesStat.st_dev)
    return kItemCopyNotAllowed;  // not on a volume mounted below the volumes folder

  struct stat existing {};
  // A free name passes, as does a file or folder. The rename at the end replaces a file with a
  // file, but fails for a file over a folder or a folder over one that is not empty.
  if (fstatat(folder.Get(), request.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode))
    return kItemCopyTargetRefused;

  const int sourceFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO. The kind is then checked on the
  // open descriptor, so the answer holds for the very item cp will read.
  Descriptor source(open(request.source.c_str(), sourceFlags));
  struct stat sourceStat {};
  if (source.Get() < 0 || fstat(source.Get(), &sourceStat) != 0) return kItemCopySourceRefused;
  if (request.recursive ? !S_ISDIR(sourceStat.st_mode) : !S_ISREG(sourceStat.st_mode)) return kItemCopySourceRefused;
  if (!RequesterOpensSameItem(request, sourceStat)) return kItemCopySourceRefused;

  // -1 tells fchownat to leave that id alone. Names are resolved before anything is written, so an
  // unknown one needs no clean-up.
  uint32_t uid = static_cast<uint32_t>(-1), gid = static_cast<uint32_t>(-1);
  if (!request.owner.empty() && !LookUpUserID(request.owner, &uid)) return kItemCopyNotAllowed;
  if (!request.group.empty() && !LookUpGroupIDExactly(request.group, &gid)) return kItemCopyNotAllowed;

  std::string temporary;
  for (int attempt = 0; attempt < 100 && temporary.empty(); ++attempt) {
    // The first candidate of process 812 is ".bwcopy-812-0". The atomic counter gives copies
    // running at once different names, and a name already taken is passed over.
    std::string candidate =
        ".bwcopy-" + std::to_string(getpid()) + "-" + std::to_string(gCopyCounter.fetch_add(1));
    struct stat st {};
    if (fstatat(folder.Get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      temporary = candidate;
  }
  if (temporary.empty()) return EEXIST;

  // cp reaches the opened source and folder even if their names now lead elsewhere. -H makes it
  // follow the /proc link given as its argument, where -a or -r alone would copy the link itself;
  // it stands after -a because the last such option wins.
  const std::string from = DescriptorPath(source.Get());
  const std::string to = DescriptorPath(folder.Get()) + "/" + temporary;
  // The first attempt keeps everything it can of the item; the second only its contents.
  const std::vector<std::vector<std::string>> attempts = {
      {"-a", "-H", "--", from, to},
      request.recursive ? std::vector<std::string>{"-r", "-H", "--", from, to} : std::vector<std::string>{"--", from, to},
  };
  int lastStatus = 0;
  bool anyRan = false;
  for (const auto& arguments : attempts) {
    ToolRunOptions options;
    options.deadlineSeconds = request.toolDeadlineSeconds;
    options.mergeStandardError = true;
    ToolRunResult result;
    RunToolProcess(kCopyTool, arguments, options, &result);
    if (result.startError != 0) {
      lastStatus = result.startError;
      continue;
    }
    anyRan = true;
    int status = result.status;
    struct stat made {};
    // An exit status of 0 is not enough: the temporary must exist and be of the kind asked for.
    if (status == 0 && (fstatat(folder.Get(), temporary.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 ||
                        (request.recursive ? !S_ISDIR(made.st_mode) : !S_ISREG(made.st_mode))))
      status = EIO;
    // Owner before mode: Linux clears the set-user-ID and set-group-ID bits of an executable file
    // when its owner changes, which would undo part of a mode set earlier.
    if (status == 0 && (uid != static_cast<uint32_t>(-1) || gid != static_cast<uint32_t>(-1)) &&
        fchownat(folder.Get(), temporary.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
      status = errno;
    if (status == 0 && request.setMode && fchmodat(folder.Get(), temporary.c_str(), request.mode, 0) != 0)
      status = errno;
    if (status == 0 && renameat(folder.Get(), temporary.c_str(), folder.Get(), request.name.c_str()) != 0)
      status = errno;
    if (status == 0) return 0;
    // A failure of the steps after cp ends here too. Removing the temporary frees its name for the
    // second attempt.
    RemoveNewItem(folder.Get(), temporary, request.toolDeadlineSeconds);
    lastStatus = status;
  }
  return anyRan || lastStatus != 0 ? (lastStatus != 0 ? lastStatus : kItemCopyNoAttempt) : kItemCopyNoAttempt;
}

namespace {

// The folder holding path's last component, opened on a volume below volumesFolder following
// no link, and that component. 0 or a status as CopyItemIntoVolume's.
int OpenParentOnVolume(const std::string& path, const std::string& volumesFolder, Descriptor* parent,
                       std::string* leaf) {
  const std::string prefix = volumesFolder + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return kItemCopyNotAllowed;
  // "/mnt/disk/a" splits into "/mnt/disk" and "a"; a trailing slash gives an empty leaf, which is
  // refused.
  const size_t slash = path.rfind('/');
  *leaf = path.substr(slash + 1);
  if (leaf->empty() || *leaf == "." || *leaf == "..") return kItemCopyNotAllowed;
  if (int status = OpenFolderFollowingNoLink(path.substr(0, slash), parent)) return status;
  struct stat parentStat {}, volumesStat {};
  // For "/mnt/disk" the parent is "/mnt" itself, on the volumes folder's own device, so a mount
  // point directly below it is refused as well.
  if (fstat(parent->Get(), &parentStat) != 0 || stat(volumesFolder.c_str(), &volumesStat) != 0 ||
      parentStat.st_dev == volumesStat.st_dev)
    return kItemCopyNotAllowed;
  return 0;
}

}  // namespace

int DeleteFileOnVolume(const std::string& path, const std::string& volumesFolder) {
  Descriptor parent;
  std::string leaf;
  if (int status = OpenParentOnVolume(path, volumesFolder, &parent, &leaf)) return status;
  struct stat st {};
  if (fstatat(parent.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return kItemCopyNotAllowed;
  return unlinkat(parent.Get(), leaf.c_str(), 0) == 0 ? 0 : errno;
}

int SetOwnerOnVolume(const std::string& path, uint32_t uid, uint32_t gid, const std::string& volumesFolder) {
  Descriptor parent;
  std::string leaf;
  if (int status = OpenParentOnVolume(path, volumesFolder, &parent, &leaf)) return status;
  return fchownat(parent.Get(), leaf.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int SetItemOwnerAndMode(const std::string& base, const std::string& relative, uint32_t gid, uint32_t mode,
                        bool isFolder) {
  // Joining first means base, too, is walked without following a link: "/a" and "b/c" give the
  // parent "/a/b" and the leaf "c". No mounted volume is required here.
  const std::string path = base + "/" + relative;
  const size_t slash = path.rfind('/');
  const std::string leaf = path.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return kItemCopyNotAllowed;
  Descriptor parent;
  if (int status = OpenFolderFollowingNoLink(path.substr(0, slash), &parent)) return status;
  struct stat st {};
  if (fstatat(parent.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (isFolder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return kItemCopyNotAllowed;
  // Owner first, for the same reason as in CopyItemIntoVolume. If setting the mode then fails, the
  // new owner stays.
  if (fchownat(parent.Get(), leaf.c_str(), 0, gid, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (fchmodat(parent.Get(), leaf.c_str(), mode, 0) != 0) return errno;
  return 0;
}
