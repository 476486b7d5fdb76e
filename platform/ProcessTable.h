// The system's process table: every process with its parent and command name.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

struct ProcessTableEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;  // the command name as the kernel keeps it (at most 15 characters)
};

// Reads the whole table; false when it cannot be read.
bool ReadProcessTable(std::vector<ProcessTableEntry>* processes);
// Reads one process's entry; false when there is no such process.
bool ReadProcessEntry(pid_t pid, ProcessTableEntry* entry);
