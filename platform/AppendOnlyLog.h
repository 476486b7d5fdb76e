// A text log that is only ever appended to, opened afresh for each line: never through a link
// (the final name), never anything but a regular file, created with mode 0644 when missing.
#pragma once
#include <string>

// Appends the bytes. 0; ELOOP when the name is a symbolic link; EINVAL when it is not a
// regular file (a FIFO without a reader gives ENXIO, without waiting); else the errno value.
int AppendToLogFile(const char* path, const std::string& bytes);
