// The root launcher of one program.
#include "ToolLauncher.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "AuthLauncher.h"
#include "ExecutablePath.h"

int RunToolLauncher(const std::vector<std::string>& arguments, const char* admittedName, const char* label) {
  if (arguments.size() < 2) {
    std::fprintf(stderr, "%s: no program named\n", label);
    return kLauncherUsage;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "%s: not running as root\n", label);
    return kLauncherNotRoot;
  }
  const std::string& name = arguments[1];
  if (name != admittedName) {
    std::fprintf(stderr, "%s: refused to start an unknown program\n", label);
    return kLauncherUsage;
  }
  const std::string own = GetExecutablePath();
  const size_t slash = own.rfind('/');
  if (own.empty() || slash == std::string::npos) {
    std::fprintf(stderr, "%s: cannot find its own folder\n", label);
    return kLauncherUnsafe;
  }
  const std::string program = own.substr(0, slash + 1) + name;
  std::string reason;
  if (!IsRootOwnedProgramPath(program, &reason)) {
    std::fprintf(stderr, "%s: refused %s (%s)\n", label, name.c_str(), reason.c_str());
    return kLauncherUnsafe;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (size_t i = 2; i < arguments.size(); ++i) argv.push_back(const_cast<char*>(arguments[i].c_str()));
  argv.push_back(nullptr);
  char* environment[] = {nullptr};
  execve(program.c_str(), argv.data(), environment);
  std::fprintf(stderr, "%s: cannot run %s (%s)\n", label, name.c_str(), std::strerror(errno));
  return kLauncherExecFailed;
}
