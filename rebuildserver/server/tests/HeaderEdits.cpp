// Byte edits on the header copies of volume images.
#include "HeaderEdits.h"

#include <sys/stat.h>

#include <stdexcept>

#include "JournalBuilder.h"

namespace bwtest {

// Every value but Primary, Both included, yields the alternate's offset, so a caller has to split
// Both first, as SetHeaderBytes does.
uint64_t HeaderOffset(const std::string& image, Copy copy) {
  if (copy == Copy::Primary) return 1024;
  struct stat st {};
  // Below 2048 bytes the alternate would start before the primary's offset of 1024.
  if (stat(image.c_str(), &st) != 0 || st.st_size < 2048) throw std::runtime_error("no image " + image);
  return uint64_t(st.st_size) - 1024;
}

uint64_t EmbeddedVolumeOffset(const std::string& image) {
  const std::string mdb = ReadImageBytes(image, 1024, 162);
  auto be16 = [&](size_t o) { return uint32_t(uint8_t(mdb[o])) << 8 | uint8_t(mdb[o + 1]); };
  auto be32 = [&](size_t o) { return be16(o) << 16 | be16(o + 2); };
  if (be16(0) != 0x4244 || (be16(124) != 0x482B && be16(124) != 0x4858)) return 0;
  // Sector 20, start block 10 and 4096-byte blocks give (20 + 10 * 8) * 512 = 51200.
  return (uint64_t(be16(28)) + uint64_t(be16(126)) * (be32(20) / 512)) * 512;
}

uint32_t HeaderField(const std::string& image, Copy copy, size_t field, int width) {
  const std::string bytes = ReadImageBytes(image, HeaderOffset(image, copy) + field, width);
  uint32_t value = 0;
  // The cast keeps bytes from 0x80 up from being sign-extended over the value. The result holds 32
  // bits, so widths up to 4 are kept whole.
  for (char c : bytes) value = value << 8 | uint8_t(c);
  return value;
}

void SetHeaderField(const std::string& image, Copy copy, size_t field, int width, uint64_t value) {
  std::string bytes(width, '\0');
  // Fills from the last byte backwards, so 0x1234 at width 2 becomes 12 34; bits beyond the width
  // are dropped.
  for (int i = width - 1; i >= 0; --i, value >>= 8) bytes[i] = char(value & 0xFF);
  SetHeaderBytes(image, copy, field, bytes);
}

void SetHeaderBytes(const std::string& image, Copy copy, size_t field, const std::string& bytes) {
  if (copy == Copy::Both) {
    SetHeaderBytes(image, Copy::Primary, field, bytes);
    SetHeaderBytes(image, Copy::Alternate, field, bytes);
    return;
  }
  WriteImageBytes(image, HeaderOffset(image, copy) + field, bytes);
}

std::string HeaderBytes(const std::string& image, Copy copy, size_t length) {
  return ReadImageBytes(image, HeaderOffset(image, copy), length);
}

}  // namespace bwtest
