// Fuzz target of the property list verdict: binary lists are measured before the parser
// sees them, old-style lists parsed by the server's own parser. Must not crash or hang.
#include <cstdint>

#include "PropertyListCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PropertyListVerdict verdict = CheckPropertyListBytes(data, size);
  (void)verdict;
  return 0;
}
