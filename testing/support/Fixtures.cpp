// Locating and unpacking the Mac-made test volumes.
#include "Fixtures.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "Subprocess.h"

namespace bwtest {
namespace {

bool Exists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

std::string FixturesDir() {
  const char* env = getenv("BRINDLEWICK_FIXTURES");
  if (env && *env) return env;
  return BW_FIXTURES_DIR;
}

std::vector<MacImage> MacMadeImages() {
  struct Entry {
    const char* folder;
    const char* file;
    bool journaled;
    bool caseSensitive;
  };
  static const Entry kEntries[] = {
      {"penguin359-hfsplus-rs", "hfsp-blank.img", false, false},
      {"penguin359-hfsplus-rs", "hfsp-small.img", false, false},
      {"penguin359-hfsplus-rs", "hfsp-many2.img", false, false},
      {"keramics", "hfsplus_zlib.partition4.hfs", false, false},
      {"shockpkg-hdi-mac", "test-disk-image-hfsp.partition4.hfs", false, false},
      {"shockpkg-hdi-mac", "test-disk-image-hfsp-j.partition4.hfs", true, false},
      {"shockpkg-hdi-mac", "test-disk-image-hfsp-c.partition4.hfsx", false, true},
      {"shockpkg-hdi-mac", "test-disk-image-hfsp-j-c.partition4.hfsx", true, true},
  };
  std::string dir = FixturesDir();
  std::vector<MacImage> images;
  for (const auto& e : kEntries) {
    MacImage m;
    m.name = e.file;
    m.archive = dir + "/" + e.folder + "/" + e.file + ".xz";
    std::string listing = dir + "/listings/" + e.file + ".fls.txt";
    if (Exists(listing)) m.listing = listing;
    else if (Exists(listing + ".xz")) m.listing = listing + ".xz";
    m.journaled = e.journaled;
    m.caseSensitive = e.caseSensitive;
    images.push_back(m);
  }
  return images;
}

MacImage MacMadeImage(const std::string& name) {
  for (const auto& m : MacMadeImages())
    if (m.name == name) return m;
  throw std::runtime_error("unknown fixture image " + name);
}

std::string UnpackImage(const MacImage& image, const TempDir& dir) {
  std::string out = dir / image.name;
  CommandResult r = RunCommandToFile({"xz", "-dc", image.archive}, out);
  if (r.exitCode != 0) throw std::runtime_error("cannot unpack " + image.archive + ": " + r.err);
  chmod(out.c_str(), 0644);
  return out;
}

std::vector<std::string> StoredListing(const MacImage& image) {
  if (image.listing.empty()) return {};
  std::string text;
  if (image.listing.size() > 3 && image.listing.compare(image.listing.size() - 3, 3, ".xz") == 0) {
    CommandResult r = RunCommand({"xz", "-dc", image.listing});
    if (r.exitCode != 0) throw std::runtime_error("cannot unpack " + image.listing);
    text = r.out;
  } else {
    text = ReadFileBytes(image.listing);
  }
  std::vector<std::string> lines;
  for (auto& l : SplitLines(text))
    if (!l.empty() && l[0] != '#') lines.push_back(l);
  return lines;
}

}  // namespace bwtest
