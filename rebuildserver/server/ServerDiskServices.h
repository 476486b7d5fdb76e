// What the server process needs of the disk layer at start-up: the process-wide
// disk-arbitration session, whose waits turn the server's run loop, and the adoption of the
// volume that holds the server's own executable.
#pragma once
#include <string>

#include "core/StatusCodes.h"

// Makes the process-wide disk-arbitration object; its status (kNoDiskArbitrationErr when it cannot be made).
StatusCode StartDiskArbitration();
// Mounts the volume holding `executablePath` with ownership honoured when it is mounted
// with ownership ignored. 0, or a status (the caller only logs it).
StatusCode AdoptExecutableVolume(const std::string& executablePath);
