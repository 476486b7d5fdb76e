// Reading /proc/self/mountinfo in tests.
#pragma once
#include <string>

namespace bwtest {

// A mount table field with its octal escapes ("\040" for a space) undone.
std::string UnescapeMountField(const std::string& field);

}  // namespace bwtest
