// Volume images with forks no Debian tool writes on its own, and each fork read back by an
// independent reader: classic HFS volumes whose files carry resource forks (written by hfsutils
// from MacBinary, optionally scattered over many extents), an HFS Plus volume placed inside the
// HFS wrapper of an mkfs.hfsplus image, The Sleuth Kit's view of data and resource forks, and
// paths written the way fls prints them.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bwtest {

// A classic HFS file made through MacBinary: its name and both forks.
struct MacBinaryFile {
  std::string name;
  std::string data;
  std::string rsrc;
};

// Makes a classic HFS volume of the given size holding the files at its root (hcopy -m); when
// fragment is set, the volume is first filled with small files and every other one deleted, so
// that the files written afterwards lie in many extents. Throws when a tool fails.
void MakeClassicHFSWithForks(const std::string& image, uint64_t sizeBytes, const std::vector<MacBinaryFile>& files,
                             bool fragment = false);
// The resource fork of a classic HFS file as hfsutils reads it (hcopy -m).
std::string HfsResourceFork(const std::string& image, const std::string& hfsPath);

// Puts the HFS Plus volume image inner into the wrapper image (made by mkfs.hfsplus -w) as its
// embedded volume: its bytes at the embedded extent's start, the extent cut to its size (a
// whole number of the wrapper's blocks). Returns the embedded volume's start sector.
uint64_t EmbedInWrapper(const std::string& wrapper, const std::string& inner);

// icat's view of a data fork. The Sleuth Kit refuses to read a file whose extended attribute is
// kept as fork data; istat must then show a data fork of 0 bytes, and the result is empty.
std::string TskDataFork(const std::string& image, uint64_t cnid);
// icat's view of a resource fork (attribute type 4353); empty when the file has none.
std::string TskResourceFork(const std::string& image, uint64_t cnid);
// Both forks of many files, read by icat in one batch: {data fork, resource fork} of each, as
// the two above give them.
std::vector<std::pair<std::string, std::string>> TskForks(const std::string& image, const std::vector<uint64_t>& cnids);

// A path as fls prints it: NUL (shown as U+2400 by the project's name conversion) and control
// characters become '^'.
std::string FlsForm(const std::string& path);

}  // namespace bwtest
