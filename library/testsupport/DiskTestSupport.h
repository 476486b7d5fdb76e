// Helpers of the disk-layer tests: images with a known pattern, the process-wide disk state
// put back after each test, and a private runtime folder.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "SharedLogCapture.h"
#include "TempDir.h"

namespace bwtest {

// The 512 bytes that sector s of a pattern image holds (different in every sector).
std::string PatternSector(uint64_t sector);
// Makes an image of the given size whose every sector holds PatternSector.
void MakePatternImage(const std::string& path, uint64_t bytes);
// Bytes of a file.
std::string ReadRange(const std::string& path, uint64_t offset, uint64_t length);
void WriteRange(const std::string& path, uint64_t offset, const std::string& bytes);

// Puts the disk layer's process-wide flags, slow-disk table and clock back to their starting
// state when made and when it goes (error counts live with each device and its copies).
class DiskStateReset {
 public:
  DiskStateReset();
  ~DiskStateReset();
};

// Whether the captured log holds the text.
inline bool LogHas(const SharedLogCapture& log, const std::string& text) {
  return log.Text().find(text) != std::string::npos;
}

// Points the runtime folder (where volumes are mounted) at a private folder.
class RuntimeDirScope {
 public:
  RuntimeDirScope();
  ~RuntimeDirScope();
  const std::string& Path() const { return mDir.Path(); }

 private:
  TempDir mDir;
};

// A clock for slow-I/O tests that runs a hundred times faster than real time.
int64_t FastDiskClock();

}  // namespace bwtest
