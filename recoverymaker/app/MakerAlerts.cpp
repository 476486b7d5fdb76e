// The maker's error alerts.
#include "MakerAlerts.h"

#include <QCoreApplication>

#include "ToolRun.h"

namespace {

QString Text(const char* key) { return QCoreApplication::translate("Localizable", key); }

}  // namespace

QString MakerCodesText(int32_t appCode, int32_t osCode, std::optional<int32_t> line) {
  QString text;
  if (osCode == 0 || appCode == 0 || appCode == osCode) {
    text = Text("%1").arg(appCode != 0 ? appCode : osCode);
  } else {
    text = Text("%1, %2").arg(appCode).arg(osCode);
  }
  if (line && *line != 0) text += Text(" : %1").arg(*line);
  return text;
}

MakerAlert MakerAlertForException(const AppException& exception, const QString& applicationName) {
  const int32_t appCode = exception.appError ? exception.appError->code : 0;
  const int32_t osCode = exception.osError ? exception.osError->code : 0;
  std::optional<int32_t> line;
  // The line of the application error takes precedence; that of the OS error is used when the
  // former is not set.
  if (exception.appError && exception.appError->line) {
    line = exception.appError->line;
  } else if (exception.osError && exception.osError->line) {
    line = exception.osError->line;
  }
  const QString codes =
      Text("If you report this, please mention the error codes %1.").arg(MakerCodesText(appCode, osCode, line));

  MakerAlert alert;
  // These are the defaults: the error codes as information, a "Quit" button, and the critical,
  // quitting style from MakerAlert. The cases below change what differs.
  alert.info = codes;
  alert.button = Text("Quit");
  switch (appCode) {
    case kMakerSystemTooOld:
      alert.message = Text("%1 requires OS X version 10.7 or later.").arg(applicationName);
      // Replaces the error codes, since the user can act on this advice without reporting
      // anything.
      alert.info = Text("Please run from OS X 10.7 or later to create a Brindlewick Recovery Disk.");
      break;
    case kMakerServiceMissing:
    case kMakerCopierMissing:
    case kMakerServiceUnavailable:
      alert.message = Text("A required system service is not available.");
      break;
    case kMakerConfigurationUnusable:
    case kMakerToolPathMissing:
      // Passing both arguments in one arg() call substitutes them together, so a "%2" within the
      // application name is not expanded a second time.
      alert.message = Text("The installation of %1 has been corrupted. Please reinstall %2.")
                          .arg(applicationName, applicationName);
      break;
    case kMakerDestinationEmpty:
      alert.message = Text(
          "The creation of the Brindlewick Recovery Disk failed. The destination disk is empty and is not a "
          "Brindlewick Recovery Disk.");
      break;
    case kMakerDestinationUnreliable:
      alert.message = Text(
          "The creation of the Brindlewick Recovery Disk failed. The destination disk is not reliable, should "
          "not be used and should be erased using Disk Utility.");
      break;
    case kMakerNoLongerAvailable:
      alert.message = Text(
          "The creation of the Brindlewick Recovery Disk was canceled because the flash drive, the macOS "
          "Recovery disk or Brindlewick is no longer available.");
      break;
    case kMakerApplicationOnDestination:
      alert.message = Text(
          "The creation of the Brindlewick Recovery Disk was canceled because the Brindlewick application "
          "chosen is located on the destination flash drive.");
      alert.button = Text("Continue");
      alert.style = kMakerAlertStyleWarning;
      // The one alert here after which the program goes on, because the user can choose another
      // application and try again.
      alert.quits = false;
      break;
    // Codes without a case of their own, such as kMakerHelpMissing, end here; the codes in the
    // information text then tell them apart.
    default:
      alert.message = Text("An unexpected error has occurred.");
      break;
  }
  return alert;
}

// Maps a creation's status to the code pair that MakerAlertForException later turns into texts. An
// empty result means that nothing is to be reported.
std::optional<CreationError> CreationStatusError(StatusCode status, std::optional<uint64_t> destinationFileNodes) {
  switch (status) {
    case 0:
    case 89:
    case kCreationUserCanceled:
    case kCreationCanceled:
    case kCreationNotAuthorized:
    case -60032:
      return std::nullopt;
    case kMakerChecksumFailed:
      // The checksum status is kept as the OS code, so the alert shows "5007, 6003".
      return CreationError{kMakerDestinationUnreliable, kMakerChecksumFailed};
    case kMakerToolPathMissing:
      return CreationError{kMakerToolPathMissing, 0};
    case kMakerApplicationOnDestination:
      return CreationError{kMakerApplicationOnDestination, kMakerLaunchArgumentMissing};
    case kMakerNoLongerAvailable:
      // Equal codes are collapsed by MakerCodesText, so 5008 appears once.
      return CreationError{kMakerNoLongerAvailable, kMakerNoLongerAvailable};
    default:
      break;
  }
  // A count of 100 or more means that copying got somewhere, so the disk is called unreliable.
  // With 99 or fewer, or when the count is unknown, it is reported as empty. Either way the
  // original status is kept as the second code, for example "5006, 28".
  const bool populated = destinationFileNodes && *destinationFileNodes > kEmptyDestinationMaxFileNodes;
  return CreationError{populated ? kMakerDestinationUnreliable : kMakerDestinationEmpty, status};
}
