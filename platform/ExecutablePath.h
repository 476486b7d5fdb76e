// The running program's own executable file.
#pragma once
#include <string>

// The absolute path of the running executable; empty when the system cannot say.
std::string GetExecutablePath();
// The absolute path of the executable the process with that ID runs (as /proc shows it,
// " (deleted)" behind it once the file was removed or replaced); empty when the process is
// gone or the system does not say.
std::string GetProcessExecutablePath(int pid);
