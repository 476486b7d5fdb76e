// The daemon as a real child process for tests: the hurried test program with a sysfs tree of
// its own, a scripted disk reader, the built bundle's texts, and a private runtime folder and
// configuration folder.
#pragma once
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "DaemonTexts.h"
#include "MessagePort.h"
#include "TempDir.h"
#include "host/DaemonWire.h"

namespace daemontest {

// What the scripted reader does for a disk.
enum class ReaderPlay { kHealthy, kFailing, kHot, kStandby, kHang, kGarbage };

// The name decides how the serial number is laid out in the tree, and play decides what the reader
// script answers. The name goes unquoted into a shell case pattern, so it must be a plain kernel
// name.
struct FakeDisk {
  std::string name;
  std::string serial;
  std::string model;
  ReaderPlay play;
};

inline std::string CaptureText(const std::string& name) {
  std::string path = BW_DAEMON_CAPTURES;
  path.append("/").append(name);
  return bwtest::ReadFileBytes(path);
}

// The constructor writes the whole tree and the reader script but starts nothing. A test may then
// change program or readerDeadline and write preferences, before Start, because the environment is
// put together when the daemon is started. WaitForPort and WaitForExit follow.
class DaemonFixture {
 public:
  explicit DaemonFixture(const std::vector<FakeDisk>& disks) {
    Mkdir(dir.Path() + "/config");
    Mkdir(dir.Path() + "/config/brindlewick");
    for (const FakeDisk& disk : disks) {
      std::string device = dir.Path() + "/sys/block/" + disk.name + "/device";
      // Mkdir makes one level and ignores failure, so parents come first, and the shared folders
      // may be asked for again with each disk.
      Mkdir(dir.Path() + "/sys");
      Mkdir(dir.Path() + "/sys/block");
      Mkdir(dir.Path() + "/sys/block/" + disk.name);
      Mkdir(device);
      bwtest::WriteFileBytes(device + "/model", disk.model + "\n");
      if (disk.name.compare(0, 4, "nvme") == 0) {
        bwtest::WriteFileBytes(device + "/serial", disk.serial + "\n");
      } else {
        // A SCSI unit serial number page has a four-byte header: the page code 0x80 in the second
        // byte and the length in the fourth. A serial of 4 characters gives 00 80 00 04. The
        // braces build the string byte by byte; a C string would stop at the first NUL.
        std::string page = {'\0', '\x80', '\0', char(disk.serial.size())};
        bwtest::WriteFileBytes(device + "/vpd_pg80", page + disk.serial);
      }
    }
    nlohmann::json healthy = nlohmann::json::parse(CaptureText("sat-attributes-only.json"));
    healthy["smart_status"] = {{"passed", true}};
    bwtest::WriteFileBytes(dir / "healthy.json", healthy.dump());
    // The three reports come from one object changed step by step, so the order matters. hot.json
    // still passes but has a raw value of 60 for attribute 194, the temperature; failing.json
    // keeps that 60 and no longer passes.
    for (nlohmann::json& entry : healthy["ata_smart_attributes"]["table"])
      if (entry["id"] == 194) entry["raw"]["value"] = 60;
    bwtest::WriteFileBytes(dir / "hot.json", healthy.dump());
    healthy["smart_status"]["passed"] = false;
    bwtest::WriteFileBytes(dir / "failing.json", healthy.dump());
    // Each call is logged as "verb disk" before anything else, so calls that hang or fail are
    // logged too. "enable" succeeds without output for any disk; only other verbs reach the case
    // list.
    std::string script = "#!/bin/sh\necho \"$1 $2\" >> '" + ReaderLog() + "'\n[ \"$1\" = enable ] && exit 0\ncase \"$2\" in\n";
    for (const FakeDisk& disk : disks) {
      script += "  " + disk.name + ") ";
      switch (disk.play) {
        case ReaderPlay::kHealthy: script += "/bin/cat '" + dir / "healthy.json" + "' ;;\n"; break;
        case ReaderPlay::kFailing: script += "/bin/cat '" + dir / "failing.json" + "' ;;\n"; break;
        case ReaderPlay::kHot: script += "/bin/cat '" + dir / "hot.json" + "' ;;\n"; break;
        case ReaderPlay::kStandby: script += "exit 7 ;;\n"; break;
        // Sleeps far beyond the default readerDeadline of one second, so the daemon has to give up
        // on the reader.
        case ReaderPlay::kHang: script += "/bin/sleep 60 ;;\n"; break;
        case ReaderPlay::kGarbage: script += "echo '{\"smart_status\": [garbage' ;;\n"; break;
      }
    }
    script += "  *) exit 120 ;;\nesac\n";
    bwtest::WriteFileBytes(dir / "reader.sh", script);
    // The log exists from the start, so reading it before the first reader call gives an empty
    // text.
    bwtest::WriteFileBytes(ReaderLog(), "");
    chmod((dir / "reader.sh").c_str(), 0755);
  }
  // Runs before the members are destroyed, so the daemon is gone when its folder is removed. After
  // WaitForExit has collected it, pid is -1 and nothing is signalled.
  ~DaemonFixture() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  bwtest::TempDir dir;
  pid_t pid = -1;
  // The program started.
  std::string program = BW_HURRIED_DAEMON;
  // Seconds the daemon waits for a reader.
  std::string readerDeadline = "1";

