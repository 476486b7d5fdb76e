// Process look-up by name over the process table.
#include "host/ProcessLookup.h"

#include <strings.h>

#include <string>
#include <vector>

#include "ProcessTable.h"

bool FindProcessByName(const char* name, pid_t* pid, char* state, uint32_t* flags) {
  if (!name) return false;
  std::string wanted(name);
  if (wanted.size() > kProcessNameLength) wanted.resize(kProcessNameLength);
  std::vector<ProcessEntry> processes;
  if (ReadProcessTable(&processes) != 0) return false;
  for (const auto& p : processes) {
    if (p.name.size() == wanted.size() && strcasecmp(p.name.c_str(), wanted.c_str()) == 0) {
      if (pid) *pid = p.pid;
      if (state) *state = p.state;
      if (flags) *flags = p.flags;
      return true;
    }
  }
  return false;
}
