// The failure of a populate step: what could not be done, said for the person running the tool.
// The command prints it once and exits with a failure status.
#pragma once
#include <stdexcept>
#include <string>

#include "core/StatusCodes.h"

class PopulateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws a PopulateError "what (status N)" when status is not 0.
inline void ThrowOnError(StatusCode status, const std::string& what) {
  if (status != kNoErr) throw PopulateError(what + " (status " + std::to_string(status) + ")");
}
