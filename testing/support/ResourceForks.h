// Resource forks built in the published Resource Manager layout: resources grouped by type
// in the order given, with their names, the data and the map in either order, and where each
// part lies so that tests can damage one field at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bwtest {

struct Resource {
  uint32_t type;
  int16_t id;
  std::string data;
  std::string name;  // empty: none
};

// A resource fork and where its parts lie (byte offsets in the fork).
struct ResourceForkParts {
  std::string bytes;
  uint32_t dataOffset = 0, mapOffset = 0, dataLength = 0, mapLength = 0;
  size_t typeList = 0;   // the type count word
  size_t refLists = 0;
  size_t nameList = 0;
  uint8_t* At(size_t offset) { return reinterpret_cast<uint8_t*>(&bytes[offset]); }
  // Writes a header into the fork's first 16 bytes (and its map's copy when asked).
  void SetHeader(uint32_t d, uint32_t m, uint32_t dl, uint32_t ml, bool copyToo = true);
  size_t TypeEntry(size_t i) const { return typeList + 2 + 8 * i; }
  size_t RefEntry(size_t j) const { return refLists + 12 * j; }
};

// The fork of the resources: the data at 256 and the map after it, or with mapFirst the map
// at 256 and the data right after it; the header and the map's copy of it filled in.
ResourceForkParts BuildResourceFork(const std::vector<Resource>& resources, bool mapFirst = false);

}  // namespace bwtest
