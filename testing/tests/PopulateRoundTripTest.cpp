// hfsfixture populate judged by others: host trees of thousands of items (deep folders, names
// of every tricky Unicode class, 255-unit names, hard links, small and large attributes,
// resource forks, Finder info, symbolic links, fragmented forks) copied into plain, journaled
// and case-sensitive volumes pass fsck.hfsplus -fn; The Sleuth Kit and libfshfs show the same
// tree, bytes, resource forks and attributes as the host folder; and hfsfixture list and cat
// agree with both.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "core/ByteOrder.h"
#include "HfsFixtureListing.h"
#include "HfsFixtureTool.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "PopulateSupport.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

constexpr size_t kLargestInline = 3802;  // the largest value an 8 KiB attributes node keeps inline
constexpr unsigned kBlockSize = 4096;
constexpr uint64_t kExtentsFileID = 3;
constexpr char kResourceFork[] = "com.apple.ResourceFork";
constexpr char kFinderInfo[] = "com.apple.FinderInfo";

std::string UTF8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6)), s += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += char(0xE0 | (c >> 12)), s += char(0x80 | ((c >> 6) & 0x3F)), s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xF0 | (c >> 18)), s += char(0x80 | ((c >> 12) & 0x3F)), s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
  return s;
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Characters of every class the volume's name handling treats apart: the case-folding table's
// scripts, marks that reorder and decompose, ignorable units, Hangul, ideographs, characters
// outside the BMP, ':' (stored as '/'), U+2400 (stored as NUL) and control characters.
const std::vector<std::vector<std::pair<char32_t, char32_t>>>& NameClasses() {
  static const std::vector<std::vector<std::pair<char32_t, char32_t>>> classes = {
      {{0x20, 0x2E}, {0x30, 0x7E}},        // ASCII without '/'
      {{0xC0, 0xFF}},                      // Latin-1, precomposed
      {{0x0100, 0x024F}},                  // Latin Extended
      {{0x0386, 0x03CE}},                  // Greek, with final sigma and dialytika
      {{0x0400, 0x04CC}},                  // Cyrillic
      {{0x0531, 0x0556}, {0x0561, 0x0587}},  // Armenian
      {{0x10A0, 0x10C5}, {0x10D0, 0x10F6}},  // Georgian
      {{0x2160, 0x2183}},                  // Roman numerals
      {{0x24B6, 0x24E9}},                  // circled letters
      {{0xFF01, 0xFF5E}},                  // fullwidth
      // Combining marks; fsck.hfsplus rewrites U+0306 U+0307 and U+0308 U+030D (names an old
      // decomposition table left), so those pairs are kept out.
      {{0x0300, 0x0305}, {0x0309, 0x030C}, {0x030E, 0x036F}},
      {{0x200C, 0x200F}, {0x202A, 0x202E}, {0x206A, 0x206F}, {0xFEFF, 0xFEFF}},  // ignorable
      {{0xAC00, 0xD7A3}},                  // Hangul syllables
      {{0x4E00, 0x9FA5}, {0xF900, 0xFA2D}},  // ideographs, compatibility ideographs
      {{0x1F300, 0x1F5FF}},                // outside the BMP
      {{':', ':'}, {0x2400, 0x2400}, {0x01, 0x1F}},  // ':', the NUL stand-in, controls
  };
  return classes;
}

class HostTreeMaker {
 public:
  HostTreeMaker(std::string root, unsigned seed) : mRoot(std::move(root)), mRng(seed) {}

