// The system log: opened once with the program's name, one notice per line.
#pragma once
#include <cstdarg>

// Opens the system log with the program's tag; lines also go to standard error.
void OpenSystemLog(const char* tag);
// Writes one notice.
void WriteSystemLogV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
