// Block device events through a libudev netlink monitor.
#include "MediaMonitor.h"

#include <libudev.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// Whether udevd runs here: its control socket exists.
bool UdevdRuns() {
  struct stat st {};
  return stat("/run/udev/control", &st) == 0;
}

// The most events one wake takes: a wake ends on any input.
constexpr int kMaxEventsPerWake = 4096;

}  // namespace

std::shared_ptr<MediaMonitor> MediaMonitor::Create(Handler handler, int* status) {
  int ignored = 0;
  if (!status) status = &ignored;
  *status = 0;
  std::shared_ptr<MediaMonitor> monitor(new MediaMonitor);
  monitor->mHandler = std::move(handler);
  udev* context = udev_new();
  if (!context) {
    *status = errno != 0 ? errno : ENOMEM;
    return nullptr;
  }
  monitor->mUdev = context;
  monitor->mSource = UdevdRuns() ? "udev" : "kernel";
  udev_monitor* m = udev_monitor_new_from_netlink(context, monitor->mSource.c_str());
  if (!m) {
    *status = errno != 0 ? errno : EPROTO;
    return nullptr;
  }
  monitor->mMonitor = m;
  int error = udev_monitor_filter_add_match_subsystem_devtype(m, "block", nullptr);
  if (error >= 0) error = udev_monitor_enable_receiving(m);
  if (error < 0) {
    *status = -error;
    return nullptr;
  }
  return monitor;
}

MediaMonitor::~MediaMonitor() {
  if (mMonitor) udev_monitor_unref(static_cast<udev_monitor*>(mMonitor));
  if (mUdev) udev_unref(static_cast<udev*>(mUdev));
}

int MediaMonitor::Descriptor() const {
  return mMonitor ? udev_monitor_get_fd(static_cast<udev_monitor*>(mMonitor)) : -1;
}

void MediaMonitor::Perform(short) {
  if (!mMonitor) return;
  std::vector<std::string> names;
  // The descriptor is non-blocking: receiving ends when nothing is left.
  for (int i = 0; i < kMaxEventsPerWake; ++i) {
    udev_device* device = udev_monitor_receive_device(static_cast<udev_monitor*>(mMonitor));
    if (!device) break;
    if (const char* name = udev_device_get_sysname(device)) names.emplace_back(name);
    udev_device_unref(device);
  }
  if (!names.empty() && mHandler) mHandler(names);
}