  std::string Random(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = char(mRng());
    return s;
  }
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(mRng); }
  std::string Path(const std::string& relative) const { return mRoot + "/" + relative; }
  void Folder(const std::string& relative) { MakeFolder(Path(relative)); }
  void File(const std::string& relative, const std::string& data) { MakeFile(Path(relative), data); }

  std::string TrickyName(size_t index) {
    const auto& ranges = NameClasses()[index % NameClasses().size()];
    std::string name = std::to_string(index) + "_";
    const size_t length = 1 + Pick(10);
    for (size_t i = 0; i < length; ++i) {
      const auto& r = ranges[Pick(ranges.size())];
      name += UTF8(char32_t(r.first + Pick(r.second - r.first + 1)));
    }
    return name;
  }

  void Make(bool caseVariants) {
    // Many small files in many folders.
    Folder("bulk");
    const size_t sizes[] = {0, 1, 17, 511, 4096, 4097, 9000};
    for (int f = 0; f < 30; ++f) {
      const std::string folder = "bulk/b" + std::to_string(f);
      Folder(folder);
      for (int i = 0; i < 100; ++i) File(folder + "/file" + std::to_string(i), Random(sizes[(f + i) % 7]));
    }
    // A deep chain of folders.
    std::string deep = "deep";
    Folder(deep);
    for (int level = 0; level < 64; ++level) {
      deep += "/d" + std::to_string(level);
      Folder(deep);
      if (level % 16 == 15) File(deep + "/leaf", Random(100));
    }
    // Names of every class: files, folders holding a file, symbolic links.
    Folder("names");
    for (size_t i = 0; i < 480; ++i) {
      const std::string name = "names/" + TrickyName(i);
      if (i % 4 == 1) {
        Folder(name);
        File(name + "/inside", Random(10));
      } else if (i % 8 == 3) {
        MakeSymlink("../bulk/b0/file" + std::to_string(i % 100), Path(name));
      } else {
        File(name, Random(i % 50));
      }
    }
    // The longest names: 255 units as the volume counts them.
    Folder("long");
    File("long/" + std::string(255, 'x'), "ascii");
    Folder("long/" + std::string(255, 'y'));
    File("long/" + Repeat(UTF8(0xAC01), 85), "hangul, three units each");
    File("long/" + Repeat(UTF8(0x00E9), 127) + "e", "two units each once decomposed");
    // Hard links: groups of two to four names in several folders, some with a resource fork,
    // Finder info and attributes on their inode.
    Folder("links");
    for (int g = 0; g < 40; ++g) {
      const std::string first = "links/group" + std::to_string(g);
      File(first, Random(100 + 97 * g));
      if (g % 10 == 0) SetAttribute(Path(first), kResourceFork, Random(300 + 100 * g));
      if (g % 7 == 0) SetAttribute(Path(first), "note", "linked " + std::to_string(g));
      if (g % 15 == 0) SetAttribute(Path(first), kFinderInfo, FinderInfo("LINK", "test"));
      for (int k = 1; k <= 1 + g % 3; ++k) {
        const std::string other = k == 1 ? "links/again" + std::to_string(g)
                                  : k == 2 ? "bulk/b" + std::to_string(g % 30) + "/link" + std::to_string(g)
                                           : "rootlink" + std::to_string(g);
        MakeHardLink(Path(first), Path(other));
      }
    }
    // Attributes: small ones inline, the largest inline value and the smallest fork value,
    // large values in several blocks, names outside ASCII and of 127 units.
    Folder("attrs");
    for (int i = 0; i < 50; ++i) {
      const std::string item = "attrs/small" + std::to_string(i);
      if (i % 10 == 9) {
        Folder(item);
      } else {
        File(item, Random(i * 31));
      }
      for (int a = 0; a <= i % 5; ++a) SetAttribute(Path(item), "attr" + std::to_string(a), Random(Pick(300)));
    }
    SetAttribute(Path("attrs/small0"), "na" + UTF8(0xEF) + "ve " + UTF8(0x65E5) + UTF8(0x672C), "unicode name");
    SetAttribute(Path("attrs/small2"), std::string(127, 'n'), "the longest name");
    SetAttribute(Path("attrs/small2"), "empty", "");
    File("attrs/inline", "");
    SetAttribute(Path("attrs/inline"), "edge", Random(kLargestInline));
    File("attrs/fork", "");
    SetAttribute(Path("attrs/fork"), "edge", Random(kLargestInline + 1));
    // Large values go on empty files and folders: The Sleuth Kit cannot open an item that has
    // one (it reads no attribute fork records), so their data forks stay out of its view.
    for (int i = 0; i < 8; ++i) {
      const std::string item = "attrs/large" + std::to_string(i);
      if (i % 2) {
        Folder(item);
      } else {
        File(item, "");
      }
      SetAttribute(Path(item), "big", Random(20000 + 5000 * i));
      if (i % 3 == 0) SetAttribute(Path(item), "small", "beside a large one");
    }
    // Resource forks, small and large, beside data.
    Folder("forks");
    for (int i = 0; i < 6; ++i)
      MakeFileWithFork("forks/f" + std::to_string(i), Random(i * 6000), Random(1 + i * 11800));
    MakeFileWithFork("forks/empty-data", "", Random(65536));
    // Finder info on files and a folder.
    Folder("finder");
    for (int i = 0; i < 2; ++i) {
      File("finder/doc" + std::to_string(i), "text");
      SetAttribute(Path("finder/doc" + std::to_string(i)), kFinderInfo, FinderInfo("TEXT", "ttxt"));
    }
    Folder("finder/folder");
    SetAttribute(Path("finder/folder"), kFinderInfo, Random(32));
    // Symbolic links of every kind.
    Folder("symlinks");
    MakeSymlink("../bulk/b1/file1", Path("symlinks/relative"));
    MakeSymlink("/etc/hostname", Path("symlinks/absolute"));
    MakeSymlink("nowhere/at/all", Path("symlinks/dangling"));
    MakeSymlink(Repeat("abcdefghi/", 100), Path("symlinks/long"));
    MakeSymlink("../deep", Path("symlinks/folder"));
    // Forks long enough to need extents-overflow records when fragmented.
    Folder("frag");
    for (size_t blocks : {50, 100, 300, 1000}) File("frag/blocks" + std::to_string(blocks), Random(blocks * kBlockSize - 7));
    Folder("empty");
    // Names that only a case-sensitive volume tells apart.
    if (caseVariants) {
      Folder("cases");
      for (const std::string& n : {std::string("apple"), std::string("Apple"), std::string("APPLE"), UTF8(0xC5),
                                   UTF8(0xE5), "a" + UTF8(0x200C) + "b", std::string("ab")})
        File("cases/" + n, n);
    }
  }

 private:
  static std::string FinderInfo(const char* type, const char* creator) {
    std::string info(32, '\0');
    info.replace(0, 4, type);
    info.replace(4, 4, creator);
    return info;
  }
  void MakeFileWithFork(const std::string& relative, const std::string& data, const std::string& fork) {
    File(relative, data);
    SetAttribute(Path(relative), kResourceFork, fork);
  }

  std::string mRoot;
  std::mt19937 mRng;
};

