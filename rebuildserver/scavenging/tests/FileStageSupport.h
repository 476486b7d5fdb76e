// What the file stage's tests share: HFS Plus file records with forks made field by field,
// scavenged file entries put into the lists in the order the stage meets them, the bitmap
// bits, and the report items a sink received for each file.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BuilderTestSupport.h"

namespace filestagetest {

using Extents = std::vector<BuilderExtent>;

// Sets an HFS Plus fork: its extents, total blocks (the extents' sum unless given) and logical
// size (the blocks' bytes unless given).
void SetFork(uint8_t* fork, uint32_t blockSize, const Extents& extents, int64_t logical = -1,
             int64_t totalBlocks = -1);
// An HFS Plus file record with the two forks.
std::vector<uint8_t> File(uint32_t cnid, uint32_t blockSize, const Extents& data, const Extents& resource = {});
// The extents of an HFS Plus fork's record.
Extents ForkExtents(const uint8_t* fork);

// One scavenged file for a list: key {parent, name}, record, confidence and repair flags.
struct ScavengedFile {
  uint32_t parent;
  std::u16string name;
  std::vector<uint8_t> record;
  uint16_t confidence = 6;
  uint16_t repairFlags = 0;
};
// Fills a list (made when null) so that the stage meets the files in the order given.
void FillList(QFList** list, const std::vector<ScavengedFile>& files);

bool BitSet(const DirectoryBuilderClass& b, uint64_t block);
// Every (report item, file ID) a sink received.
std::set<std::pair<uint32_t, uint32_t>> FileReports(const buildertest::RecordingSink& sink);

}  // namespace filestagetest
