// The lines Flashwright writes on its standard output for the maker, each one text ending in
// a newline written in one piece; the lines with numbers are formatted by their callers.
#pragma once
#include <string>

namespace flashline {
inline constexpr const char kChangingName[] = "Changing volume name to Brindlewick Recovery\n";
inline constexpr const char kAdopting[] = "Adopting volume\n";
inline constexpr const char kCopyingIcon[] = "Copying custom icon to thumb volume\n";
inline constexpr const char kCopyingIconFile[] = "Copying custom volume icon file\n";
inline constexpr const char kSettingIconFlag[] = "Setting custom volume icon flag\n";
inline constexpr const char kCopyingOldIcon[] = "Copying old style custom volume icon file\n";
inline constexpr const char kBlessing[] = "Blessing thumb volume\n";
inline constexpr const char kCopyingApp[] = "Copying Brindlewick\n";
inline constexpr const char kComparingApp[] = "Comparing Brindlewick copy for errors\n";
inline constexpr const char kUpdatingApp[] = "Updating Brindlewick for running at new location\n";
inline constexpr const char kCopyingGlobalPrefs[] = "Copying global preferences to RHD\n";
inline constexpr const char kCopyingPowerManagement[] = "Copying PowerManagement\n";
inline constexpr const char kErrorSoErasing[] = "Error So Erasing\n";
inline constexpr const char kDittoProgress[] = "ditto progress\n";
inline constexpr const char kDittoEnd[] = "ditto end\n";
inline constexpr const char kDittoError[] = "ditto error\n";
inline constexpr const char kVerificationEnd[] = "verification end\n";
inline constexpr const char kVerificationError[] = "verification error\n";
}  // namespace flashline

// The volume name a finished recovery volume carries, and the one an erase after an error gives.
inline constexpr const char kRecoveryVolumeName[] = "Brindlewick Recovery";
inline constexpr const char kEmptyVolumeName[] = "Empty Disk";

// Writes text (ending in its own newline) to standard output in one piece and flushes it.
void WriteOutputLine(const std::string& text);
// WriteOutputLine, then lets the thread's run loop run for up to 0.3 s (returning after one
// handled source). Every own line but "ScanProgress" and "ConvertProgress" goes through it.
void WriteProgressLine(const std::string& text);
// Formats "<prefix> <number>\n", as "ditto start 40800\n".
std::string NumberedLine(const char* prefix, long long number);
