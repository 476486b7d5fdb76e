// The S.M.A.R.T. status of every drive-list record, as the hardware-monitoring daemon reports
// it for the record's whole disk. The application never reads a disk's health itself.
#pragma once
#include <functional>
#include <string>

#include "DriveList.h"
#include "SmartDeviceList.h"
#include "core/StatusCodes.h"

class PlixDaemonComm;

struct SmartStatusSources {
  // Where the device list is built from when none exists yet.
  SmartDeviceSources devices;
  // The kernel name of the whole disk holding the medium of that name; empty when none. By
  // default the media registry's answer.
  std::function<std::string(const std::string& bsdName)> wholeDiskOf;
};

// Every record's mSmartStatus: 7020, or the daemon's status of its whole disk ('HwTs', status
// only). A record on the same whole disk as the record before it takes that record's status
// without asking again. Records without a whole disk, disks not in the device list and every
// failure keep 7020. The device list is built (and registered) when none exists. 0; nothing
// the caller acts on.
StatusCode LinkSmartStatus(const DriveList& list, PlixDaemonComm* link,
                           const SmartStatusSources& sources = SmartStatusSources());
