// Hand-written frames over a raw connection to a local message port.
#include "RawPortConnection.h"

#include <chrono>
#include <cstring>

#include "LocalSocket.h"

namespace {

// Builds port frames by hand and reads replies over a plain local socket, without the message port
// code in between. Callers assemble bytes with Header and AppendFrame, push them out with
// WriteSome as the socket takes them, and collect answers with ReadReply, which keeps partial
// input in mInput between calls. A descriptor of -1 means closed for all of these.
constexpr uint32_t kKindRequest = 1;
constexpr uint32_t kKindReply = 2;
constexpr uint32_t kKindOneWay = 3;
constexpr size_t kHeaderSize = 16;

void Store(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t Load(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

double MonotonicNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

RawPortConnection::RawPortConnection(const std::string& name) {
  mFd = LocalSocketConnect(MessagePortRuntimeFolder() + "/" + name);
}

RawPortConnection::~RawPortConnection() { Close(); }

// Input already buffered survives the close, so ReadReply can still return a complete reply from
// it.
void RawPortConnection::Close() {
  LocalSocketClose(mFd);
  mFd = -1;
}

// The length is taken as given and not checked against any data, so a header can announce more
// than follows.
MessageBytes RawPortConnection::Header(uint32_t code, bool request, uint32_t sequence, uint32_t length) {
  MessageBytes header(kHeaderSize);
  Store(&header[0], code);
  Store(&header[4], request ? kKindRequest : kKindOneWay);
  Store(&header[8], sequence);
  Store(&header[12], length);
  return header;
}

void RawPortConnection::AppendFrame(MessageBytes* bytes, uint32_t code, bool request, uint32_t sequence,
                                    const MessageBytes& data) {
  MessageBytes header = Header(code, request, sequence, static_cast<uint32_t>(data.size()));
  bytes->insert(bytes->end(), header.begin(), header.end());
  bytes->insert(bytes->end(), data.begin(), data.end());
}

bool RawPortConnection::WriteSome(const MessageBytes& bytes, size_t* offset) {
  if (mFd < 0) return false;
  while (*offset < bytes.size()) {
    const int64_t n = LocalSocketSendSome(mFd, bytes.data() + *offset, bytes.size() - *offset);
    if (n < 0) return false;
    if (n == 0) return true;  // the socket is full for now
    *offset += static_cast<size_t>(n);
  }
  return true;
}

// Frames that do not match are removed from the buffer too, so a reply skipped here cannot be
// asked for later.
bool RawPortConnection::ReadReply(uint32_t sequence, double seconds, MessageBytes* data) {
  const double deadline = MonotonicNow() + seconds;
  for (;;) {
    while (mInput.size() >= kHeaderSize) {
      uint32_t length = Load(&mInput[12]);
      // With 40 bytes buffered and a length of 24 the frame is complete (40 - 16 = 24); with 39 it
      // waits for more. The loop condition keeps the subtraction from wrapping.
      if (mInput.size() - kHeaderSize < length) break;
      bool match = Load(&mInput[4]) == kKindReply && Load(&mInput[8]) == sequence;
      if (match && data) data->assign(mInput.begin() + kHeaderSize, mInput.begin() + kHeaderSize + length);
      mInput.erase(mInput.begin(), mInput.begin() + kHeaderSize + length);
      if (match) return true;
    }
    double left = deadline - MonotonicNow();
    if (left <= 0 || mFd < 0) return false;
    if (!LocalSocketWaitReadable(mFd, left)) continue;
    uint8_t chunk[4096];
    const int64_t n = LocalSocketReceiveSome(mFd, chunk, sizeof chunk);
    if (n < 0) return false;
    mInput.insert(mInput.end(), chunk, chunk + n);
  }
}

bool RawPortConnection::ClosedByPeer() {
  if (mFd < 0) return true;
  for (;;) {
    uint8_t chunk[4096];
    const int64_t n = LocalSocketReceiveSome(mFd, chunk, sizeof chunk);
    // Nothing to read for now, yet still open; a negative count means the connection is gone.
    if (n == 0) return false;
    if (n < 0) return true;
  }
}
