// Error objects.
#include "common/ErrorObject.h"

#include "common/MainBundle.h"

ErrorObject ErrorObject::OSError(int32_t code, const char* file, int32_t line) {
  // A std::string must not be built from a null pointer, so a null file becomes empty. The line is
  // stored even when it is 0.
  return ErrorObject{kOSStatusErrorDomain, code, file ? file : "", line, std::nullopt};
}

ErrorObject ErrorObject::AppError(int32_t code, const char* file, int32_t line) {
  // The domain is looked up on each call, so a later SetMainBundlePath changes the domain of new
  // errors.
  return ErrorObject{MainBundleIdentifier(), code, file ? file : "", line, std::nullopt};
}

ErrorObject ErrorObject::OSError(int32_t code, const std::string& description, const char* file, int32_t line) {
  ErrorObject error = OSError(code, file, line);
  error.description = description;
  return error;
}

ErrorObject ErrorObject::AppError(int32_t code, const std::string& description, const char* file, int32_t line) {
  ErrorObject error = AppError(code, file, line);
  error.description = description;
  return error;
}