  std::string RuntimeFolder() const { return dir / "run"; }
  std::string ReaderLog() const { return dir / "reader.log"; }
  std::string PreferencesFile() const { return dir / "config/brindlewick/com.zarvex.Brindlewick.plist"; }
  std::string ErrorLog() const { return dir / "daemon.log"; }

  // The body is put between the dict tags as it stands, so it must be complete key and value
  // elements with XML characters already escaped.
  void WritePreferences(const std::string& dictionaryBody) {
    bwtest::WriteFileBytes(PreferencesFile(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" +
                                                  dictionaryBody + "</dict>\n</plist>\n");
    chmod(PreferencesFile().c_str(), 0600);
  }

  // The environment the daemon is started with.
  std::vector<std::string> Environment() const {
    // This is the daemon's entire environment; apart from the sanitizer options nothing is
    // inherited. HOME and XDG_CONFIG_HOME point into the temporary folder, which keeps the
    // tester's own settings out of reach.
    std::vector<std::string> env = {"HOME=" + dir.Path(),
            "XDG_CONFIG_HOME=" + dir / "config",
            std::string(kMessagePortRuntimeFolderVariable) + "=" + RuntimeFolder(),
            "BW_TEST_DAEMON_BUNDLE=" BW_BUILT_BUNDLE,
            "BW_TEST_SYSFS_ROOT=" + dir / "sys",
            "BW_TEST_SMART_READER=" + dir / "reader.sh",
            "BW_TEST_SMART_DEADLINE=" + readerDeadline,
            "BW_TEST_LEGACY_SYSTEM_FOLDER=" + dir / "system",
            "BW_SERVER_CLOCK_FACTOR=1000"};
    // Sanitizer builds keep their settings in the daemon.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
    return env;
  }

  // Starts the program with the arguments after its name, its standard error into ErrorLog().
  // With a parent pid given, that process is left in between (it waits for `release`).
  void Start(const std::vector<std::string>& arguments) {
    // pid remembers one daemon, so an earlier one must have been collected by WaitForExit before
    // Start is called again.
    pid = fork();
    if (pid == 0) Exec(arguments);
  }

  // Waits for the port to be there; false after `seconds`.
  bool WaitForPort(double seconds = 10) {
    std::string socket = RuntimeFolder() + "/" + daemonwire::kPortName;
    return WaitUntil(seconds, [&] {
      struct stat facts {};
      return stat(socket.c_str(), &facts) == 0;
    });
  }
  // The daemon's exit status, or -1 when it has not ended within `seconds`.
  int WaitForExit(double seconds) {
    int status = 0;
    bool ended = WaitUntil(seconds, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) return -1;
    // The process has been collected and its number may be reused, so the destructor must not
    // signal it.
    pid = -1;
    // A death by signal is told apart as shells do it: SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Polls every 20 ms and stops at the first true result without asking again. WaitForExit depends
  // on that, because waitpid can collect a process just once.
  template <typename Condition>
  static bool WaitUntil(double seconds, Condition condition) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so the condition is tested at least once even with zero
    // seconds.
    return condition();
  }

  [[noreturn]] void Exec(const std::vector<std::string>& arguments) const {
    // Opened for appending, so a second start adds to the log of the first.
    FILE* log = fopen(ErrorLog().c_str(), "a");
    if (log) dup2(fileno(log), 2);
    std::vector<std::string> env = Environment();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // envp points into the strings of env, which therefore has to stay alive until execve.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    // A failed execve must not let the child return into the test, where it would run the
    // fixture's destructor. The parent sees exit status 127.
    _exit(127);
  }

 private:
  static void Mkdir(const std::string& path) { mkdir(path.c_str(), 0700); }
};

// A request to the daemon's port through the message port layer, as the application sends it.
struct PortClient {
  explicit PortClient(const std::string& runtimeFolder) {
    // The message port layer finds the folder through the environment, so it is set before the
    // port is created. It stays set for the whole test process, and a later client for another
    // folder replaces it.
    setenv(kMessagePortRuntimeFolderVariable, runtimeFolder.c_str(), 1);
    // The port is accepted only when its owner runs under the test's own user id.
    port = MessagePortCreateRemote(daemonwire::kPortName, [](const MessagePortPeer& peer) { return peer.uid == geteuid(); });
  }
  int32_t Send(uint32_t id, const MessageBytes& data, MessageBytes* reply, double receive = 30) {
    return MessagePortSendRequest(port, id, &data, 5, receive, kRunLoopDefaultMode, reply);
  }
  int32_t SendOneWay(uint32_t id) {
    MessageBytes none;
    return MessagePortSendRequest(port, id, &none, 5, 0, nullptr, nullptr);
  }
  MessagePortRef port;
};

inline MessageBytes Word(int32_t value) { return daemonwire::StatusWord(value); }

inline std::string ReplyText(const MessageBytes& reply) {
  // Counts whole UTF-16 units, so an odd last byte is dropped: 5 bytes give 2 units. The copy
  // avoids reading units from a buffer that may not be aligned for them.
  std::vector<uint16_t> units(reply.size() / 2);
  memcpy(units.data(), reply.data(), units.size() * 2);
  return UTF16ToUTF8(units.data(), units.size());
}

// A device test request for a serial number.
inline MessageBytes TestRequest(const std::string& serial, uint8_t statusOnly, size_t size = daemonwire::kDeviceTestRequestSize,
                                uint8_t kind = 1, const std::string& model = "Test Model", const std::u16string& type = u"USB") {
  // Starts from zeros, so bytes not written below are 0. A size below the full request writes just
  // the leading bytes that fit, which lets a test send requests that are too short.
  MessageBytes request(size, 0);
  if (size > 0) request[0] = statusOnly;
  if (size > 1) request[1] = kind;
  if (size >= daemonwire::kDeviceTestRequestSize) {
    memcpy(&request[daemonwire::kRequestSerial], serial.data(), std::min<size_t>(serial.size(), 127));
    memcpy(&request[daemonwire::kRequestModel], model.data(), std::min<size_t>(model.size(), 127));
    // The length counts UTF-16 units, not bytes: "USB" stores 3 and copies 6 bytes. The type is
    // not shortened here, so the caller must keep it within the request.
    uint32_t units = uint32_t(type.size());
    memcpy(&request[daemonwire::kRequestTypeLength], &units, 4);
    memcpy(&request[daemonwire::kRequestType], type.data(), type.size() * 2);
  }
  return request;
}

}  // namespace daemontest
