// The exceptions of the application's own code ("App Error", "OS Error", "Nil Pointer"): a name,
// a reason, and the codes as error objects with an optional parameter (the disk concerned).
#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "common/ErrorObject.h"

inline constexpr const char kAppErrorName[] = "App Error";
inline constexpr const char kOSErrorName[] = "OS Error";
inline constexpr const char kNilPointerName[] = "Nil Pointer";

class AppException : public std::exception {
 public:
  std::string name;
  std::string reason;
  // Whether the exception carries a user info at all; the entries below are in it.
  bool hasUserInfo = false;
  std::optional<ErrorObject> appError;
  std::optional<ErrorObject> osError;
  std::optional<std::string> param;

  const char* what() const noexcept override { return reason.c_str(); }
  // "name: reason {App Error: n, OS Error: n, Param: ...}" for the log.
  std::string Description() const;
};

// Throws an "App Error" with both codes, the raise site's line and file marker ".", and the
// parameter when given.
[[noreturn]] void RaiseAppError(int32_t appCode, int32_t osCode, int32_t line, const char* param = nullptr);
// Throws an "OS Error" that knows only the operating system's code.
[[noreturn]] void RaiseOSError(int32_t osCode, int32_t line);
// Throws a "Nil Pointer" (application error 4010).
[[noreturn]] void RaiseNilPointer(int32_t line);

#define RAISE_APP_ERROR(appCode, osCode) RaiseAppError((appCode), (osCode), __LINE__)
