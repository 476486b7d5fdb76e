// The volume image that the fuzz targets overlay: read and written at byte offsets through the
// standard library's file streams, its HFS Plus volume header, and its special files found
// through their forks' extents so that an input can be written over one of them. A failure to
// reach the image ends the target with exit status 2 (a set-up fault, not a finding).
//
// BW_FUZZ_IMAGE names the volume image (a copy the target may write) and BW_FUZZ_DEVICE the
// kernel name of a loop device over it (read-only is enough); scripts/run-fuzz.sh sets both.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/ByteOrder.h"

namespace fuzzimage {

// Where the fork data of two special files lie in the HFS Plus volume header.
constexpr size_t kExtentsForkOffset = 192;
constexpr size_t kCatalogForkOffset = 272;
constexpr uint64_t kVolumeHeaderOffset = 1024;
constexpr size_t kVolumeHeaderSize = 512;

[[noreturn]] inline void Fail(const char* target, const char* what) {
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::exit(2);
}

class VolumeImage {
 public:
  explicit VolumeImage(const char* target) : mTarget(target) {}

  void Open(const char* path) {
    mFile.open(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!mFile.is_open()) Fail(mTarget, "cannot open the image");
  }

  void Read(uint64_t offset, void* bytes, size_t length, const char* what) {
    mFile.clear();
    mFile.seekg(std::streamoff(offset));
    mFile.read(static_cast<char*>(bytes), std::streamsize(length));
    if (!mFile || size_t(mFile.gcount()) != length) Fail(mTarget, what);
  }

  // Written through to the file at once, so that the loop device over it reads the new bytes.
  void Write(uint64_t offset, const void* bytes, size_t length) {
    mFile.clear();
    mFile.seekp(std::streamoff(offset));
    mFile.write(static_cast<const char*>(bytes), std::streamsize(length));
    mFile.flush();
    if (!mFile) Fail(mTarget, "cannot write the image");
  }

  uint64_t Size() {
    mFile.clear();
    mFile.seekg(0, std::ios::end);
    const std::streamoff end = mFile.tellg();
    if (end < 0) Fail(mTarget, "cannot learn the image's size");
    return uint64_t(end);
  }

  // The volume header at byte 1024, which must be an HFS Plus or HFSX one.
  void ReadPlusHeader(uint8_t (&header)[kVolumeHeaderSize]) {
    Read(kVolumeHeaderOffset, header, sizeof header, "cannot read the header");
    const uint16_t signature = LoadBE16(header);
    if (signature != 0x482B && signature != 0x4858) Fail(mTarget, "the image is no HFS Plus volume");
  }

  const char* Target() const { return mTarget; }

 private:
  const char* mTarget;
  std::fstream mFile;
};

// One special file of the image: the byte ranges that hold it, in file order, and its bytes.
struct SpecialFile {
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  std::vector<uint8_t> bytes;
};

// Reads a special file through the fork data at forkOffset of the volume header (the eight
// extents of the fork's record, up to its logical size).
inline void LoadSpecialFile(VolumeImage& image, const uint8_t* header, size_t forkOffset, SpecialFile* file) {
  const uint32_t blockSize = LoadBE32(header + 40);
  uint64_t left = LoadBE64(header + forkOffset);  // the fork's logical size
  for (int i = 0; i < 8 && left > 0; ++i) {
    const uint64_t start = LoadBE32(header + forkOffset + 16 + 8 * i);
    const uint64_t count = LoadBE32(header + forkOffset + 20 + 8 * i);
    const uint64_t bytes = std::min<uint64_t>(count * blockSize, left);
    if (bytes == 0) break;
    file->pieces.emplace_back(start * blockSize, bytes);
    left -= bytes;
  }
  for (const auto& [offset, length] : file->pieces) {
    const size_t at = file->bytes.size();
    file->bytes.resize(at + length);
    image.Read(offset, file->bytes.data() + at, length, "cannot read a special file");
  }
}

// The special file as the input makes it (input bytes from its start, its own bytes after
// them), written over the image.
inline void OverlaySpecialFile(VolumeImage& image, const SpecialFile& file, const uint8_t* data, size_t size) {
  size_t at = 0;
  for (const auto& [offset, length] : file.pieces) {
    std::vector<uint8_t> piece(file.bytes.begin() + at, file.bytes.begin() + at + length);
    if (at < size) std::memcpy(piece.data(), data + at, std::min<size_t>(size - at, length));
    image.Write(offset, piece.data(), length);
    at += length;
  }
}

// The volume the environment names, with its catalog and extents files as they were.
struct FuzzVolume {
  explicit FuzzVolume(const char* target) : image(target) {
    const char* path = std::getenv("BW_FUZZ_IMAGE");
    const char* name = std::getenv("BW_FUZZ_DEVICE");
    if (path == nullptr || name == nullptr) Fail(target, "set BW_FUZZ_IMAGE and BW_FUZZ_DEVICE");
    image.Open(path);
    device = name;
    uint8_t header[kVolumeHeaderSize];
    image.ReadPlusHeader(header);
    LoadSpecialFile(image, header, kCatalogForkOffset, &catalog);
    LoadSpecialFile(image, header, kExtentsForkOffset, &extents);
    sectors = image.Size() / 512;
  }

  VolumeImage image;
  std::string device;   // the loop device's kernel name
  uint64_t sectors = 0;  // the image's size in 512-byte sectors
  SpecialFile catalog;
  SpecialFile extents;
};

}  // namespace fuzzimage
