// Fresh volume images made by Debian's own tools (hfsprogs and hfsutils).
#pragma once
#include <string>
#include <vector>

#include "SkipReasons.h"

namespace bwtest {

enum class VolumeKind {
  Plain,          // HFS Plus
  Journaled,      // HFS Plus with a journal (mkfs.hfsplus -J)
  CaseSensitive,  // HFSX (mkfs.hfsplus -s)
  JournaledCaseSensitive,
  Wrapped,        // HFS Plus inside an HFS wrapper (mkfs.hfsplus -w)
  ClassicHFS,     // HFS (mkfs.hfsplus -h)
};

struct VolumeSpec {
  VolumeKind kind = VolumeKind::Plain;
  unsigned long long sizeBytes = 32ull << 20;
  unsigned blockSize = 0;   // 0: the tool's default; mkfs.hfsplus crashes above 16384
  std::string name = "Test";
};

// Makes the image file at path with mkfs.hfsplus; throws with the tool's message on failure.
void MakeVolume(const std::string& path, const VolumeSpec& spec);

// One item to put on a classic HFS volume with hfsutils.
struct HfsItem {
  std::string path;      // HFS path with ':' separators, relative to the root ("Folder:File")
  bool folder = false;
  std::string data;      // data fork of a file
};

// Makes a classic HFS volume with hformat and fills it with hmkdir and hcopy.
void MakeClassicHFSWithFiles(const std::string& path, unsigned long long sizeBytes,
                             const std::string& name, const std::vector<HfsItem>& items);

// Whether the tools above are installed; *why starts with the skip reason kSkipNeedsVolumeTools.
bool HaveVolumeTools(std::string* why);

}  // namespace bwtest

// Skips the running test when the volume tools above are not installed.
#define BW_SKIP_WITHOUT_VOLUME_TOOLS()                              \
  do {                                                              \
    std::string bwWhyNoTools_;                                      \
    if (!::bwtest::HaveVolumeTools(&bwWhyNoTools_))                 \
      GTEST_SKIP() << bwWhyNoTools_;                                \
  } while (0)
