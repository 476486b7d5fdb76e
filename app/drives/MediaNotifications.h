// Telling the application when media come and go, whether a preview disk is published, and
// whether the media are settled enough to be listed (every volume that can be mounted is).
#pragma once
#include <functional>

#include "core/StatusCodes.h"

// Called on the run loop that started the notifications, once per batch of media events, with
// the class of the media ("IOMedia"). The controller installs it.
using MediaChangeCallback = std::function<void(const char* className)>;

// Watches the media from now on, on the current run loop (default mode); starting reports
// nothing. A second start replaces the first. 0, or the errno value of the device events.
StatusCode StartMediaNotifications(MediaChangeCallback callback);
// Stops watching (tests, and the end of the program).
void StopMediaNotifications();

// Whether a preview disk or a locked original disk is published.
bool PreviewDiskExists();

// Whether the device manager has handled every event and every leaf medium that can hold a
// volume, RAM disks and preview media aside, is mounted; false while the controller still
// waits for the media, and when no such medium was seen at all.
bool IsIORegistrySettled(bool waitingForMedia);
