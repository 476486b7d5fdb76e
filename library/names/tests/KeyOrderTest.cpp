// Key orders of the HFS and HFS Plus B-trees: known orders, case folding with its ignorable
// units, Mac Roman weights, and keys read at odd alignment.
#include "names/KeyOrder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ByteOrder.h"

namespace {

using namespace hfskey;

// A key in host order that starts one byte into its buffer, as keys inside nodes may.
class Key {
 public:
  // One byte more than the key needs, because Data() and Get() skip the first: a 10-byte key takes
  // 11, and its bytes are 1 to 10. The zero fill gives a fixed value to bytes the builders below
  // never store, such as padding.
  explicit Key(size_t size) : mBytes(size + 1, 0) {}
  // The vector's storage starts at an even address, so this pointer is odd and 16-bit and 32-bit
  // fields at even offsets in the key lie misaligned. It points into this Key's own buffer and
  // must not outlive it.
  uint8_t* Data() { return mBytes.data() + 1; }
  const void* Get() const { return mBytes.data() + 1; }

 private:
  std::vector<uint8_t> mBytes;
};

// The key length does not count its own two bytes: 4 for the parent, 2 for the name length and 2
// for each unit, so "abc" gives 6 + 6 = 12 and an empty name gives 6. Fields are in host order,
// which is what the comparisons read.
Key PlusCatalogKey(uint32_t parent, const std::u16string& name) {
  Key k(kPlusCatName + 2 * name.size());
  StoreU16(k.Data() + kPlusCatKeyLength, uint16_t(6 + 2 * name.size()));
  StoreU32(k.Data() + kPlusCatParentID, parent);
  StoreU16(k.Data() + kPlusCatNameLength, uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); ++i) StoreU16(k.Data() + kPlusCatName + 2 * i, name[i]);
  return k;
}

// The 6 covers a reserved byte, the 4-byte parent and the name's length byte, so "Apfel" gives a
// key length of 11. Both lengths are cut to one byte, so names must stay short; the longest used
// here has 31 characters.
Key HFSCatalogKey(uint32_t parent, const std::string& macRomanName) {
  Key k(kHFSCatName + 1 + macRomanName.size());
  StoreU8(k.Data() + kHFSCatKeyLength, uint8_t(6 + macRomanName.size()));
  StoreU32(k.Data() + kHFSCatParentID, parent);
  StoreU8(k.Data() + kHFSCatName, uint8_t(macRomanName.size()));
  for (size_t i = 0; i < macRomanName.size(); ++i) StoreU8(k.Data() + kHFSCatName + 1 + i, uint8_t(macRomanName[i]));
  return k;
}

// Extent keys have a fixed size, so the length is a constant. A fork of 0 is the data fork and
// 0xFF the resource fork.
Key PlusExtentKey(uint32_t file, uint8_t fork, uint32_t start) {
  Key k(kPlusExtKeySize);
  StoreU16(k.Data() + kPlusExtKeyLength, kPlusExtKeyLengthValue);
  StoreU8(k.Data() + kPlusExtForkType, fork);
  StoreU32(k.Data() + kPlusExtFileID, file);
  StoreU32(k.Data() + kPlusExtStartBlock, start);
  return k;
}

// The classic form has a one-byte key length and a 16-bit start block, where the HFS Plus form has
// 16 and 32 bits.
Key HFSExtentKey(uint32_t file, uint8_t fork, uint16_t start) {
  Key k(kHFSExtKeySize);
  StoreU8(k.Data() + kHFSExtKeyLength, kHFSExtKeyLengthValue);
  StoreU8(k.Data() + kHFSExtForkType, fork);
  StoreU32(k.Data() + kHFSExtFileID, file);
  StoreU16(k.Data() + kHFSExtStartBlock, start);
  return k;
}