// The type column fls prints for a host entry.
std::string FlsType(char kind) { return kind == 'd' ? "d/d" : kind == 'l' ? "l/l" : "r/r"; }

bool HasForkAttribute(const HostEntry& e) {
  for (const auto& [name, value] : e.attributes)
    if (name != kResourceFork && name != kFinderInfo && value.size() > kLargestInline) return true;
  return false;
}

std::string Istat(const std::string& image, uint64_t cnid) {
  const CommandResult r = RunCommand({"istat", image, std::to_string(cnid)});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// The attributes an istat report lists: name to "type-id".
std::map<std::string, std::string> IstatAttributes(const std::string& report) {
  std::map<std::string, std::string> out;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    // "Type: ExATTR (4354-2)   Name: myxattr1   Resident   size: 25"
    const size_t open = line.find("ExATTR ("), name = line.find("Name: "), resident = line.rfind("   Resident");
    if (open == std::string::npos || name == std::string::npos || resident == std::string::npos) continue;
    out[line.substr(name + 6, resident - name - 6)] = line.substr(open + 8, line.find(')', open) - open - 8);
  }
  return out;
}

std::string IstatLine(const std::string& report, const std::string& prefix) {
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return line;
  return "";
}

// The runs of blocks ("66-67", "69") an istat report lists under "Data Fork Blocks:", as lengths.
std::vector<uint64_t> IstatDataRuns(const std::string& report) {
  std::vector<uint64_t> runs;
  std::istringstream in(report.substr(std::min(report.size(), report.find("Data Fork Blocks:"))));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && !line.empty()) {
    std::istringstream words(line);
    std::string run;
    while (words >> run) {
      const size_t dash = run.find('-');
      runs.push_back(dash == std::string::npos ? 1 : std::stoull(run.substr(dash + 1)) - std::stoull(run) + 1);
    }
  }
  return runs;
}

