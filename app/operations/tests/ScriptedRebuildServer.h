// A rebuild server played by a child process of the test, on the real ports: it creates the
// server's port in the runtime folder, answers each message of the application as its script
// says (a reply, messages of its own to the application, or dying on the spot), and records
// every message it received in a file the test reads once the child has ended. It is for what
// the real server never sends: results of the wrong size, unknown codes, codes no real volume
// brings about, and a death at a chosen moment.
//
// The child is forked before the test starts threads of its own; it serves its port on a
// thread of its own, so that nothing of the test's run loop is touched, and leaves after
// 'QUIT' or at its deadline.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MessagePort.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "TempDir.h"
#include "core/ByteOrder.h"
#include "protocol/ServerProtocol.h"

namespace bwtest {

struct ScriptedMessage {
  uint32_t code = 0;
  MessageBytes data;
};

// What the scripted server does with one message of the application.
struct ScriptedAction {
  std::optional<MessageBytes> reply;   // the reply to a request
  std::vector<ScriptedMessage> send;   // then sent to the application, in order
  bool die = false;                    // then the process is killed (SIGKILL), as in a crash
};

using ServerScript = std::function<ScriptedAction(uint32_t code, const MessageBytes& data)>;

class ScriptedRebuildServer {
 public:
  // Starts the child; Ready() says whether its port is up. The script runs in the child.
  ScriptedRebuildServer(const TempDir& dir, ServerScript script, double deadlineSeconds = 60)
      : mRecord(dir / ("scripted-" + std::to_string(sCount++) + ".msgs")) {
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
      _exit(Serve(std::move(script), ready[1], deadlineSeconds));
    }
    close(ready[1]);
    mPid = child;
    pollfd p{ready[0], POLLIN, 0};
    char byte = 0;
    mReady = poll(&p, 1, 20000) == 1 && read(ready[0], &byte, 1) == 1 && byte == 'r';
    close(ready[0]);
  }
  ~ScriptedRebuildServer() {
    if (mPid > 0 && !mReaped) {
      kill(mPid, SIGKILL);
      Reap(true);
    }
  }
  ScriptedRebuildServer(const ScriptedRebuildServer&) = delete;
  ScriptedRebuildServer& operator=(const ScriptedRebuildServer&) = delete;

  bool Ready() const { return mReady; }
  pid_t Pid() const { return mPid; }

  // Whether the child has ended (reaped here, once).
  bool Ended() {
    if (mPid <= 0) return true;
    if (!mReaped) Reap(false);
    return mReaped;
  }
  // Whether it ended by SIGKILL (its scripted death, or the destructor's).
  bool Killed() const { return mReaped && WIFSIGNALED(mStatus) && WTERMSIG(mStatus) == SIGKILL; }

  // Waits up to `seconds` for the child to end, killing it after that, and gives every message
  // it received, in order.
  std::vector<ScriptedMessage> Received(double seconds = 10) {
    for (double waited = 0; !Ended() && waited < seconds; waited += 0.01) usleep(10000);
    if (!Ended()) {
      kill(mPid, SIGKILL);
      Reap(true);
    }
    std::vector<ScriptedMessage> out;
    std::string bytes;
    try {
      bytes = ReadFileBytes(mRecord);
    } catch (...) {
      return out;
    }
    size_t at = 0;
    while (bytes.size() - at >= 8) {
      ScriptedMessage m;
      m.code = LoadU32(reinterpret_cast<const uint8_t*>(bytes.data() + at));
      const uint32_t length = LoadU32(reinterpret_cast<const uint8_t*>(bytes.data() + at + 4));
      at += 8;
      if (bytes.size() - at < length) break;
      m.data.assign(bytes.begin() + at, bytes.begin() + at + length);
      at += length;
      out.push_back(std::move(m));
    }
    return out;
  }

 private:
  void Reap(bool block) {
    int status = 0;
    const pid_t got = waitpid(mPid, &status, block ? 0 : WNOHANG);
    if (got == mPid || (got < 0 && errno == ECHILD)) {
      mReaped = true;
      mStatus = status;
    }
  }

  // The child: the port on a thread of its own, until 'QUIT', death or the deadline.
  int Serve(ServerScript script, int ready, double deadlineSeconds) {
    const int record = open(mRecord.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (record < 0) return 3;
    int result = 0;
    std::thread server([&] {
      SetRunLoopClock(nullptr);
      std::atomic<bool> quit{false};
      MessagePortRef app;
      auto toApp = [&](const ScriptedMessage& m) {
        if (!app) app = MessagePortCreateRemote(kServerRemotePortName, [](const MessagePortPeer&) { return true; });
        if (app) MessagePortSendRequest(app, m.code, &m.data, 5, 0, nullptr, nullptr);
      };
      bool taken = false;
      MessagePortRef port = MessagePortCreateLocal(
          kServerLocalPortName,
          [&](const MessagePortRef&, uint32_t code, const MessageBytes& data) -> std::optional<MessageBytes> {
            MessageBytes entry(8);
            StoreU32(entry.data(), code);
            StoreU32(entry.data() + 4, static_cast<uint32_t>(data.size()));
            entry.insert(entry.end(), data.begin(), data.end());
            if (write(record, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) quit = true;
            ScriptedAction action = script(code, data);
            for (const ScriptedMessage& m : action.send) toApp(m);
            if (action.die) kill(getpid(), SIGKILL);
            if (code == kMsgQUIT) {
              quit = true;
              if (!action.reply) action.reply = EncodeStatus(0);
            }
            return action.reply;
          },
          [](const MessagePortPeer&) { return true; }, &taken);
      if (!port) {
        result = 4;
        return;
      }
      MessagePortScheduleWithRunLoop(port, RunLoop::Current(), kRunLoopDefaultMode);
      if (write(ready, "r", 1) != 1) result = 5;
      const double deadline = MonotonicSeconds() + deadlineSeconds;
      // The reply to 'QUIT' goes out in the turn that handled it.
      while (!quit && MonotonicSeconds() < deadline) RunLoopRunInMode(kRunLoopDefaultMode, 0.05, true);
      if (!quit) result = 6;
      if (app) MessagePortInvalidate(app);
      MessagePortInvalidate(port);
    });
    server.join();
    close(record);
    return result;
  }

  static inline int sCount = 0;
  std::string mRecord;
  pid_t mPid = -1;
  bool mReady = false;
  bool mReaped = false;
  int mStatus = 0;
};

}  // namespace bwtest
