// The base volumes of the rescue suite, and what a rescue run is judged by: volumes of every
// kind the rebuild meets (Mac-made, populated with deep trees, file hard links, attributes,
// resource forks and fragmented files, directory hard links, journaled, full, HFSX, wrapped,
// and a full one made by xorriso), `bwclient rebuild`'s conversation run on one, and the comparison of The Sleuth Kit's view of a rebuilt
// volume with the undamaged original.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Subprocess.h"
#include "TempDir.h"

namespace bwtest {

enum class RescueBase { MacMade, Populated, DirLinks, Journaled, Full, HFSX, Wrapped, XorrisoFull };

const char* RescueBaseName(RescueBase base);
// Makes the base volume's image in dir (a fresh image each call).
std::string MakeRescueBase(RescueBase base, const TempDir& dir);

struct RescueRun {
  CommandResult run;
  std::vector<std::string> reports;  // the text of each "report:" line
  std::string rescuedFolder;         // the name the summary gives, empty when none
  std::string damagedFolder;         // likewise
};
// `bwclient rebuild TARGET [extra]` through the test server program, with the server's
// runtime folder of the test: the image goes on a loop device.
RescueRun RunRebuild(const std::string& image, const std::vector<std::string>& extra = {});
// The same conversation held in this process with a server of this process whose session
// works on the image file itself (run.err: the server's log).
RescueRun RebuildImage(const std::string& image, const std::vector<std::string>& extra = {});

// Every item of the original (The Sleuth Kit's view) that is not among `lost` must be on the
// rebuilt image with the same name, kind and data fork: at its own path, or, when a folder
// above it was lost, under the rescued folder; an item whose own record the damage changed may
// instead be under the damaged folder, where its bytes are not compared. The problems found,
// one a line.
std::vector<std::string> CompareWithOriginal(const std::string& original, const std::string& rebuilt,
                                             const std::set<uint32_t>& lost, const RescueRun& run);

}  // namespace bwtest
