// The rebuild server's privileged commands: the root work the application (which runs as the
// user) asks for one request at a time: sector reads and writes, device geometry, volume
// names, the sparse-bundle question, running a listed tool, copying, deleting and giving
// away items on attached volumes, the preview driver's file modes, attaching raw disk
// images, unmounting, and the metadata dump. Each is
// handled at once inside the port callback and answered; a request that is refused changes
// nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "MessagePort.h"

// Who sent the request being handled, as the port's peer check saw it.
struct PrivilegedRequester {
  int32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// What the handlers need of the server around them.
struct PrivilegedContext {
  PrivilegedRequester requester;
  // The application bundle's folder, as the application answered 'pATH' (empty: none).
  std::string bundlePath;
};

// Whether the code is one of the commands handled here.
bool IsPrivilegedCommand(uint32_t code);
// Handles one such command. The reply's bytes, or nothing when the command answers nothing.
std::optional<MessageBytes> HandlePrivilegedCommand(uint32_t code, const MessageBytes& data,
                                                    const PrivilegedContext& context);

// The tools 'RTlW' runs: besides the fixed ones, programs named by the test server program
// (never by a request). Each path must be absolute.
void AddTestToolPath(const std::string& path);

// The deadline of a tool run, in seconds on the server's wall clock.
inline constexpr double kToolDeadlineSeconds = 3600;

// Statuses of the privileged commands.
inline constexpr int32_t kRunToolNoPayloadErr = -50;
inline constexpr int32_t kToolNotAllowedErr = 1;
inline constexpr int32_t kToolForkErr = 12161;
inline constexpr int32_t kStillMountedErr = 12163;
inline constexpr int32_t kImageNotAttachedErr = 12164;
// 'DmpD': a folder on the output path is a link (none is followed, whoever asks).
inline constexpr int32_t kDumpPathLinkErr = 40;
// The largest transfer a dump makes at once, whatever the request asks for.
inline constexpr uint32_t kMaxDumpBufferBytes = uint32_t(8) << 20;
// Where an 'MtDI' request's password lies.
inline constexpr size_t kAttachPasswordOffset = 1025;

// 'UMtH': the longest wait for a volume to leave the mount table (the request's receive
// time-out), and the length of one turn of the run loop meanwhile, in wall seconds.
inline constexpr double kUnmountLongestWait = 360;
inline constexpr double kUnmountTurnSeconds = 0.1;
