// Helpers of the disk-layer tests.
#include "DiskTestSupport.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/ByteOrder.h"
#include "io/DiskDevice.h"

namespace bwtest {

// Fills sectors with values computed from the sector number alone, so a test can work out what a
// pattern image held at a place without keeping a copy: in sector 0, word 0 is 1 and word 1 is
// 0x85EBCA78. Ranges of an image are then read or patched through ordinary file streams, and
// stream failures are thrown. The scope objects change process-wide state (disk-layer globals, one
// environment variable), so their lifetimes must not overlap between tests running in one process.
std::string PatternSector(uint64_t sector) {
  std::string bytes(512, '\0');
  for (uint32_t word = 0; word < 128; ++word)
    StoreBE32(&bytes[word * 4], static_cast<uint32_t>(sector * 0x9E3779B1u + word * 0x85EBCA77u + 1));
  return bytes;
}

void MakePatternImage(const std::string& path, uint64_t bytes) {
  std::string image;
  image.reserve(bytes);
  // A size that is not a multiple of 512 is rounded down: 1300 bytes give two sectors, 1024 bytes.
  for (uint64_t s = 0; s < bytes / 512; ++s) image += PatternSector(s);
  WriteFileBytes(path, image);
}

std::string ReadRange(const std::string& path, uint64_t offset, uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::string bytes(length, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) throw std::runtime_error("cannot read " + path);
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  // A range running past the end comes back short: 1024 bytes asked at offset 512 of a 1024-byte
  // file give 512.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

void WriteRange(const std::string& path, uint64_t offset, const std::string& bytes) {
  // In and out: the file (or device) is changed in place, never created or truncated.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) throw std::runtime_error("cannot open " + path);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushed before the check, so that an error in writing buffered bytes is still seen.
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {
void ResetDiskState() {
  gAlwaysVerify = false;
  gWatchIOSpeed = false;
  ClearSlowDisks();
  SetDiskDeviceClock(nullptr);
}
}  // namespace

DiskStateReset::DiskStateReset() { ResetDiskState(); }
DiskStateReset::~DiskStateReset() { ResetDiskState(); }

RuntimeDirScope::RuntimeDirScope() { setenv("BRINDLEWICK_RUNTIME_DIR", mDir.Path().c_str(), 1); }
RuntimeDirScope::~RuntimeDirScope() { unsetenv("BRINDLEWICK_RUNTIME_DIR"); }

int64_t FastDiskClock() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  // One real second advances the result by 100.
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() / 10;
}

}  // namespace bwtest
