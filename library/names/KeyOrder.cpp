// Key orders of the HFS and HFS Plus B-trees and the string orders beneath them.
#include "names/KeyOrder.h"

#include <array>
#include <cstring>

#include "core/ByteOrder.h"

namespace {

#include "tables/CaseFoldingTable.inc"

// Mac Roman ordering weights: a byte weighs 256 times its value, small letters weigh as their
// capitals, and accented letters and a few symbols sit right after the letter or mark they
// resemble, so that case and accents are passed over before the first real difference.
constexpr std::array<uint16_t, 256> MakeMacRomanWeights() {
  std::array<uint16_t, 256> w{};
  for (unsigned c = 0; c < 256; ++c) w[c] = uint16_t(c << 8);
  for (unsigned c = 0x61; c <= 0x7A; ++c) w[c] = uint16_t((c - 0x20) << 8);
  constexpr uint16_t kExceptions[][2] = {
      {0x60, 0x4180}, {0x80, 0x4108}, {0x81, 0x410C}, {0x82, 0x4310}, {0x83, 0x4502},
      {0x84, 0x4E0A}, {0x85, 0x4F08}, {0x86, 0x5508}, {0x87, 0x4182}, {0x88, 0x4104},
      {0x89, 0x4186}, {0x8A, 0x4108}, {0x8B, 0x410A}, {0x8C, 0x410C}, {0x8D, 0x4310},
      {0x8E, 0x4502}, {0x8F, 0x4584}, {0x90, 0x4586}, {0x91, 0x4588}, {0x92, 0x4982},
      {0x93, 0x4984}, {0x94, 0x4986}, {0x95, 0x4988}, {0x96, 0x4E0A}, {0x97, 0x4F82},
      {0x98, 0x4F84}, {0x99, 0x4F86}, {0x9A, 0x4F08}, {0x9B, 0x4F0A}, {0x9C, 0x5582},
      {0x9D, 0x5584}, {0x9E, 0x5586}, {0x9F, 0x5508}, {0xA7, 0x5382}, {0xAE, 0x4114},
      {0xAF, 0x4F0E}, {0xBB, 0x4192}, {0xBC, 0x4F92}, {0xBE, 0x4114}, {0xBF, 0x4F0E},
      {0xC7, 0x2206}, {0xC8, 0x2208}, {0xCA, 0x2000}, {0xCB, 0x4104}, {0xCC, 0x410A},
      {0xCD, 0x4F0A}, {0xCE, 0x4F14}, {0xCF, 0x4F14}, {0xD2, 0x2202}, {0xD3, 0x2204},
      {0xD4, 0x2702}, {0xD5, 0x2704}, {0xD8, 0x5988},
  };
  for (const auto& e : kExceptions) w[e[0]] = e[1];
  return w;
}
constexpr std::array<uint16_t, 256> kMacRomanWeights = MakeMacRomanWeights();

template <typename T>
int32_t CompareUnsigned(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// A name length read from a key, held to the format's maximum.
uint16_t NameLength(const uint8_t* field, uint16_t maximum) {
  const uint16_t length = LoadU16(field);
  return length < maximum ? length : maximum;
}

// The search and trial keys, compared field by field at the same offset.
struct KeyPair {
  KeyPair(const void* searchKey, const void* trialKey) : s(Bytes(searchKey)), t(Bytes(trialKey)) {}
  int32_t U8(size_t offset) const { return CompareUnsigned(LoadU8(s + offset), LoadU8(t + offset)); }
  int32_t U16(size_t offset) const { return CompareUnsigned(LoadU16(s + offset), LoadU16(t + offset)); }
  int32_t U32(size_t offset) const { return CompareUnsigned(LoadU32(s + offset), LoadU32(t + offset)); }
  const uint8_t* s;
  const uint8_t* t;
};

// The first pair of differing bytes whose weights differ decides; otherwise the longer text.
int32_t CompareMacRomanText(const uint8_t* a, unsigned lengthA, const uint8_t* b, unsigned lengthB) {
  const unsigned common = lengthA < lengthB ? lengthA : lengthB;
  for (unsigned i = 0; i < common; ++i) {
    if (a[i] != b[i]) {
      int32_t r = CompareUnsigned(kMacRomanWeights[a[i]], kMacRomanWeights[b[i]]);
      if (r != 0) return r;
    }
  }
  return CompareUnsigned(lengthA, lengthB);
}

}  // namespace

uint16_t FoldUnicodeUnit(uint16_t unit) {
  uint16_t subTable = kCaseFoldingTable[unit >> 8];
  return subTable ? kCaseFoldingTable[subTable + (unit & 0xFF)] : unit;
}

uint16_t MacRomanWeight(uint8_t byte) { return kMacRomanWeights[byte]; }

int32_t CompareHFSNames(const uint8_t* a, const uint8_t* b) {
  return CompareMacRomanText(a + 1, a[0], b + 1, b[0]);
}

int32_t CompareFoldedUnicode(const void* a, size_t lengthA, const void* b, size_t lengthB) {
  const uint8_t* pa = Bytes(a);
  const uint8_t* pb = Bytes(b);
  // Equal units at the same place fold alike (or are ignored alike) on both sides: a common
  // start decides nothing and is passed over without folding.
  const size_t common = lengthA < lengthB ? lengthA : lengthB;
  size_t same = 0;
  while (same < common && std::memcmp(pa + 2 * same, pb + 2 * same, 2) == 0) ++same;
  size_t ia = same, ib = same;
  for (;;) {
    // The next unit of each string that does not fold to 0 (ignorable), or 0 at its end.
    uint16_t c1 = 0, c2 = 0;
    while (c1 == 0 && ia < lengthA) c1 = FoldUnicodeUnit(LoadU16(pa + 2 * ia++));
    while (c2 == 0 && ib < lengthB) c2 = FoldUnicodeUnit(LoadU16(pb + 2 * ib++));
    if (c1 != c2) return c1 < c2 ? -1 : 1;
    if (c1 == 0) return 0;
  }
}

int32_t CompareUnicodeStrings(const void* a, const void* b) {
  return CompareFoldedUnicode(Bytes(a) + 2, LoadU16(a), Bytes(b) + 2, LoadU16(b));
}

int32_t CompareBinaryUnicode(const void* a, size_t lengthA, const void* b, size_t lengthB) {
  const uint8_t* pa = Bytes(a);
  const uint8_t* pb = Bytes(b);
  const size_t common = lengthA < lengthB ? lengthA : lengthB;
  for (size_t i = 0; i < common; ++i) {
    int32_t r = CompareUnsigned(LoadU16(pa + 2 * i), LoadU16(pb + 2 * i));
    if (r != 0) return r;
  }
  return CompareUnsigned(lengthA, lengthB);
}

int32_t CompareHFSPlusExtentKeys(const void* searchKey, const void* trialKey) {
  using namespace hfskey;
  const KeyPair k(searchKey, trialKey);
  if (int32_t r = k.U32(kPlusExtFileID)) return r;
  if (int32_t r = k.U8(kPlusExtForkType)) return r;
  return k.U32(kPlusExtStartBlock);
}

int32_t CompareHFSExtentKeys(const void* searchKey, const void* trialKey) {
  using namespace hfskey;
  const KeyPair k(searchKey, trialKey);
  if (int32_t r = k.U32(kHFSExtFileID)) return r;
  if (int32_t r = k.U8(kHFSExtForkType)) return r;
  return k.U16(kHFSExtStartBlock);
}

int32_t CompareAttributeKeys(const void* searchKey, const void* trialKey) {
  using namespace hfskey;
  const KeyPair k(searchKey, trialKey);
  if (int32_t r = k.U32(kAttrFileID)) return r;
  const uint16_t lengthS = NameLength(k.s + kAttrNameLength, kMaxAttrNameLength);
  const uint16_t lengthT = NameLength(k.t + kAttrNameLength, kMaxAttrNameLength);
  if (int32_t r = CompareBinaryUnicode(k.s + kAttrName, lengthS, k.t + kAttrName, lengthT)) return r;
  return k.U32(kAttrStartBlock);
}

int32_t CompareCatalogKeys(const void* searchKey, const void* trialKey) {
  using namespace hfskey;
  const KeyPair k(searchKey, trialKey);
  if (int32_t r = k.U32(kPlusCatParentID)) return r;
  const uint16_t lengthS = NameLength(k.s + kPlusCatNameLength, kMaxHFSPlusNameLength);
  const uint16_t lengthT = NameLength(k.t + kPlusCatNameLength, kMaxHFSPlusNameLength);
  // A thread record's key has an empty name and sorts before every name of its parent.
  if (lengthS == 0 || lengthT == 0) return CompareUnsigned(lengthS, lengthT);
  return CompareFoldedUnicode(k.s + kPlusCatName, lengthS, k.t + kPlusCatName, lengthT);
}

int32_t CompareBinaryCatalogKeys(const void* searchKey, const void* trialKey) {
  using namespace hfskey;
  const KeyPair k(searchKey, trialKey);
  if (int32_t r = k.U32(kPlusCatParentID)) return r;
  const uint16_t lengthS = NameLength(k.s + kPlusCatNameLength, kMaxHFSPlusNameLength);
  const uint16_t lengthT = NameLength(k.t + kPlusCatNameLength, kMaxHFSPlusNameLength);
  return CompareBinaryUnicode(k.s + kPlusCatName, lengthS, k.t + kPlusCatName, lengthT);
}

int32_t CompareHFSCatalogKeys(const void* searchKey, const void* trialKey) {
  using namespace hfskey;
  const KeyPair k(searchKey, trialKey);
  if (int32_t r = k.U32(kHFSCatParentID)) return r;
  const uint8_t lengthS = LoadU8(k.s + kHFSCatName) < kMaxHFSNameLength ? LoadU8(k.s + kHFSCatName) : kMaxHFSNameLength;
  const uint8_t lengthT = LoadU8(k.t + kHFSCatName) < kMaxHFSNameLength ? LoadU8(k.t + kHFSCatName) : kMaxHFSNameLength;
  return CompareMacRomanText(k.s + kHFSCatName + 1, lengthS, k.t + kHFSCatName + 1, lengthT);
}
