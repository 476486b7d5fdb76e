// The devices 'Read' requests read from, held open between the requests of a burst (a drive
// list's build, a walk over a catalog) instead of opened, checked and sized for every request.
// A held device is checked again on every use (the name still leads to the device opened, a
// loop device still to its backing file) and let go after a short quiet time, before any
// request that is not a plain query, and when the server ends: a device held open would keep a
// detach or an eject waiting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/DiskDevice.h"

// The device called `name`, opened now or kept from an earlier request; null when the name is
// refused or the device cannot be opened (*status says why). *kept tells a device kept from
// before (its size as measured then). Its error counts start at zero. Good until the next call
// or the next release.
DiskDevice* HoldReadDevice(const char* name, StatusCode* status, bool* kept);

// Drops `name`'s device (after a failed read: the next request opens it afresh).
void DropHeldReadDevice(const char* name);

// Lets every held device go.
void ReleaseHeldReadDevices();

// How many devices are held open now.
size_t HeldReadDeviceCount();

// Whether a request of this code may run while devices are held: the reads themselves and the
// queries that neither change a device nor hand one to another program.
bool KeepsHeldReadDevices(uint32_t code);
