// The real daemon for the Hardware view's tests: the daemon link's bench (a private bundle,
// home, configuration and runtime folder) with the automatic checks off.
#pragma once
#include <vector>

#include "DaemonLinkBench.h"

namespace hwtest {

class HardwareDaemonBench : public drivestest::DaemonLinkBench {
 public:
  explicit HardwareDaemonBench(const std::vector<daemontest::FakeDisk>& disks)
      : DaemonLinkBench(disks, BW_HURRIED_DAEMON) {
    automaticChecks = false;
  }
};

}  // namespace hwtest
