/*
 * Undoes backslash escapes of three octal digits in one pass, copying all other text unchanged.
 */
#include "MountInfo.h"

namespace bwtest {

std::string UnescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      // Skips the digits; a decoded backslash starts no new escape: "\134040" becomes "\040".
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace bwtest
