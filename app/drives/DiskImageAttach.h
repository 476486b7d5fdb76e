// Attaching and detaching disk images through the rebuild server ('MtDI' and the detach run by
// 'RTlW'), asking the user for an image's password where one is needed. Only raw images attach
// here; an image needing a password is refused by the server, which says so.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/StatusCodes.h"

// The server's answer for an image that needs a password.
constexpr StatusCode kDiskImageNeedsPassword = 12166;

// Asks the user for the password of the item (its path); false when the user cancelled. The
// windows install it; without one every prompt counts as cancelled.
using DiskImagePasswordPrompt = std::function<bool(const std::string& itemName, std::string* password)>;
void SetDiskImagePasswordPrompt(DiskImagePasswordPrompt prompt);
// Whether the application runs from the product's boot disc or a recovery system (the
// controller sets it; false by default).
void SetBootedFromDiscOrRecovery(bool booted);

// Whether the image is encrypted (ClassifyDiskImage). -50 without path or output.
StatusCode IsDiskImageEncrypted(const char* imagePath, uint8_t* encrypted);

// Attaches the image (option: mount its volumes, 1, or only attach, 0). With a buffer of 128
// bytes, waits up to 30 s (run-loop clock) for its device to appear and copies its kernel name:
// 2 when it never does. An image the server says needs a password is tried again with the
// one the user gives: -128 when the user cancels; 12166 when the server still wants one; the
// server's or link's status.
StatusCode AttachDiskImage(const char* imagePath, uint8_t option, char* bsdName);
// Detaches the image: 0 when it is not attached (nothing is sent); 16 when its volume or the
// image stays in use; the detach's status.
StatusCode DetachDiskImage(const char* imagePath);
