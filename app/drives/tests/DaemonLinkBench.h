// A private bundle, home, configuration and runtime folder in which the application's daemon
// link starts the real daemon (the hurried test program with a sysfs fixture and a scripted disk
// reader); shared by the link's tests and the Hardware view's.
#pragma once
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DaemonFixture.h"
#include "DaemonLink.h"
#include "common/MainBundle.h"

namespace drivestest {

namespace fs = std::filesystem;
using daemontest::DaemonFixture;
using daemontest::FakeDisk;

// Every process whose executable is path, whoever runs it.
inline std::vector<pid_t> ProcessesRunning(const std::string& path) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    if (!error && exe == path) found.push_back(pid_t(std::stoi(name)));
  }
  return found;
}

// A private bundle, home, configuration and runtime folder for one test; the environment
// this process had is put back at the end, and every process of the bundle's daemon ended.
class DaemonLinkBench {
 public:
  // daemonProgram: the file the bundle's BrindlewickDaemon is made from.
  DaemonLinkBench(const std::vector<FakeDisk>& disks, const std::string& daemonProgram) : fixture(disks) {
    bundle = fixture.dir / "apps/Brindlewick.app";
    daemon = bundle + "/Contents/Helpers/BrindlewickDaemon";
    fs::create_directories(bundle + "/Contents/Helpers");
    fs::copy_file(daemonProgram, daemon);
    chmod(daemon.c_str(), 0755);
    // Others may run the bundle's program too (the stand-in of another user).
    for (std::string folder = fs::path(daemon).parent_path(); folder.size() >= fixture.dir.Path().size();
         folder = fs::path(folder).parent_path())
      chmod(folder.c_str(), 0755);
    SetMainBundlePath(bundle);
    runtime = fixture.dir / "xdg";
    mkdir(runtime.c_str(), 0700);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", kMessagePortRuntimeFolderVariable}) {
      const char* value = getenv(name);
      saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    setenv("HOME", fixture.dir.Path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (fixture.dir / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    unsetenv(kMessagePortRuntimeFolderVariable);
    for (const std::string& entry : fixture.Environment())
      if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0 &&
          entry.rfind(std::string(kMessagePortRuntimeFolderVariable) + "=", 0) != 0)
        settings.extraEnvironment.push_back(entry);
    settings.launchSeconds = 60;
    settings.automaticChecks = [this] { return automaticChecks; };
    settings.appDiskIsLocked = [this] { return appDiskLocked; };
  }
  ~DaemonLinkBench() {
    for (pid_t pid : others) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (pid_t pid : ProcessesRunning(daemon)) kill(pid, SIGKILL);
    SetMainBundlePath(std::string());
    for (const auto& [name, value] : saved) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  // Whether the process still runs (a child of this process that ended is reaped).
  static bool Runs(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
    return kill(pid, 0) == 0;
  }
  std::string PortPath() const { return runtime + "/brindlewick/" + daemonwire::kPortName; }

  DaemonFixture fixture;
  std::string bundle;
  std::string daemon;
  std::string runtime;
  DaemonLinkSettings settings;
  bool automaticChecks = true;
  bool appDiskLocked = false;
  std::vector<pid_t> others;  // stand-ins this test started itself
  std::map<std::string, std::optional<std::string>> saved;
};

}  // namespace drivestest
