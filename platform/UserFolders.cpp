#include "UserFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::string PasswdHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) return {};
  return found->pw_dir;
}

bool IsAbsolute(const char* text) { return text && text[0] == '/'; }

}  // namespace

std::string UserHomeFolder() {
  const char* home = getenv("HOME");
  if (IsAbsolute(home)) return home;
  return PasswdHome();
}

std::string UserConfigFolder() {
  const char* config = getenv("XDG_CONFIG_HOME");
  if (IsAbsolute(config)) return config;
  std::string home = UserHomeFolder();
  return home.empty() ? std::string() : home + "/.config";
}

std::string UserRuntimeFolderPath() {
  const char* test = getenv(kMessagePortRuntimeFolderVariable);
  if (test && test[0]) return test;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (IsAbsolute(runtime)) return std::string(runtime) + "/brindlewick";
  return "/run/user/" + std::to_string(geteuid()) + "/brindlewick";
}

bool PrepareUserRuntimeFolder(const std::string& folder, std::string* error) {
  if (folder.empty() || folder[0] != '/') {
    *error = "the runtime folder is no absolute path";
    return false;
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make " + folder + ": " + strerror(errno);
    return false;
  }
  struct stat facts {};
  if (lstat(folder.c_str(), &facts) != 0) {
    *error = "cannot examine " + folder + ": " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(facts.st_mode)) {
    *error = folder + " is no folder";
    return false;
  }
  if (facts.st_uid != geteuid()) {
    *error = folder + " belongs to another user";
    return false;
  }
  if ((facts.st_mode & 07777) != 0700) {
    *error = folder + " is open to other users";
    return false;
  }
  return true;
}

void UseRuntimeFolderForPorts(const std::string& folder) { setenv(kMessagePortRuntimeFolderVariable, folder.c_str(), 1); }

bool PeerIsSameUser(const MessagePortPeer& peer) { return peer.uid == geteuid(); }
