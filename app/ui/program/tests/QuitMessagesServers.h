// Servers played by children of the test on the real ports, linked to the controller the way
// start-up links the real ones: the rebuild server (a scripted child), and a file tests server
// that records what it receives. Forked before the test starts threads of its own.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "MessagePort.h"
#include "PlixFileTestsComm.h"
#include "PlixServerComm.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "ScriptedRebuildServer.h"
#include "TempDir.h"
#include "protocol/FileTestsProtocol.h"
#include "protocol/ServerProtocol.h"

namespace quittest {

// A rebuild server played by a scripted child, linked as the controller's rebuild-server link.
class ScriptedServerLink {
 public:
  ScriptedServerLink(const bwtest::TempDir& dir, bwtest::ServerScript script)
      : server(dir, [script = std::move(script)](uint32_t code, const MessageBytes& data) {
          if (code == kMsgACK2) {
            bwtest::ScriptedAction keepAlive;
            keepAlive.reply = EncodeKeepAliveAnswer();
            return keepAlive;
          }
          return script(code, data);
        }) {}
  // Connects a new link (the controller takes it) to the child.
  PlixServerComm* Connect() {
    if (!server.Ready()) return nullptr;
    auto* link = new PlixServerComm;
    ServerCommInit(link, nullptr);
    if (ServerCommCreateLocalPort(link) != 0) return link;
    ServerCommUseServerProcess(link, server.Pid());
    ServerCommConnect(link);
    return link;
  }
  bwtest::ScriptedRebuildServer server;
};

// Appends one line to the file; lines of several processes keep the order they were written in.
inline void AppendLine(const std::string& path, const std::string& line) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
  close(fd);
}

// The four characters of a message code.
inline std::string CodeText(uint32_t code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return text;
}

// A file tests server played by a child: it serves the server's port, answers 'ack2' rightly,
// writes "<who> <code>" to the record file for every message, and leaves after 'quit' (or at
// its deadline). The destructor ends a child still running.
class RecordingFileTestsServer {
 public:
  RecordingFileTestsServer(const std::string& record, const std::string& who, double deadlineSeconds = 60) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t child = fork();
    if (child < 0) {
      close(ready[0]);
      close(ready[1]);
      return;
    }
    if (child == 0) {
      close(ready[0]);
      _exit(Serve(record, who, ready[1], deadlineSeconds));
    }
    close(ready[1]);
    mPid = child;
    pollfd p{ready[0], POLLIN, 0};
    char byte = 0;
    mReady = poll(&p, 1, 20000) == 1 && read(ready[0], &byte, 1) == 1 && byte == 'r';
    close(ready[0]);
  }
  ~RecordingFileTestsServer() {
    if (mPid > 0 && !mReaped) {
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
    }
  }
  RecordingFileTestsServer(const RecordingFileTestsServer&) = delete;
  RecordingFileTestsServer& operator=(const RecordingFileTestsServer&) = delete;

  // A link (the controller takes it) connected to the child as to the server it started.
  PlixFileTestsComm* Connect() {
    if (!mReady) return nullptr;
    auto* link = new PlixFileTestsComm;
    FileTestsCommInit(link);
    link->serverPid = mPid;
    if (FileTestsCommCreateLocalPort(link) == 0) FileTestsCommConnect(link);
    return link;
  }
  pid_t Pid() const { return mPid; }
  // Whether the child has ended (reaped here, once).
  bool Ended() {
    if (mPid <= 0 || mReaped) return true;
    int status = 0;
    const pid_t got = waitpid(mPid, &status, WNOHANG);
    mReaped = got == mPid || (got < 0 && errno == ECHILD);
    return mReaped;
  }

 private:
  static int Serve(const std::string& record, const std::string& who, int ready, double deadlineSeconds) {
    int result = 0;
    std::thread server([&] {
      SetRunLoopClock(nullptr);
      std::atomic<bool> quit{false};
      bool taken = false;
      MessagePortRef port = MessagePortCreateLocal(
          filetests::kServerPortName,
          [&](const MessagePortRef&, uint32_t code, const MessageBytes&) -> std::optional<MessageBytes> {
            AppendLine(record, who + " " + CodeText(code));
            if (code == filetests::kMsgQuit) quit = true;
            if (code == filetests::kMsgAck2) return filetests::KeepAliveBytes();
            return std::nullopt;
          },
          [](const MessagePortPeer&) { return true; }, &taken);
      if (!port) {
        result = 4;
        return;
      }
      MessagePortScheduleWithRunLoop(port, RunLoop::Current(), kRunLoopDefaultMode);
      if (write(ready, "r", 1) != 1) result = 5;
      const double deadline = MonotonicSeconds() + deadlineSeconds;
      while (!quit && MonotonicSeconds() < deadline) RunLoopRunInMode(kRunLoopDefaultMode, 0.05, true);
      if (!quit) result = 6;
      MessagePortInvalidate(port);
    });
    server.join();
    return result;
  }

  pid_t mPid = -1;
  bool mReady = false;
  bool mReaped = false;
};

}  // namespace quittest
