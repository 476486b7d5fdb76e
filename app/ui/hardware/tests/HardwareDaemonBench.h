// The real daemon (the hurried test program with a sysfs fixture and a scripted disk reader)
// started by the application's link from a private bundle, home, configuration and runtime
// folder; the environment is put back and the bundle's daemon ended at the end.
#pragma once
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "DaemonFixture.h"
#include "DaemonLink.h"
#include "common/MainBundle.h"

namespace hwtest {

class HardwareDaemonBench {
 public:
  explicit HardwareDaemonBench(const std::vector<daemontest::FakeDisk>& disks) : fixture(disks) {
    namespace fs = std::filesystem;
    bundle = fixture.dir / "apps/Brindlewick.app";
    daemon = bundle + "/Contents/Helpers/BrindlewickDaemon";
    fs::create_directories(bundle + "/Contents/Helpers");
    fs::copy_file(BW_HURRIED_DAEMON, daemon);
    chmod(daemon.c_str(), 0755);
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
    settings.automaticChecks = [] { return false; };
  }
  ~HardwareDaemonBench() {
    namespace fs = std::filesystem;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      if (fs::read_symlink(entry.path() / "exe", error) == fs::path(daemon) && !error)
        kill(pid_t(std::atoi(entry.path().filename().c_str())), SIGKILL);
    }
    SetMainBundlePath(std::string());
    for (const auto& [name, value] : saved) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

  daemontest::DaemonFixture fixture;
  std::string bundle, daemon, runtime;
  DaemonLinkSettings settings;
  std::map<std::string, std::optional<std::string>> saved;
};

}  // namespace hwtest
