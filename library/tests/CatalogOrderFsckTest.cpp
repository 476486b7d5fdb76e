// The HFS Plus case-insensitive and HFSX binary orders judged by fsck.hfsplus, which carries
// Apple's own comparison: catalogs written in this project's order must pass, and the same
// names swapped, or two names this project calls equal, must make it report keys out of order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "HFSUnicodeNormalization.h"
#include "Judges.h"
#include "KeyOrder.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "TestCatalogWriter.h"

namespace {

using namespace bwtest;

constexpr const char kKeysOutOfOrder[] = "Keys out of order";

bool HaveJudge(std::string* why) {
  for (const char* tool : {"mkfs.hfsplus", "fsck.hfsplus"}) {
    if (!HaveProgram(tool)) {
      *why = std::string(tool) + " is not installed";
      return false;
    }
  }
  return true;
}

int CompareNames(const std::u16string& a, const std::u16string& b, bool caseSensitive) {
  // Root file names are never empty, so both orders reduce to the string orders.
  return caseSensitive ? CompareBinaryUnicode(a.data(), a.size(), b.data(), b.size())
                       : CompareFoldedUnicode(a.data(), a.size(), b.data(), b.size());
}

// Sorts names in the project's order and keeps one of each run of names that compare equal.
std::vector<std::u16string> InProjectOrder(std::vector<std::u16string> names, bool caseSensitive) {
  std::sort(names.begin(), names.end(),
            [&](const auto& a, const auto& b) { return CompareNames(a, b, caseSensitive) < 0; });
  names.erase(std::unique(names.begin(), names.end(),
                          [&](const auto& a, const auto& b) { return CompareNames(a, b, caseSensitive) == 0; }),
              names.end());
  return names;
}

struct CharacterClass {
  const char* name;
  std::vector<std::pair<char16_t, char16_t>> ranges;
};

// Every class of characters the case-folding table touches, and its neighbours.
const std::vector<CharacterClass>& Classes() {
  static const std::vector<CharacterClass> classes = {
      {"ASCII", {{0x20, 0x7E}}},
      {"Latin-1", {{0xC0, 0xFF}}},
      {"Latin Extended", {{0x0100, 0x024F}}},
      {"Greek", {{0x0386, 0x03CE}, {0x03E2, 0x03EF}}},
      {"Cyrillic", {{0x0400, 0x04CC}}},
      {"Armenian", {{0x0531, 0x0556}, {0x0561, 0x0587}}},
      {"Georgian", {{0x10A0, 0x10C5}, {0x10D0, 0x10F6}}},
      {"Roman numerals", {{0x2160, 0x2183}}},
      {"circled letters", {{0x24B6, 0x24E9}}},
      {"fullwidth", {{0xFF01, 0xFF5E}}},
      {"combining marks", {{0x0300, 0x036F}}},
      {"ignorable", {{0x200C, 0x200F}, {0x202A, 0x202E}, {0x206A, 0x206F}, {0xFEFF, 0xFEFF}}},
  };
  return classes;
}

char16_t Pick(const CharacterClass& c, std::mt19937& rng) {
  const auto& r = c.ranges[std::uniform_int_distribution<size_t>(0, c.ranges.size() - 1)(rng)];
  return char16_t(std::uniform_int_distribution<unsigned>(r.first, r.second)(rng));
}

// The same name with every unit the folding table changes replaced by its folded form, or with
// an ignorable unit put inside: names a case-insensitive volume cannot tell apart.
std::u16string Folded(const std::u16string& name) {
  std::u16string out;
  for (char16_t u : name) {
    const uint16_t f = FoldUnicodeUnit(u);
    out.push_back(f == 0 || f == 0xFFFF ? u : char16_t(f));
  }
  return out;
}

// The name as HFS Plus stores it: decomposed, marks in canonical order. fsck.hfsplus calls a
// name in any other form illegal, so it judges the decomposition as well as the order.
std::u16string Decomposed(const std::u16string& name) {
  uint16_t out[255];
  size_t written = 0;
  DecomposeHFSUnits(reinterpret_cast<const uint16_t*>(name.data()), name.size(), out, 255, &written);
  return std::u16string(out, out + written);
}

std::vector<std::u16string> GenerateNames(unsigned seed) {
  std::mt19937 rng(seed);
  const CharacterClass& ascii = Classes()[0];
  const CharacterClass& ignorable = Classes().back();
  std::vector<std::u16string> names;
  for (const CharacterClass& c : Classes()) {
    for (int n = 0; n < 350; ++n) {
      std::u16string name;
      const size_t length = std::uniform_int_distribution<size_t>(1, 20)(rng);
      for (size_t i = 0; i < length; ++i) {
        const unsigned roll = std::uniform_int_distribution<unsigned>(0, 9)(rng);
        name.push_back(Pick(roll < 7 ? c : (roll < 9 ? ascii : ignorable), rng));
      }
      name = Decomposed(name);
      names.push_back(name);
      if (n % 3 == 0) names.push_back(Folded(name));
      if (n % 5 == 0) {
        std::u16string withIgnorable = name;
        withIgnorable.insert(std::uniform_int_distribution<size_t>(0, name.size())(rng), 1, Pick(ignorable, rng));
        names.push_back(withIgnorable);
      }
    }
  }
  // A few names holding NUL, which folds to 0xFFFF and sorts after every letter.
  names.push_back(std::u16string(u"nul\0end", 7));
  names.push_back(std::u16string(u"\0\0lead", 6));
  return names;
}

TEST(CatalogOrderJudgedByFsck, ThousandsOfNamesInProjectOrderPass) {
  std::string why;
  if (!HaveJudge(&why)) GTEST_SKIP() << why;
  for (bool caseSensitive : {false, true}) {
    SCOPED_TRACE(caseSensitive ? "HFSX" : "HFS Plus");
    const std::vector<std::u16string> generated = GenerateNames(caseSensitive ? 2 : 1);
    const std::vector<std::u16string> names = InProjectOrder(generated, caseSensitive);
    // Case and ignorable variants fall together only on the case-insensitive volume.
    if (caseSensitive) {
      EXPECT_GT(names.size(), generated.size() * 9 / 10);
    } else {
      EXPECT_LT(names.size(), generated.size() - 1000);
    }
    ASSERT_GT(names.size(), 3000u);
    TempDir dir;
    MakeVolumeWithRootFiles(dir / "names.img", {caseSensitive, names});
    const FsckVerdict verdict = Fsck(dir / "names.img");
    EXPECT_TRUE(verdict.ok) << verdict.output;
    EXPECT_EQ(verdict.output.find(kKeysOutOfOrder), std::string::npos);
  }
}

struct Pair {
  const char* what;
  std::u16string a;
  std::u16string b;
};

TEST(CatalogOrderJudgedByFsck, EqualAndOrderedPairsAgreeWithFsck) {
  std::string why;
  if (!HaveJudge(&why)) GTEST_SKIP() << why;
  const std::vector<Pair> pairs = {
      {"ASCII case", u"apple", u"APPLE"},
      {"zero-width non-joiner inside", u"ab", u"a\u200Cb"},
      {"byte order mark inside", u"xy", u"x\uFEFFy"},
      {"direction marks around", u"q", u"\u202Aq\u206F"},
      {"Latin-1 AE and O-stroke", u"\u00C6\u00D8", u"\u00E6\u00F8"},
      {"Latin Extended stroke L", u"\u0141", u"\u0142"},
      {"Greek", u"\u0391\u03A9", u"\u03B1\u03C9"},
      {"Cyrillic", u"\u0416", u"\u0436"},
      {"Armenian", u"\u0540", u"\u0570"},
      {"Georgian", u"\u10B0", u"\u10E0"},
      {"Roman numerals", u"\u2163", u"\u2173"},
      {"fullwidth", u"\uFF2D", u"\uFF4D"},
      {"circled letters", u"\u24B6", u"\u24D0"},
      {"precomposed accents", u"CAF\u00C9", u"caf\u00E9"},
      {"decomposed accents", u"CAFE\u0301", u"cafe\u0301"},
      {"final sigma", u"\u03C2", u"\u03C3"},
      {"dotless i", u"I", u"\u0131"},
      {"sharp s", u"ss", u"\u00DF"},
      {"ignorable does not reorder", u"a\u200Cb", u"ac"},
      {"mark makes a longer name", u"ab", u"ab\u0301"},
      {"NUL after letters", u"az", std::u16string(u"a\0", 2)},
      {"NUL and U+FFFF", std::u16string(u"a\0", 2), u"a\uFFFF"},
      {"folding before length", u"a", u"B"},
  };
  TempDir dir;
  const std::string path = dir / "pair.img";
  auto judge = [&](bool caseSensitive, const std::u16string& first, const std::u16string& second) {
    MakeVolumeWithRootFiles(path, {caseSensitive, {first, second}});
    return Fsck(path);
  };
  for (bool caseSensitive : {false, true}) {
    for (const Pair& p : pairs) {
      SCOPED_TRACE(std::string(p.what) + (caseSensitive ? " (HFSX)" : " (HFS Plus)"));
      const int order = CompareNames(p.a, p.b, caseSensitive);
      EXPECT_EQ(CompareNames(p.b, p.a, caseSensitive), -order);
      const std::u16string& low = order <= 0 ? p.a : p.b;
      const std::u16string& high = order <= 0 ? p.b : p.a;
      const FsckVerdict inOrder = judge(caseSensitive, low, high);
      if (order == 0) {
        // Names this project calls equal are one name to the volume: two records are a fault.
        EXPECT_FALSE(inOrder.ok) << inOrder.output;
        EXPECT_NE(inOrder.output.find(kKeysOutOfOrder), std::string::npos) << inOrder.output;
        continue;
      }
      EXPECT_TRUE(inOrder.ok) << inOrder.output;
      const FsckVerdict swapped = judge(caseSensitive, high, low);
      EXPECT_FALSE(swapped.ok) << swapped.output;
      EXPECT_NE(swapped.output.find(kKeysOutOfOrder), std::string::npos) << swapped.output;
    }
  }
}

}  // namespace