// The 12 covers 2 bytes of padding, the file ID and start block at 4 each, and the 2-byte name
// length; the name "x" gives 14. The start block is stored before the name but compared after it.
Key AttributeKey(uint32_t file, const std::u16string& name, uint32_t start) {
  Key k(kAttrName + 2 * name.size());
  StoreU16(k.Data() + kAttrKeyLength, uint16_t(12 + 2 * name.size()));
  StoreU32(k.Data() + kAttrFileID, file);
  StoreU32(k.Data() + kAttrStartBlock, start);
  StoreU16(k.Data() + kAttrNameLength, uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); ++i) StoreU16(k.Data() + kAttrName + 2 * i, name[i]);
  return k;
}

// Brings a result of any size down to -1, 0 or +1, so the tables state only a direction: 5 gives 1
// - 0 = 1.
int Sign(int32_t v) { return (v > 0) - (v < 0); }

// Checks a key order both ways: compare(a, b) has the expected sign and compare(b, a) the opposite.
void ExpectOrder(KeyCompareProc compare, const Key& a, const Key& b, int expected, const std::string& what) {
  // Expected must be exactly -1, 0 or +1, since it is compared with what Sign returns.
  EXPECT_EQ(Sign(compare(a.Get(), b.Get())), expected) << what;
  // The swapped call catches an order that treats its two sides differently, for instance one that
  // skips ignorable units only in the first name. For equal keys, -0 is still 0.
  EXPECT_EQ(Sign(compare(b.Get(), a.Get())), -expected) << what << " (reversed)";
}

// One pair with its expected sign under both orders, so a row also shows where they part: "B"
// against "ab" is +1 folded, because b follows a, but -1 binary, because 0x42 is below 0x61.
struct NamePair {
  const char* what;
  std::u16string a;
  std::u16string b;
  int folded;  // sign under the case-insensitive order
  int binary;  // sign under the binary order
};

TEST(KeyOrder, CatalogNamesFoldAsPublishedAndBinaryNamesDoNot) {
  // Names holding NUL are written as lists of units, because a string built from a plain literal
  // would end at the NUL.
  const std::vector<NamePair> cases = {
      {"empty name first", u"", u"a", -1, -1},
      {"empty before an ignorable-only name", u"", u"\u200C", -1, -1},
      {"ASCII case", u"apple", u"APPLE", 0, +1},
      {"precomposed accents are not folded", u"caf\u00E9", u"CAF\u00C9", +1, +1},
      {"decomposed accents fold", u"cafe\u0301", u"CAFE\u0301", 0, +1},
      {"decomposed differs from precomposed", u"cafe\u0301", u"caf\u00E9", -1, -1},
      {"prefix sorts first", u"ab", u"abc", -1, -1},
      {"zero-width non-joiner ignored", u"a\u200Cb", u"ab", 0, +1},
      {"byte order mark ignored", u"\uFEFFabc", u"ABC", 0, +1},
      {"ignorable at the end", u"ab\u206F", u"ab", 0, +1},
      {"direction marks ignored", u"\u202Ax\u202E", u"X", 0, +1},
      {"NUL folds to 0xFFFF", {u'a', 0}, u"az", +1, -1},
      {"NUL equals U+FFFF", {u'a', 0}, u"a\uFFFF", 0, -1},
      {"Latin-1 AE", u"\u00C6on", u"\u00E6ON", 0, -1},
      {"Latin-1 thorn", u"\u00DE", u"\u00FE", 0, -1},
      {"sharp s stays", u"\u00DF", u"ss", +1, +1},
      {"Latin Extended stroke L", u"\u0141odz", u"\u0142ODZ", 0, -1},
      {"Latin Extended DZ digraphs", u"\u01C4", u"\u01C5", 0, -1},
      {"dotless i is not I", u"\u0131", u"I", +1, +1},
      {"Greek sigma", u"\u03A3\u039F\u03A6", u"\u03C3\u03BF\u03C6", 0, -1},
      {"Greek final sigma is its own letter", u"\u03C2", u"\u03C3", -1, -1},
      {"Cyrillic", u"\u0414\u043E\u043C", u"\u0434\u041E\u041C", 0, -1},
      {"Armenian", u"\u0531\u0532", u"\u0561\u0562", 0, -1},
      {"Georgian", u"\u10A0\u10C5", u"\u10D0\u10F5", 0, -1},
      {"Roman numerals", u"\u2160\u216F", u"\u2170\u217F", 0, -1},
      {"fullwidth letters", u"\uFF21\uFF3A", u"\uFF41\uFF5A", 0, -1},
      {"circled letters are not folded", u"\u24B6", u"\u24D0", -1, -1},
      {"folding decides before length", u"B", u"ab", +1, -1},
      {"surrogates compare as units", u"\U0001F308", u"\uFFFD", -1, -1},
      {"shared start with an ignorable, then case", u"file \u200C12a", u"file \u200C12A", 0, +1},
      {"shared start, then an ignorable on one side", u"file 12\u200Cb", u"file 12b", 0, +1},
      {"shared start ending in an ignorable, one side longer", u"ab\u200C", u"ab\u200Cc", -1, -1},
      {"shared start, then an ignorable against the end", u"abc\u200C\uFEFF", u"abc", 0, +1},
      {"shared start with NUL, then a letter against U+FFFF", {u'a', 0, u'b'}, {u'a', 0, 0xFFFF}, -1, -1},
  };
  // Both keys get the same parent, 7, so the name alone decides.
  for (const auto& c : cases) {
    ExpectOrder(CompareCatalogKeys, PlusCatalogKey(7, c.a), PlusCatalogKey(7, c.b), c.folded, c.what);
    ExpectOrder(CompareBinaryCatalogKeys, PlusCatalogKey(7, c.a), PlusCatalogKey(7, c.b), c.binary, c.what);
    // The string orders beneath give the same answers on plain arrays.
    if (!c.a.empty() && !c.b.empty()) {
      // Pairs with an empty name are judged only through the keys here. The table wants an empty
      // name before a lone U+200C, although skipping ignorable units would leave nothing on either
      // side.
      EXPECT_EQ(Sign(CompareFoldedUnicode(c.a.data(), c.a.size(), c.b.data(), c.b.size())), c.folded) << c.what;
    }
    // The binary order needs no such exception: a length of 0 against 1 already gives -1.
    EXPECT_EQ(Sign(CompareBinaryUnicode(c.a.data(), c.a.size(), c.b.data(), c.b.size())), c.binary) << c.what;
  }
}

