// Key orders of the engine tests on real volumes.
#include "TestKeyOrders.h"

#include "ByteOrder.h"
#include "HFSKeys.h"

namespace bwtest {
namespace {

const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

int32_t Order(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

uint16_t FoldUnit(uint16_t c) {
  if (c == 0) return 0xFFFF;  // the null character sorts after every other
  if (c >= 'A' && c <= 'Z') return uint16_t(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return uint16_t(c + 32);
  return c;
}

// Characters the case-insensitive order skips.
bool Ignorable(uint16_t c) {
  return (c >= 0x200C && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x206A && c <= 0x206F) ||
         c == 0xFEFF;
}

int32_t CompareUnits(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength, bool fold) {
  if (!fold) {
    for (uint32_t i = 0; i < aLength && i < bLength; ++i) {
      const uint16_t x = LoadU16(a + 2 * i);
      const uint16_t y = LoadU16(b + 2 * i);
      if (x != y) return Order(x, y);
    }
    return Order(aLength, bLength);
  }
  uint32_t i = 0, j = 0;
  for (;;) {
    uint16_t x = 0, y = 0;
    while (i < aLength && x == 0) {
      const uint16_t c = LoadU16(a + 2 * i++);
      if (!Ignorable(c)) x = FoldUnit(c);
    }
    while (j < bLength && y == 0) {
      const uint16_t c = LoadU16(b + 2 * j++);
      if (!Ignorable(c)) y = FoldUnit(c);
    }
    if (x != y) return Order(x, y);
    if (x == 0) return 0;
  }
}

int32_t CompareCatalog(const void* s, const void* t, bool fold) {
  const uint8_t* a = Bytes(s);
  const uint8_t* b = Bytes(t);
  if (int32_t o = Order(LoadU32(a + hfskey::kPlusCatParentID), LoadU32(b + hfskey::kPlusCatParentID))) return o;
  return CompareUnits(a + hfskey::kPlusCatName, LoadU16(a + hfskey::kPlusCatNameLength),
                      b + hfskey::kPlusCatName, LoadU16(b + hfskey::kPlusCatNameLength), fold);
}

uint8_t Upper(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 32) : c; }

}  // namespace

int32_t CompareCatalogKeysForTest(const void* s, const void* t) { return CompareCatalog(s, t, true); }

int32_t CompareBinaryCatalogKeysForTest(const void* s, const void* t) { return CompareCatalog(s, t, false); }

int32_t CompareHFSPlusExtentKeysForTest(const void* s, const void* t) {
  const uint8_t* a = Bytes(s);
  const uint8_t* b = Bytes(t);
  if (int32_t o = Order(LoadU32(a + hfskey::kPlusExtFileID), LoadU32(b + hfskey::kPlusExtFileID))) return o;
  if (int32_t o = Order(a[hfskey::kPlusExtForkType], b[hfskey::kPlusExtForkType])) return o;
  return Order(LoadU32(a + hfskey::kPlusExtStartBlock), LoadU32(b + hfskey::kPlusExtStartBlock));
}

int32_t CompareAttributeKeysForTest(const void* s, const void* t) {
  const uint8_t* a = Bytes(s);
  const uint8_t* b = Bytes(t);
  if (int32_t o = Order(LoadU32(a + hfskey::kAttrFileID), LoadU32(b + hfskey::kAttrFileID))) return o;
  if (int32_t o = CompareUnits(a + hfskey::kAttrName, LoadU16(a + hfskey::kAttrNameLength),
                               b + hfskey::kAttrName, LoadU16(b + hfskey::kAttrNameLength), false))
    return o;
  return Order(LoadU32(a + hfskey::kAttrStartBlock), LoadU32(b + hfskey::kAttrStartBlock));
}

int32_t CompareHFSCatalogKeysForTest(const void* s, const void* t) {
  const uint8_t* a = Bytes(s);
  const uint8_t* b = Bytes(t);
  if (int32_t o = Order(LoadU32(a + hfskey::kHFSCatParentID), LoadU32(b + hfskey::kHFSCatParentID))) return o;
  const uint32_t aLength = a[hfskey::kHFSCatName];
  const uint32_t bLength = b[hfskey::kHFSCatName];
  for (uint32_t i = 0; i < aLength && i < bLength; ++i) {
    const uint8_t x = Upper(a[hfskey::kHFSCatName + 1 + i]);
    const uint8_t y = Upper(b[hfskey::kHFSCatName + 1 + i]);
    if (x != y) return Order(x, y);
  }
  return Order(aLength, bLength);
}

int32_t CompareHFSExtentKeysForTest(const void* s, const void* t) {
  const uint8_t* a = Bytes(s);
  const uint8_t* b = Bytes(t);
  if (int32_t o = Order(LoadU32(a + hfskey::kHFSExtFileID), LoadU32(b + hfskey::kHFSExtFileID))) return o;
  if (int32_t o = Order(a[hfskey::kHFSExtForkType], b[hfskey::kHFSExtForkType])) return o;
  return Order(LoadU16(a + hfskey::kHFSExtStartBlock), LoadU16(b + hfskey::kHFSExtStartBlock));
}

}  // namespace bwtest
