// A notice on the user's desktop through the session bus's notification service.
#pragma once
#include <string>

enum class DesktopNoticeUrgency { kNormal = 1, kCritical = 2 };

struct DesktopNotice {
  std::string appName;  // the program the notice is from
  std::string title;
  std::string message;  // shown as plain text
  DesktopNoticeUrgency urgency = DesktopNoticeUrgency::kNormal;
  int expirySeconds = 0;  // the notice goes away by itself after this; 0: the service decides
};

// Asks the notification service of the session bus (DBUS_SESSION_BUS_ADDRESS, else the user's
// runtime folder) to show the notice, and waits at most replySeconds for its answer. 0 when
// the service took it; ENOTCONN when there is no session bus; another errno (negated sd-bus
// result made positive) when the call failed.
int ShowDesktopNotice(const DesktopNotice& notice, double replySeconds = 10);
