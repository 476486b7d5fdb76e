// The devices 'Read' keeps open between the requests of a burst.
#include "HeldReadDevices.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "RunLoop.h"
#include "RunLoopClock.h"
#include "protocol/ServerProtocol.h"

namespace {

// How long a device stays open after its last read, on the run loop's clock.
constexpr double kQuietSecondsBeforeRelease = 2.0;
// At most this many devices are open at once; the one read longest ago goes first.
constexpr size_t kMostHeldDevices = 16;

struct HeldDevice {
  std::string name;
  std::unique_ptr<DiskDevice> device;
  double lastUse = 0;
};

struct HeldDevices {
  std::vector<HeldDevice> devices;
  std::shared_ptr<RunLoopTimer> releaseTimer;
  RunLoop* timerLoop = nullptr;
};

HeldDevices& Held() {
  static HeldDevices held;
  return held;
}

void StopReleaseTimer() {
  HeldDevices& held = Held();
  if (!held.releaseTimer) return;
  held.releaseTimer->Invalidate();
  if (held.timerLoop) held.timerLoop->RemoveTimer(held.releaseTimer, kRunLoopCommonModes);
  held.releaseTimer.reset();
  held.timerLoop = nullptr;
}

// Arms the release for `fireTime` unless a release is already armed (it re-arms itself while
// devices are still in use).
void ArmReleaseTimer(double fireTime) {
  HeldDevices& held = Held();
  if (held.releaseTimer) return;
  held.timerLoop = &RunLoop::Current();
  held.releaseTimer = std::make_shared<RunLoopTimer>(fireTime, 0, [](RunLoopTimer& timer) {
    HeldDevices& devices = Held();
    if (devices.releaseTimer.get() != &timer) return;
    const double now = CurrentRunLoopClock().Now();
    double latest = 0;
    for (const HeldDevice& d : devices.devices) latest = std::max(latest, d.lastUse);
    // The timer has fired and leaves its loop; a new one waits for what is still in use.
    devices.releaseTimer.reset();
    devices.timerLoop = nullptr;
    if (devices.devices.empty()) return;
    if (now - latest >= kQuietSecondsBeforeRelease) {
      devices.devices.clear();
      return;
    }
    ArmReleaseTimer(latest + kQuietSecondsBeforeRelease);
  });
  held.timerLoop->AddTimer(held.releaseTimer, kRunLoopCommonModes);
}

}  // namespace

DiskDevice* HoldReadDevice(const char* name, StatusCode* status, bool* kept) {
  StatusCode ignored = kNoErr;
  bool keptIgnored = false;
  if (status == nullptr) status = &ignored;
  if (kept == nullptr) kept = &keptIgnored;
  *status = kInvalidArgumentErr;
  *kept = false;
  if (name == nullptr || name[0] == '\0') return nullptr;
  HeldDevices& held = Held();
  const double now = CurrentRunLoopClock().Now();
  for (HeldDevice& d : held.devices) {
    if (d.name != name) continue;
    d.lastUse = now;
    d.device->ResetErrorCounts();
    *status = kNoErr;
    *kept = true;
    return d.device.get();
  }
  auto device = std::make_unique<DiskDevice>(name);
  *status = device->CheckSource();
  if (*status != kNoErr) return nullptr;
  if (held.devices.size() >= kMostHeldDevices) {
    auto oldest = held.devices.begin();
    for (auto it = held.devices.begin(); it != held.devices.end(); ++it)
      if (it->lastUse < oldest->lastUse) oldest = it;
    held.devices.erase(oldest);
  }
  held.devices.push_back(HeldDevice{name, std::move(device), now});
  ArmReleaseTimer(now + kQuietSecondsBeforeRelease);
  return held.devices.back().device.get();
}

void DropHeldReadDevice(const char* name) {
  if (name == nullptr) return;
  auto& devices = Held().devices;
  for (auto it = devices.begin(); it != devices.end(); ++it) {
    if (it->name == name) {
      devices.erase(it);
      break;
    }
  }
  if (devices.empty()) StopReleaseTimer();
}

void ReleaseHeldReadDevices() {
  Held().devices.clear();
  StopReleaseTimer();
}

size_t HeldReadDeviceCount() { return Held().devices.size(); }

bool KeepsHeldReadDevices(uint32_t code) {
  switch (code) {
    case kMsgRead:
    case kMsgDvIn:
    case kMsgVolN:
    case kMsgSpBn:
    case kMsgBlFV:
    case kMsgACK2:
    case kMsgApBy:
    case kMsgApNo:
      return true;
    default:
      return false;
  }
}
