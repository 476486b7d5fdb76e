// String values of a property list file (XML or binary) read through libplist.
#pragma once
#include <cstddef>
#include <map>
#include <string>
#include <vector>

// Reads the file at path (at most maxBytes long) and puts the string value of each key of
// its top-level dictionary into values; keys that are missing or not strings are left out.
// 0; EFBIG when the file is longer than maxBytes; EINVAL when it is no property list with
// a dictionary at the top; the errno value when it cannot be read.
int ReadPropertyListStrings(const char* path, const std::vector<std::string>& keys, size_t maxBytes,
                            std::map<std::string, std::string>* values);
