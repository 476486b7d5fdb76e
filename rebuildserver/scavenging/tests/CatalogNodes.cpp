// Test-only makers of catalog nodes in disk byte order.
#include "CatalogNodes.h"

#include <cstdio>
#include <stdexcept>

#include "hfs/HFSSwap.h"

namespace scvtest {

// The access through at() throws when the offset lies outside the buffer, so a wrong offset stops
// the test instead of writing past the end. The high byte goes first: 0x1234 is stored as 12 34.
void PutBE16(Bytes& b, size_t at, uint16_t v) {
  b.at(at) = uint8_t(v >> 8);
  b.at(at + 1) = uint8_t(v);
}
void PutBE32(Bytes& b, size_t at, uint32_t v) {
  PutBE16(b, at, uint16_t(v >> 16));
  PutBE16(b, at + 2, uint16_t(v));
}
uint16_t GetBE16(const Bytes& b, size_t at) { return uint16_t(b.at(at) << 8 | b.at(at + 1)); }
// The upper half is widened to 32 unsigned bits before the shift; as a plain int, a value such as
// 0xFFFF would overflow when shifted by 16.
uint32_t GetBE32(const Bytes& b, size_t at) { return uint32_t(GetBE16(b, at)) << 16 | GetBE16(b, at + 2); }

namespace {
Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
}  // namespace

// The length field excludes itself, so "Vol" makes a key of 14 bytes whose length says 12. Each
// character becomes one 16-bit unit, and the cast to uint8_t keeps bytes above 0x7F from being
// sign-extended. An empty name gives the 8-byte key used for threads.
Bytes PlusKey(uint32_t parent, const std::string& name) {
  Bytes k(8 + 2 * name.size(), 0);
  PutBE16(k, 0, uint16_t(6 + 2 * name.size()));
  PutBE32(k, 2, parent);
  PutBE16(k, 6, uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); ++i) PutBE16(k, 8 + 2 * i, uint8_t(name[i]));
  return k;
}

// The result is a whole leaf record, key first and data after it, as BuildNode expects. Fields not
// set here stay zero, including the folder's item count, whatever the catalog goes on to hold.
Bytes PlusFolder(uint32_t parent, const std::string& name, uint32_t folderID, uint32_t createDate,
                 uint32_t modifyDate) {
  Bytes d(88, 0);
  PutBE16(d, 0, 1);
  PutBE32(d, 8, folderID);
  PutBE32(d, 12, createDate);
  PutBE32(d, 16, modifyDate);
  PutBE32(d, 20, modifyDate);
  PutBE32(d, 24, modifyDate);
  PutBE16(d, 42, 040755);
  return Join(PlusKey(parent, name), d);
}

Bytes PlusFile(uint32_t parent, const std::string& name, uint32_t fileID, uint32_t createDate, uint32_t modifyDate,
               uint32_t firstBlock, uint32_t blocks) {
  Bytes d(248, 0);
  PutBE16(d, 0, 2);
  PutBE32(d, 8, fileID);
  PutBE32(d, 12, createDate);
  PutBE32(d, 16, modifyDate);
  PutBE32(d, 20, modifyDate);
  PutBE32(d, 24, modifyDate);
  PutBE16(d, 42, 0100644);
  PutBE32(d, 48, 0x54455854);  // 'TEXT'
  PutBE32(d, 52, 0x74747874);  // 'ttxt'
  // Without blocks the whole data fork stays zero, which describes an empty file.
  if (blocks != 0) {
    // The size ends 10 bytes short of the last block, so the file does not fill its allocation
    // exactly. The product is computed in 64 bits, but only its low word is stored.
    PutBE32(d, 88 + 4, uint32_t(uint64_t(blocks) * kBlockSize - 10));  // logical size (low word)
    PutBE32(d, 88 + 12, blocks);
    // One extent covers the whole fork, so its block count equals the fork's total.
    PutBE32(d, 88 + 16, firstBlock);
    PutBE32(d, 88 + 20, blocks);
  }
  return Join(PlusKey(parent, name), d);
}

