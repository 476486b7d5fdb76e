// A plain connection to a Unix-domain stream socket by path, for tools and tests that write a
// message port's frames by hand. Transfers never block; waits are bounded.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Connects to the socket at path. The connection's descriptor, or -1 when the path is too
// long for a socket address or the connection fails.
int LocalSocketConnect(const std::string& path);
void LocalSocketClose(int fd);

// Sends what the socket takes now of length bytes: the count sent (0 when it takes nothing
// now), or -1 once the connection is gone.
int64_t LocalSocketSendSome(int fd, const uint8_t* data, size_t length);
// Receives what has arrived, up to length bytes: the count received (0 when nothing waits),
// or -1 when the other end has closed the connection or it failed.
int64_t LocalSocketReceiveSome(int fd, uint8_t* buffer, size_t length);
// Waits up to seconds for input (or the end of the connection) to read; false when none came.
bool LocalSocketWaitReadable(int fd, double seconds);
