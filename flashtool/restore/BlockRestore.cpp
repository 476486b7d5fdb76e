/*
 * Copies the HFS Plus volume of an image file onto a block device and proves the copy by reading
 * it back. The volume's own header, not the image's length, decides how much is copied, and
 * nothing is written until that length is known to fit the target. RunBlockRestore then goes
 * through the volume in chunks twice, once to write and once to compare, and between the passes
 * places a header copy at the end of a larger device. Both passes and the header step share the
 * same transfer buffers, and any failure ends the run at once with its code.
 */
#include "BlockRestore.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>

#include "RawDevice.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/VolumeSignatures.h"

namespace {

// Also the limit for the span WriteTrailingHeader may use, because it borrows one of the chunk
// buffers.
constexpr size_t kChunkBytes = 1 << 20;
constexpr uint64_t kHeaderOffset = 1024;

// Owns one transfer buffer and frees it on every way out of RunBlockRestore. Copying is deleted
// because two owners would free the same memory. data is null when the allocation failed, so it
// must be checked before use.
struct TransferBuffer {
  explicit TransferBuffer(size_t bytes) : data(AllocateTransferBuffer(bytes)) {}
  ~TransferBuffer() { FreeTransferBuffer(data); }
  TransferBuffer(const TransferBuffer&) = delete;
  TransferBuffer& operator=(const TransferBuffer&) = delete;
  void* data;
};

void Line(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void Fail(const char* what, int code) {
  std::fprintf(stderr, "bwrestore: Restore failed: %s (%d)\n", what, code);
}

// Reports percent when it changed since the last report.
class Progress {
 public:
  explicit Progress(bool on) : mOn(on) {}
  void Report(uint64_t done, uint64_t total) {
    // Rounded down: 3 MiB of 8 MiB gives 37. An empty total counts as finished, which also avoids
    // dividing by zero.
    const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    if (!mOn || percent == mLast) return;
    mLast = percent;
    std::printf("PINF\t%d\n", percent);
    std::fflush(stdout);
  }
  void Stage(const char* name) {
    // Forgetting the last percentage lets the next stage report from its start, even where its
    // first value equals the last one of the stage before.
    mLast = -1;
    if (!mOn) return;
    std::printf("XSTA\t%s\n", name);
    std::fflush(stdout);
  }

 private:
  bool mOn;
  int mLast = -1;
};

// The volume's length in bytes from the header at byte 1024 of the image: 0 when there is no
// HFS Plus or HFSX header there or its numbers do not fit the image.
uint64_t VolumeBytes(RawDeviceFile& image, uint64_t imageBytes) {
  uint8_t header[vhdr::kSize] = {};
  if (image.ReadAt(header, sizeof header, kHeaderOffset) != static_cast<ssize_t>(sizeof header)) return 0;
  if (!IsHFSPlusFamilySignature(LoadBE16(header + vhdr::kSignature))) return 0;
  const uint64_t blockSize = LoadBE32(header + vhdr::kBlockSize);
  const uint64_t totalBlocks = LoadBE32(header + vhdr::kTotalBlocks);
  // The block size must be a power of two of at least 512; 1536 is a multiple of 512 but fails the
  // last test.
  if (blockSize < 512 || blockSize % 512 != 0 || (blockSize & (blockSize - 1)) != 0 || totalBlocks == 0) return 0;
  // Both factors are 32-bit values held in 64 bits, so the product cannot overflow.
  const uint64_t bytes = blockSize * totalBlocks;
  // An image cut short is refused here. One with extra bytes after the volume is accepted, and
  // those bytes are not copied.
  return bytes <= imageBytes ? bytes : 0;
}

// Puts the volume's alternate header (its last-but-one sector) 1024 bytes before the end of
// the device, in the device's last blocks (read first so the rest of them stays as it is).
int WriteTrailingHeader(RawDeviceFile& image, RawDeviceFile& target, uint64_t volumeBytes, uint64_t targetBytes,
                        uint32_t blockSize, void* buffer) {
  // A whole number of the device's blocks that holds the last 1024 bytes.
  const uint64_t span = std::max<uint64_t>(blockSize, 4096);
  // The span is one device block but at least 4096 bytes: 512-byte blocks give eight of them, a
  // 16384-byte block gives one. Refused with 22 when it is no whole number of blocks, exceeds the
  // buffer or is larger than the device.
  if (blockSize == 0 || span % blockSize != 0 || span > kChunkBytes || span > targetBytes) return 22;
  const uint64_t lastBlock = targetBytes - span;
  auto* bytes = static_cast<uint8_t*>(buffer);
  if (target.ReadAt(bytes, span, lastBlock) != static_cast<ssize_t>(span)) return 5;
  uint8_t header[512];
  if (image.ReadAt(header, sizeof header, volumeBytes - 1024) != static_cast<ssize_t>(sizeof header)) return 5;
  // With a span of 4096 the header lands on bytes 3072 to 3583; everything around it goes back as
  // it was read.
  std::memcpy(bytes + span - 1024, header, sizeof header);
  if (!target.Seek(lastBlock, nullptr) || target.Write(bytes, span) != static_cast<ssize_t>(span)) return 5;
  return 0;
}

}  // namespace

// Options may come in any order, and a repeated one overrides the earlier value. The request is
// cleared first, so nothing from a previous call remains, but after a failure it may be partly
// filled.
bool ParseRestoreArguments(int argc, const char* const* argv, RestoreRequest* request, std::string* why) {
  *request = RestoreRequest{};
  if (argc < 2 || std::strcmp(argv[1], "restore") != 0) {
    *why = "the only verb is \"restore\"";
    return false;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    // An option that needs a value but stands last matches no branch here and ends up reported as
    // unknown.
    if (option == "--source" && hasValue) {
      request->source = argv[++i];
    } else if (option == "--target" && hasValue) {
      const std::string target = argv[++i];
      if (target.rfind("/dev/", 0) != 0) {
        *why = "the target must be a device (/dev/NAME)";
        return false;
      }
      request->targetName = target.substr(5);
    } else if (option == "--format" && hasValue) {
      if (std::strcmp(argv[++i], "HFS+") != 0) {
        *why = "the only format is HFS+";
        return false;
      }
    } else if (option == "--erase" || option == "--noprompt") {
      // The whole target is always written; nothing is ever asked.
    } else if (option == "--puppetstrings") {
      request->puppetStrings = true;
    } else {
      *why = "unknown option " + option;
      return false;
    }
  }
  // This also catches a target of just "/dev/", which passes the prefix test but leaves an empty
  // name.
  if (request->source.empty() || request->targetName.empty()) {
    *why = "--source and --target are needed";
    return false;
  }
  return true;
}

int RunBlockRestore(const RestoreRequest& request) {
  Progress progress(request.puppetStrings);
  progress.Stage("setup");
  RawDeviceFile image;
  int status = image.OpenImage(request.source.c_str(), false);
  uint64_t imageBytes = 0;
  uint32_t ignored = 0;
  if (status == 0) status = QueryImageFileGeometry(request.source.c_str(), &imageBytes, &ignored);
  if (status != 0) {
    Fail("the image cannot be read", status);
    return status;
  }
  const uint64_t volumeBytes = VolumeBytes(image, imageBytes);
  if (volumeBytes == 0) {
    Fail("the image holds no HFS Plus volume at its start (a compressed or partitioned image is not taken)",
         kRestoreNoVolume);
    return kRestoreNoVolume;
  }
  RawDeviceFile target;
  status = target.Open(request.targetName.c_str(), true);
  uint64_t targetBytes = 0;
  uint32_t blockSize = 0;
  if (status == 0) status = QueryRawDeviceGeometry(request.targetName.c_str(), &targetBytes, &blockSize);
  if (status != 0) {
    Fail("the target cannot be opened for writing (is it mounted?)", status);
    return status;
  }
  // The length must be a whole number of device blocks, or the last write would end inside one: a
  // volume of 1 MiB and 512 bytes is refused on a device with 4096-byte blocks.
  if (volumeBytes > targetBytes || blockSize == 0 || volumeBytes % blockSize != 0) {
    Fail("the volume does not fit on the target", kRestoreTargetTooSmall);
    return kRestoreTargetTooSmall;
  }

  TransferBuffer from(kChunkBytes);
  TransferBuffer back(kChunkBytes);
  if (!from.data || !back.data) {
    Fail("no memory for the transfer buffers", 12);
    return 12;
  }
  progress.Stage("restore");
  for (uint64_t offset = 0; offset < volumeBytes; offset += kChunkBytes) {
    // The last chunk is shorter when the volume is no multiple of 1 MiB: 2.5 MiB goes as 1, 1 and
    // 0.5.
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, volumeBytes - offset));
    if (image.ReadAt(from.data, length, offset) != static_cast<ssize_t>(length)) {
      Fail("the image could not be read", 5);
      return 5;
    }
    // ReadAt is given its offset but Write is not, so the target is positioned before each chunk.
    // A short write counts as a failure and is not continued.
    if (!target.Seek(offset, nullptr) || target.Write(from.data, length) != static_cast<ssize_t>(length)) {
      Fail("the target could not be written", 5);
      return 5;
    }
    progress.Report(offset + length, volumeBytes);
  }

  // When the sizes are equal, the copy has already put the alternate header in its place at the
  // device's end.
  if (targetBytes > volumeBytes) {
    // A volume smaller than its device keeps a copy of its header where a checker looks for
    // the alternate one: 1024 bytes before the device's end.
    status = WriteTrailingHeader(image, target, volumeBytes, targetBytes, blockSize, from.data);
    if (status != 0) {
      Fail("the target's last block could not be written", status);
      return status;
    }
  }

  progress.Stage("verify");
  RawDeviceFile reader;
  status = reader.Open(request.targetName.c_str(), false);
  if (status != 0) {
    Fail("the target cannot be read back", status);
    return status;
  }
  // The image is read a second time and compared with the device. Only the volume's own bytes are
  // covered, not the header copy placed beyond them.
  for (uint64_t offset = 0; offset < volumeBytes; offset += kChunkBytes) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, volumeBytes - offset));
    if (image.ReadAt(from.data, length, offset) != static_cast<ssize_t>(length) ||
        reader.ReadAt(back.data, length, offset) != static_cast<ssize_t>(length)) {
      Fail("the copy could not be read back", 5);
      return 5;
    }
    if (std::memcmp(from.data, back.data, length) != 0) {
      // The maker gets this line on standard output, while the reason goes to standard error.
      Line("Checksum failed\n");
      Fail("the copy differs from the image", kRestoreChecksumFailed);
      return kRestoreChecksumFailed;
    }
    progress.Report(offset + length, volumeBytes);
  }
  progress.Stage("finish");
  return 0;
}
