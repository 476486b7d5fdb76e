// Who a running process is: the executable it runs and the user it runs as, read from /proc
// (never from its command name, which the kernel cuts to 15 characters).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The absolute path of the process's executable. 0, or the errno value (ESRCH when it has
// ended, EACCES for another user's process the caller may not look into).
int ReadProcessExecutable(int32_t pid, std::string* path);
// The real user ID the process runs as. 0, or the errno value.
int ReadProcessUser(int32_t pid, uint32_t* uid);
// The calling process's real user ID.
uint32_t CurrentUserID();
// The IDs of every running process (those that end while the list is read are left out).
// 0, or the errno value when /proc cannot be read.
int ListProcessIDs(std::vector<int32_t>* pids);
