// The 16-bit signatures at the start of an HFS master directory block and an HFS Plus or
// HFSX volume header, as read big-endian from the disk.
#pragma once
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
