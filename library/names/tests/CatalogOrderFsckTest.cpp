// The HFS Plus case-insensitive and HFSX binary orders judged by fsck.hfsplus, which carries
// Apple's own comparison: host folders whose names are put in this project's order by
// hfsfixture populate must pass; the same names swapped on the volume must make it report keys
// out of order; and two names this project calls equal, which populate refuses on a
// case-insensitive volume, must be one name to fsck.hfsplus as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/ByteOrder.h"
#include "names/HFSUnicodeNormalization.h"
#include "HfsFixtureTool.h"
#include "Judges.h"
#include "names/KeyOrder.h"
#include "LoopDevice.h"
#include "SpecialFileTrees.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace {

using namespace bwtest;

constexpr const char kKeysOutOfOrder[] = "Keys out of order";

#define BW_REQUIRE_POPULATE()       \
  do {                              \
    BW_REQUIRE_LOOP_DEVICES();      \
    BW_SKIP_WITHOUT_VOLUME_TOOLS(); \
  } while (0)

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

// The host name populate stores as this name: the volume's '/' is ':' on the host and its NUL
// is U+2400. Names holding ':' have no host form and are left out of the tests.
std::string HostName(const std::u16string& name) {
  std::string out;
  for (char16_t u : name) {
    const uint32_t c = u == u'\0' ? 0x2400 : u == u'/' ? u':' : u;
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6)), out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12)), out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool HasHostForm(const std::u16string& name) { return name.find(u':') == std::u16string::npos; }

// A fresh volume in dir (a copy of one made once for each kind and size) holding, put there by
// hfsfixture populate, a folder per list of names with an empty file per name. Returns
// populate's result; the image is dir/volume.img.
CommandResult PopulateFolders(const TempDir& dir, bool caseSensitive,
                              const std::vector<std::vector<std::u16string>>& folders,
                              unsigned long long sizeBytes = 8ull << 20) {
  static const TempDir made;
  const std::string original =
      made / ((caseSensitive ? "hfsx-" : "hfsplus-") + std::to_string(sizeBytes) + ".img");
  if (!std::filesystem::exists(original))
    MakeVolume(original, {caseSensitive ? VolumeKind::CaseSensitive : VolumeKind::Plain, sizeBytes, 0, "Order"});
  const std::string image = dir / "volume.img";
  std::filesystem::copy_file(original, image, std::filesystem::copy_options::overwrite_existing);
  const std::string tree = dir / "tree";
  std::filesystem::remove_all(tree);
  std::filesystem::create_directory(tree);
  for (size_t f = 0; f < folders.size(); ++f) {
    const std::string folder = tree + "/f" + std::to_string(f);
    std::filesystem::create_directory(folder);
    for (const std::u16string& name : folders[f]) WriteFileBytes(folder + "/" + HostName(name), "");
  }
  return RunHfsFixture({"populate", image, tree});
}

// Swaps the first two file records of every folder where both lie in one catalog leaf.
// Returns how many folders were swapped.
size_t SwapFirstFilesOfEachFolder(const std::string& image) {
  const std::string bytes = ReadFileBytes(image);
  const VolumeLayout layout = ReadVolumeLayout(bytes);
  std::string catalog = ReadSpecialFile(bytes, layout, layout.catalogFile);
  const BTreeHeader header = ParseBTreeHeader(catalog);
  size_t swapped = 0;
  uint32_t visited = 0;
  for (uint32_t node = header.firstLeafNode; node != 0 && visited++ < header.totalNodes;) {
    const size_t at = size_t(node) * header.nodeSize;
    uint8_t* n = reinterpret_cast<uint8_t*>(catalog.data()) + at;
    const uint16_t count = LoadBE16(n + 10);
    auto offset = [&](size_t i) { return LoadBE16(n + header.nodeSize - 2 * (i + 1)); };
    auto isFile = [&](size_t i) { return LoadBE16(n + offset(i) + 2 + LoadBE16(n + offset(i))) == 2; };
    auto parent = [&](size_t i) { return LoadBE32(n + offset(i) + 2); };
    uint32_t lastSwappedParent = 0;
    for (uint16_t i = 0; i + 1 < count; ++i) {
      if (!isFile(i) || !isFile(i + 1) || parent(i) != parent(i + 1) || parent(i) == lastSwappedParent) continue;
      const std::string a(catalog, at + offset(i), offset(i + 1) - offset(i));
      const std::string b(catalog, at + offset(i + 1), offset(i + 2) - offset(i + 1));
      catalog.replace(at + offset(i), a.size() + b.size(), b + a);
      StoreBE16(n + header.nodeSize - 2 * (i + 2), uint16_t(offset(i) + b.size()));
      lastSwappedParent = parent(i);
      ++swapped;
      ++i;
    }
    node = LoadBE32(n);
  }
  WriteSpecialFile(image, layout, layout.catalogFile, catalog);
  return swapped;
}

