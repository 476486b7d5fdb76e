// Named message ports between the application and its servers. Each port name is one
// Unix-domain stream socket in the runtime folder; the owner of a local port listens on it
// and handles each arriving message in a callback on its run loop, a remote port connects
// to it and sends. Messages travel as frames {message id, kind, sequence, length, data}: a
// request waits for the reply with the same sequence under send and receive time-outs, a
// one-way message waits for nothing. The credentials of the process at the other end
// (SO_PEERCRED) are checked when a connection is made and again before every message is
// handled; a peer the check refuses is dropped without a reply.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RunLoop.h"

using MessageBytes = std::vector<uint8_t>;

// The process at the other end of a connection, as the kernel recorded it when the
// connection was made.
struct MessagePortPeer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
// Answers whether the peer may be served (local port) or trusted (remote port).
using MessagePortPeerCheck = std::function<bool(const MessagePortPeer& peer)>;

class MessagePort;
using MessagePortRef = std::shared_ptr<MessagePort>;

// What a local port does with a message that arrives while its callback is already
// running further up the stack (the callback turned the run loop): handle it now, nested
// inside that callback, or keep it, in order, until the callback has returned.
enum class MessagePortNesting : uint8_t { kHandleNow, kWait };
// `waiting` counts the messages of the port that are kept already.
using MessagePortNestingCheck = std::function<MessagePortNesting(uint32_t messageID, size_t waiting)>;

// Handles one message at a local port. For a request, the returned bytes are the reply
// (nothing: an empty reply); for a one-way message they are dropped.
using MessagePortCallBack =
    std::function<std::optional<MessageBytes>(const MessagePortRef& local, uint32_t messageID, const MessageBytes& data)>;

// Send statuses.
constexpr int32_t kMessagePortSuccess = 0;
constexpr int32_t kMessagePortSendTimeout = -1;        // the message could not be written in time
constexpr int32_t kMessagePortReceiveTimeout = -2;     // no reply within the receive time-out
constexpr int32_t kMessagePortIsInvalid = -3;          // the port is not (or no longer) usable
constexpr int32_t kMessagePortTransportError = -4;     // bad arguments or a failed write
constexpr int32_t kMessagePortBecameInvalidError = -5; // the other end went away while waiting
constexpr int32_t kMessagePortSendAbandoned = -6;      // the run loop was stopped while the send waited for room

// Messages longer than this are refused by the sender and end the connection at the receiver.
inline constexpr size_t kMessagePortMaxMessageSize = size_t(128) << 20;
// What a local port holds of its input at most, over all its connections together: the
// messages being received (each counted whole once its length is known) and those taken
// but not yet handled. A connection whose next message does not fit is ended.
inline constexpr size_t kMessagePortMaxInputSize = kMessagePortMaxMessageSize + (size_t(32) << 20);
// The environment variable that moves the runtime folder (tests).
inline constexpr const char kMessagePortRuntimeFolderVariable[] = "BRINDLEWICK_RUNTIME_DIR";

// The folder that holds the port sockets of the user `uid`: $BRINDLEWICK_RUNTIME_DIR when
// set, else "/run/brindlewick" for root and "/run/user/<uid>/brindlewick" for anyone else.
std::string MessagePortRuntimeFolderOf(uid_t uid);
// The folder that holds this process's port sockets (that of its effective user).
std::string MessagePortRuntimeFolder();

// A port folder opened by descriptor for a process that makes ports on another user's
// behalf (a root server for its parent): the sockets are reached through the descriptor, so
// a folder renamed or replaced after it was opened is never used, and a local port's socket
// is made owned by `owner` and `group` with mode 0600.
struct MessagePortFolder {
  int fd = -1;  // not owned: the caller keeps it open while ports made in it live
  uid_t owner = 0;
  gid_t group = 0;
};
// As MessagePortCreateLocal, in `folder` (which is not made when missing).
MessagePortRef MessagePortCreateLocalIn(const MessagePortFolder& folder, const char* name,
                                        MessagePortCallBack callBack, MessagePortPeerCheck peerCheck,
                                        bool* nameTaken);
// As MessagePortCreateRemote, in `folder`.
MessagePortRef MessagePortCreateRemoteIn(const MessagePortFolder& folder, const char* name,
                                         MessagePortPeerCheck peerCheck);

// Creates the local port `name` (letters, digits, '.', '_', '-'), making the runtime folder
// with owner-only permissions when it is missing and the socket owner-only. A name that a
// live port already owns sets *nameTaken and gives null; a socket left by a process that
// died is replaced. Null on any other failure.
MessagePortRef MessagePortCreateLocal(const char* name, MessagePortCallBack callBack,
                                      MessagePortPeerCheck peerCheck, bool* nameTaken);
// Connects to the local port `name` of another process; null when there is no such port
// or its owner fails the check.
MessagePortRef MessagePortCreateRemote(const char* name, MessagePortPeerCheck peerCheck);
// Lets a local port accept connections and handle messages on the run loop in the mode.
void MessagePortScheduleWithRunLoop(const MessagePortRef& port, RunLoop& runLoop, const char* mode);
// Sets how a local port treats messages that arrive while its callback runs; without a
// check every message is handled at once, nested.
void MessagePortSetNestingCheck(const MessagePortRef& port, MessagePortNestingCheck check);

// Sends a message through a remote port. With a reply mode the call waits up to
// receiveTimeout seconds for the reply, turning the calling thread's run loop in that mode
// meanwhile (so that the thread's own ports are served); the reply goes to *returnData.
// Without a reply mode the message is one-way and the call returns once it is written.
// While a message waits for room in the socket, the run loop turns in a mode of the port's
// own, so that sources of the common modes (signals, process watches) are served but no
// message is handled; a stop of the run loop during that wait gives the send up
// (kMessagePortSendAbandoned), and the stop then applies to the run the caller is in.
int32_t MessagePortSendRequest(const MessagePortRef& remote, uint32_t messageID, const MessageBytes* data,
                               double sendTimeout, double receiveTimeout, const char* replyMode,
                               MessageBytes* returnData);

// A local port is valid until invalidated; a remote port also stops being valid when the
// other end closes.
bool MessagePortIsValid(const MessagePortRef& port);
// Closes the port: a local port removes its socket and drops its connections.
void MessagePortInvalidate(const MessagePortRef& port);
// The peer of a remote port (the owner of the local port it reached).
MessagePortPeer MessagePortGetPeer(const MessagePortRef& port);

// For tests: whether `bytes` occurs in what the port keeps of its input (each connection's
// receive buffer, in use or not, and the messages it holds). A message is cleared from every
// buffer of the port once it has been handled or given to the caller.
bool MessagePortBuffersHold(const MessagePortRef& port, const MessageBytes& bytes);
