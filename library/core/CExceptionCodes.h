// The one exception type of the disk-touching code, and how it is thrown.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/StatusCodes.h"

class CExceptionCodes {
 public:
  CExceptionCodes(int16_t privateCode, int16_t osCode, int64_t line)
      : mPrivateErrCode(privateCode), mOSErrCode(osCode), mLineNumber(line) {}

  // The single status a catcher reports: the private code, else the OS code, else its default.
  StatusCode Status(StatusCode defaultCode) const {
    if (mPrivateErrCode != 0) return mPrivateErrCode;
    if (mOSErrCode != 0) return mOSErrCode;
    return defaultCode;
  }

  int16_t mPrivateErrCode;   // the product's own code, or kUserCanceledErr for a cancel
  int16_t mOSErrCode;        // the system or library status behind it, 0 when none
  int64_t mLineNumber;       // source line at which the error was raised
  std::optional<std::string> mParamString;  // optional message parameter (a disk name)
};

// Throws a CExceptionCodes (by value) with both codes stored as 16-bit values.
[[noreturn]] void ThrowExceptionCode(int32_t privateCode, int32_t osCode, int64_t line);

// The same with a copy of param (a disk's name) as the parameter string; none for null.
[[noreturn]] void ThrowExceptionCodeWithParam(int32_t privateCode, int32_t osCode, const char* param, int64_t line);

// Throws with the current source line.
#define THROW_EXCEPTION_CODE(privateCode, osCode) ThrowExceptionCode((privateCode), (osCode), __LINE__)
