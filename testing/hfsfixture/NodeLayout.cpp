// Reading B-tree nodes in disk order without trusting them.
#include "NodeLayout.h"

#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"

namespace hfsfixture {

// Decodes raw B-tree nodes in big-endian order, checking lengths and offsets before following
// them. ParseNode turns the offset table into byte ranges, and IndexChild and DescribeLeafRecord
// take such a range and use KeySize to find where the key ends and the data begins. KeySize only
// computes a length from the key's first bytes, so its callers compare the result with the
// record's end. A classic HFS length byte of 6 or 7 gives 8, while an HFS Plus length of 6 gives 2
// + 6 = 8 without rounding.
uint32_t KeySize(const uint8_t* record, bool isHFSPlus) {
  if (isHFSPlus) return 2u + LoadBE16(record);
  return (1u + record[0] + 1u) & ~1u;
}

std::optional<ParsedNode> ParseNode(const std::vector<uint8_t>& node) {
  const size_t size = node.size();
  // This comes first so that the fixed descriptor fields below are known to lie inside the node.
  if (size < 512) return std::nullopt;
  ParsedNode parsed;
  parsed.fLink = LoadBE32(node.data() + btnode::kFLink);
  parsed.bLink = LoadBE32(node.data() + btnode::kBLink);
  parsed.kind = int8_t(node[btnode::kKind]);
  parsed.height = node[btnode::kHeight];
  // Kinds are signed: a leaf is stored as 0xFF and must be read as -1 for this range test to
  // accept it.
  if (parsed.kind < btnode::kLeafNode || parsed.kind > btnode::kMapNode) return std::nullopt;
  const uint32_t count = LoadBE16(node.data() + btnode::kNumRecords);
  // The table holds count + 1 entries (the last one points at the free space).
  if (btnode::kDescriptorSize + 2 * (size_t(count) + 1) > size) return std::nullopt;
  const size_t tableStart = size - 2 * (size_t(count) + 1);
  // The table grows backwards from the node's end: entry 0 is in the last two bytes, entry 1 in
  // the two before them.
  auto entry = [&](uint32_t i) -> uint32_t { return LoadBE16(node.data() + size - 2 * (size_t(i) + 1)); };
  if (entry(0) != btnode::kDescriptorSize) return std::nullopt;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t start = entry(i), end = entry(i + 1);
    // Entry 0 is the end of the descriptor and each entry must exceed the one before, so no record
    // is empty, overlaps another or reaches into the table. A node with no records skips the loop
    // and gives an empty list.
    if (end <= start || end > tableStart) return std::nullopt;
    parsed.records.push_back({start, end});
  }
  return parsed;
}

uint32_t IndexChild(const std::vector<uint8_t>& node, const NodeRecord& record, bool isHFSPlus) {
  const uint32_t keySize = (KeySize(node.data() + record.start, isHFSPlus) + 1) & ~1u;
  // The child number follows the key, padded to an even length. An 8-byte key needs a record of at
  // least 12 bytes. 0 can stand for failure because node 0 is the header node and no index record
  // points at it.
  if (record.start + keySize + 4 > record.end) return 0;
  return LoadBE32(node.data() + record.start + keySize);
}

