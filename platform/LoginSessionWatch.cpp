/*
 * Finds the calling process's login session, resolves its logind object path and subscribes to two
 * signals on the system bus, all in Create. The signal handler only sets a flag. Perform
 * dispatches the queued messages, and once the flag is set it asks logind for the session's state
 * and calls the handler if the session is closing or gone. After that one report the watch stays
 * silent.
 */
#include "LoginSessionWatch.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr char kLogin[] = "org.freedesktop.login1";

// Runs inside sd_bus_process, so only while Perform is dispatching. SessionRemoved arrives for
// every session and is matched by ID; a property change counts whichever property it was, since
// the state is queried afterwards.
int OnSignal(sd_bus_message* message, void* context, sd_bus_error*) {
  auto* watch = static_cast<LoginSessionWatch*>(context);
  if (sd_bus_message_is_signal(message, "org.freedesktop.login1.Manager", "SessionRemoved")) {
    const char* id = nullptr;
    if (sd_bus_message_read(message, "s", &id) >= 0 && id && watch->SessionID() == id) watch->MarkChanged();
    return 0;
  }
  watch->MarkChanged();
  return 0;
}

}  // namespace

std::shared_ptr<LoginSessionWatch> LoginSessionWatch::Create(Handler onClosing) {
  char* session = nullptr;
  if (sd_pid_get_session(0, &session) < 0 || !session) return nullptr;
  std::string id = session;
  free(session);
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const char* path = nullptr;
  int r = sd_bus_call_method(bus, kLogin, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession", &error,
                             &reply, "s", id.c_str());
  if (r >= 0) r = sd_bus_message_read(reply, "o", &path);
  // The path points into the reply's memory, so it is copied before the reply is unreferenced.
  std::string objectPath = r >= 0 && path ? path : "";
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  if (objectPath.empty()) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  // From here the watch owns the bus, and its destructor closes it on the later null return too.
  auto watch = std::make_shared<LoginSessionWatch>(bus, id, objectPath, std::move(onClosing));
  sd_bus_slot* slot = nullptr;
  if (sd_bus_match_signal(bus, &slot, kLogin, objectPath.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                          OnSignal, watch.get()) >= 0)
    watch->mSlots[0] = slot;
  slot = nullptr;
  if (sd_bus_match_signal(bus, &slot, kLogin, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "SessionRemoved",
                          OnSignal, watch.get()) >= 0)
    watch->mSlots[1] = slot;
  // One working subscription is enough to go on.
  if (!watch->mSlots[0] && !watch->mSlots[1]) return nullptr;
  return watch;
}

LoginSessionWatch::LoginSessionWatch(void* bus, std::string id, std::string path, Handler onClosing)
    : mBus(bus), mID(std::move(id)), mPath(std::move(path)), mOnClosing(std::move(onClosing)) {}

LoginSessionWatch::~LoginSessionWatch() {
  // Unreferencing yields null and accepts it, so a match that failed needs no check.
  for (void*& slot : mSlots) slot = sd_bus_slot_unref(static_cast<sd_bus_slot*>(slot));
  sd_bus_flush_close_unref(static_cast<sd_bus*>(mBus));
}

int LoginSessionWatch::Descriptor() const { return mReported ? -1 : sd_bus_get_fd(static_cast<sd_bus*>(mBus)); }

short LoginSessionWatch::Events() const {
  int events = sd_bus_get_events(static_cast<sd_bus*>(mBus));
  return events > 0 ? short(events) : short(POLLIN);
}

bool LoginSessionWatch::SessionClosing() {
  char* state = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_get_property_string(static_cast<sd_bus*>(mBus), kLogin, mPath.c_str(), "org.freedesktop.login1.Session",
                                     "State", &error, &state);
  // A failed query counts as closing at first; the next step withdraws that unless the error says
  // the session no longer exists. A timeout thus ends as false, an unknown object as true.
  bool closing = r < 0 || !state || strcmp(state, "closing") == 0;
  // A bus that broke tells nothing about the session.
  if (r < 0 && !sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.UnknownObject") &&
      !sd_bus_error_has_name(&error, "org.freedesktop.login1.NoSuchSession"))
    closing = false;
  sd_bus_error_free(&error);
  free(state);
  return closing;
}

void LoginSessionWatch::Perform(short) {
  if (mReported) return;
  sd_bus* bus = static_cast<sd_bus*>(mBus);
  // Bounded: a flood of messages is served over several turns.
  for (int i = 0; i < 64; ++i) {
    int r = sd_bus_process(bus, nullptr);
    if (r <= 0) break;
  }
  if (!mChanged) return;
  mChanged = false;
  if (SessionClosing()) {
    // Set before the call, so a Perform made from within the handler returns at once.
    mReported = true;
    if (mOnClosing) mOnClosing();
  }
}
