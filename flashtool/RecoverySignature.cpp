/*
 * Builds the marker's text from the write time and the description and hands it to
 * ReplaceFileContents in one call; a null or empty volume root skips the write, and any nonzero
 * status is both logged and returned.
 */
#include "RecoverySignature.h"

#include "PlainFileWrite.h"
#include "core/Log.h"

namespace {

constexpr uint32_t kSignatureFileMode = 0644;
constexpr int kInvalidArgument = 22;

}  // namespace

std::string RecoverySignatureText(time_t when, const char* description) {
  tm local{};
  localtime_r(&when, &local);
  char stamp[128] = {};
  // The date(1) form: weekday, month, day padded with a blank, time, zone, year.
  strftime(stamp, sizeof stamp, "%a %b %e %H:%M:%S %Z %Y", &local);
  std::string text = stamp;
  if (description) text += description;
  return text;
}

int WriteSignatureFile(const char* volumeRoot, const char* description, time_t when) {
  int status = kInvalidArgument;
  if (volumeRoot && *volumeRoot) {
    std::string path = volumeRoot;
    // Added only when missing, so "/Volumes/A" and "/Volumes/A/" lead to the same file.
    if (path.back() != '/') path += '/';
    path += kRecoverySignatureName;
    const std::string text = RecoverySignatureText(when, description);
    status = ReplaceFileContents(path.c_str(), text.data(), text.size(), kSignatureFileMode);
  }
  if (status != 0) WriteLogMessage("Create sig failure (%d)\n", status);
  return status;
}