// A thread is keyed by the item's own ID with an empty name, and its data says where the item is:
// the parent and the name. The data is as long as the name requires, 16 bytes for "Vol".
Bytes PlusThread(bool folder, uint32_t id, uint32_t parent, const std::string& name) {
  Bytes d(10 + 2 * name.size(), 0);
  PutBE16(d, 0, folder ? 3 : 4);
  PutBE32(d, 4, parent);
  PutBE16(d, 8, uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); ++i) PutBE16(d, 10 + 2 * i, uint8_t(name[i]));
  return Join(PlusKey(id, ""), d);
}

Bytes HfsKey(uint32_t parent, const std::string& name) {
  // HFS keys are padded to an even size: "Vol" takes 10 bytes, and "f000" takes 12 instead of 11.
  // The length byte counts neither itself nor the padding, so it says 9 and 10.
  const size_t size = (7 + name.size() + 1) & ~size_t(1);
  Bytes k(size, 0);
  k[0] = uint8_t(6 + name.size());
  PutBE32(k, 2, parent);
  k[6] = uint8_t(name.size());
  for (size_t i = 0; i < name.size(); ++i) k[7 + i] = uint8_t(name[i]);
  return k;
}

Bytes HfsFolder(uint32_t parent, const std::string& name, uint32_t folderID) {
  Bytes d(70, 0);
  PutBE16(d, 0, 0x0100);
  PutBE32(d, 6, folderID);
  PutBE32(d, 10, kPlausibleDate);
  PutBE32(d, 14, kPlausibleDate + 100);
  return Join(HfsKey(parent, name), d);
}

Bytes HfsFile(uint32_t parent, const std::string& name, uint32_t fileID) {
  Bytes d(102, 0);
  PutBE16(d, 0, 0x0200);
  PutBE32(d, 20, fileID);
  PutBE32(d, 44, kPlausibleDate);
  PutBE32(d, 48, kPlausibleDate + 100);
  return Join(HfsKey(parent, name), d);
}

// Unlike the HFS Plus thread, this one has a fixed size of 46 bytes. The text starts at byte 15,
// which leaves room for the 31 characters an HFS name may have.
Bytes HfsThread(bool folder, uint32_t id, uint32_t parent, const std::string& name) {
  Bytes d(46, 0);
  PutBE16(d, 0, folder ? 0x0300 : 0x0400);
  PutBE32(d, 10, parent);
  d[14] = uint8_t(name.size());
  for (size_t i = 0; i < name.size(); ++i) d[15 + i] = uint8_t(name[i]);
  return Join(HfsKey(id, ""), d);
}

// An index record is the first key of a node followed by that node's number. The key keeps its own
// length, so the record for "Vol" takes 14 + 4 bytes.
Bytes PlusIndexRecord(const Bytes& leafRecord, uint32_t child) {
  const size_t keySize = GetBE16(leafRecord, 0) + 2u;
  Bytes r(leafRecord.begin(), leafRecord.begin() + long(keySize));
  r.resize(keySize + 4, 0);
  PutBE32(r, keySize, child);
  return r;
}

Bytes HfsIndexRecord(const Bytes& leafRecord, uint32_t child) {
  const size_t keySize = (leafRecord[0] + 2u) & ~1u;
  Bytes r(38 + 4, 0);
  std::copy(leafRecord.begin(), leafRecord.begin() + long(keySize), r.begin());
  // HFS index keys all fill 38 bytes, so the length byte is set to 37 whatever the name. The
  // name's own length in byte 6 still tells where the text ends.
  r[0] = 37;
  PutBE32(r, 38, child);
  return r;
}

