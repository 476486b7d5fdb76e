// The key orders agree with the order of real trees: every leaf of the catalog, extents and
// attributes B-trees of the volumes made by macOS, and the catalog of classic HFS volumes made
// by hfsutils, holds its keys in strictly increasing order under the order for that volume.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Fixtures.h"
#include "names/KeyOrder.h"
#include "SpecialFileTrees.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace {

using namespace bwtest;

constexpr uint8_t kBinaryCompare = 0xBC;
constexpr uint16_t kSigHFSX = 0x4858;

// Checks that consecutive leaf keys of one tree increase strictly; returns how many keys it saw.
size_t ExpectIncreasingKeys(const std::string& image, const VolumeLayout& layout, const SpecialFile& file,
                            TreeKind kind, KeyCompareProc compare, const std::string& what) {
  if (file.logicalSize == 0) return 0;
  const std::string tree = ReadSpecialFile(image, layout, file);
  const BTreeHeader header = ParseBTreeHeader(tree);
  const std::vector<std::string> records = LeafRecords(tree, header);
  std::vector<uint8_t> previous;
  size_t index = 0;
  for (const std::string& record : records) {
    std::vector<uint8_t> key = HostKey(record, kind, layout.hfsPlus);
    if (!previous.empty()) {
      EXPECT_LT(compare(previous.data(), key.data()), 0) << what << ": record " << index;
      EXPECT_GT(compare(key.data(), previous.data()), 0) << what << ": record " << index;
    }
    previous = std::move(key);
    ++index;
  }
  return records.size();
}

TEST(KeyOrderOnVolumes, MacMadeTreesAreInOrder) {
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  size_t catalogKeys = 0, caseSensitiveVolumes = 0, attributeKeys = 0;
  for (const MacImage& mac : MacMadeImages()) {
    SCOPED_TRACE(mac.name);
    TempDir dir;
    const std::string image = ReadFileBytes(UnpackImage(mac, dir));
    const VolumeLayout layout = ReadVolumeLayout(image);
    ASSERT_TRUE(layout.hfsPlus);

    const BTreeHeader catalogHeader = ParseBTreeHeader(ReadSpecialFile(image, layout, layout.catalogFile));
    const bool binary = layout.signature == kSigHFSX && catalogHeader.keyCompareType == kBinaryCompare;
    EXPECT_EQ(binary, mac.caseSensitive);
    caseSensitiveVolumes += binary;

    catalogKeys += ExpectIncreasingKeys(image, layout, layout.catalogFile, TreeKind::Catalog,
                                        binary ? CompareBinaryCatalogKeys : CompareCatalogKeys, mac.name + " catalog");
    ExpectIncreasingKeys(image, layout, layout.extentsFile, TreeKind::Extents, CompareHFSPlusExtentKeys,
                         mac.name + " extents");
    attributeKeys += ExpectIncreasingKeys(image, layout, layout.attributesFile, TreeKind::Attributes,
                                          CompareAttributeKeys, mac.name + " attributes");
  }
  // The images hold the large catalog, the HFSX volumes and the extended attributes.
  EXPECT_GT(catalogKeys, 31000u);
  EXPECT_GE(caseSensitiveVolumes, 2u);
  EXPECT_GT(attributeKeys, 0u);
}

TEST(KeyOrderOnVolumes, ClassicHFSCatalogMadeByHfsutilsIsInOrder) {
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  // One name per Mac Roman byte that weighs differently (names that compare equal are the same
  // name to HFS, and hfsutils refuses the second), in folders and files, mixed with plain names.
  // hfsutils reads "*", "?", "[", "]" and "\\" in its arguments as patterns: those are left out.
  const std::string patternCharacters = "*?[]\\";
  std::vector<HfsItem> items;
  std::set<uint16_t> weights;
  for (unsigned b = 0x20; b <= 0xFF; ++b) {
    if (b == ':' || patternCharacters.find(char(b)) != std::string::npos || !weights.insert(MacRomanWeight(uint8_t(b))).second) continue;
    const std::string name = std::string("x") + char(b) + "y";
    items.push_back({name, b % 2 == 0, ""});
  }
  for (const char* name : {"Apfel", "\x80pfel2", "apfelx", "a", "ab", "Z", "\xD8", "Y2", "`x", "\xAE" "1"})
    items.push_back({name, false, "data"});
  items.push_back({"Folder", true, ""});
  items.push_back({"Folder:\x85sterreich", false, "data"});
  items.push_back({"Folder:Ostern", false, "data"});

  TempDir dir;
  const std::string path = dir / "hfs.img";
  MakeClassicHFSWithFiles(path, 4ull << 20, "Order", items);  // also judged by fsck.hfsplus
  const std::string image = ReadFileBytes(path);
  const VolumeLayout layout = ReadVolumeLayout(image);
  ASSERT_FALSE(layout.hfsPlus);
  const size_t keys = ExpectIncreasingKeys(image, layout, layout.catalogFile, TreeKind::Catalog,
                                           CompareHFSCatalogKeys, "HFS catalog");
  // Every item has its record (folders a thread too), and the root has both.
  EXPECT_GE(keys, items.size() + 2);
  ExpectIncreasingKeys(image, layout, layout.extentsFile, TreeKind::Extents, CompareHFSExtentKeys, "HFS extents");
}

}  // namespace
