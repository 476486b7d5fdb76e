// The third copy method: the recovery system's image attached read-only and mounted, the
// destination erased and mounted, every item copied with the copy engine (data, resource fork,
// Finder information and the other extended attributes, owners, modes, times, symbolic links,
// hard links kept), then the copy compared with its source file by file and link by link.
// Progress goes out as the "ditto ..." and "verification ..." lines.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SimpleRunners.h"

// Verification codes beside errno values.
constexpr int32_t kVerifyEntryMissing = 2;

// The file count announced when the image's volume does not give one.
constexpr uint64_t kDefaultSystemFileCount = 40800;
// Bytes of each of the two comparison buffers.
constexpr size_t kCompareChunkBytes = 2u << 20;
// Files and links between two "verification progress" lines.
constexpr uint64_t kVerifyProgressStep = 200;

struct DittoSettings {
  RunnerDeadlines deadlines;
  // Seconds of the run loop's clock between two "ditto progress" lines.
  double progressInterval = 1.5;
  // Called with the copy's root between the copy and its verification; only the test build
  // sets it (to change the copy as a faulty one would be).
  std::function<void(const std::string&)> afterCopy;
};

// What a verification carries from item to item.
struct VerifyState {
  uint64_t count = 0;  // files and links compared so far
  std::vector<uint8_t> source;
  std::vector<uint8_t> destination;
};

// Compares two files: their owners (889), then their data forks and resource forks, each
// whose lengths differ or whose bytes differ giving 888 (an empty fork on one side and a full
// one on the other is a difference).
int32_t CompareFileAttributes(const std::string& source, const std::string& destination, VerifyState* state);
// Compares two symbolic links: owners (890), lengths (891), targets (892).
int32_t VerifySymlink(const std::string& source, const std::string& destination);
// Walks the source folder and compares each file and link with its copy (names beginning with
// "." or "_" are left out), writing "verification progress <n>" after every 200th. 2 when an
// item (or the source folder itself) cannot be looked at on either side, 20 when a source
// entry listed as a folder is not one, or the first comparison's code.
int32_t VerifySystemCopy(const std::string& source, const std::string& destination, VerifyState* state);

// Copies everything in the source folder into the destination folder, writing
// "ditto progress" about every progressInterval seconds, then "ditto end" or "ditto error".
int32_t RunDitto(const DittoSettings& settings, const std::string& source, const std::string& destination);

// The whole method for the destination device: the image (sourceMountPoint followed by
// imagePath) is attached read-only and mounted, "ditto start <files>" written, the
// destination unmounted, erased as "Brindlewick Recovery" and mounted, the system copied and
// verified ("verification start <files>" ... "verification end" or "verification error"); the
// image is unmounted and detached again whatever happened.
int32_t RunDittoMethod(const DittoSettings& settings, const char* destination, const std::string& sourceMountPoint,
                       const std::string& imagePath);
