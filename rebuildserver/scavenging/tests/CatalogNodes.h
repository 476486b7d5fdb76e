// Test-only makers of catalog B-tree nodes as byte arrays in disk byte order: records of HFS
// Plus and HFS catalogs, leaf, index and header nodes, whole catalog files packed from sorted
// records, and the swap of a node to host byte order.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace scvtest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPlausibleDate = 3600000000u;   // early 2018, seconds since 1904
constexpr uint32_t kVolumeBlocks = 65536;
constexpr uint32_t kBlockSize = 4096;

void PutBE16(Bytes& b, size_t at, uint16_t v);
void PutBE32(Bytes& b, size_t at, uint32_t v);
uint16_t GetBE16(const Bytes& b, size_t at);
uint32_t GetBE32(const Bytes& b, size_t at);

// HFS Plus records (key and data, disk order). Names are ASCII.
Bytes PlusKey(uint32_t parent, const std::string& name);
Bytes PlusFolder(uint32_t parent, const std::string& name, uint32_t folderID, uint32_t createDate = kPlausibleDate,
                 uint32_t modifyDate = kPlausibleDate + 100);
Bytes PlusFile(uint32_t parent, const std::string& name, uint32_t fileID, uint32_t createDate = kPlausibleDate,
               uint32_t modifyDate = kPlausibleDate + 100, uint32_t firstBlock = 0, uint32_t blocks = 0);
Bytes PlusThread(bool folder, uint32_t id, uint32_t parent, const std::string& name);
// HFS records.
Bytes HfsKey(uint32_t parent, const std::string& name);
Bytes HfsFolder(uint32_t parent, const std::string& name, uint32_t folderID);
Bytes HfsFile(uint32_t parent, const std::string& name, uint32_t fileID);
Bytes HfsThread(bool folder, uint32_t id, uint32_t parent, const std::string& name);
// An index record: the record's key (a leaf record's key, or an HFS key padded to 38 bytes
// with key length 37) and the child.
Bytes PlusIndexRecord(const Bytes& leafRecord, uint32_t child);
Bytes HfsIndexRecord(const Bytes& leafRecord, uint32_t child);

struct NodeSpec {
  int8_t kind = -1;
  uint8_t height = 1;
  uint32_t fLink = 0;
  uint32_t bLink = 0;
  std::vector<Bytes> records;
};
Bytes BuildNode(uint32_t nodeSize, const NodeSpec& spec);

struct HeaderSpec {
  uint32_t nodeSize = 4096;       // the node's real size
  uint16_t nodeSizeField = 4096;  // what the header record says
  uint32_t root = 0, leafRecords = 0, firstLeaf = 0, lastLeaf = 0, totalNodes = 0, freeNodes = 0;
  uint16_t depth = 0;
  uint8_t keyCompareType = 0xCF;
  uint32_t attributes = 6;
};
Bytes BuildHeaderNode(const HeaderSpec& spec);

// A catalog file: node 0 the header, nodes 1..L the leaves (chained in order), then one index
// node over them (when there is more than one leaf), then freeNodes empty nodes.
struct CatalogFile {
  uint32_t nodeSize = 4096;
  std::vector<Bytes> nodes;
  std::vector<uint32_t> leaves;  // node numbers in chain order
  uint32_t indexNode = 0;
  uint32_t leafRecords = 0;
  Bytes Image() const;
};
CatalogFile PackCatalog(const std::vector<Bytes>& sortedRecords, uint32_t nodeSize, uint32_t recordsPerLeaf,
                        bool hfsPlus = true, uint32_t freeNodes = 2, uint8_t keyCompareType = 0xCF);

// Sorted HFS Plus records: the root folder "Vol" and its thread, then files "f000".. (IDs
// from 16) in the root, then their file threads.
std::vector<Bytes> SampleRecords(uint32_t files);
// The same for HFS (the file threads are left out, as HFS volumes normally have none).
std::vector<Bytes> SampleHfsRecords(uint32_t files);

// The node swapped to host order as a leaf or index node would be (a copy).
Bytes HostOrder(const Bytes& diskNode, bool hfsPlus);

}  // namespace scvtest
