// Unix-domain stream connections through socket, send, recv and poll.
#include "LocalSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int LocalSocketConnect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the ending zero, so a path of its full size is refused rather than cut
  // short.
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void LocalSocketClose(int fd) {
  if (fd >= 0) close(fd);
}

int64_t LocalSocketSendSome(int fd, const uint8_t* data, size_t length) {
  if (fd < 0) return -1;
  if (length == 0) return 0;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A result of 0
    // means the socket takes nothing for now, -1 that sending failed.
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
}

int64_t LocalSocketReceiveSome(int fd, uint8_t* buffer, size_t length) {
  if (fd < 0) return -1;
  if (length == 0) return 0;
  for (;;) {
    const ssize_t n = recv(fd, buffer, length, MSG_DONTWAIT);
    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    // recv gives 0 when the peer has closed, which is returned as -1; 0 is kept for "nothing yet".
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
}

bool LocalSocketWaitReadable(int fd, double seconds) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  // The added millisecond keeps a short wait from becoming none: 0.0004 seconds gives 1, and 0.25
  // gives 251.
  const int timeout = seconds <= 0 ? 0 : static_cast<int>(seconds * 1000) + 1;
  return poll(&p, 1, timeout) > 0;
}
