// The maker's error alerts: the texts, button and style for an exception's codes, and how a
// finished creation's status becomes the codes of its alert.
#pragma once
#include <QString>
#include <cstdint>
#include <optional>

#include "app/core/AppException.h"
#include "core/StatusCodes.h"

// The maker's application codes.
enum RecoveryMakerErrorCode : int32_t {
  kMakerSystemTooOld = 5001,
  kMakerServiceMissing = 5002,
  kMakerCopierMissing = 5003,
  kMakerServiceUnavailable = 5004,
  kMakerConfigurationUnusable = 5005,
  kMakerDestinationEmpty = 5006,
  kMakerDestinationUnreliable = 5007,
  kMakerNoLongerAvailable = 5008,
  kMakerHelpMissing = 5009,
  kMakerLaunchArgumentMissing = 6000,
  kMakerNotificationsUnavailable = 6001,
  kMakerChecksumFailed = 6003,
  kMakerApplicationPathUnusable = 6004,
  kMakerToolPathMissing = 6006,
  kMakerApplicationOnDestination = 6008,
  kMakerDittoError = 6009,
  kMakerVerificationError = 6010,
};

// Alert styles (those of the application's alerts).
inline constexpr int kMakerAlertStyleWarning = 0;
inline constexpr int kMakerAlertStyleCritical = 2;

struct MakerAlert {
  QString message;
  QString info;
  QString button;
  int style = kMakerAlertStyleCritical;
  // Whether the program ends once the alert was answered.
  bool quits = true;
};

// "app", "os", or "app, os" (one code when the other is 0 or both are equal), then " : line"
// when a non-zero line is known.
QString MakerCodesText(int32_t appCode, int32_t osCode, std::optional<int32_t> line);

// The alert for an exception: its "App Error" and "OS Error" codes (0 when absent), the line of
// the application error (else of the OS error), and the application's name in the messages.
MakerAlert MakerAlertForException(const AppException& exception, const QString& applicationName);

// The codes a creation's status is reported with; nothing for success and the cancellations.
// destinationFileNodes is the destination's total count of file nodes when it could be read.
struct CreationError {
  int32_t appCode = 0;
  int32_t osCode = 0;
};
std::optional<CreationError> CreationStatusError(StatusCode status, std::optional<uint64_t> destinationFileNodes);

// Destinations with more file nodes than this hold more than a freshly erased volume.
inline constexpr uint64_t kEmptyDestinationMaxFileNodes = 99;
