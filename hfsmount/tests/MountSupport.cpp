// What the mount tests share.
#include "MountSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Judges.h"

namespace bwtest {

namespace {

// The whole of a /proc file, or what was read of it before an error: a process may end while
// it is read, and its files then fail with ESRCH, which a stream would throw on.
std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A process that has gone, or a file this user may not open, gives an empty text, which callers
  // handle as nothing known.
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here, so the text gathered so far is kept either way.
    break;
  }
  close(fd);
  return text;
}

}  // namespace

std::string HFSMountProgram() { return BW_HFSMOUNT_TEST_PROGRAM; }

// Opens the device for reading and writing, as a FUSE server must; `why` is set only when the
// result is false.
bool FuseUsable(std::string* why) {
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("/dev/fuse: ") + strerror(errno);
    return false;
  }
  close(fd);
  return true;
}

// The loop device comes first because its path is both the program's DEVICE argument and the
// fsname. A failed mount does not throw: the command's result is kept, so a test can examine a
// refusal.
HFSMount::HFSMount(const std::string& image, const TempDir& dir, bool readOnlyLoop, int timeoutSeconds) {
  LoopOptions options;
  options.readOnly = readOnlyLoop;
  mLoop = std::make_unique<LoopDevice>(image, options);
  mPoint = dir / "mnt";
  mkdir(mPoint.c_str(), 0755);
  const std::string device = mLoop->Path();
  mResult = RunCommand({HFSMountProgram(), device, mPoint, "-o",
                        "ro,blkdev,fsname=" + device +
                            ",subtype=hfsplus,nosuid,nodev,allow_other,default_permissions"},
                       {}, timeoutSeconds);
  mMounted = mResult.exitCode == 0;
}

// Runs before the members are destroyed, so the mount is gone before its loop device. Unmount also
// returns false when the program outlives a successful unmount; the detach then finds nothing at
// the point, and its result is ignored.
HFSMount::~HFSMount() {
  if (mMounted && !Unmount()) umount2(mPoint.c_str(), MNT_DETACH);
  rmdir(mPoint.c_str());
}

// Finds the server by its arguments, which the constructor orders as program, device, mount point;
// 0 means no process matched.
int HFSMount::ServerPID() const {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  int found = 0;
  while (dirent* e = readdir(proc)) {
    // Process folders are numbers that never begin with 0; other entries of /proc are passed over.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string cmdline = ReadProcFile(std::string("/proc/") + e->d_name + "/cmdline");
    std::vector<std::string> args;
    std::stringstream ss(cmdline);
    // Arguments in cmdline are each ended by a NUL: "prog\0/dev/loop3\0/tmp/x/mnt\0" splits into
    // three, with the mount point at index 2.
    for (std::string a; std::getline(ss, a, '\0');) args.push_back(a);
    if (args.size() >= 3 && args[0] == HFSMountProgram() && args[2] == mPoint) {
      found = std::atoi(e->d_name);
      break;
    }
  }
  closedir(proc);
  return found;
}

uint64_t HFSMount::ServerPeakKiB() const {
  int pid = ServerPID();
  if (pid == 0) return 0;
  // VmHWM is the peak resident size in kB. stoull skips the blanks before the number and stops at
  // the unit; without a process or such a line the answer is 0.
  std::istringstream in(ReadProcFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stoull(line.substr(6));
  return 0;
}

namespace {

// Whether the process has ended (a zombie nobody reaped yet counts as ended).
bool Ended(int pid) {
  // Signal 0 delivers nothing and only asks whether the process can be signalled.
  if (kill(pid, 0) != 0) return true;
  const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain ')' or blanks, so the last ')'
  // is the one to trust. In "812 (a) b) Z 1" it is at index 9 and the state, Z, at 11. An empty
  // text means the process went away after the kill above.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

}  // namespace

namespace {

// What is known of a mount program that did not end after its unmount, for the failure's
// message: its state and where it waits, and every other process whose mount namespace still
// holds a mount at the point (which keeps the file system, and so the program, alive).
std::string WhyStillRunning(int pid, const std::string& point) {
  std::string why = "the mount program " + std::to_string(pid) + " still runs after the unmount";
  const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close != std::string::npos && close + 2 < stat.size()) why += "; state " + stat.substr(close + 2, 1);
  std::string wchan = ReadProcFile("/proc/" + std::to_string(pid) + "/wchan");
  if (!wchan.empty()) why += "; waiting in " + wchan;
  std::string stack = ReadProcFile("/proc/" + std::to_string(pid) + "/stack");
  if (!stack.empty()) why += "\nits kernel stack:\n" + stack;
  DIR* proc = opendir("/proc");
  if (!proc) return why;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string info = ReadProcFile(std::string("/proc/") + e->d_name + "/mountinfo");
    // The blanks on both sides keep /tmp/a/mnt from matching /tmp/a/mnt2.
    if (info.find(" " + point + " ") == std::string::npos) continue;
    std::string command = ReadProcFile(std::string("/proc/") + e->d_name + "/cmdline");
    // Unmount prints this text through %s, which would stop at the first NUL.
    for (char& c : command)
      if (c == '\0') c = ' ';
    why += "\nprocess " + std::string(e->d_name) + " (" + command + ") still has a mount at " + point;
  }
  closedir(proc);
  return why;
}

}  // namespace

