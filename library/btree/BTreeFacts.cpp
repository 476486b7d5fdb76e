// The node size and node count of an open tree, and the size of a key.
#include "btree/BTreeFacts.h"

#include "btree/BTreeControlBlock.h"
#include "core/ByteOrder.h"

// The length field doesn't count itself, so its own width is added: a field of 6 gives 8 bytes
// with big keys and 7 without.
uint32_t GetKeySize(const void* key, bool bigKeys) {
  const auto* k = static_cast<const uint8_t*>(key);
  return bigKeys ? uint32_t(LoadU16(k)) + 2 : uint32_t(k[0]) + 1;
}

namespace {

// A null tree, a tree without file state and a closed tree all give null here, which both getters
// below turn into 0.
BTreeControlBlock* ControlBlockOf(BTreeAbstractClass* tree) {
  if (tree == nullptr) return nullptr;
  FileControlBlock* fcb = tree->GetFCB();
  return fcb != nullptr ? fcb->fcbBTCBPtr : nullptr;
}

}  // namespace

void GetBTreeNodeSize(BTreeAbstractClass* tree, uint32_t* nodeSize) {
  if (nodeSize == nullptr) return;
  const BTreeControlBlock* btcb = ControlBlockOf(tree);
  *nodeSize = btcb != nullptr ? btcb->nodeSize : 0;
}

void GetBTreeTotalNodes(BTreeAbstractClass* tree, uint32_t* totalNodes) {
  if (totalNodes == nullptr) return;
  const BTreeControlBlock* btcb = ControlBlockOf(tree);
  *totalNodes = btcb != nullptr ? btcb->totalNodes : 0;
}
