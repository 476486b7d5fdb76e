// Creating, opening, flushing and closing the B-tree of a node file, and the header update.
#include <cstring>
#include <new>

#include "btree/BTreeFile.h"
#include "btree/BTreeAllocation.h"
#include "btree/BTreeNodeAccess.h"
#include "btree/BTreeNodeLayout.h"
#include "hfs/BitmapBits.h"

using namespace btnode;

namespace {

// Used for a requested size and for one read from a header alike. The upper limit also lets the
// size fit the control block's 16-bit nodeSize.
bool IsCreatableNodeSize(uint32_t nodeSize) {
  return nodeSize >= kBTreeMinNodeSize && nodeSize <= kBTreeMaxNodeSize && IsPowerOfTwo(nodeSize);
}

// The block size procedure is not among those kept: only creating and opening call it, and both
// get it as a parameter.
void StoreProcedures(BTreeControlBlock* btcb, GetFCBProcPtr getFCB, GetBlockProcPtr getBlock,
                     ReleaseBlockProcPtr releaseBlock, SetEndOfForkProcPtr setEndOfFork,
                     BTreeAbstractClass* tree) {
  btcb->getFCBProc = getFCB;
  btcb->getBlockProc = getBlock;
  btcb->releaseBlockProc = releaseBlock;
  btcb->setEndOfForkProc = setEndOfFork;
  btcb->tree = tree;
}

// Writes the header node of an empty tree into node 0.
StatusCode WriteNewHeaderNode(BTreeControlBlock* btcb, uint32_t clumpSize, uint32_t attributes) {
  BTreeNode header;
  StatusCode err = GetNewNode(btcb, 0, &header);
  if (err != kNoErr) return err;
  const uint32_t nodeSize = btcb->nodeSize;
  uint8_t* n = header.Bytes();
  InitNode(n, nodeSize, kHeaderNode, 0);
  // Three records need four offsets: offset 3 is where the map record ends, and the map walk
  // derives the record's length from it.
  SetNumRecords(n, 3);
  SetRecordOffset(n, nodeSize, 1, uint16_t(bthdr::kUserDataOffset));
  SetRecordOffset(n, nodeSize, 2, uint16_t(bthdr::kMapRecordOffset));
  SetRecordOffset(n, nodeSize, 3, uint16_t(nodeSize - bthdr::kMapRecordEndFromNodeEnd));
  StoreU16(n + bthdr::kNodeSize, uint16_t(nodeSize));
  StoreU16(n + bthdr::kMaxKeyLength, btcb->maxKeyLength);
  // The tree starts as the header node alone. BTreeOpenFile compares this count times the node
  // size with the fork length.
  StoreU32(n + bthdr::kTotalNodes, 1);
  StoreU32(n + bthdr::kClumpSize, clumpSize);
  n[bthdr::kBTreeType] = btcb->btreeType;
  n[bthdr::kKeyCompareType] = btcb->keyCompareType;
  StoreU32(n + bthdr::kAttributes, attributes & ~kBTAppendModeMask);
  // Node 0 is in use from the start, so AllocateNode passes over the header node.
  SetBit(n + bthdr::kMapRecordOffset, 0);
  return ReleaseNode(btcb, &header, kReleaseBlockChanged);
}

}  // namespace

