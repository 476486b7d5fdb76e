// Process look-up by name over the process table.
#include "host/ProcessLookup.h"

#include <cctype>
#include <string>
#include <vector>

#include "ProcessTable.h"

namespace {

// Equal when of one length and equal letter by letter without regard to case.
bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

bool FindProcessByName(const char* name, int32_t* pid, char* state, uint32_t* flags) {
  if (!name) return false;
  std::string wanted(name);
  if (wanted.size() > kProcessNameLength) wanted.resize(kProcessNameLength);
  std::vector<ProcessEntry> processes;
  if (ReadProcessTable(&processes) != 0) return false;
  for (const auto& p : processes) {
    if (EqualIgnoringCase(p.name, wanted)) {
      if (pid) *pid = p.pid;
      if (state) *state = p.state;
      if (flags) *flags = p.flags;
      return true;
    }
  }
  return false;
}
