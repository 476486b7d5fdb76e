// Key orders of the HFS and HFS Plus B-trees (extents, catalog, attributes) and the string
// orders beneath them: classic HFS names in Mac Roman order, HFS Plus names case-folded as
// Apple's published comparison does, and HFSX names unit by unit.
//
// Keys are in host byte order and may lie at any alignment inside a node buffer; they are read
// field by field. A key must have been checked against its node before it is compared: name
// lengths are only held to the format's maximum here.
#pragma once
#include <cstddef>
#include <cstdint>

#include "hfs/HFSKeys.h"

// KeyCompareProc instances.
int32_t CompareHFSPlusExtentKeys(const void* searchKey, const void* trialKey);
int32_t CompareHFSExtentKeys(const void* searchKey, const void* trialKey);
int32_t CompareAttributeKeys(const void* searchKey, const void* trialKey);
int32_t CompareCatalogKeys(const void* searchKey, const void* trialKey);        // HFS Plus
int32_t CompareBinaryCatalogKeys(const void* searchKey, const void* trialKey);  // HFSX
int32_t CompareHFSCatalogKeys(const void* searchKey, const void* trialKey);     // HFS

// Two Pascal strings (length byte, then Mac Roman bytes) in Mac Roman order.
int32_t CompareHFSNames(const uint8_t* a, const uint8_t* b);
// Two runs of UTF-16 units in the HFS Plus case-insensitive order.
int32_t CompareFoldedUnicode(const void* a, size_t lengthA, const void* b, size_t lengthB);
// CompareFoldedUnicode on two strings that start with their u16 unit count.
int32_t CompareUnicodeStrings(const void* a, const void* b);
// Two runs of UTF-16 units compared as unsigned values; on a common prefix the shorter is first.
int32_t CompareBinaryUnicode(const void* a, size_t lengthA, const void* b, size_t lengthB);

// The case-folded value of one unit (0 for a unit the comparison ignores).
uint16_t FoldUnicodeUnit(uint16_t unit);
// The ordering weight of one Mac Roman byte.
uint16_t MacRomanWeight(uint8_t byte);
