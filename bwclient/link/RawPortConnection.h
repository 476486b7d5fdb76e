// A connection to a local message port that writes frames by hand, as a broken or hostile
// application would: many frames in one burst, a frame cut off after its header, frames the
// other end never reads. Frames are {message id, kind, sequence, length} (u32 each, host
// order) followed by the data, as the ports write them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "MessagePort.h"

class RawPortConnection {
 public:
  // Connects to the local port `name` in the runtime folder; Connected() says whether it did.
  explicit RawPortConnection(const std::string& name);
  ~RawPortConnection();
  RawPortConnection(const RawPortConnection&) = delete;
  RawPortConnection& operator=(const RawPortConnection&) = delete;

  bool Connected() const { return mFd >= 0; }
  int Descriptor() const { return mFd; }

  // The header of a frame: a request (a reply is expected) or a one-way message.
  static MessageBytes Header(uint32_t code, bool request, uint32_t sequence, uint32_t length);
  // A whole frame appended to *bytes.
  static void AppendFrame(MessageBytes* bytes, uint32_t code, bool request, uint32_t sequence,
                          const MessageBytes& data = {});

  // Writes, without blocking, as much of `bytes` from *offset on as the socket takes, moving
  // the offset. False once the other end has closed the connection.
  bool WriteSome(const MessageBytes& bytes, size_t* offset);
  // Waits up to `seconds` for the reply frame of `sequence` (other frames are skipped).
  bool ReadReply(uint32_t sequence, double seconds, MessageBytes* data);
  // Whether the other end has closed the connection (what it sent before is read and dropped).
  bool ClosedByPeer();
  void Close();

 private:
  int mFd = -1;
  MessageBytes mInput;
};
