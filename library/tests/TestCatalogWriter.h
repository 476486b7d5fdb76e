// Test-only catalog writer: makes a fresh HFS Plus (or HFSX) volume with mkfs.hfsplus, sized so
// that its catalog file holds the names, and replaces the catalog with one whose root folder
// holds an empty file per name, written in exactly the order given: packed leaf nodes, index
// nodes above them, the header node with its map bits, file and thread records, and the
// volume header's counts. It lets fsck.hfsplus judge a key order independently of the B-tree
// engine; a catalog written out of order is written as given, for the judge to find.
#pragma once
#include <string>
#include <vector>

namespace bwtest {

struct RootFilesVolume {
  bool caseSensitive = false;        // HFSX with binary key order
  std::vector<std::u16string> names;  // file names in the order their records are written
};

// Writes the volume image at path; throws when a tool fails or the records do not fit.
void MakeVolumeWithRootFiles(const std::string& path, const RootFilesVolume& volume);

}  // namespace bwtest
