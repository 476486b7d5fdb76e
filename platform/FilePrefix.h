// The first bytes of a file, never more: for markers and headers whose files may be anything.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Reads at most maxBytes from the start of the file at path (opened read-only, without
// following it into a terminal or blocking on a FIFO). 0, or the errno value.
int ReadFilePrefix(const char* path, size_t maxBytes, std::vector<uint8_t>* bytes);