// Records grow upward from byte 14, after the node descriptor, while their offsets are written
// backward from the node's end. One extra offset marks the start of the free space, so a node with
// n records has n + 1 offsets.
Bytes BuildNode(uint32_t nodeSize, const NodeSpec& spec) {
  Bytes n(nodeSize, 0);
  PutBE32(n, 0, spec.fLink);
  PutBE32(n, 4, spec.bLink);
  n[8] = uint8_t(spec.kind);
  n[9] = spec.height;
  PutBE16(n, 10, uint16_t(spec.records.size()));
  size_t at = 14;
  for (size_t i = 0; i < spec.records.size(); ++i) {
    PutBE16(n, nodeSize - 2 * (i + 1), uint16_t(at));
    const Bytes& r = spec.records[i];
    // The check includes the full offset table and comes before the copy, so records that do not
    // fit throw and never overwrite the offsets.
    if (at + r.size() + 2 * (spec.records.size() + 1) > nodeSize) throw std::runtime_error("records overflow node");
    std::copy(r.begin(), r.end(), n.begin() + long(at));
    at += (r.size() + 1) & ~size_t(1);
  }
  PutBE16(n, nodeSize - 2 * (spec.records.size() + 1), uint16_t(at));
  return n;
}

Bytes BuildHeaderNode(const HeaderSpec& h) {
  NodeSpec spec;
  spec.kind = 1;
  spec.height = 0;
  Bytes header(106, 0);
  PutBE16(header, 0, h.depth);
  PutBE32(header, 2, h.root);
  PutBE32(header, 6, h.leafRecords);
  PutBE32(header, 10, h.firstLeaf);
  PutBE32(header, 14, h.lastLeaf);
  // The stored size is separate from the real one in h.nodeSize, so a header can disagree with the
  // node it is in.
  PutBE16(header, 18, h.nodeSizeField);
  PutBE16(header, 20, 516);
  PutBE32(header, 22, h.totalNodes);
  PutBE32(header, 26, h.freeNodes);
  PutBE32(header, 32, h.nodeSize * 4);
  header[36] = 0;
  header[37] = h.keyCompareType;
  PutBE32(header, 38, h.attributes);
  spec.records.push_back(header);
  spec.records.push_back(Bytes(128, 0));
  // The map fills what remains: 14 bytes of descriptor, 106 of header and 128 of user data put it
  // at byte 248, and four offsets take the last 8 bytes.
  spec.records.push_back(Bytes(h.nodeSize - 256, 0));
  Bytes n = BuildNode(h.nodeSize, spec);
  // The map record: the nodes in use.
  const uint32_t used = h.totalNodes - h.freeNodes;
  // Each node has one bit, the highest bit first, so five used nodes give 0xF8. The used nodes are
  // taken to be the first ones, and those beyond the map's room are left unmarked.
  for (uint32_t i = 0; i < used && 248 + i / 8 < h.nodeSize - 8; ++i) n[248 + i / 8] |= uint8_t(0x80 >> (i % 8));
  return n;
}

Bytes CatalogFile::Image() const {
  Bytes image;
  for (const Bytes& n : nodes) image.insert(image.end(), n.begin(), n.end());
  return image;
}

