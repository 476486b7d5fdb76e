// What the rebuild server link's own sources share: the busy mark of a request, the test of a
// connected link and the exchange of one message with the server.
#pragma once
#include <cstdint>
#include <string>

#include "PlixServerComm.h"

namespace servercomm {

// Marks the link busy for one request and unmarks it on every way out. Several threads may
// be under way at once: the byte counts them, so the first to finish does not clear it under
// the others.
class BusyScope {
 public:
  explicit BusyScope(PlixServerComm* link) : mLink(link) {
    if (mLink) mLink->busy.fetch_add(1);
  }
  ~BusyScope() {
    if (mLink) mLink->busy.fetch_sub(1);
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  PlixServerComm* mLink;
};

// A code as its four characters when they are printable, else in hexadecimal: a code from
// the server may hold any bytes.
std::string CodeForLog(uint32_t code);

bool Connected(const PlixServerComm* link);

// Sends and, with a receive time-out, waits for the reply: the port status.
int32_t Exchange(PlixServerComm* link, uint32_t code, const MessageBytes* payload, double sendTimeout,
                 double receiveTimeout, MessageBytes* reply);

}  // namespace servercomm