// True means unmounted and the program ended, or nothing was mounted. False leaves mMounted set
// only if the unmount itself failed, so that the destructor tries again and then detaches.
bool HFSMount::Unmount() {
  if (!mMounted) return true;
  // Looked up before the unmount: an exiting process soon shows an empty command line and could no
  // longer be matched.
  const int pid = ServerPID();
  if (umount2(mPoint.c_str(), 0) != 0) {
    std::fprintf(stderr, "cannot unmount %s: %s\n", mPoint.c_str(), strerror(errno));
    return false;
  }
  // Cleared before the wait, so that a later call, the destructor's included, does not unmount a
  // second time.
  mMounted = false;
  // The program ends once the kernel has let the file system go; on a loaded machine under the
  // sanitizers its last steps can take a while.
  for (int i = 0; i < 2400 && pid != 0 && !Ended(pid); ++i) {
    // 2400 rounds of 25 ms make a limit of about 60 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (pid == 0 || Ended(pid)) return true;
  std::fprintf(stderr, "%s\n", WhyStillRunning(pid, mPoint).c_str());
  return false;
}

namespace {

// The same letters FlsTree stores, with 'o' for the remaining kinds on both sides, so the two
// trees compare directly.
char KindOf(mode_t mode) {
  if (S_ISREG(mode)) return 'r';
  if (S_ISDIR(mode)) return 'd';
  if (S_ISLNK(mode)) return 'l';
  return 'o';
}

// Spells a name as fls prints it: "Icon\r" becomes "Icon^". The unsigned cast keeps UTF-8 bytes
// from 0x80 up, negative in a signed char, from being taken for control characters.
std::string FlsName(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = '^';
  return out;
}

// `folder` keeps the real names, which the system calls need, while `rel` carries the fls spelling
// used as the tree's key. The depth limit ends a walk that loops through linked folders.
void Walk(const std::string& folder, const std::string& rel, Tree* tree, int depth) {
  if (depth > 200) throw std::runtime_error("the walk went deeper than any test volume: " + rel);
  DIR* d = opendir(folder.c_str());
  if (!d) throw std::runtime_error("cannot list " + folder + ": " + strerror(errno));
  // Names are collected and the folder closed before descending, so a deep tree does not hold one
  // open descriptor per level.
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  for (const auto& name : names) {
    const std::string path = folder + "/" + name;
    const std::string relPath = rel.empty() ? FlsName(name) : rel + "/" + FlsName(name);
    struct stat st {};
    // An item that is listed but cannot be examined is recorded as '!', a kind FlsTree never
    // yields, so it shows up as a difference.
    if (lstat(path.c_str(), &st) != 0) {
      (*tree)[relPath] = TreeEntry{'!', 0};
      continue;
    }
    (*tree)[relPath] = TreeEntry{KindOf(st.st_mode), st.st_ino};
    // lstat reports a symbolic link as itself, so links to folders are not entered.
    if (S_ISDIR(st.st_mode)) Walk(path, relPath, tree, depth + 1);
  }
}

bool Hidden(const std::string& path, uint64_t inode) {
  if (path.find('/') == std::string::npos) {
    // HFS reserves catalog numbers below 16 for its own files; a user's "$notes" with number 20
    // stays in the tree.
    if (path[0] == '$' && inode < 16) return true;
    if (path == ".journal" || path == ".journal_info_block") return true;
  }
  // Comparing the first path component drops the private folders together with everything below
  // them.
  const std::string top = path.substr(0, path.find('/'));
  return top == "^^^^HFS+ Private Data" || top == ".HFS+ Private Directory Data^";
}

}  // namespace

Tree WalkMount(const std::string& point) {
  Tree tree;
  Walk(point, "", &tree, 0);
  return tree;
}

Tree FlsTree(const std::string& image, int timeoutSeconds) {
  CommandResult r = RunCommand({"fls", "-r", "-p", image}, {}, timeoutSeconds);
  if (r.exitCode != 0) throw std::runtime_error("fls failed: " + r.err);
  std::vector<FlsEntry> entries;
  std::stringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) entries.push_back(ParseFlsLine(line));
  Tree tree;
  for (const FlsEntry& e : entries) {
    if (e.deleted || Hidden(e.path, e.inode)) continue;
    // The type has the form "r/r", the second letter coming from the item's own metadata; "d/d"
    // gives 'd', and a letter other than r, d or l becomes 'o'.
    const char kind = e.type.size() >= 3 ? e.type[2] : '?';
    tree[e.path] = TreeEntry{kind == 'r' || kind == 'd' || kind == 'l' ? kind : 'o', e.inode};
  }
  return tree;
}