// Makes an HFSX volume a case-insensitive HFS Plus one: its signature, version and the
// catalog's key compare type.
void MakeCaseInsensitive(const std::string& image) {
  const std::string bytes = ReadFileBytes(image);
  const VolumeLayout layout = ReadVolumeLayout(bytes);
  std::string catalog = ReadSpecialFile(bytes, layout, layout.catalogFile);
  catalog[14 + 37] = char(0xCF);
  WriteSpecialFile(image, layout, layout.catalogFile, catalog);
  std::string header = bytes.substr(1024, 4);
  StoreBE16(reinterpret_cast<uint8_t*>(header.data()), 0x482B);  // 'H+'
  StoreBE16(reinterpret_cast<uint8_t*>(header.data()) + 2, 4);
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(1024);
  file.write(header.data(), 4);
  if (!file) throw std::runtime_error("cannot write the volume header of " + image);
}

TEST(CatalogOrderJudgedByFsck, ThousandsOfNamesInProjectOrderPass) {
  BW_REQUIRE_POPULATE();
  for (bool caseSensitive : {false, true}) {
    SCOPED_TRACE(caseSensitive ? "HFSX" : "HFS Plus");
    std::vector<std::u16string> generated = GenerateNames(caseSensitive ? 2 : 1);
    generated.erase(std::remove_if(generated.begin(), generated.end(), [](const auto& n) { return !HasHostForm(n); }),
                    generated.end());
    const std::vector<std::u16string> names = InProjectOrder(generated, caseSensitive);
    // Case and ignorable variants fall together only on the case-insensitive volume.
    if (caseSensitive) {
      EXPECT_GT(names.size(), generated.size() * 9 / 10);
    } else {
      EXPECT_LT(names.size(), generated.size() - 1000);
    }
    ASSERT_GT(names.size(), 3000u);
    TempDir dir;
    const CommandResult populate = PopulateFolders(dir, caseSensitive, {names}, 32ull << 20);
    ASSERT_EQ(populate.exitCode, 0) << populate.err;
    const FsckVerdict verdict = Fsck(dir / "volume.img");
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
  BW_REQUIRE_POPULATE();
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
      {"folding before length", u"a", u"B"},
  };
  TempDir dir;
  const std::string image = dir / "volume.img";
  for (bool caseSensitive : {false, true}) {
    SCOPED_TRACE(caseSensitive ? "HFSX" : "HFS Plus");
    std::vector<std::vector<std::u16string>> ordered;
    std::vector<Pair> equal;
    for (const Pair& pair : pairs) {
      SCOPED_TRACE(pair.what);
      // The names as the volume keeps them: populate decomposes what the host gives it.
      const Pair p = {pair.what, Decomposed(pair.a), Decomposed(pair.b)};
      const int order = CompareNames(p.a, p.b, caseSensitive);
      EXPECT_EQ(CompareNames(p.b, p.a, caseSensitive), -order);
      if (order == 0) {
        equal.push_back(p);
      } else {
        ordered.push_back({p.a, p.b});
      }
    }
    // Every ordered pair in a folder of its own: in the project's order they pass (fsck.hfsplus
    // wants every key greater than the one before), and swapped they are keys out of order
    // (a pair whose records lie in two leaves stays as it is).
    const CommandResult populate = PopulateFolders(dir, caseSensitive, ordered);
    ASSERT_EQ(populate.exitCode, 0) << populate.err;
    const FsckVerdict inOrder = Fsck(image);
    EXPECT_TRUE(inOrder.ok) << inOrder.output;
    EXPECT_GT(SwapFirstFilesOfEachFolder(image), ordered.size() / 2);
    const FsckVerdict swapped = Fsck(image);
    EXPECT_FALSE(swapped.ok) << swapped.output;
    EXPECT_NE(swapped.output.find(kKeysOutOfOrder), std::string::npos) << swapped.output;

    // Names this project calls equal are one name to the volume: populate refuses them, and the
    // two records it writes on a case-sensitive volume are keys out of order once the volume
    // compares names as a case-insensitive one does.
    EXPECT_EQ(equal.empty(), caseSensitive);
    for (const Pair& p : equal) {
      SCOPED_TRACE(p.what);
      const CommandResult refused = PopulateFolders(dir, caseSensitive, {{p.a, p.b}});
      EXPECT_EQ(refused.exitCode, 1);
      EXPECT_NE(refused.err.find("are one name on this volume"), std::string::npos) << refused.err;
      const CommandResult both = PopulateFolders(dir, true, {{p.a, p.b}});
      ASSERT_EQ(both.exitCode, 0) << both.err;
      MakeCaseInsensitive(image);
      const FsckVerdict folded = Fsck(image);
      EXPECT_FALSE(folded.ok) << folded.output;
      EXPECT_NE(folded.output.find(kKeysOutOfOrder), std::string::npos) << folded.output;
    }
  }
}

}  // namespace
