// udev's event queue through libudev.
#include "DeviceEventQueue.h"

#include <libudev.h>

bool DeviceEventQueueIsEmpty() {
  udev* context = udev_new();
  if (!context) return true;
  bool empty = true;
  if (udev_queue* queue = udev_queue_new(context)) {
    empty = udev_queue_get_queue_is_empty(queue) != 0;
    udev_queue_unref(queue);
  }
  udev_unref(context);
  return empty;
}
