// The reasons a test may give for skipping. Every skip message starts with one of them and a
// colon, so that scripts/check-skips.py can tell a skip that no machine here could avoid (the
// ones named in testing/allowed-skips.txt) from one that hides a missing tool or right.
#pragma once

namespace bwtest {

inline constexpr const char* kSkipNeedsRoot = "needs-root";
inline constexpr const char* kSkipNeedsLoopDevices = "needs-loop-devices";
inline constexpr const char* kSkipNeedsVolumeTools = "needs-volume-tools";
inline constexpr const char* kSkipNeedsFuse = "needs-fuse";
inline constexpr const char* kSkipNeedsProgram = "needs-program";
inline constexpr const char* kSkipNeedsLocale = "needs-locale";
// A system bus with a login manager that takes inhibitor locks.
inline constexpr const char* kSkipNeedsLogindBus = "needs-logind-bus";

}  // namespace bwtest
