// Whether the device manager (udev) has handled every kernel device event it was given: after
// an unmount or a detach, the devices' nodes and links are up to date once its queue is empty.
#pragma once

// True when udev's event queue is empty, or when there is no udev to ask.
bool DeviceEventQueueIsEmpty();