namespace {

// keySize covers at least the length field and the parent ID.
std::string CatalogRecord(const uint8_t* key, const uint8_t* data, uint32_t dataSize, bool isHFSPlus) {
  if (isHFSPlus) {
    if (dataSize < 2) return {};
    const int16_t type = int16_t(LoadBE16(data));
    const uint32_t keyParent = LoadBE32(key + hfskey::kPlusCatParentID);
    // The length is tested before the ID is read. A record that is too short falls through to the
    // empty string, and DescribeLeafRecord then names it by its position.
    if (type == hfspluscat::kFolderRecord && dataSize >= hfspluscat::kFolderRecordSize)
      return "cnid " + std::to_string(LoadBE32(data + hfspluscat::kFolderID)) + " folder";
    if (type == hfspluscat::kFileRecord && dataSize >= hfspluscat::kFileRecordSize)
      return "cnid " + std::to_string(LoadBE32(data + hfspluscat::kFileID)) + " file";
    // A thread's key holds the item's own CNID in the parent ID field, so the number comes from
    // the key and the data needs only its type.
    if (type == hfspluscat::kFolderThreadRecord) return "cnid " + std::to_string(keyParent) + " folder-thread";
    if (type == hfspluscat::kFileThreadRecord) return "cnid " + std::to_string(keyParent) + " file-thread";
    return {};
  }
  if (dataSize < 2) return {};
  // Classic HFS keeps the type in the first byte alone. Masking drops the second, so bytes 02 5A
  // give 0x0200.
  const uint16_t type = LoadBE16(data) & 0xFF00;
  const uint32_t keyParent = LoadBE32(key + hfskey::kHFSCatParentID);
  if (type == hfscat::kFolderRecord && dataSize >= hfscat::kFolderRecordSize)
    return "cnid " + std::to_string(LoadBE32(data + hfscat::kFolderID)) + " folder";
  if (type == hfscat::kFileRecord && dataSize >= hfscat::kFileRecordSize)
    return "cnid " + std::to_string(LoadBE32(data + hfscat::kFileNumber)) + " file";
  if (type == hfscat::kFolderThreadRecord) return "cnid " + std::to_string(keyParent) + " folder-thread";
  if (type == hfscat::kFileThreadRecord) return "cnid " + std::to_string(keyParent) + " file-thread";
  return {};
}

}  // namespace

std::string DescribeLeafRecord(TreeFile file, const std::vector<uint8_t>& node, const NodeRecord& record,
                               bool isHFSPlus, uint32_t nodeNumber) {
  const uint8_t* key = node.data() + record.start;
  const uint32_t keySize = KeySize(key, isHFSPlus);
  std::string text;
  // This also keeps the dataSize subtraction below from wrapping when a key claims to be longer
  // than its record.
  if (keySize <= record.end - record.start) {
    const uint8_t* data = key + keySize;
    const uint32_t dataSize = record.end - record.start - keySize;
    switch (file) {
      case TreeFile::Catalog:
        // One bound serves both formats, as the parent ID ends at byte 6 in either key.
        if (keySize >= hfskey::kPlusCatParentID + 4) text = CatalogRecord(key, data, dataSize, isHFSPlus);
        break;
      case TreeFile::Extents:
        if (isHFSPlus && keySize == hfskey::kPlusExtKeySize) {
          text = "extents cnid " + std::to_string(LoadBE32(key + hfskey::kPlusExtFileID)) + " fork " +
                 (key[hfskey::kPlusExtForkType] == 0xFF ? "rsrc" : "data") + " start " +
                 std::to_string(LoadBE32(key + hfskey::kPlusExtStartBlock));
        } else if (!isHFSPlus && keySize == hfskey::kHFSExtKeySize) {
          text = "extents cnid " + std::to_string(LoadBE32(key + hfskey::kHFSExtFileID)) + " fork " +
                 (key[hfskey::kHFSExtForkType] == 0xFF ? "rsrc" : "data") + " start " +
                 std::to_string(LoadBE16(key + hfskey::kHFSExtStartBlock));
        }
        break;
      case TreeFile::Attributes:
        // u16 key length, u16 pad, u32 file ID, ...
        if (keySize >= 8) text = "attribute cnid " + std::to_string(LoadBE32(key + 4));
        break;
    }
  }
  // Reached with no text for a key that does not fit, an unknown record type, or a key of
  // unexpected size.
  if (text.empty())
    text = "record of " + std::string(TreeFileName(file)) + " node " + std::to_string(nodeNumber) + " at byte " +
           std::to_string(record.start);
  return text;
}

// The fields are returned as stored, with no plausibility check. The node must be long enough to
// hold the header record.
TreeHeader ReadTreeHeader(const std::vector<uint8_t>& node) {
  const uint8_t* n = node.data();
  TreeHeader t;
  t.depth = LoadBE16(n + bthdr::kTreeDepth);
  t.rootNode = LoadBE32(n + bthdr::kRootNode);
  t.leafRecords = LoadBE32(n + bthdr::kLeafRecords);
  t.firstLeaf = LoadBE32(n + bthdr::kFirstLeafNode);
  t.lastLeaf = LoadBE32(n + bthdr::kLastLeafNode);
  t.nodeSize = LoadBE16(n + bthdr::kNodeSize);
  t.totalNodes = LoadBE32(n + bthdr::kTotalNodes);
  return t;
}

}  // namespace hfsfixture