// Allocation, extension and deletion change only the counts in the control block and set
// kBTHeaderDirty. This carries them into node 0, and costs nothing when the flag is clear.
StatusCode UpdateHeader(BTreeControlBlock* btcb) {
  if (!(btcb->flags & kBTHeaderDirty)) return kNoErr;
  BTreeNode header;
  StatusCode err = GetNode(btcb, 0, &header);
  if (err != kNoErr) return err;
  uint8_t* n = header.Bytes();
  // Node 0 is checked before it is written to, so a block that is no header node is given back
  // unchanged.
  if (Kind(n) != kHeaderNode) {
    ReleaseNode(btcb, &header, kReleaseBlockUnchanged);
    return kBTInvalidHeaderErr;
  }
  // Clump size, key compare type and attributes are not rewritten; the header node keeps the
  // values it had.
  StoreU16(n + bthdr::kTreeDepth, btcb->treeDepth);
  StoreU32(n + bthdr::kRootNode, btcb->rootNode);
  StoreU32(n + bthdr::kLeafRecords, btcb->leafRecords);
  StoreU32(n + bthdr::kFirstLeafNode, btcb->firstLeafNode);
  StoreU32(n + bthdr::kLastLeafNode, btcb->lastLeafNode);
  StoreU16(n + bthdr::kNodeSize, btcb->nodeSize);
  StoreU16(n + bthdr::kMaxKeyLength, btcb->maxKeyLength);
  StoreU32(n + bthdr::kTotalNodes, btcb->totalNodes);
  StoreU32(n + bthdr::kFreeNodes, btcb->freeNodes);
  n[bthdr::kBTreeType] = btcb->btreeType;
  err = ReleaseNode(btcb, &header, kReleaseBlockChanged);
  if (err != kNoErr) return err;
  // Cleared only once the node is released without error, so after a failure the next flush or
  // close tries again.
  btcb->flags &= ~kBTHeaderDirty;
  return kNoErr;
}

// Writes a one-node tree through a temporary control block, then opens it the ordinary way, so
// that a new header passes the same checks as an existing one. Only then is the tree extended.
StatusCode BTreeCreateFile(FileControlBlock* fcb, uint32_t nodeSize, uint16_t maxKeyLength,
                           uint32_t attributes, uint32_t clumpSize, uint32_t initialNodes,
                           uint8_t btreeType, uint8_t keyCompareType, KeyCompareProc keyCompare,
                           NodeCheckProc nodeCheck, GetFCBProcPtr getFCB, GetBlockProcPtr getBlock,
                           ReleaseBlockProcPtr releaseBlock, SetEndOfForkProcPtr setEndOfFork,
                           SetBlockSizeProcPtr setBlockSize, BTreeAbstractClass* tree) {
  if (!fcb || !getFCB || !getBlock || !releaseBlock || !setEndOfFork || !setBlockSize)
    return kParamErr;
  if (maxKeyLength < 1 || maxKeyLength > kBTreeMaxKeyLength) return kParamErr;
  // Without big keys the length field is one byte, so the limit is 255. The maximum must be odd,
  // which makes length byte and key even together: 37 + 1 = 38.
  if (!(attributes & kBTBigKeysMask) && ((maxKeyLength & 1) == 0 || maxKeyLength >= 256))
    return kParamErr;
  if (nodeSize == 0) nodeSize = kBTreeMinNodeSize;
  if (!IsCreatableNodeSize(nodeSize)) return kParamErr;
  // A clump size of 0 passes; otherwise it must be whole nodes, such as 8192 for nodes of 4096.
  if (clumpSize % nodeSize != 0) return kParamErr;

  // An open tree is left as it is and reported as success, with the parameters unused; a caller
  // who wants a new tree closes the old one first.
  if (fcb->fcbBTCBPtr != nullptr) return kNoErr;
  // A shorter fork cannot hold node 0. A longer one gets past this test but fails in
  // BTreeOpenFile, because the header written here says one node.
  if (fcb->fcbEOF < nodeSize) return kBTNoTreeOpenErr;

  // A temporary control block describes the one-node file while its header is written; it is
  // reachable through the fcb so that a node check can convert the header for storage.
  auto* temp = new (std::nothrow) BTreeControlBlock();
  if (temp == nullptr) return kMemFullErr;
  StoreProcedures(temp, getFCB, getBlock, releaseBlock, setEndOfFork, tree);
  temp->nodeCheckProc = nodeCheck;
  temp->keyCompareProc = keyCompare;
  temp->nodeSize = uint16_t(nodeSize);
  temp->maxKeyLength = maxKeyLength;
  temp->totalNodes = 1;
  temp->btreeType = btreeType;
  temp->keyCompareType = keyCompareType;
  temp->attributes = attributes & ~kBTAppendModeMask;
  fcb->fcbBTCBPtr = temp;
  StatusCode err = setBlockSize(tree, nodeSize, 1);
  if (err == kNoErr) err = WriteNewHeaderNode(temp, clumpSize, attributes);
  // Detached on success and failure alike. If it stayed attached, BTreeOpenFile would take the
  // tree for open and return without reading the header.
  fcb->fcbBTCBPtr = nullptr;
  delete temp;
  if (err != kNoErr) return err;

  err = BTreeOpenFile(fcb, keyCompare, nodeCheck, getFCB, getBlock, releaseBlock, setEndOfFork,
                      setBlockSize, tree);
  if (err != kNoErr) return err;
  // With initialNodes 0 or 1 nothing happens. Otherwise the fork grows and the new counts stay in
  // the control block, marked dirty, until a flush or close.
  err = ExtendTree(fcb->fcbBTCBPtr, initialNodes);
  if (err != kNoErr) {
    // The status returned is that of the extension, not of this close.
    BTreeCloseFile(fcb);
    return err;
  }
  return kNoErr;
}

