// Fuzz target of the rebuild link's 'OStP' reader: any bytes as the message. The reader must
// stay inside the bytes, keep no more parameters than the count and no parameter longer than
// 1023 bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "PlixServerComm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> message(data, data + size);
  OperationStringParams out;
  const bool whole = DecodeOperationStringMessage(message.data(), message.size(), &out);
  if (out.params.size() > out.count || out.params.size() > size) std::abort();
  if (whole && out.params.size() != out.count) std::abort();
  for (const auto& p : out.params)
    if (p.size() > 1023) std::abort();
  return 0;
}
