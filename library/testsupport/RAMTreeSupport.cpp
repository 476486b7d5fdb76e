// Helpers of the in-memory tree tests.
#include "RAMTreeSupport.h"

#include <cstring>

#include "core/ByteOrder.h"

namespace bwtest {

// Drives trees through their class interface, with keys built as byte strings in the ID layout,
// and reads back what they hold. Walk gathers records in key order by stepping GetRecord, while
// HostNodeOf and StoredBytes go beneath the interface to the storage itself. Storage may lie in
// separate pieces, so both ask GetStorageAt how far each piece runs. CheckRAMTree feeds HostNodeOf
// to the structural checker.
std::string IDKeyBytes(bool bigKeys, uint32_t id, uint32_t filler) {
  BTreeIterator it;
  MakeIDKey(&it, bigKeys, id, filler);
  const uint32_t field = bigKeys ? 2 : 1;
  return std::string(reinterpret_cast<const char*>(it.key), field + 4 + filler);
}

std::string RecordData(uint32_t id, uint32_t version, uint32_t size) {
  // An odd size loses one byte: 7 gives 6. The version shifts the bytes, so replaced data can be
  // told from the old.
  std::string data(size & ~1u, '\0');
  for (uint32_t i = 0; i < data.size(); ++i) data[i] = char((id * 31 + version * 7 + i) & 0xFF);
  return data;
}

StatusCode CreateIDTree(RAMBTreeClass& tree, uint32_t nodeSize, uint32_t initialNodes,
                        const StorageOptions& o, NodeCheckProc nodeCheck) {
  // With a maximum key length of 40 and 4 bytes taken by the ID, up to 36 filler bytes fit.
  return tree.CreateInMemory(nodeSize, 40, kBTBigKeysMask | kBTVariableIndexKeysMask, 0, initialNodes, 0, 0,
                             CompareIDKeysBig, o.initialSize, o.growSize, o.separateBlocks, o.vmPages,
                             o.truncateWhileDeleting, o.minNodes, nodeCheck);
}

StatusCode InsertID(BTreeAbstractClass& tree, uint32_t id, const std::string& data, uint32_t filler) {
  const std::string key = IDKeyBytes(true, id, filler);
  return tree.InsertRecord(key.data(), data.data(), uint16_t(data.size()), nullptr);
}

StatusCode ReplaceID(BTreeAbstractClass& tree, uint32_t id, const std::string& data, uint32_t filler) {
  const std::string key = IDKeyBytes(true, id, filler);
  return tree.ReplaceRecord(key.data(), 0, data.data(), uint16_t(data.size()), nullptr);
}

StatusCode DeleteID(BTreeAbstractClass& tree, uint32_t id, uint32_t filler) {
  const std::string key = IDKeyBytes(true, id, filler);
  return tree.DeleteRecord(key.data());
}

namespace {

// The first call uses start to reach one end of the tree, and later calls use step to move one
// record from there.
std::vector<TreeRecord> Walk(BTreeAbstractClass& tree, int16_t start, int16_t step) {
  std::vector<TreeRecord> records;
  const BTreeControlBlock* btcb = tree.GetFCB()->fcbBTCBPtr;
  const uint32_t field = (btcb->attributes & kBTBigKeysMask) ? 2 : 1;
  std::vector<uint8_t> key(kBTreeMaxKeyBufferSize);
  std::string data(32768, '\0');
  uint16_t size = 0;
  StatusCode err = tree.GetRecord(start, key.data(), data.data(), uint16_t(data.size() - 1), &size, nullptr, nullptr);
  while (err == kNoErr) {
    // The key buffer is larger than the key, so the key's own length field decides how many bytes
    // are kept.
    const uint32_t length = field == 2 ? LoadU16(key.data()) : key[0];
    records.push_back({std::string(reinterpret_cast<const char*>(key.data()), field + length), data.substr(0, size)});
    err = tree.GetRecord(step, key.data(), data.data(), uint16_t(data.size() - 1), &size, nullptr, nullptr);
  }
  // Any other ending is added as an extra record, so a comparison with the expected records fails
  // and shows the status.
  if (err != kBTRecordNotFoundErr) records.push_back({"walk ended with " + std::to_string(err), ""});
  return records;
}

}  // namespace

std::vector<TreeRecord> WalkForward(BTreeAbstractClass& tree) { return Walk(tree, -0x7FFF, 1); }

std::vector<TreeRecord> WalkBackward(BTreeAbstractClass& tree) { return Walk(tree, 0x7FFF, -1); }

std::vector<uint8_t> HostNodeOf(RAMBTreeClass& tree, uint32_t n) {
  const uint32_t nodeSize = tree.GetNodeSize();
  std::vector<uint8_t> node(nodeSize);
  for (uint32_t done = 0; done < nodeSize;) {
    uint64_t contiguous = 0;
    const uint8_t* at = tree.GetStorageAt(uint64_t(n) * nodeSize + done, &contiguous);
    if (at == nullptr) return {};
    // A node may span pieces: with 4096-byte nodes and runs of 1024 bytes, it is gathered in four
    // copies. Storage that cannot be reached gives an empty node.
    const uint32_t take = uint32_t(std::min<uint64_t>(contiguous, nodeSize - done));
    std::memcpy(node.data() + done, at, take);
    done += take;
  }
  if (tree.GetNodeByteOrder() == kNodeByteOrderDisk) {
    // The conversion works on the gathered copy, so the tree's stored bytes stay in disk order.
    BlockDescriptor block;
    block.buffer = node.data();
    block.blockSize = nodeSize;
    block.blockNumber = n;
    if (tree.CallNodeCheck(&block, kNodeCheckToHost) != kNoErr) node.clear();
  }
  return node;
}

std::string StoredBytes(RAMBTreeClass& tree) {
  std::string bytes;
  const uint64_t end = tree.GetFCB()->fcbEOF;
  while (bytes.size() < end) {
    uint64_t contiguous = 0;
    const uint8_t* at = tree.GetStorageAt(bytes.size(), &contiguous);
    // Unreachable storage ends the loop early, and the result is then shorter than fcbEOF.
    if (at == nullptr) break;
    bytes.append(reinterpret_cast<const char*>(at), contiguous);
  }
  return bytes;
}

TreeReport CheckRAMTree(RAMBTreeClass& tree) {
  return CheckTree(tree, [&tree](uint32_t n) { return HostNodeOf(tree, n); });
}

}  // namespace bwtest
