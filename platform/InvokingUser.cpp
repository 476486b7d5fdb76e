// The invoking user over the environment, getpwuid_r and the process's ids.
#include "InvokingUser.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

// A decimal id of at most 10 digits below 2^32 - 1 (which means "none" to chown).
bool ParseID(const char* text, uint32_t* value) {
  // getenv gives null for an unset variable, which is treated like an empty one.
  if (!text || !*text) return false;
  uint64_t v = 0;
  int digits = 0;
  for (const char* c = text; *c; ++c) {
    // The limit of ten digits, leading zeros included, keeps v below 10^10, so the 64-bit sum
    // cannot overflow before the range check.
    if (*c < '0' || *c > '9' || ++digits > 10) return false;
    v = v * 10 + static_cast<uint64_t>(*c - '0');
  }
  if (v >= 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool PrimaryGroup(uint32_t uid, uint32_t* gid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown user is reported as success with found left null, so both have to be checked.
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  *gid = static_cast<uint32_t>(found->pw_gid);
  return true;
}

}  // namespace

void ReadInvokingUser(uint32_t* uid, uint32_t* gid) {
  uint32_t user = static_cast<uint32_t>(getuid());
  uint32_t group = static_cast<uint32_t>(getgid());
  uint32_t value = 0;
  bool named = false;
  // PKEXEC_UID wins when both variables are set, and SUDO_GID is then ignored.
  if (ParseID(getenv("PKEXEC_UID"), &value)) {
    user = value;
    named = true;
  } else if (ParseID(getenv("SUDO_UID"), &value)) {
    user = value;
    named = true;
    if (ParseID(getenv("SUDO_GID"), &value)) {
      if (uid) *uid = user;
      if (gid) *gid = value;
      return;
    }
  }
  if (named || user != static_cast<uint32_t>(getuid())) {
    uint32_t primary = 0;
    // A user named without a usable group gets the primary group from the user database; the
    // process's real group stays if that look-up fails.
    group = PrimaryGroup(user, &primary) ? primary : group;
  }
  if (uid) *uid = user;
  if (gid) *gid = group;
}

uint32_t EffectiveUserID() { return static_cast<uint32_t>(geteuid()); }
uint32_t EffectiveGroupID() { return static_cast<uint32_t>(getegid()); }