TEST(KeyOrder, ParentIDDecidesFirstAndComparesUnsigned) {
  for (KeyCompareProc compare : {CompareCatalogKeys, CompareBinaryCatalogKeys}) {
    ExpectOrder(compare, PlusCatalogKey(2, u"zzz"), PlusCatalogKey(3, u""), -1, "parent before name");
    // Read as signed, 0x80000000 would be negative and sort before 0x7FFFFFFF. The names are
    // equal, so only the parent can decide.
    ExpectOrder(compare, PlusCatalogKey(0x7FFFFFFF, u"a"), PlusCatalogKey(0x80000000, u"a"), -1, "unsigned parent");
  }
  ExpectOrder(CompareHFSCatalogKeys, HFSCatalogKey(2, "zzz"), HFSCatalogKey(3, ""), -1, "HFS parent before name");
  // Returning the difference of the parents would fail here: 0xFFFFFFF0 - 16 is 0xFFFFFFE0, which
  // is negative as a signed result, while +1 is expected.
  ExpectOrder(CompareHFSCatalogKeys, HFSCatalogKey(0xFFFFFFF0, "a"), HFSCatalogKey(16, "a"), +1, "HFS unsigned parent");
}

TEST(KeyOrder, UnicodeStringsCarryTheirLength) {
  // The first element counts the units after it, ignorable ones included. Folded and without
  // U+200C, this name is "abc": greater than its prefix "ab" in b, and equal to c although the
  // counts are 4 and 3.
  const uint16_t a[] = {4, 'A', 0x200C, 'b', 'c'};
  const uint16_t b[] = {2, 'a', 'B'};
  const uint16_t c[] = {3, 'a', 'b', 'c'};
  EXPECT_GT(CompareUnicodeStrings(a, b), 0);
  EXPECT_LT(CompareUnicodeStrings(b, a), 0);
  EXPECT_EQ(CompareUnicodeStrings(a, c), 0);
}

