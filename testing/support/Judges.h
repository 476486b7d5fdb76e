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

struct IcatRead {
  bool ok = false;          // icat would have read it (exit 0)
  std::string bytes;        // what it wrote
  std::string error;        // why not, when not ok
};
// icat of many items of one volume: each item as icat takes it ("22", "20-4353"), read by the
// library call icat makes, in one process for all of them (bwicat) instead of one icat each.
// An item that reads for longer than timeoutSeconds is not ok, and the items after it are
// still read. The results come in the order of the items.
std::vector<IcatRead> IcatMany(const std::string& image, const std::vector<std::string>& items,
                               uint64_t sectorOffset = 0, int timeoutSeconds = 120);
std::vector<IcatRead> IcatMany(const std::string& image, const std::vector<uint64_t>& cnids,
                               uint64_t sectorOffset = 0, int timeoutSeconds = 120);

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
