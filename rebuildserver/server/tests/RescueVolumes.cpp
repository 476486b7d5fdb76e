// Base volumes and judges of the rescue suite.
#include "RescueVolumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "DirLinkVolumes.h"
#include "Fixtures.h"
#include "HfsFixtureTool.h"
#include "ImageRebuildRun.h"
#include "Judges.h"
#include "ServerTestSupport.h"
#include "VolumeImages.h"

namespace bwtest {

namespace {

// A file whose bytes depend on the seed, with a time of its own: files made in one second
// would share their dates, which marks two records of one ID as copies of one file.
void SeededFile(const std::string& path, size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + (i * 7 + size_t(seed) * 3) % 26);
  std::ofstream(path, std::ios::binary) << bytes;
  const timespec when{1577836800 + seed * 60, 0};
  const timespec times[2] = {when, when};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path);
}

void Folder(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + path);
}

// A host tree: a deep chain of folders with a file at each level, wide folders of files of
// many sizes (some of many blocks), file hard links, user attributes and resource forks.
std::string HostTree(const TempDir& dir, bool rich) {
  const std::string root = dir / "tree";
  Folder(root);
  int seed = 0;
  std::string deep = root;
  for (int level = 0; level < (rich ? 8 : 3); ++level) {
    deep += "/level " + std::to_string(level);
    Folder(deep);
    SeededFile(deep + "/at level " + std::to_string(level), 700 + size_t(level) * 300, ++seed);
  }
  for (int f = 0; f < 4; ++f) {
    const std::string folder = root + "/folder " + std::to_string(f);
    Folder(folder);
    for (int i = 0; i < 10; ++i)
      SeededFile(folder + "/file " + std::to_string(i), size_t(i) * 1531 + size_t(f) * 97 + 1, ++seed);
  }
  if (!rich) return root;
  if (link((root + "/folder 0/file 3").c_str(), (root + "/folder 1/hard link to file 3").c_str()) != 0 ||
      link((root + "/folder 0/file 3").c_str(), (root + "/level 0/second link").c_str()) != 0)
    throw std::runtime_error("link");
  const std::string tagged = root + "/folder 2/file 4";
  const std::string value = "an attribute's value";
  const std::string fork(1800, 'r');
  if (setxattr(tagged.c_str(), "user.org.example.note", value.data(), value.size(), 0) != 0 ||
      setxattr((root + "/folder 3/file 5").c_str(), "user.com.apple.ResourceFork", fork.data(), fork.size(), 0) != 0)
    throw std::runtime_error("setxattr");
  return root;
}

std::string Populated(const TempDir& dir, VolumeKind kind, bool rich, unsigned fragment,
                      unsigned long long bytes = 12ull << 20) {
  const std::string root = HostTree(dir, rich);
  const std::string image = dir / "base.img";
  MakeVolume(image, {.kind = kind, .sizeBytes = bytes, .blockSize = 512, .name = "Rescue"});
  std::vector<std::string> args = {"populate", image, root};
  if (fragment) args.insert(args.end(), {"--fragment", std::to_string(fragment)});
  const CommandResult r = RunHfsFixture(args);
  if (r.exitCode != 0) throw std::runtime_error("populate: " + r.err);
  return image;
}

uint32_t FreeBlocks(const std::string& image) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(1024 + 48);
  unsigned char b[4] = {};
  in.read(reinterpret_cast<char*>(b), 4);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// A populated volume with a filler file that takes every free block.
std::string FullVolume(const TempDir& dir) {
  const std::string root = HostTree(dir, false);
  const std::string image = dir / "base.img";
  const auto make = [&](uint64_t fillerBytes) {
    unlink(image.c_str());
    MakeVolume(image, {.kind = VolumeKind::Plain, .sizeBytes = 4ull << 20, .blockSize = 512, .name = "Full"});
    if (fillerBytes) SeededFile(root + "/filler", fillerBytes, 999);
    else unlink((root + "/filler").c_str());
    return RunHfsFixture({"populate", image, root}).exitCode == 0;
  };
  if (!make(0)) throw std::runtime_error("populate of the full volume's tree failed");
  int64_t blocks = FreeBlocks(image);
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!make(uint64_t(blocks) * 512)) {
      --blocks;
      continue;
    }
    const uint32_t left = FreeBlocks(image);
    if (left == 0) return image;
    blocks += left;
  }
  throw std::runtime_error("could not fill the volume to its last block");
}

