// Resource forks in the published Resource Manager layout.
#include "ResourceForks.h"

#include <algorithm>

#include "core/ByteOrder.h"

namespace bwtest {

void ResourceForkParts::SetHeader(uint32_t d, uint32_t m, uint32_t dl, uint32_t ml, bool copyToo) {
  for (size_t at : copyToo ? std::vector<size_t>{0, mapOffset} : std::vector<size_t>{0}) {
    StoreBE32(At(at), d);
    StoreBE32(At(at + 4), m);
    StoreBE32(At(at + 8), dl);
    StoreBE32(At(at + 12), ml);
  }
}

ResourceForkParts BuildResourceFork(const std::vector<Resource>& resources, bool mapFirst) {
  std::vector<uint32_t> types;
  for (const Resource& r : resources)
    if (std::find(types.begin(), types.end(), r.type) == types.end()) types.push_back(r.type);
  std::string data, names, typeList(2 + 8 * types.size(), '\0'), refs;
  auto* tl = reinterpret_cast<uint8_t*>(typeList.data());
  StoreBE16(tl, uint16_t(types.size() - 1));
  for (size_t t = 0; t < types.size(); ++t) {
    const size_t firstRef = refs.size();
    uint16_t count = 0;
    for (const Resource& r : resources) {
      if (r.type != types[t]) continue;
      std::string ref(12, '\0');
      auto* e = reinterpret_cast<uint8_t*>(ref.data());
      StoreBE16(e, uint16_t(r.id));
      StoreBE16(e + 2, r.name.empty() ? 0xFFFF : uint16_t(names.size()));
      StoreBE32(e + 4, uint32_t(data.size()));
      if (!r.name.empty()) names += char(r.name.size()) + r.name;
      std::string length(4, '\0');
      StoreBE32(reinterpret_cast<uint8_t*>(length.data()), uint32_t(r.data.size()));
      data += length + r.data;
      refs += ref;
      ++count;
    }
    StoreBE32(tl + 2 + 8 * t, types[t]);
    StoreBE16(tl + 6 + 8 * t, uint16_t(count - 1));
    StoreBE16(tl + 8 + 8 * t, uint16_t(typeList.size() + firstRef));
  }
  std::string map(28, '\0');
  StoreBE16(reinterpret_cast<uint8_t*>(&map[24]), 28);
  StoreBE16(reinterpret_cast<uint8_t*>(&map[26]), uint16_t(28 + typeList.size() + refs.size()));
  map += typeList + refs + names;

  ResourceForkParts f;
  f.dataLength = uint32_t(data.size());
  f.mapLength = uint32_t(map.size());
  f.dataOffset = mapFirst ? 256 + f.mapLength : 256;
  f.mapOffset = mapFirst ? 256 : 256 + f.dataLength;
  f.bytes = std::string(256, '\0');
  f.bytes += mapFirst ? map + data : data + map;
  f.typeList = f.mapOffset + 28;
  f.refLists = f.typeList + typeList.size();
  f.nameList = f.refLists + refs.size();
  f.SetHeader(f.dataOffset, f.mapOffset, f.dataLength, f.mapLength);
  return f;
}

}  // namespace bwtest
