// The shared log file that every program of the product appends to inside a recovery or
// installer environment: opened safely, locked for each line, lines stamped with the date.
#pragma once
#include <cstddef>

// Opens the shared log file for appending, creating it with mode 0666 when missing.
// Refuses (-1) anything but a regular file with one link; never follows a symbolic link and
// never waits on a FIFO. Only a file this call created gets its mode set (0666).
int OpenSharedLogFile(const char* path);

// Appends one line (size bytes, ending in a newline) under an exclusive lock, after the local
// date and "tag: " (each left out when empty). A line that cannot be written is dropped.
void AppendSharedLogLine(const char* path, const char* tag, const char* line, size_t size);
