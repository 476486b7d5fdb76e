// Power-management assertions: keeping the machine from idle sleep while long work runs.
// An assertion is a systemd-logind inhibitor lock ("idle", blocking) held for its life.
#pragma once
#include <cstdint>

inline constexpr const char kPowerAssertionNoIdleSleep[] = "NoIdleSleepAssertion";
inline constexpr uint32_t kPowerAssertionLevelOn = 255;

// Creates an assertion of `type` at `level` (only kPowerAssertionNoIdleSleep at
// kPowerAssertionLevelOn is known) on behalf of `name`. 0 and a non-zero id, or a failure
// status: -EINVAL for an unknown type or level, else the negative errno of the system bus
// (no bus, no logind, refused).
int32_t PowerAssertionCreate(const char* type, uint32_t level, const char* name, uint32_t* assertionID);
// Releases an assertion; 0, or -EINVAL when there is no such assertion.
int32_t PowerAssertionRelease(uint32_t assertionID);
