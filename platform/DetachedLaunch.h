// Starting a program that lives on by itself: not a child to be waited for, in a session of
// its own, with nothing of the starter's open files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Starts the executable at path with itself as the only argument, in a new session, in "/",
// with /dev/null on descriptors 0-2 and every other descriptor closed. The program's process
// is a grandchild (the child in between is reaped here), so no zombie is left behind.
// 0 once it was started, even when the program cannot be run (that process then exits with
// status 1); EINVAL without a path; 3 when no process could be made. launchedPid (optional)
// gets the program's process ID.
int32_t LaunchDetachedProgram(const char* path, int32_t* launchedPid);
// The same with arguments after the program's own path (each one argument as it is, never
// read by a shell).
int32_t LaunchDetachedProgram(const char* path, const std::vector<std::string>& arguments, int32_t* launchedPid);
// The same with exactly that environment (nothing of the starter's) and no signal blocked.
int32_t LaunchDetachedProgram(const char* path, const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment, int32_t* launchedPid);
