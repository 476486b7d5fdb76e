// The running program's own executable file.
#pragma once
#include <string>

// The absolute path of the running executable; empty when the system cannot say.
std::string GetExecutablePath();
