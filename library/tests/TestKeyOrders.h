// Key orders of the HFS and HFS Plus trees for the engine tests on real volumes: enough of each
// volume format's order for the names on the test volumes (the tests check that the Mac's own
// trees are in this order before relying on it). Keys are in host order.
#pragma once
#include <cstdint>

namespace bwtest {

// HFS Plus catalog: parent ID, then the name with ASCII and Latin-1 letters folded to lower case,
// the null character after every other and the ignorable format characters skipped.
int32_t CompareCatalogKeysForTest(const void* searchKey, const void* trialKey);
// HFSX catalog: parent ID, then the UTF-16 units as unsigned numbers.
int32_t CompareBinaryCatalogKeysForTest(const void* searchKey, const void* trialKey);
// HFS Plus extents: file ID, fork type, start block.
int32_t CompareHFSPlusExtentKeysForTest(const void* searchKey, const void* trialKey);
// Attributes: file ID, name (UTF-16 units), start block.
int32_t CompareAttributeKeysForTest(const void* searchKey, const void* trialKey);
// HFS catalog: parent ID, then the name with ASCII letters folded to upper case.
int32_t CompareHFSCatalogKeysForTest(const void* searchKey, const void* trialKey);
// HFS extents: file ID, fork type, start block.
int32_t CompareHFSExtentKeysForTest(const void* searchKey, const void* trialKey);

}  // namespace bwtest
