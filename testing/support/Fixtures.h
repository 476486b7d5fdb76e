// The real volumes made by macOS that the tests read (unpacked into a test's own folder).
#pragma once
#include <string>
#include <vector>

#include "TempDir.h"

namespace bwtest {

struct MacImage {
  std::string name;           // file name without ".xz", e.g. "hfsp-small.img"
  std::string archive;        // path of the .xz archive in the fixtures folder
  std::string listing;        // stored `fls -r -p` listing (may be .xz); empty when none
  bool journaled = false;
  bool caseSensitive = false; // HFSX with binary key compare
};

// Folder of the Mac-made images (BRINDLEWICK_FIXTURES overrides the build's setting).
std::string FixturesDir();
// Every Mac-made raw volume image.
std::vector<MacImage> MacMadeImages();
// One of them by name ("hfsp-many2.img"); throws when unknown.
MacImage MacMadeImage(const std::string& name);
// Unpacks the image into dir and returns the raw image path. The shared copy is never written.
std::string UnpackImage(const MacImage& image, const TempDir& dir);
// The stored listing's lines, without its comment lines.
std::vector<std::string> StoredListing(const MacImage& image);

}  // namespace bwtest
