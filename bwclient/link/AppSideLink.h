// The application's side of the link to the rebuild server, as the command-line client and the
// tests play it: the application's receiving port, starting the server as a child with the
// application's process id, the answers to 'pATH' and 'ACK2', requests sent with the
// application's time-outs, and waits for the server's messages and for its end. It speaks
// through the same protocol code and message ports as the application.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MessagePort.h"

class ProcessExitSource;

struct ServerMessage {
  uint32_t code = 0;
  MessageBytes data;
  double arrival = 0;  // on the run-loop clock
};

class AppSideLink {
 public:
  struct Options {
    // The bundle folder answered to 'pATH'; empty: 'pATH' gets no answer.
    std::string bundlePath;
    // Whether 'ACK2' is answered once the link is set up (before that it never is).
    bool answerKeepAlive = true;
    // Where the server's standard output and error go; empty: inherited.
    std::string serverOutputPath;
    // Called for every message of the server (after it was recorded).
    std::function<void(const ServerMessage&)> onMessage;
    // The server gets a process group of its own, so that a terminal's interrupt reaches only
    // this side, which then cancels the running step instead of losing the server mid-write.
    bool ownProcessGroup = false;
  };

  explicit AppSideLink(Options options);
  // Kills and reaps a server that is still running.
  ~AppSideLink();
  AppSideLink(const AppSideLink&) = delete;
  AppSideLink& operator=(const AppSideLink&) = delete;

  // Creates the application's receiving port on this thread's run loop.
  bool CreateReceivingPort();
  // Starts the server program as a child, with this process's id as its argument.
  bool StartServer(const std::string& serverPath);
  // Talks to a server in this same process (tests) instead of starting one.
  void UseServerProcess(int32_t pid) { mServerPID = pid; }
  // Waits for the server's port and connects to it: the link is then set up.
  bool Connect(double timeoutSeconds);
  // Sends a request as the application does (one way, or waiting for its reply with the
  // request's time-outs); the reply, possibly empty, goes to *reply.
  int32_t Send(uint32_t code, const MessageBytes& payload, MessageBytes* reply);
  // Sends a request and waits for its reply whatever the request table says.
  int32_t Request(uint32_t code, const MessageBytes& payload, double receiveTimeout, MessageBytes* reply);
  // Waits for the next message of that code not yet taken; false after the time-out or
  // when the server ended first.
  bool WaitForMessage(uint32_t code, double timeoutSeconds, ServerMessage* message);
  // Waits for the server to end; its exit status (or 128 + signal).
  bool WaitForServerExit(double timeoutSeconds, int* exitStatus);
  // Turns this thread's run loop for a while (serving the receiving port); with 0, until
  // nothing is left to handle.
  void Pump(double seconds);

  int32_t ServerPID() const { return mServerPID; }
  bool IsLinkSetUp() const { return mRemotePort != nullptr; }
  const std::vector<ServerMessage>& Messages() const { return mMessages; }
  // How many 'pATH' and 'ACK2' requests the server made.
  int PathRequests() const { return mPathRequests; }
  int KeepAliveRequests() const { return mKeepAliveRequests; }
  void SetAnswerKeepAlive(bool answer) { mOptions.answerKeepAlive = answer; }

 private:
  std::optional<MessageBytes> OnServerMessage(uint32_t code, const MessageBytes& data);
  bool ServerRunning();

  Options mOptions;
  MessagePortRef mReceivingPort;
  MessagePortRef mRemotePort;
  int32_t mServerPID = -1;
  std::shared_ptr<ProcessExitSource> mServerWatch;
  bool mServerStarted = false;
  bool mServerReaped = false;
  int mServerStatus = -1;
  std::vector<ServerMessage> mMessages;
  std::vector<bool> mTakenFlags;
  int mPathRequests = 0;
  int mKeepAliveRequests = 0;
};
