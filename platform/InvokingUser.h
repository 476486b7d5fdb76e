// The user on whose behalf a privileged program works: the one who started it through pkexec
// or sudo, else the process's real user, with that user's primary group. Also the process's
// effective ids.
#pragma once
#include <cstdint>

// PKEXEC_UID, then SUDO_UID (with SUDO_GID), when they hold a plain decimal id; else the real
// user id. The group is the user's primary group from the user database (SUDO_GID when sudo
// named one), else the real group id.
void ReadInvokingUser(uint32_t* uid, uint32_t* gid);
uint32_t EffectiveUserID();
uint32_t EffectiveGroupID();