// Reads the header in two passes: a 512-byte block yields the node size and the other fields, then
// node 0 is fetched at its real size. The control block stays attached to fcb only if both
// succeed.
StatusCode BTreeOpenFile(FileControlBlock* fcb, KeyCompareProc keyCompare, NodeCheckProc nodeCheck,
                         GetFCBProcPtr getFCB, GetBlockProcPtr getBlock,
                         ReleaseBlockProcPtr releaseBlock, SetEndOfForkProcPtr setEndOfFork,
                         SetBlockSizeProcPtr setBlockSize, BTreeAbstractClass* tree) {
  if (!fcb || !getFCB || !getBlock || !releaseBlock || !setEndOfFork || !setBlockSize)
    return kParamErr;
  if (fcb->fcbBTCBPtr != nullptr) {
    // Already open: only the key order (and with it the node check) may change.
    if (keyCompare != nullptr) {
      // Both are replaced together, so passing a key order with a null node check removes the
      // current check.
      fcb->fcbBTCBPtr->keyCompareProc = keyCompare;
      fcb->fcbBTCBPtr->nodeCheckProc = nodeCheck;
    }
    return kNoErr;
  }
  if (fcb->fcbEOF < kBTreeMinNodeSize) return kBTNoTreeOpenErr;

  auto* btcb = new (std::nothrow) BTreeControlBlock();
  if (btcb == nullptr) return kMemFullErr;
  StoreProcedures(btcb, getFCB, getBlock, releaseBlock, setEndOfFork, tree);
  btcb->keyCompareProc = keyCompare;
  btcb->nodeCheckProc = nodeCheck;
  fcb->fcbBTCBPtr = btcb;

  // From here on every failure must leave through this, so that fcb is left without a tree and a
  // later open starts afresh.
  auto fail = [&](StatusCode status) {
    fcb->fcbBTCBPtr = nullptr;
    delete btcb;
    return status;
  };

  // The node size is not known yet: read the first 512 bytes of node 0 for its header record.
  StatusCode err = setBlockSize(tree, kBTreeMinNodeSize, 1);
  if (err != kNoErr) return fail(err);
  // The block procedure is called directly because the control block's nodeSize is still 0 at this
  // point.
  BlockDescriptor block;
  block.blockSize = kBTreeMinNodeSize;
  err = getBlock(tree, 0, kGetBlockNormal, &block);
  if (err != kNoErr) return fail(err);
  if (block.buffer == nullptr) return fail(kBTInvalidHeaderErr);
  const uint8_t* h = static_cast<const uint8_t*>(block.buffer);
  const uint32_t nodeSize = LoadU16(h + bthdr::kNodeSize);
  const uint32_t totalNodes = LoadU32(h + bthdr::kTotalNodes);
  const uint16_t treeDepth = LoadU16(h + bthdr::kTreeDepth);
  const uint16_t maxKeyLength = LoadU16(h + bthdr::kMaxKeyLength);
  const uint8_t btreeType = h[bthdr::kBTreeType];
  StatusCode check = kNoErr;
  // The product is taken in 64 bits and must match the fork exactly: 256 nodes of 4096 need
  // 1048576 bytes. Free nodes must be fewer than all nodes, since the header node is in use. Root
  // and leaf numbers of 0 pass, as an empty tree has them.
  if (!IsCreatableNodeSize(nodeSize) || uint64_t(totalNodes) * nodeSize != fcb->fcbEOF ||
      LoadU32(h + bthdr::kFreeNodes) >= totalNodes || LoadU32(h + bthdr::kRootNode) >= totalNodes ||
      LoadU32(h + bthdr::kFirstLeafNode) >= totalNodes ||
      LoadU32(h + bthdr::kLastLeafNode) >= totalNodes || treeDepth > kBTreeMaxDepth) {
    check = kBTInvalidHeaderErr;
  } else if (btreeType != bthdr::kHFSBTreeType && btreeType != bthdr::kUserBTreeType &&
             btreeType != bthdr::kReservedBTreeType) {
    check = kBTUnknownTreeTypeErr;
  } else if (maxKeyLength > kBTreeMaxKeyLength) {
    check = kBTInvalidHeaderErr;
  }
  // The verdict is kept in check rather than returned at once, because the block must be released
  // on either outcome. The fields are copied now, while h still points into a held block.
  if (check == kNoErr) {
    btcb->treeDepth = treeDepth;
    btcb->rootNode = LoadU32(h + bthdr::kRootNode);
    btcb->leafRecords = LoadU32(h + bthdr::kLeafRecords);
    btcb->firstLeafNode = LoadU32(h + bthdr::kFirstLeafNode);
    btcb->lastLeafNode = LoadU32(h + bthdr::kLastLeafNode);
    btcb->nodeSize = uint16_t(nodeSize);
    btcb->maxKeyLength = maxKeyLength;
    btcb->totalNodes = totalNodes;
    btcb->freeNodes = LoadU32(h + bthdr::kFreeNodes);
    btcb->clumpSize = LoadU32(h + bthdr::kClumpSize);
    btcb->btreeType = btreeType;
    btcb->keyCompareType = h[bthdr::kKeyCompareType];
    btcb->attributes = LoadU32(h + bthdr::kAttributes);
    // A maximum of 516 turns both flags on whatever the header says; 37 leaves its attributes
    // alone. The addition lives in memory only, as UpdateHeader does not write attributes.
    if (maxKeyLength > 40) btcb->attributes |= kBTBigKeysMask | kBTVariableIndexKeysMask;
    btcb->flags = 0;
    // Not read from the header; BTreeFindLastUsedNode works it out from the map.
    btcb->lastUsedNode = 0;
  }
  err = releaseBlock(tree, &block, kReleaseBlockUnchanged);
  // A rejected header takes precedence over an error from the release.
  if (check != kNoErr) return fail(check);
  if (err != kNoErr) return fail(err);

  // Now at full size, so that node 0 is validated as a whole.
  err = setBlockSize(tree, nodeSize, 32);
  if (err != kNoErr) return fail(err);
  BTreeNode header;
  err = GetNode(btcb, 0, &header);
  if (err != kNoErr) return fail(err);
  // The fetch served only as a check, so the node goes straight back unchanged.
  err = ReleaseNode(btcb, &header, kReleaseBlockUnchanged);
  if (err != kNoErr) return fail(err);
  return kNoErr;
}

// The header is written before the control block is deleted. If that fails the tree stays open
// with its counts intact, and the close can be repeated.
StatusCode BTreeCloseFile(FileControlBlock* fcb) {
  if (fcb == nullptr) return kParamErr;
  BTreeControlBlock* btcb = fcb->fcbBTCBPtr;
  if (btcb == nullptr) return kBTNoTreeOpenErr;
  StatusCode err = UpdateHeader(btcb);
  if (err != kNoErr) return err;
  fcb->fcbBTCBPtr = nullptr;
  delete btcb;
  return kNoErr;
}

// Brings only the header node up to date and leaves the tree open; with a clean header it succeeds
// without fetching a node.
StatusCode BTreeFlushFile(FileControlBlock* fcb) {
  if (fcb == nullptr) return kParamErr;
  if (fcb->fcbBTCBPtr == nullptr) return kBTNoTreeOpenErr;
  return UpdateHeader(fcb->fcbBTCBPtr);
}