// A volume made by another tool, full to its last block or nearly (2 KiB blocks, an extents
// file of one node): xorriso's HFS Plus side of a hybrid image, 1,560 items, taken out of the
// image's partition map into an image of its own.
std::string XorrisoVolume(const TempDir& dir) {
  const std::string root = dir / "xtree";
  Folder(root);
  int seed = 0;
  for (int f = 0; f < 30; ++f) {
    const std::string folder = root + "/folder " + std::to_string(f);
    Folder(folder);
    for (int i = 0; i < 51; ++i)
      SeededFile(folder + "/file " + std::to_string(i), size_t((i * 977 + f * 131) % 6000) + 1, ++seed);
  }
  const std::string hybrid = dir / "hybrid.iso";
  const CommandResult made = RunCommand({"xorriso", "-as", "mkisofs", "-quiet", "-hfsplus", "-o", hybrid, root});
  if (made.exitCode != 0) throw std::runtime_error("xorriso: " + made.err);
  const std::string bytes = ReadFileBytes(hybrid);
  // The HFS Plus volume header lies 1 KiB into the volume, on a 512-byte boundary.
  for (size_t at = 1024; at + 512 <= bytes.size(); at += 512) {
    const auto* h = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    if (!(h[0] == 'H' && h[1] == '+' && h[2] == 0 && h[3] == 4)) continue;
    const uint64_t blockSize = uint64_t(h[40]) << 24 | uint64_t(h[41]) << 16 | uint64_t(h[42]) << 8 | h[43];
    const uint64_t blocks = uint64_t(h[44]) << 24 | uint64_t(h[45]) << 16 | uint64_t(h[46]) << 8 | h[47];
    const size_t start = at - 1024;
    if (blockSize == 0 || start + blockSize * blocks > bytes.size()) break;
    const std::string image = dir / "base.img";
    std::ofstream(image, std::ios::binary) << bytes.substr(start, blockSize * blocks);
    unlink(hybrid.c_str());
    return image;
  }
  throw std::runtime_error("no HFS Plus volume in xorriso's image");
}

}  // namespace

const char* RescueBaseName(RescueBase base) {
  switch (base) {
    case RescueBase::MacMade: return "MacMade";
    case RescueBase::Populated: return "Populated";
    case RescueBase::DirLinks: return "DirLinks";
    case RescueBase::Journaled: return "Journaled";
    case RescueBase::Full: return "Full";
    case RescueBase::HFSX: return "HFSX";
    case RescueBase::Wrapped: return "Wrapped";
    case RescueBase::XorrisoFull: return "XorrisoFull";
  }
  return "?";
}

std::string MakeRescueBase(RescueBase base, const TempDir& dir) {
  switch (base) {
    case RescueBase::MacMade: {
      const std::string unpacked = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
      const std::string image = dir / "base.img";
      if (rename(unpacked.c_str(), image.c_str()) != 0) throw std::runtime_error("rename");
      return image;
    }
    case RescueBase::Populated: return Populated(dir, VolumeKind::Plain, true, 1, 6ull << 20);
    case RescueBase::DirLinks: {
      LinkedItems items;
      return MakeLinkedVolume(dir, 2, &items);
    }
    case RescueBase::Journaled: return Populated(dir, VolumeKind::Journaled, false, 0);
    case RescueBase::Full: return FullVolume(dir);
    case RescueBase::HFSX: return Populated(dir, VolumeKind::CaseSensitive, true, 0, 6ull << 20);
    case RescueBase::Wrapped: {
      const std::string image = dir / "base.img";
      MakeVolume(image, {.kind = VolumeKind::Wrapped, .sizeBytes = 8ull << 20, .name = "Wrapped"});
      return image;
    }
    case RescueBase::XorrisoFull: return XorrisoVolume(dir);
  }
  throw std::runtime_error("unknown base");
}

