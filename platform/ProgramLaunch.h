// Starting a program with exactly the argument vector and environment given (no shell, no
// inherited environment): the privileged servers' start as root.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// fork and execve of path with arguments as the whole argument vector (its first element
// is what the program sees as argv[0]) and environment as the whole environment. 0 with the
// child's ID in *pid, or the fork's errno value. A program that cannot be run ends the
// child with _exit(0) (the caller learns of it through the child's end).
int LaunchProgramExactly(const std::string& path, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, int32_t* pid);
