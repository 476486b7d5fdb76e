// Throwing the library's exception.
#include "core/CExceptionCodes.h"

void ThrowExceptionCode(int32_t privateCode, int32_t osCode, int64_t line) {
  throw CExceptionCodes(static_cast<int16_t>(privateCode), static_cast<int16_t>(osCode), line);
}
