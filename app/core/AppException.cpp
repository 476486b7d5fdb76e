// Raising the application's exceptions.
#include "app/core/AppException.h"

#include <cstdio>

// Builds and throws the application's exceptions: each raise function fills name, codes and line
// before throwing, and Description later turns whichever parts are set into one line of text.
std::string AppException::Description() const {
  std::string text = name + ": " + reason + " {";
  if (appError) text += "App Error: " + std::to_string(appError->code);
  if (osError) text += std::string(appError ? ", " : "") + "OS Error: " + std::to_string(osError->code);
  if (param) text += ", Param: " + *param;
  return text + "}";
}

void RaiseAppError(int32_t appCode, int32_t osCode, int32_t line, const char* param) {
  AppException e;
  e.name = kAppErrorName;
  char reason[128];
  std::snprintf(reason, sizeof reason, "E%ld,%ld, L%d, F%s", static_cast<long>(appCode), static_cast<long>(osCode),
                line, ".");
  e.reason = reason;
  e.hasUserInfo = true;
  e.appError = ErrorObject::AppError(appCode, ".", line);
  e.osError = ErrorObject::OSError(osCode, ".", line);
  if (param) e.param = param;
  throw e;
}

void RaiseOSError(int32_t osCode, int32_t line) {
  AppException e;
  e.name = kOSErrorName;
  char reason[128];
  std::snprintf(reason, sizeof reason, "E%ld, L%d, F%s", static_cast<long>(osCode), line, ".");
  e.reason = reason;
  e.hasUserInfo = true;
  e.osError = ErrorObject::OSError(osCode, ".", line);
  throw e;
}

void RaiseNilPointer(int32_t line) {
  AppException e;
  e.name = kNilPointerName;
  e.hasUserInfo = true;
  // The reason stays empty, but the non-zero code lets BKApplication::ValidateException pass this
  // exception on unchanged.
  e.appError = ErrorObject::AppError(4010, ".", line);
  throw e;
}
