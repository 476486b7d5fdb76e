// The error objects that exceptions of the application carry: a code in a domain with the
// file marker and source line of the place that raised it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

// Errors of the operating system and other components.
inline constexpr const char kOSStatusErrorDomain[] = "NSOSStatusErrorDomain";

struct ErrorObject {
  std::string domain;
  int32_t code = 0;
  std::string file;
  std::optional<int32_t> line;             // absent when the raiser gave none
  std::optional<std::string> description;  // the localized description, when given

  // An operating-system error.
  static ErrorObject OSError(int32_t code, const char* file, int32_t line);
  // An error of the application's own domain (the main bundle's identifier).
  static ErrorObject AppError(int32_t code, const char* file, int32_t line);
  static ErrorObject OSError(int32_t code, const std::string& description, const char* file, int32_t line);
  static ErrorObject AppError(int32_t code, const std::string& description, const char* file, int32_t line);
};
