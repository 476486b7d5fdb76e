// Throwing the library's exception.
#include "core/CExceptionCodes.h"

// Builds the exception from codes narrowed to 16 bits, so 65536 would be stored as 0, and throws
// it by value, optionally with a parameter string.
void ThrowExceptionCode(int32_t privateCode, int32_t osCode, int64_t line) {
  throw CExceptionCodes(static_cast<int16_t>(privateCode), static_cast<int16_t>(osCode), line);
}

void ThrowExceptionCodeWithParam(int32_t privateCode, int32_t osCode, const char* param, int64_t line) {
  CExceptionCodes e(static_cast<int16_t>(privateCode), static_cast<int16_t>(osCode), line);
  if (param) e.mParamString = std::string(param);
  throw e;
}
