// Fuzz target of the resource data check: the input is a resource fork (first byte picks a
// fork or a ".rsrc" file). The check must stay inside the bytes and end with 0, a check
// result or an errno value.
#include <cstdint>
#include <cstdlib>

#include "ResourceFileCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ResourceKind kind = (data[0] & 1) ? ResourceKind::kRsrcFile : ResourceKind::kFork;
  MemoryResourceBytes bytes(data + 1, size - 1);
  const int32_t result = CheckResourceData(bytes, kind, "fuzz");
  if (result != 0 && (result < kResHeaderErr || result > kResOverlapErr)) std::abort();
  return 0;
}
