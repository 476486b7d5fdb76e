// Independent judges of a volume: fsck.hfsplus, The Sleuth Kit and libfshfs.
// A test never judges a volume this project wrote with this project's own reader alone.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace bwtest {

struct FsckVerdict {
  bool ok = false;          // exit 0 and "appears to be OK"
  int exitCode = -1;
  std::string output;       // standard output and error together
};

// fsck.hfsplus -fn (never writes). Works for HFS Plus, HFSX and classic HFS.
FsckVerdict Fsck(const std::string& imageOrDevice);

struct FlsEntry {
  std::string type;         // "r/r", "d/d", "l/l", ...
  uint64_t inode = 0;       // the item's CNID
  std::string path;         // full path from the root, '/'-separated
  bool deleted = false;     // a "*" entry
};

// fls -r -p, raw lines (sectorOffset: -o for a volume inside a disk image).
std::vector<std::string> FlsLines(const std::string& image, uint64_t sectorOffset = 0);
// The same, parsed.
std::vector<FlsEntry> Fls(const std::string& image, uint64_t sectorOffset = 0);
FlsEntry ParseFlsLine(const std::string& line);
// icat: the data fork of the item with that CNID.
std::string Icat(const std::string& image, uint64_t cnid, uint64_t sectorOffset = 0);

// Classic HFS (which The Sleuth Kit cannot read): hfsutils' view of a volume.
// Every item as an HFS path (':'-separated, from the root), folders ending in ':'.
std::vector<std::string> HfsList(const std::string& image);
// The data fork of the file at the HFS path ("Folder:File").
std::string HfsCat(const std::string& image, const std::string& hfsPath);

struct FshfsResult {
  int exitCode = -1;
  std::string output;
};
// fshfsinfo: volume information as libfshfs reads it.
FshfsResult FshfsInfo(const std::string& image);

}  // namespace bwtest