std::string IcatAttribute(const std::string& image, uint64_t cnid, const std::string& attribute) {
  const CommandResult r = RunCommand({"icat", image, std::to_string(cnid) + "-" + attribute});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// The host name of an item hfsfixture list shows, composed: the volume's NUL is U+2400 there.
std::string HostNameOfListed(const std::string& listedPath) {
  std::string name;
  for (char ch : Unescaped(listedPath).substr(1)) name += ch == '\0' ? std::string("\xE2\x90\x80") : std::string(1, ch);
  return Composed(name);
}

// Every regular file The Sleuth Kit recovers from the image, by composed path.
std::map<std::string, std::string> Recovered(const std::string& image, const TempDir& scratch) {
  const std::string dir = scratch / "recovered";
  std::filesystem::create_directory(dir);
  RunCommand({"tsk_recover", "-a", image, dir});
  std::map<std::string, std::string> files;
  for (const auto& item : std::filesystem::recursive_directory_iterator(dir)) {
    if (!item.is_regular_file()) continue;
    files[Composed(item.path().string().substr(dir.size() + 1))] = item.path().string();
  }
  return files;
}

struct RoundTripCase {
  const char* name;
  VolumeKind kind;
  unsigned fragment;  // 0: no --fragment
};

class PopulateRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PopulateRoundTrip, IndependentReadersSeeTheHostTree) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  for (const char* tool : {"tsk_recover", "istat", "fshfsinfo"})
    if (!HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  const RoundTripCase& c = GetParam();
  const bool caseSensitive = c.kind == VolumeKind::CaseSensitive || c.kind == VolumeKind::JournaledCaseSensitive;
  const bool journaled = c.kind == VolumeKind::Journaled || c.kind == VolumeKind::JournaledCaseSensitive;

  TmpfsMount host;
  const std::string root = host / "tree";
  MakeFolder(root);
  HostTreeMaker(root, unsigned(c.kind) + 7 * c.fragment).Make(caseSensitive);
  const std::vector<HostEntry> entries = ReadHostTree(root);
  ASSERT_GT(entries.size(), 3500u);

  TempDir dir;
  const std::string image = dir / "volume.img";
  MakeVolume(image, {c.kind, 128ull << 20, kBlockSize, "Populated"});
  std::vector<std::string> args = {"populate", image, root};
  if (c.fragment) args.insert(args.end(), {"--fragment", std::to_string(c.fragment)});
  const CommandResult populate = RunHfsFixture(args);
  ASSERT_EQ(populate.exitCode, 0) << populate.err;

  const FsckVerdict verdict = Fsck(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;

  // The tree: every host entry, of its kind, and nothing else; hard links share an inode.
  std::map<std::string, FlsEntry> listed;
  for (const FlsEntry& e : Fls(image)) {
    if (e.path[0] == '$' || e.path.rfind("^^^^HFS+ Private Data", 0) == 0) continue;
    if (journaled && (e.path == ".journal" || e.path == ".journal_info_block")) continue;
    listed[Composed(e.path)] = e;
  }
  std::map<std::pair<dev_t, ino_t>, uint64_t> cnidOfInode;
  std::set<uint64_t> cnids;
  std::map<std::string, uint64_t> cnidOf;
  for (const HostEntry& e : entries) {
    SCOPED_TRACE(e.path);
    const auto it = listed.find(TskName(e.path));
    ASSERT_NE(it, listed.end());
    EXPECT_EQ(it->second.type, FlsType(e.kind));
    cnidOf[e.path] = it->second.inode;
    const auto [known, added] = cnidOfInode.emplace(std::make_pair(e.device, e.inode), it->second.inode);
    EXPECT_EQ(known->second, it->second.inode);
    if (added) {
      EXPECT_TRUE(cnids.insert(it->second.inode).second);
    }
  }
  EXPECT_EQ(listed.size(), entries.size());

  // The bytes: data forks and link targets as The Sleuth Kit recovers them (by icat where its
  // decomposed name is too long for the host), resource forks, Finder info, attributes.
  const std::map<std::string, std::string> recovered = Recovered(image, dir);
  const auto attributeValues = ReadAttributeValues(image);
  std::set<std::pair<uint32_t, std::string>> attributesSeen;
  // Items whose inline attributes The Sleuth Kit reads and whose attribute names libfshfs lists:
  // a Unicode name, the longest name, an empty value, five attributes on a folder.
  const std::set<std::string> sampled = {"attrs/small0", "attrs/small2", "attrs/small9"};
  size_t sampledSeen = 0;
  for (const HostEntry& e : entries) {
    SCOPED_TRACE(e.path);
    const uint64_t cnid = cnidOf[e.path];
    const bool forkAttribute = HasForkAttribute(e);
    if (e.kind != 'd' && !forkAttribute) {
      const auto it = recovered.find(TskName(e.path));
      // tsk_recover writes no empty files, nor names longer than the host takes.
      if (it != recovered.end()) {
        EXPECT_EQ(ReadFileBytes(it->second), e.data);
      } else if (!e.data.empty()) {
        EXPECT_EQ(Icat(image, cnid), e.data);
      }
    }
    for (const auto& [name, value] : e.attributes) {
      if (name == kResourceFork) {
        EXPECT_EQ(IcatAttribute(image, cnid, "4353"), value);
      } else if (name == kFinderInfo) {
        if (e.kind == 'r' && !forkAttribute) {
          EXPECT_NE(IstatLine(Istat(image, cnid), "File type:").find(value.substr(0, 4)), std::string::npos);
        }
      } else {
        attributesSeen.insert({uint32_t(cnid), name});
        const auto it = attributeValues.find({uint32_t(cnid), name});
        ASSERT_NE(it, attributeValues.end()) << name;
        EXPECT_EQ(it->second, value) << name;
      }
    }
    if (sampled.count(e.path) == 0) continue;
    ++sampledSeen;
    const std::map<std::string, std::string> listedAttributes = IstatAttributes(Istat(image, cnid));
    EXPECT_EQ(listedAttributes.size(), e.attributes.size());
    for (const auto& [name, id] : listedAttributes) {
      ASSERT_TRUE(e.attributes.count(name)) << name;
      EXPECT_EQ(IcatAttribute(image, cnid, id), e.attributes.at(name)) << name;
    }
    const CommandResult info = RunCommand({"fshfsinfo", "-F", "/" + e.path, image});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    for (const auto& [name, value] : e.attributes)
      EXPECT_NE(info.out.find(": " + name + "\n"), std::string::npos) << name << "\n" << info.out;
  }
  EXPECT_EQ(sampledSeen, sampled.size());
  // No attribute but the host's: every record belongs to one of them.
  EXPECT_EQ(attributeValues.size(), attributesSeen.size());

  // The layout: a fragmented fork lies in runs of at most N blocks that no two touch, and its
  // extents past the eighth are in the extents file; else every fork is one run.
  const std::vector<uint64_t> runs = IstatDataRuns(Istat(image, cnidOf.at("frag/blocks1000")));
  const uint64_t fragment = c.fragment ? c.fragment : 1000;
  EXPECT_EQ(runs.size(), (1000 + fragment - 1) / fragment);
  EXPECT_EQ(*std::max_element(runs.begin(), runs.end()), std::min<uint64_t>(fragment, 1000));
  const std::string extentsFile = Icat(image, kExtentsFileID);
  ASSERT_GE(extentsFile.size(), 24u);
  const uint32_t overflowRecords = LoadBE32(reinterpret_cast<const uint8_t*>(extentsFile.data()) + 20);
  if (c.fragment) {
    EXPECT_GT(overflowRecords, 0u);
  } else {
    EXPECT_EQ(overflowRecords, 0u);
  }

  // The project's own reader: list shows what fls shows and what the host holds (kinds, hard
  // links to their inode, fork sizes); cat reads a sample of forks as the host holds them.
  ExpectListAgreesWithFls(image);
  std::map<std::string, Listed> listedByHostName;
  for (const Listed& item : List(image)) listedByHostName[HostNameOfListed(item.path)] = item;
  std::map<std::pair<dev_t, ino_t>, size_t> namesOfInode;
  for (const HostEntry& e : entries) ++namesOfInode[{e.device, e.inode}];
  std::map<std::string, int> catSampled;
  for (const HostEntry& e : entries) {
    SCOPED_TRACE(e.path);
    const auto it = listedByHostName.find(Composed(e.path));
    ASSERT_NE(it, listedByHostName.end());
    const Listed& item = it->second;
    const bool hardLink = e.kind == 'r' && namesOfInode[{e.device, e.inode}] > 1;
    EXPECT_EQ(item.kind, e.kind == 'd' ? "dir" : e.kind == 'l' ? "symlink" : hardLink ? "hardlink" : "file");
    EXPECT_EQ(hardLink ? item.target : item.cnid, cnidOf[e.path]);
    if (e.kind == 'd') continue;
    const auto fork = e.attributes.find(kResourceFork);
    const std::string rsrc = fork == e.attributes.end() ? "" : fork->second;
    EXPECT_EQ(item.data, e.data.size());
    EXPECT_EQ(item.rsrc, rsrc.size());
    // cat reads the first file of the root and of each top folder: long, linked, fragmented,
    // case variants, tricky names, resource forks.
    const size_t slash = e.path.find('/');
    const std::string top = slash == std::string::npos ? "" : e.path.substr(0, slash);
    if (e.kind != 'r' || ++catSampled[top] > 1) continue;
    const CommandResult data = RunHfsFixture({"cat", image, item.path});
    EXPECT_EQ(data.exitCode, 0) << data.err;
    EXPECT_TRUE(data.out == e.data);
    if (rsrc.empty()) continue;
    const CommandResult resource = RunHfsFixture({"cat", image, item.path, "--rsrc"});
    EXPECT_EQ(resource.exitCode, 0) << resource.err;
    EXPECT_TRUE(resource.out == rsrc);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, PopulateRoundTrip,
    ::testing::Values(RoundTripCase{"Plain", VolumeKind::Plain, 0}, RoundTripCase{"PlainFragmented", VolumeKind::Plain, 1},
                      RoundTripCase{"Journaled", VolumeKind::Journaled, 2},
                      RoundTripCase{"CaseSensitive", VolumeKind::CaseSensitive, 3},
                      RoundTripCase{"JournaledCaseSensitive", VolumeKind::JournaledCaseSensitive, 0}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bwtest
