// The server's link to the preview driver process: its program (fixed when the product is
// built, never named by a request), starting it and waiting for its control port, asking
// its version, sending it the preview commands and waiting for its end after 'TERM'.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "MessagePort.h"
#include "core/StatusCodes.h"

// The driver's control port in the runtime folder.
inline constexpr char kPreviewControllerPortName[] = "com_zarvex_PreviewController";
// Control messages besides the three commands: the version and address space (two u32),
// and the driver's status.
inline constexpr uint32_t kPreviewVersionMessage = 0x56455253;  // 'VERS'
inline constexpr uint32_t kPreviewStatusMessage = 0x53544154;   // 'STAT'
inline constexpr uint32_t kPreviewDriverVersion = 500;

// Status codes of the preview controller and the driver's loading.
constexpr StatusCode kPreviewNoDriverErr = 2300;           // no usable driver program, or an exception without a code
constexpr StatusCode kPreviewNoOriginalErr = 2301;         // the original or a medium's link is missing
constexpr StatusCode kPreviewLockedOriginalErr = 2303;     // the locked original could not be mounted
constexpr StatusCode kPreviewStartErr = 2304;              // the preview could not be started or mounted
constexpr StatusCode kPreviewUnmountErr = 2305;            // the media could not all be unmounted
constexpr StatusCode kPreviewDriverLateErr = 2306;         // the driver's port did not appear in time
constexpr StatusCode kPreviewNoMediaErr = 2308;            // no preview media appeared in time
constexpr StatusCode kPreviewNoControllerErr = 2311;       // no usable driver while clearing media
constexpr StatusCode kPreviewAddressSpaceErr = 2315;       // the driver's address space is not 32 or 64

// The driver program the server starts.
const std::string& PreviewDriverProgram();
// Puts another driver program in its place: for test programs of this process only.
void UsePreviewDriverProgram(const std::string& path);

// Looks the driver's port up and asks its version: *found with version 500; *badVersion
// (status 2310) when the driver answers another version. *addressSpace (optional) gets its
// address space. A driver that does not answer counts as none.
StatusCode FindPreviewDriver(bool* found, bool* badVersion, uint32_t* addressSpace = nullptr);

// Starts the driver unless one of the right version answers: 2300 when its program is missing,
// not owned by root or writable by others; 2306 when its port does not appear within
// waitSeconds (run-loop clock) or it ends first; 2310 for another version.
StatusCode LoadPreviewDriver(double waitSeconds);

// Sends one command's bytes (the code is the message) and gives the driver's 32-bit result
// in *result. The status is that of the port (0 when the driver answered).
StatusCode SendPreviewCommand(uint32_t code, const std::vector<uint8_t>& bytes, uint32_t* result);

// Sends 'TERM'; when the driver accepts it, waits up to waitSeconds for its port to go and,
// when this process started it, collects it. The driver's result (0xE00002D5 while media
// exist) or the port's status.
StatusCode TerminatePreviewDriver(double waitSeconds);

// Waits up to waitSeconds for the driver's port to go and, when this process started it, for
// its end. 0 when it has ended, kBusyErr when it still runs.
StatusCode WaitForPreviewDriverEnd(double waitSeconds);

// Turns the run loop for seconds of the run-loop clock.
void TurnPreviewRunLoop(double seconds);