TEST(KeyOrder, HFSNamesInMacRomanOrder) {
  struct Case {
    const char* what;
    std::string a;
    std::string b;
    int expected;
  };
  // Weights are compared before lengths. "\x80pfel" is shorter than "Apfelx" yet greater, since
  // its first byte already weighs more than A; "\xAE" and "\xBE" weigh the same, so there the
  // extra x decides.
  const std::vector<Case> cases = {
      {"case ignored", "apple", "APPLE", 0},
      {"umlaut after its letter", "\x80pfel", "Apfel", +1},               // Äpfel, Apfel
      {"first differing weight decides", "\x80pfel", "Apfelx", +1},       // Äpfel, Apfelx
      {"prefix first", "a", "ab", -1},
      {"same weight, longer is greater", "\xAE", "\xBE" "x", -1},          // Æ, æx
      {"ligature AE equals ae", "\xAE", "\xBE", 0},                        // Æ, æ
      {"accent order inside a letter", "\x87", "\x88", +1},                // á after à
      {"a-grave after a", "\x88", "A", +1},
      {"non-breaking space weighs as a space", "\xCA", " ", 0},
      {"quotes weigh as each other", "\xD2", "\xD3", -1},
      {"y-diaeresis after Y", "\xD8", "Y", +1},
      {"y-diaeresis before Z", "\xD8", "Z", -1},
      {"grave accent between A and B", "`", "B", -1},
      {"grave accent after a", "`", "a", +1},
      {"OE ligature pair equal", "\xCE", "\xCF", 0},
      {"bytes above 0x7F keep their order otherwise", "\xF0", "\xEF", +1},
  };
  for (const auto& c : cases) {
    // Room for a length byte and 255 characters. Bytes past the name are left unset, so the
    // comparison must stop at the length.
    uint8_t a[256], b[256];
    a[0] = uint8_t(c.a.size());
    b[0] = uint8_t(c.b.size());
    std::copy(c.a.begin(), c.a.end(), a + 1);
    std::copy(c.b.begin(), c.b.end(), b + 1);
    EXPECT_EQ(Sign(CompareHFSNames(a, b)), c.expected) << c.what;
    EXPECT_EQ(Sign(CompareHFSNames(b, a)), -c.expected) << c.what;
    // The same pair inside catalog keys with equal parents must give the same answer as the bare
    // strings.
    ExpectOrder(CompareHFSCatalogKeys, HFSCatalogKey(5, c.a), HFSCatalogKey(5, c.b), c.expected, c.what);
  }
}

TEST(KeyOrder, MacRomanWeightsFollowTheirLetters) {
  // Every small letter weighs as its capital, and the accented forms sit between it and the next.
  for (uint8_t c = 'a'; c <= 'z'; ++c) EXPECT_EQ(MacRomanWeight(c), MacRomanWeight(uint8_t(c - 0x20)));
  // Accented A forms and the AE ligatures must weigh strictly between A and B, or names starting
  // with them would leave the A group.
  for (uint8_t c : {0x80, 0x81, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0xCB, 0xCC, 0xAE, 0xBE}) {
    EXPECT_GT(MacRomanWeight(c), MacRomanWeight('A')) << int(c);
    EXPECT_LT(MacRomanWeight(c), MacRomanWeight('B')) << int(c);
  }
  // A plain letter has its byte in the upper half of the weight, which leaves the lower half free
  // for variants that sort between 0x4100 and the next letter.
  EXPECT_EQ(MacRomanWeight(0x41), 0x4100);
  EXPECT_EQ(MacRomanWeight(0xFF), 0xFF00);
}

