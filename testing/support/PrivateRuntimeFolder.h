// The product's root runtime folder (/run/brindlewick) given a test's own folder, for a process
// and everything it starts, without making, reading or changing the machine's.
#pragma once
#include <string>

namespace bwtest {

// Moves the calling process into a mount namespace of its own (the processes it starts from
// then on share it) whose /run holds every entry of the machine's /run, bound in, except the
// product's runtime folder, which is `own` there. `staging` is an empty folder the new /run is
// put together on. Whatever is mounted in the namespace goes with its last process, also when
// a test fails. For a child process only: the caller's whole process changes namespace. Answers
// an empty string, else what failed, in words.
std::string EnterOwnRuntimeNamespace(const std::string& own, const std::string& staging);

}  // namespace bwtest
