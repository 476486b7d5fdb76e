// Block devices appearing, changing and going away, from the kernel's device events (netlink,
// through libudev) as a run-loop source: each wake takes every event that is waiting, then
// reports once with the kernel names of the batch. Events come from udev once it has handled
// them when udevd runs, else straight from the kernel (where udevd does not run).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RunLoop.h"

class MediaMonitor final : public RunLoopSource {
 public:
  using Handler = std::function<void(const std::vector<std::string>& names)>;
  // The monitor, receiving, or null with *status (errno value) when it cannot be made. Events
  // that came before it was made are not reported; making it reports nothing.
  static std::shared_ptr<MediaMonitor> Create(Handler handler, int* status);
  ~MediaMonitor() override;
  MediaMonitor(const MediaMonitor&) = delete;
  MediaMonitor& operator=(const MediaMonitor&) = delete;

  // "udev" or "kernel".
  const std::string& EventSource() const { return mSource; }

  int Descriptor() const override;
  void Perform(short revents) override;

 private:
  MediaMonitor() = default;
  void* mUdev = nullptr;     // udev
  void* mMonitor = nullptr;  // udev_monitor
  std::string mSource;
  Handler mHandler;
};
