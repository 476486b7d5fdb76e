// The first two ways of putting the recovery system onto the destination: a block restore of
// the system's image onto the destination device with its read-back check, and the method
// that converts, journals, shrinks and compresses a private copy of the image first. No
// program on this system converts an image or journals and shrinks an image volume, so that
// method ends with 19 at its first step (at the journal step when a conversion program is
// given in the table) and the ditto method follows. Each returns 0 or a code, and reports
// through the tool's output lines.
#pragma once
#include <cstdint>
#include <string>

#include "SimpleRunners.h"

namespace flashprogram {
inline constexpr const char kRestorer[] = "asr";           // block restore with read-back check
inline constexpr const char kConverter[] = "hdiutil";      // image conversion (none here)
}  // namespace flashprogram

struct ImageCopySettings {
  RunnerDeadlines deadlines;
  double restoreDeadline = 4 * 3600;
  double convertDeadline = 3600;
  // The folder the image method makes its private scratch folder in, and whose free space
  // it checks.
  std::string temporaryRoot = "/tmp";
};

// Bytes a capture of the restorer's or converter's output holds.
constexpr size_t kImageToolCaptureBytes = 1 << 20;
// Free space the image method needs in the temporary root: more than this.
constexpr uint64_t kImageMethodFreeBytes = 6ull << 30;

// Writes sourceImage onto the destination device (unmounted first when mounted) with the
// restorer's "restore --source … --target /dev/<name> --erase --format HFS+ --noprompt
// --puppetstrings", echoing its output as it comes. 19 when the restorer is missing; its
// exit code; 28 when it exits with 0 or 1 while its output says "fail".
int32_t RunAsrRestore(const ImageCopySettings& settings, const char* destination, const char* sourceImage);

// Converts source into output in format ("UDRW" or "UDZO"), writing "ConvertProgress <n>"
// lines from the converter's "Percent:" output. 22 for a missing argument; 19 when the
// converter is missing; for UDRW 0 once "Savings" was printed, else 28 when "fail" or "error"
// was printed with an exit of 0 or 1; for UDZO 0 once "created:" was printed, else 2 when
// "failed" was printed with an exit of 0; otherwise the exit code.
int32_t ConvertDiskImage(const ImageCopySettings& settings, const char* source, const char* output,
                         const char* format);

// The image method: "CJRCR start" … "CJRCR EXIT <code>" (only the EXIT line when the free
// space check fails with 28). Its copies live in a private folder (mode 0700) of the
// temporary root, removed at its end whatever happened.
int32_t RunCJRCRMethod(const ImageCopySettings& settings, const char* sourceImage);

// Sets finderInfo[2] (the folder opened when the volume mounts) of the first HFS Plus or HFSX
// header found in 512-byte steps from byte 1024 of the image file to 0. 0; the errno value of
// the open; 9 when no header was found; 5 when the write fell short.
int32_t ClearImageOpenFolder(const char* imagePath);