// Lists missing and differing items first, then extra ones; equal trees give an empty string. Both
// loops share one count, and the 41st line is followed by "..." and ends the list.
std::string TreeDifference(const Tree& got, const Tree& want) {
  std::ostringstream out;
  int shown = 0;
  for (const auto& [path, e] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      out << "  missing " << e.kind << " " << e.inode << " " << path << "\n";
    } else if (!(it->second == e)) {
      out << "  differs " << path << ": " << it->second.kind << " " << it->second.inode << ", judged " << e.kind
          << " " << e.inode << "\n";
    } else {
      continue;
    }
    if (++shown > 40) return out.str() + "  ...\n";
  }
  for (const auto& [path, e] : got) {
    if (want.count(path)) continue;
    out << "  extra " << e.kind << " " << e.inode << " " << path << "\n";
    if (++shown > 40) return out.str() + "  ...\n";
  }
  return out.str();
}

namespace {

int64_t ParseUTC(const std::string& text) {
  std::tm tm{};
  if (sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
             &tm.tm_sec) != 6)
    return 0;
  // An unset date is printed with year 0 and counts as time 0.
  if (tm.tm_year == 0) return 0;
  // tm counts years from 1900 and months from 0. timegm reads the fields as UTC whatever the local
  // zone: "2011-03-13 07:06:40" gives 1300000000.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return timegm(&tm);
}

uint32_t ParseMode(const std::string& text) {
  // "rrw-r--r--": the kind, then owner, group and others.
  uint32_t mode = 0;
  // Position 1 is the owner's read bit, 1 << 8 or 0400, and position 9 is 1 << 0. "rrw-r--r--"
  // sets 0400, 0200, 040 and 04, which is 0644.
  for (size_t i = 1; i < text.size() && i <= 9; ++i) {
    const char c = text[i];
    const uint32_t bit = 1u << (9 - i);
    // Capital S and T mean the special bit without execute: "rrwsr-xr-x" is 04755, but
    // "rrwSr--r--" is 04644.
    if (c != '-' && c != 'S' && c != 'T') mode |= bit;
    if (i == 3 && (c == 's' || c == 'S')) mode |= 04000;
    if (i == 6 && (c == 's' || c == 'S')) mode |= 02000;
    if (i == 9 && (c == 't' || c == 'T')) mode |= 01000;
  }
  return mode;
}

}  // namespace

IstatFacts Istat(const std::string& image, uint64_t inode) {
  CommandResult r = RunCommand({"istat", image, std::to_string(inode)});
  if (r.exitCode != 0) throw std::runtime_error("istat failed: " + r.err);
  IstatFacts f;
  std::stringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // Gives what follows the key, or an empty string if the line does not begin with it, which
    // passes the line on to the next key. Matching at the start keeps "Resource fork size:" apart
    // from "Size:". Facts without a line keep their defaults.
    auto value = [&](const char* key) -> std::string {
      const size_t n = strlen(key);
      if (line.compare(0, n, key) != 0) return {};
      std::string v = line.substr(n);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    };
    std::string v;
    if (!(v = value("Mode:")).empty()) {
      f.kind = v[0] == '-' ? 'r' : v[0];
      f.mode = ParseMode(v);
    } else if (!(v = value("Size:")).empty()) {
      f.size = std::stoull(v);
    } else if (!(v = value("uid / gid:")).empty()) {
      sscanf(v.c_str(), "%u / %u", &f.uid, &f.gid);
    } else if (!(v = value("Link count:")).empty()) {
      f.links = static_cast<uint32_t>(std::stoul(v));
    } else if (!(v = value("Content Modified:")).empty()) {
      f.modified = ParseUTC(v);
    } else if (!(v = value("Attributes Modified:")).empty()) {
      f.changed = ParseUTC(v);
    } else if (!(v = value("Accessed:")).empty()) {
      f.accessed = ParseUTC(v);
    } else if (!(v = value("Resource fork size:")).empty()) {
      f.resourceForkSize = std::stoull(v);
    }
  }
  return f;
}

// Returns 0 or the errno of the failed call; after a read error `bytes` holds what came before it.
int ReadWhole(const std::string& path, std::string* bytes) {
  bytes->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // Saved first because close may change errno.
      int e = errno;
      close(fd);
      return e;
    }
    if (n == 0) break;
    bytes->append(buffer, size_t(n));
  }
  close(fd);
  return 0;
}

std::string Digest(const std::string& image) {
  CommandResult r = RunCommand({"sha256sum", image});
  if (r.exitCode != 0) throw std::runtime_error("sha256sum failed: " + r.err);
  // sha256sum prints 64 hex digits and then the file name; only the digits are kept.
  return r.out.substr(0, 64);
}

}  // namespace bwtest
