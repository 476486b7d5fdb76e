// The 16-bit signatures at the start of an HFS master directory block and an HFS Plus or
// HFSX volume header, as read big-endian from the disk.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint16_t kSignatureHFS = 0x4244;        // 'BD'
constexpr uint16_t kSignatureHFSPlus = 0x482B;    // 'H+'
constexpr uint16_t kSignatureHFSX = 0x4858;       // 'HX'

inline bool IsHFSFamilySignature(uint32_t signature) {
  return signature == kSignatureHFS || signature == kSignatureHFSPlus || signature == kSignatureHFSX;
}
inline bool IsHFSPlusFamilySignature(uint32_t signature) {
  return signature == kSignatureHFSPlus || signature == kSignatureHFSX;
}

// The signature a volume shows through the header sector at byte 1024 of its device: 'H+',
// 'HX' or 'BD', and for an HFS wrapper the signature of the volume embedded in it; 0 for any
// other sector, or when fewer than 512 bytes were read.
inline uint32_t VolumeSignatureOfHeaderSector(const uint8_t* header, size_t size) {
  constexpr size_t kHeaderSectorSize = 512;
  constexpr size_t kEmbedSignatureOffset = 0x7C;
  if (header == nullptr || size < kHeaderSectorSize) return 0;
  const uint32_t signature = (uint32_t(header[0]) << 8) | header[1];
  if (signature == kSignatureHFS) {
    const uint32_t embedded = (uint32_t(header[kEmbedSignatureOffset]) << 8) | header[kEmbedSignatureOffset + 1];
    return IsHFSPlusFamilySignature(embedded) ? embedded : signature;
  }
  return IsHFSPlusFamilySignature(signature) ? signature : 0;
}
