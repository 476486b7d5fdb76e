// One B-tree special file of the volume built anew in memory with the library's tree classes:
// created with the geometry of the volume's existing tree (node size, key length, attributes,
// clump size, type and key compare type), filled record by record, then compacted and turned
// into the bytes of its node file in the volume's byte order.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "btree/BTreeTypes.h"
#include "CatalogRecords.h"
#include "io/DiskDevice.h"
#include "hfs/ExtentRecords.h"
#include "btree/RAMBTreeClass.h"

// What the header node of an existing tree says about it.
struct TreeGeometry {
  uint16_t nodeSize = 0;
  uint16_t maxKeyLength = 0;
  uint32_t attributes = 0;
  uint32_t clumpSize = 0;
  uint32_t totalNodes = 0;
  uint32_t leafRecords = 0;
  uint8_t btreeType = 0;
  uint8_t keyCompareType = 0;
};

// Reads the header node of the special file whose fork data is given (host order) and checks
// it against the fork. Throws PopulateError.
TreeGeometry ReadTreeGeometry(DiskDevice& device, const HFSPlusForkData& fork, uint32_t blockSize,
                              const std::string& what);

class TreeBuilder {
 public:
  TreeBuilder(const TreeGeometry& geometry, KeyCompareProc keyCompare, NodeCheckProc nodeCheck, std::string what);

  // Inserts one record (key and data in host order). Throws PopulateError, naming the record
  // by description when the tree refuses it.
  void Insert(const TreeBytes& key, const TreeBytes& data, const std::string& description);
  uint32_t RecordCount() const { return mRecords; }
  uint32_t NodeSize() const { return mGeometry.nodeSize; }

  // Compacts the tree and lays it out as a node file: the volume's existing file length when
  // the tree fits in it, else the length the tree needs rounded up to whole growthBytes.
  // Returns the node file's bytes in disk order; the tree is used up.
  std::vector<uint8_t> LayOut(uint64_t existingBytes, uint64_t growthBytes);

 private:
  TreeGeometry mGeometry;
  std::string mWhat;
  RAMBTreeClass mTree;
  uint32_t mRecords = 0;
};
