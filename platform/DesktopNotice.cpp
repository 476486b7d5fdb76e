// The notice call: org.freedesktop.Notifications.Notify on the session bus through sd-bus.
#include "DesktopNotice.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Whether the service reads markup in a notice's body: then the text is escaped so that it
// is shown as written.
bool ServiceReadsMarkup(sd_bus* bus, uint64_t timeoutMicroseconds) {
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  bool markup = false;
  int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.Notifications",
                                         "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                         "GetCapabilities");
  if (r >= 0) r = sd_bus_call(bus, call, timeoutMicroseconds, &error, &reply);
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "s");
  // A service lists a handful of capabilities; a longer list is not read further.
  for (int i = 0; r > 0 && i < 256; ++i) {
    const char* capability = nullptr;
    r = sd_bus_message_read(reply, "s", &capability);
    if (r > 0 && capability && strcmp(capability, "body-markup") == 0) markup = true;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return markup;
}

std::string EscapeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

int ShowDesktopNotice(const DesktopNotice& notice, double replySeconds) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) {
    sd_bus_unref(bus);
    return ENOTCONN;
  }
  const uint64_t timeout = replySeconds > 0 ? static_cast<uint64_t>(replySeconds * 1e6) : 0;
  const std::string body = ServiceReadsMarkup(bus, timeout) ? EscapeMarkup(notice.message) : notice.message;

  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "Notify");
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (ms)
  if (r >= 0) r = sd_bus_message_append(call, "susss", notice.appName.c_str(), 0U, "", notice.title.c_str(), body.c_str());
  if (r >= 0) r = sd_bus_message_append(call, "as", 2, "default", "OK");
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(call, "{sv}", "urgency", "y", static_cast<uint8_t>(notice.urgency));
  if (r >= 0) r = sd_bus_message_close_container(call);
  const int32_t expiry = notice.expirySeconds > 0 ? notice.expirySeconds * 1000 : -1;
  if (r >= 0) r = sd_bus_message_append(call, "i", expiry);
  if (r >= 0) r = sd_bus_call(bus, call, timeout, &error, &reply);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  if (r < 0) return -r;
  return 0;
}
