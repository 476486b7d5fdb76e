// Hand-written frames over a raw connection to a local message port.
#include "RawPortConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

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
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

RawPortConnection::RawPortConnection(const std::string& name) {
  std::string path = MessagePortRuntimeFolder() + "/" + name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return;
  }
  mFd = fd;
}

RawPortConnection::~RawPortConnection() { Close(); }

void RawPortConnection::Close() {
  if (mFd >= 0) close(mFd);
  mFd = -1;
}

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
    ssize_t n = send(mFd, bytes.data() + *offset, bytes.size() - *offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      *offset += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

bool RawPortConnection::ReadReply(uint32_t sequence, double seconds, MessageBytes* data) {
  const double deadline = MonotonicNow() + seconds;
  for (;;) {
    while (mInput.size() >= kHeaderSize) {
      uint32_t length = Load(&mInput[12]);
      if (mInput.size() - kHeaderSize < length) break;
      bool match = Load(&mInput[4]) == kKindReply && Load(&mInput[8]) == sequence;
      if (match && data) data->assign(mInput.begin() + kHeaderSize, mInput.begin() + kHeaderSize + length);
      mInput.erase(mInput.begin(), mInput.begin() + kHeaderSize + length);
      if (match) return true;
    }
    double left = deadline - MonotonicNow();
    if (left <= 0 || mFd < 0) return false;
    pollfd p{mFd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    uint8_t chunk[4096];
    ssize_t n = recv(mFd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) mInput.insert(mInput.end(), chunk, chunk + n);
  }
}

bool RawPortConnection::ClosedByPeer() {
  if (mFd < 0) return true;
  for (;;) {
    uint8_t chunk[4096];
    ssize_t n = recv(mFd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}
