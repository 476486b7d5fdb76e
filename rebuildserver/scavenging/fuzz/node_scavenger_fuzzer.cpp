// Fuzz target of the node scavengers' checks of nodes read from a damaged disk. The first six
// bytes pick the volume kind (byte 1, bit 0: HFS Plus), the node size (byte 2), options (byte 3)
// and the node count (bytes 4 and 5), as the node swap target's seeds do; the rest is the node
// as read.
// Every check, the descriptor re-interpretation, the record bounds and the record salvage
// (catalog, extents and attributes) must stay inside the node (the node and every tail of it
// live in heap blocks of their exact size) and end on any input.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "AttributeRecordRules.h"
#include "CatNodeScavengerClass.h"
#include "ExtentRecordRules.h"
#include "PaddedKeys.h"
#include "SalvagedRecords.h"
#include "ScavengerStatusCodes.h"
#include "core/ByteOrder.h"
#include "core/ProgressUpdater.h"

namespace {

class QuietProgress : public ProgressUpdaterClass {
 public:
  void SetStepCount(uint32_t) override {}
  void AddSteps(uint32_t) override {}
  void SetDeterminate(uint8_t) override {}
  void Idle() override {}
};

// A heap copy of exactly length bytes, so that any read past them is caught.
std::unique_ptr<uint8_t[]> Exact(const uint8_t* bytes, size_t length) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[length == 0 ? 1 : length]);
  if (length != 0) std::memcpy(copy.get(), bytes, length);
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuietProgress progress;
  if (size < 6) return 0;
  const bool hfsPlus = data[1] & 0x01;
  const uint32_t nodeSize = 512u << (data[2] % 7);
  const uint32_t nodeCount = (uint32_t(data[4]) << 8) | data[5];
  const uint8_t options = data[3];   // bit 0: leave out hard-link items; bit 1: node 0; bits 2-4: a type
  data += 6;
  size -= 6;

  // One scavenger for every input, set up anew each time (its duplicate filter is kept).
  static DiskFileIOClass file;
  static VolumeInfoBlock header{};
  static CatNodeScavengerClass scavenger;
  StoreU16(header.bytes, hfsPlus ? 0x482B : 0x4244);
  GrowableBuffer* threads = nullptr;
  scavenger.Init(65536, 4096, 131072, &file, uint64_t(nodeSize) * nodeCount, &header, &threads, options & 1);

  std::vector<uint8_t> bytes(nodeSize, 0);
  std::memcpy(bytes.data(), data, size < nodeSize ? size : nodeSize);
  auto node = Exact(bytes.data(), nodeSize);

  // The record salvage of the node's raw bytes, into real lists.
  // Small pools: a run makes few entries.
  QFList* lists[4] = {NewRecordList(1), NewRecordList(1), NewRecordList(1), NewRecordList(1)};
  uint32_t recovered = 0;
  scavenger.SalvageNodeWithGeometry(node.get(), false, nodeSize, nodeCount, 0, lists[0], lists[1], lists[2], lists[3],
                                    &recovered);
  // Each place a record may start, with only the room left behind it.
  for (uint32_t at = 14; at + 2 < nodeSize; at += (nodeSize / 16) & ~1u) {
    const uint32_t room = nodeSize - at;
    auto tail = Exact(node.get() + at, room);
    SalvagedRecord record;
    scavenger.SalvageCatalogRecord(tail.get(), LoadU16(node.get() + at) % (room + 1), room, false, &record);
    scavenger.GuessRecordAt(tail.get(), 0, room);
    // The extents and attributes salvage of the same bytes, on a small volume.
    const ExtentRuleVolume extentVolume{hfsPlus, 4096, 4096};
    SalvagedExtentRecord extentRecord;
    SalvageExtentRecord(extentVolume, tail.get(), LoadU16(node.get() + at) % (room + 1), room, &extentRecord);
    if (hfsPlus) {
      const AttributeRuleVolume attributeVolume{4096, 4096, MaxInlineAttributeSize(nodeSize)};
      std::vector<uint8_t> scratch;
      SalvagedAttrRecord attributeRecord;
      SalvageAttrRecord(attributeVolume, tail.get(), LoadU16(node.get() + at) % (room + 1), room, &scratch,
                        &attributeRecord);
    }
    if (room >= 8) {
      std::vector<uint8_t> key(tail.get(), tail.get() + (room < 520 ? room : 520));
      scavenger.RepairCatalogKey(key.data(), int16_t((options >> 2) % 5), uint32_t(key.size()) & ~1u);
    }
  }

  // The descriptor re-interpretation, then the checks on what it accepted (host order).
  const StatusCode repaired = scavenger.TryRepairNode(node.get(), nodeCount, 16, nodeSize, (options & 2) != 0);
  if (repaired == 0) {
    scavenger.ValidateNode(node.get(), nodeSize, nodeCount);
    scavenger.IsLeafNodeWithGeometry(node.get(), nodeSize, nodeCount, true);
    scavenger.IsLeafNodeWithGeometry(node.get(), nodeSize, nodeCount, false);
    scavenger.IsIndexNodeWithGeometry(node.get(), nodeSize, nodeCount, true);
    scavenger.IsIndexNodeWithGeometry(node.get(), nodeSize, nodeCount, false);
    bool binary = false, folded = false;
    if (nodeSize == scavenger.NodeSize()) {
      scavenger.KeysInOrder(node.get(), &binary, &folded);
      // The root's thread key (length 6, parent 1, no name) in host order, as the node is now,
      // in a buffer as large as any key the scavenger compares: the search reads as many bytes
      // as the key's own length field says.
      uint8_t key[kMaxComparedKeyBytes] = {};
      StoreU16(key, 6);
      StoreU32(key + 2, 1);
      uint32_t index = 0;
      bool searched = false;
      scavenger.SearchNode(node.get(), key, &index, &searched);
    }
    // The free space behind the last record, as the harvest salvages it.
    scavenger.SalvageNodeWithGeometry(node.get(), true, nodeSize, nodeCount, LoadU16(node.get() + 10), lists[0],
                                      lists[1], lists[2], lists[3], &recovered);
  } else {
    scavenger.ValidateNode(node.get(), nodeSize, nodeCount);
  }
  // Record bounds at the scavenger's own node size.
  if (nodeSize == scavenger.NodeSize()) {
    for (uint32_t i = 0; i < 2000; ++i) {
      uint32_t start = 0, end = 0;
      if (scavenger.GetRecordBounds(node.get(), i, 2, &start, &end) == kScavRecordIndexRange) break;
      if (start > nodeSize || end > nodeSize) __builtin_trap();
    }
  }
  for (QFList* list : lists) DeleteRecordList(list);
  delete threads;
  return 0;
}
