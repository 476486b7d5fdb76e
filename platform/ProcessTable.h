// The running processes as /proc lists them.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// How many characters of a program's name the kernel keeps as its command name.
constexpr size_t kProcessNameLength = 15;

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;   // the parent's process ID
  std::string name;   // the command name (at most kProcessNameLength characters)
  char state = 0;     // 'R', 'S', 'D', 'Z', ...
  uint32_t flags = 0; // the kernel's process flags
};

// 0, or the errno value when /proc cannot be read. Processes that end while the table is
// read are left out.
int ReadProcessTable(std::vector<ProcessEntry>* processes);

// Ends the process at once (it cannot catch or refuse this). 0 or the errno value.
int ForceQuitProcess(pid_t pid);

// Ends the process at once, but only when accept agrees with what it is: its parent's process
// ID and its executable's path (" (deleted)" behind a file removed or replaced). Both are read
// through a handle on the process taken first, so that the signal reaches the process that was
// judged and never another that took its ID. 0; ESRCH when it has ended (or is a zombie);
// EPERM when accept refused; else the errno value.
int ForceQuitProcessIf(pid_t pid, const std::function<bool(pid_t parent, const std::string& executable)>& accept);
// The same with any signal, and the user the process runs as (the owner of its /proc entry,
// its effective user) among the facts accept judges.
int SignalProcessIf(pid_t pid, int signal,
                    const std::function<bool(pid_t parent, uid_t user, const std::string& executable)>& accept);
