// The root launcher of the privileged servers.
#include "AuthLauncher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ExecutablePath.h"

namespace {

bool Refuse(std::string* reason, const std::string& text) {
  if (reason) *reason = text;
  return false;
}

bool SafeEntry(const std::string& path, bool last, std::string* reason) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Refuse(reason, path + ": " + std::strerror(errno));
  if (st.st_uid != 0) return Refuse(reason, path + ": not owned by root");
  if (last) {
    if (!S_ISREG(st.st_mode)) return Refuse(reason, path + ": not a regular file");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return Refuse(reason, path + ": writable by group or others");
    if (!(st.st_mode & S_IXUSR)) return Refuse(reason, path + ": not executable");
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return Refuse(reason, path + ": not a folder");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
    return Refuse(reason, path + ": writable by group or others");
  }
  return true;
}

}  // namespace

bool IsRootOwnedProgramPath(const std::string& path, std::string* reason) {
  if (path.empty() || path[0] != '/') return Refuse(reason, "not an absolute path");
  std::vector<std::string> components;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string component = path.substr(start, slash - start);
    if (component.empty() || component == "." || component == "..") return Refuse(reason, "not a plain path");
    components.push_back(component);
    start = slash + 1;
  }
  if (components.empty()) return Refuse(reason, "no program");
  if (!SafeEntry("/", false, reason)) return false;
  std::string walked;
  for (size_t i = 0; i < components.size(); ++i) {
    walked += "/" + components[i];
    if (!SafeEntry(walked, i + 1 == components.size(), reason)) return false;
  }
  return true;
}

int RunAuthLauncher(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) {
    std::fprintf(stderr, "BrindlewickAuthLauncher: no program named\n");
    return kLauncherUsage;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "BrindlewickAuthLauncher: not running as root\n");
    return kLauncherNotRoot;
  }
  const std::string& name = arguments[1];
  if (name == kLauncherCheckArgument && arguments.size() == 2) return 0;
  if (name != kLauncherRebuildServer && name != kLauncherFileTestsServer) {
    std::fprintf(stderr, "BrindlewickAuthLauncher: refused to start an unknown program\n");
    return kLauncherUsage;
  }
  std::string own = GetExecutablePath();
  size_t slash = own.rfind('/');
  if (own.empty() || slash == std::string::npos) {
    std::fprintf(stderr, "BrindlewickAuthLauncher: cannot find its own folder\n");
    return kLauncherUnsafe;
  }
  std::string program = own.substr(0, slash + 1) + name;
  std::string reason;
  if (!IsRootOwnedProgramPath(program, &reason)) {
    std::fprintf(stderr, "BrindlewickAuthLauncher: refused %s (%s)\n", name.c_str(), reason.c_str());
    return kLauncherUnsafe;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (size_t i = 2; i < arguments.size(); ++i) argv.push_back(const_cast<char*>(arguments[i].c_str()));
  argv.push_back(nullptr);
  char* environment[] = {nullptr};
  execve(program.c_str(), argv.data(), environment);
  std::fprintf(stderr, "BrindlewickAuthLauncher: cannot run %s (%s)\n", name.c_str(), std::strerror(errno));
  return kLauncherExecFailed;
}
