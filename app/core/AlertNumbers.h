// Every numbered alert the application shows, with the parameters it gets, and the mapping
// from an error code to the alert that reports it.
#pragma once
#include <cstdint>
#include <span>

// The alert shown for a code the mapping does not list.
inline constexpr int32_t kDefaultErrorAlert = 1000;

struct ShownAlert {
  int32_t number;
  int parameterCount;  // the highest "::n" the application fills in
  bool quits;          // the application cannot go on after it ("Flags" bit 0)
};

// Each alert number once.
std::span<const ShownAlert> ShownAlerts();

// The alert that reports an error code (kDefaultErrorAlert for codes not listed).
int32_t TranslateErrorCodeToAlertNumber(int32_t code);