// The header is node 0, the leaves follow from node 1, then comes the index node if there are
// several leaves, and the free nodes are last. Twelve records at five per leaf give leaves 1 to 3
// and index node 4. Records are stored in the order given, and recordsPerLeaf must be at least 1
// because the loop advances by it.
CatalogFile PackCatalog(const std::vector<Bytes>& sortedRecords, uint32_t nodeSize, uint32_t recordsPerLeaf,
                        bool hfsPlus, uint32_t freeNodes, uint8_t keyCompareType) {
  CatalogFile file;
  file.nodeSize = nodeSize;
  std::vector<std::vector<Bytes>> groups;
  for (size_t i = 0; i < sortedRecords.size(); i += recordsPerLeaf)
    groups.emplace_back(sortedRecords.begin() + long(i),
                        sortedRecords.begin() + long(std::min(sortedRecords.size(), i + recordsPerLeaf)));
  const uint32_t leafCount = uint32_t(groups.size());
  const bool withIndex = leafCount > 1;
  const uint32_t total = 1 + leafCount + (withIndex ? 1 : 0) + freeNodes;
  file.nodes.assign(total, Bytes(nodeSize, 0));
  NodeSpec index;
  index.kind = 0;
  index.height = 2;
  for (uint32_t l = 0; l < leafCount; ++l) {
    NodeSpec leaf;
    leaf.records = groups[l];
    // Leaf l is node l + 1, so its left neighbour is node l and its right one l + 2; 0 ends the
    // chain at both sides.
    leaf.bLink = l == 0 ? 0 : l;
    leaf.fLink = l + 1 < leafCount ? l + 2 : 0;
    file.nodes[1 + l] = BuildNode(nodeSize, leaf);
    file.leaves.push_back(1 + l);
    file.leafRecords += uint32_t(groups[l].size());
    index.records.push_back(hfsPlus ? PlusIndexRecord(groups[l][0], 1 + l) : HfsIndexRecord(groups[l][0], 1 + l));
  }
  // A single leaf is its own root and needs no index. Otherwise one index node must hold an entry
  // for every leaf, and BuildNode throws if they do not fit.
  if (withIndex) {
    file.indexNode = 1 + leafCount;
    file.nodes[file.indexNode] = BuildNode(nodeSize, index);
  }
  HeaderSpec h;
  h.nodeSize = nodeSize;
  h.nodeSizeField = uint16_t(nodeSize);
  h.root = withIndex ? file.indexNode : (leafCount ? 1 : 0);
  h.depth = withIndex ? 2 : (leafCount ? 1 : 0);
  h.leafRecords = file.leafRecords;
  h.firstLeaf = leafCount ? 1 : 0;
  h.lastLeaf = leafCount;
  h.totalNodes = total;
  h.freeNodes = freeNodes;
  h.keyCompareType = hfsPlus ? keyCompareType : 0;
  h.attributes = hfsPlus ? 6 : 0;
  file.nodes[0] = BuildHeaderNode(h);
  return file;
}

// The records come out already in key order: the root folder under parent 1, its thread and the
// files under 2, then the file threads from 16 up. The zero-padded numbers keep "f002" before
// "f010", which holds for up to 1000 files.
std::vector<Bytes> SampleRecords(uint32_t files) {
  std::vector<Bytes> r;
  r.push_back(PlusFolder(1, "Vol", 2));
  r.push_back(PlusThread(true, 2, 1, "Vol"));
  char name[16];
  for (uint32_t i = 0; i < files; ++i) {
    std::snprintf(name, sizeof name, "f%03u", i);
    r.push_back(PlusFile(2, name, 16 + i));
  }
  for (uint32_t i = 0; i < files; ++i) {
    std::snprintf(name, sizeof name, "f%03u", i);
    r.push_back(PlusThread(false, 16 + i, 2, name));
  }
  return r;
}

// Only the root folder gets a thread, since HFS files may do without one.
std::vector<Bytes> SampleHfsRecords(uint32_t files) {
  std::vector<Bytes> r;
  r.push_back(HfsFolder(1, "Vol", 2));
  r.push_back(HfsThread(true, 2, 1, "Vol"));
  char name[16];
  for (uint32_t i = 0; i < files; ++i) {
    std::snprintf(name, sizeof name, "f%03u", i);
    r.push_back(HfsFile(2, name, 16 + i));
  }
  return r;
}

// The swap works in place, so it is done on a copy and the disk-order node stays usable. A node
// that cannot be swapped throws instead of coming back half converted.
Bytes HostOrder(const Bytes& diskNode, bool hfsPlus) {
  Bytes n = diskNode;
  if (SwapBTreeNode(n.data(), hfsPlus, 4, 0, 16, uint32_t(n.size()), false, false, false, false, false, false) != 0)
    throw std::runtime_error("node does not swap");
  return n;
}

}  // namespace scvtest