TEST(KeyOrder, ExtentKeysByFileForkAndStart) {
  // The data fork key has the largest possible start block and still comes first, so the fork must
  // be compared before the start.
  ExpectOrder(CompareHFSPlusExtentKeys, PlusExtentKey(4, 0xFF, 0), PlusExtentKey(4, 0, 0xFFFFFFFF), +1,
              "resource fork after data fork, any start");
  ExpectOrder(CompareHFSPlusExtentKeys, PlusExtentKey(3, 0xFF, 9), PlusExtentKey(4, 0, 0), -1, "file ID first");
  ExpectOrder(CompareHFSPlusExtentKeys, PlusExtentKey(4, 0, 8), PlusExtentKey(4, 0, 0x80000000), -1,
              "start block unsigned");
  ExpectOrder(CompareHFSPlusExtentKeys, PlusExtentKey(4, 0, 8), PlusExtentKey(4, 0, 8), 0, "equal");
  ExpectOrder(CompareHFSPlusExtentKeys, PlusExtentKey(0x80000001, 0, 0), PlusExtentKey(5, 0, 0), +1,
              "file ID unsigned");

  ExpectOrder(CompareHFSExtentKeys, HFSExtentKey(4, 0xFF, 0), HFSExtentKey(4, 0, 0xFFFF), +1,
              "HFS resource fork after data fork");
  // As signed 16-bit values, 0x8000 would be negative and sort before 0x7FFF.
  ExpectOrder(CompareHFSExtentKeys, HFSExtentKey(4, 0, 0x8000), HFSExtentKey(4, 0, 0x7FFF), +1,
              "HFS 16-bit start unsigned");
  ExpectOrder(CompareHFSExtentKeys, HFSExtentKey(3, 0xFF, 9), HFSExtentKey(4, 0, 0), -1, "HFS file ID first");
}

TEST(KeyOrder, AttributeKeysByFileNameAndStart) {
  ExpectOrder(CompareAttributeKeys, AttributeKey(20, u"com.apple.b", 0), AttributeKey(21, u"a", 0), -1, "file first");
  // Z is 0x5A and a is 0x61, so Z comes first; a case-insensitive order would reverse them. Its
  // higher start block must not count while the names differ.
  ExpectOrder(CompareAttributeKeys, AttributeKey(20, u"Z", 9), AttributeKey(20, u"a", 0), -1,
              "names binary: capitals first");
  ExpectOrder(CompareAttributeKeys, AttributeKey(20, u"ab", 9), AttributeKey(20, u"abc", 0), -1,
              "shorter name first");
  // The catalog's folded order would call these names equal; for attributes U+200C counts as a
  // unit and makes the name longer.
  ExpectOrder(CompareAttributeKeys, AttributeKey(20, u"x\u200C", 0), AttributeKey(20, u"x", 0), +1,
              "nothing ignored");
  ExpectOrder(CompareAttributeKeys, AttributeKey(20, u"x", 0x80000000), AttributeKey(20, u"x", 1), +1,
              "start block last, unsigned");
  ExpectOrder(CompareAttributeKeys, AttributeKey(20, u"x", 4), AttributeKey(20, u"x", 4), 0, "equal");
}

TEST(KeyOrder, OverlongNameLengthsAreHeldToTheFormat) {
  // A name length past the format's maximum is read only up to the maximum: two keys that agree
  // in their first 255 units compare equal however long they claim to be.
  Key a = PlusCatalogKey(2, std::u16string(255, u'q'));
  Key b = PlusCatalogKey(2, std::u16string(255, u'q'));
  // Only the length field changes; the buffer still holds 255 units, so a comparison that believed
  // 0xFFFF would read beyond it.
  StoreU16(a.Data() + kPlusCatNameLength, 0xFFFF);
  EXPECT_EQ(CompareCatalogKeys(a.Get(), b.Get()), 0);
  EXPECT_EQ(CompareBinaryCatalogKeys(a.Get(), b.Get()), 0);

  Key c = HFSCatalogKey(2, std::string(31, 'q'));
  Key d = HFSCatalogKey(2, std::string(31, 'q'));
  // The classic limit is 31 characters. A length of 255 must be cut to that before the bytes are
  // read and before lengths break a tie, or c would come out greater than d.
  StoreU8(c.Data() + kHFSCatName, 0xFF);
  EXPECT_EQ(CompareHFSCatalogKeys(c.Get(), d.Get()), 0);
}

}  // namespace
