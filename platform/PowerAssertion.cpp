// Power assertions through logind's Inhibit call on the system bus.
#include "PowerAssertion.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace {

std::map<uint32_t, int> gAssertions;  // id → the inhibitor lock's descriptor
uint32_t gNextAssertionID = 1;

}  // namespace

int32_t PowerAssertionCreate(const char* type, uint32_t level, const char* name, uint32_t* assertionID) {
  if (!assertionID || !type || strcmp(type, kPowerAssertionNoIdleSleep) != 0 || level != kPowerAssertionLevelOn)
    return -EINVAL;
  *assertionID = 0;
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return r;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &error, &reply, "ssss", "idle", name ? name : "", "Work in progress", "block");
  int fd = -1;
  if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
  int32_t status = 0;
  if (r < 0) {
    status = r;
  } else {
    // The descriptor belongs to the reply; keep a copy of our own.
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) {
      status = -errno;
    } else {
      uint32_t id = gNextAssertionID++;
      if (gNextAssertionID == 0) gNextAssertionID = 1;
      gAssertions[id] = own;
      *assertionID = id;
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return status;
}

int32_t PowerAssertionRelease(uint32_t assertionID) {
  auto found = gAssertions.find(assertionID);
  if (found == gAssertions.end()) return -EINVAL;
  close(found->second);
  gAssertions.erase(found);
  return 0;
}