namespace {

// The report entries and folder names the summary of a run gives.
RescueRun ReadRun(CommandResult run) {
  RescueRun out;
  out.run = std::move(run);
  std::istringstream lines(out.run.out);
  const auto folderOf = [](const std::string& line, const std::string& head, std::string* name) {
    if (line.rfind(head, 0) != 0) return;
    const size_t end = line.find('"', head.size());
    if (end != std::string::npos) *name = line.substr(head.size(), end - head.size());
  };
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  report: ", 0) == 0) out.reports.push_back(line.substr(10));
    folderOf(line, "  rescued items: in \"", &out.rescuedFolder);
    folderOf(line, "  damaged items: in \"", &out.damagedFolder);
  }
  return out;
}

}  // namespace

RescueRun RunRebuild(const std::string& image, const std::vector<std::string>& extra) {
  std::vector<std::string> args = HurriedClient(ClientMode::Rebuild);
  args.push_back(image);
  args.insert(args.end(), extra.begin(), extra.end());
  return ReadRun(RunCommand(args, {}, 300));
}

RescueRun RebuildImage(const std::string& image, const std::vector<std::string>& extra) {
  return ReadRun(RebuildImageInProcess(image, extra));
}

std::vector<std::string> CompareWithOriginal(const std::string& original, const std::string& rebuilt,
                                             const std::set<uint32_t>& lost, const RescueRun& run) {
  std::vector<std::string> problems;
  const std::vector<FlsEntry> before = Fls(original), after = Fls(rebuilt);
  std::map<std::string, const FlsEntry*> byPath;
  std::multimap<std::string, const FlsEntry*> byName;
  const auto nameOf = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  for (const FlsEntry& e : after) {
    if (e.deleted) continue;
    byPath[e.path] = &e;
    byName.emplace(nameOf(e.path), &e);
  }
  // Bytes are compared for up to kSampledFiles regular files spread over the volume (every one
  // on the small volumes): a read of each of thousands would make the suite slow.
  constexpr size_t kSampledFiles = 40;
  size_t files = 0;
  for (const FlsEntry& e : before) files += e.type == "r/r" ? 1 : 0;
  const size_t stride = files > kSampledFiles ? files / kSampledFiles : 1;
  size_t fileIndex = 0;
  // The sampled files' bytes are read by icat in one batch for each image after the walk; a
  // problem found meanwhile keeps its place in the list by an empty line of its own.
  std::vector<uint64_t> originalIDs, rebuiltIDs;
  std::vector<std::pair<size_t, std::string>> compared;  // problem line, the rebuilt item's path
  for (const FlsEntry& e : before) {
    // The special files ($CatalogFile, …) are the rebuild's own; the volume's private folders
    // hold what links point at and come back through their links.
    if (e.deleted || e.path.empty() || e.path[0] == '$' || e.path.find("HFS+ Private") != std::string::npos ||
        e.path.find('\r') != std::string::npos || lost.count(uint32_t(e.inode)))
      continue;
    const FlsEntry* found = nullptr;
    bool damaged = false;
    if (auto it = byPath.find(e.path); it != byPath.end() && it->second->type == e.type) found = it->second;
    for (const std::string& folder : {run.rescuedFolder, run.damagedFolder}) {
      if (found || folder.empty()) continue;
      const auto [first, last] = byName.equal_range(nameOf(e.path));
      for (auto it = first; it != last && !found; ++it)
        if (it->second->type == e.type && it->second->path.find(folder) != std::string::npos) found = it->second;
      damaged = found && folder == run.damagedFolder;
    }
    if (!found) {
      problems.push_back("missing " + e.type + " " + e.path + " (" + std::to_string(e.inode) + ")");
      continue;
    }
    if (e.type == "r/r" && fileIndex++ % stride == 0 && !damaged) {
      originalIDs.push_back(e.inode);
      rebuiltIDs.push_back(found->inode);
      compared.push_back({problems.size(), found->path});
      problems.emplace_back();
    }
  }
  const std::vector<IcatRead> was = IcatMany(original, originalIDs), is = IcatMany(rebuilt, rebuiltIDs);
  for (size_t i = 0; i < compared.size(); ++i) {
    if (!was[i].ok) throw std::runtime_error("icat failed: " + was[i].error);
    if (!is[i].ok) throw std::runtime_error("icat failed: " + is[i].error);
    if (was[i].bytes != is[i].bytes) problems[compared[i].first] = "other bytes in " + compared[i].second;
  }
  problems.erase(std::remove(problems.begin(), problems.end(), std::string()), problems.end());
  return problems;
}

}  // namespace bwtest
