// Holders of folders and devices from /proc/<pid>/{cwd,root,exe,fd}.
#include "PathHolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Descriptors looked at per process: a process with more is judged by its first ones.
constexpr size_t kMaxDescriptorsPerProcess = 65536;

// readlink neither ends the text with a zero nor reports truncation, so a result that fills all
// 4096 bytes counts as cut off and gives an empty string. A failed call gives the same, and the
// callers skip empty targets.
std::string LinkTarget(const std::string& path) {
  char buffer[4096];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

// A bare prefix is not enough: for the folder "/mnt/a", "/mnt/a/x" has a slash at index 6 and is
// inside, while "/mnt/ab" has a "b" there and is not. A folder that itself ends in a slash, such
// as "/", needs no further slash.
bool Inside(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || folder.back() == '/';
}

std::string Command(const std::string& procEntry) {
  const int fd = open((procEntry + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "?";
  char buffer[64];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  if (n <= 0) return "?";
  std::string name(buffer, static_cast<size_t>(n));
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  // A process can choose its own name, so control characters are replaced to keep it printable on
  // one line.
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return name;
}

}  // namespace

std::vector<PathHolder> FindPathHolders(const std::vector<std::string>& folders,
                                        const std::vector<std::string>& deviceNames,
                                        const std::vector<pid_t>& excluded, size_t limit) {
  std::vector<PathHolder> holders;
  // The devices by number: a descriptor's link names the device node it was opened through.
  std::vector<dev_t> devices;
  for (const std::string& name : deviceNames) {
    struct stat st {};
    // A name that is empty, has a slash or is not a block device under /dev is dropped without an
    // error.
    if (!name.empty() && name.find('/') == std::string::npos && stat(("/dev/" + name).c_str(), &st) == 0 &&
        S_ISBLK(st.st_mode))
      devices.push_back(st.st_rdev);
  }
  const auto heldPath = [&](const std::string& target) {
    for (const std::string& f : folders)
      if (Inside(target, f)) return true;
    return false;
  };
  DIR* proc = opendir("/proc");
  if (!proc) return holders;
  const pid_t self = getpid();
  while (holders.size() < limit) {
    const dirent* e = readdir(proc);
    if (!e) break;
    char* end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    // Entries such as "self" or "meminfo" leave text after the number and are skipped; only
    // process folders go on.
    if (!end || *end != '\0' || pid <= 0 || pid == self) continue;
    if (std::find(excluded.begin(), excluded.end(), static_cast<pid_t>(pid)) != excluded.end()) continue;
    const std::string entry = std::string("/proc/") + e->d_name;
    PathHolder holder;
    holder.pid = static_cast<pid_t>(pid);
    const struct {
      const char* link;
      const char* words;
    } places[] = {{"cwd", "its working folder is "}, {"root", "its root folder is "}, {"exe", "it runs "}};
    // The order decides which reason is reported: working folder, root folder, program, and only
    // then the open descriptors.
    for (const auto& place : places) {
      const std::string target = LinkTarget(entry + "/" + place.link);
      if (!target.empty() && heldPath(target)) {
        holder.what = place.words + target;
        break;
      }
    }
    if (holder.what.empty()) {
      // A FUSE program that has the device open serves a mount of it (or the device itself):
      // it goes with the mount, it does not hold it.
      std::string deviceHeld;
      bool servesFuse = false;
      const std::string fdFolder = entry + "/fd";
      // When the descriptor folder cannot be opened, as for a process that has ended or one this
      // user may not inspect, the process is judged by the three links alone.
      if (DIR* fds = opendir(fdFolder.c_str())) {
        size_t looked = 0;
        while (const dirent* d = readdir(fds)) {
          if (d->d_name[0] == '.') continue;
          if (++looked > kMaxDescriptorsPerProcess) break;
          const std::string path = fdFolder + "/" + d->d_name;
          const std::string target = LinkTarget(path);
          if (target.empty()) continue;
          if (target == "/dev/fuse") servesFuse = true;
          // A path inside a folder settles it at once, FUSE program or not; the exemption covers
          // devices only.
          if (heldPath(target)) {
            holder.what = "it has " + target + " open";
            break;
          }
          // The prefix test spares a stat for most descriptors. The stat goes through the /proc
          // link to the opened node, and the device number is compared, so another node name for
          // the same device matches too.
          if (deviceHeld.empty() && !devices.empty() && target.rfind("/dev/", 0) == 0) {
            struct stat st {};
            if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
              for (dev_t device : devices)
                if (st.st_rdev == device) deviceHeld = target;
          }
        }
        closedir(fds);
      }
      // Decided only after the walk, because /dev/fuse may be listed after the device.
      if (holder.what.empty() && !deviceHeld.empty() && !servesFuse) holder.what = "it has " + deviceHeld + " open";
    }
    if (holder.what.empty()) continue;
    holder.command = Command(entry);
    holders.push_back(std::move(holder));
  }
  closedir(proc);
  return holders;
}
