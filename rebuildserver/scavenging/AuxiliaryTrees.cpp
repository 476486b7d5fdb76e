// Part of DirectoryBuilderClass: the new trees (auxiliary trees).
// The small in-memory trees the stages keep on the side: the map of overlapping file pairs,
// the hard-link inode trees and the set of files whose forks are deferred.
#include <cstring>

#include "DirectoryBuilderClass.h"
#include "hfs/BTreeStatus.h"
#include "btree/BTreeTypes.h"
#include "btree/IDKeys.h"
#include "core/ByteOrder.h"

namespace {

// Builds and queries small B-trees that live in memory and hold side facts about files:
// overlapping pairs, hard-link inodes and CNIDs with deferred forks. The Make calls drop the old
// tree, build a new one in a local object and move it into its member once creation has succeeded,
// so a null member means there is no tree. The other pair and inode calls test for that first and
// answer kBTNoTreeOpenErr or false. The deferred tree needs no Make call, as the first add creates
// it. Inode records are changed by reading the record, editing an InodeData and replacing the
// bytes.
constexpr uint32_t kAuxNodeSize = 4096;
constexpr uint32_t kAuxClumpSize = 16384;
// Four nodes of 4096 bytes make 16384 bytes, exactly one clump.
constexpr uint32_t kAuxInitialNodes = 4;
constexpr uint64_t kAuxStorage = 4096;
constexpr uint16_t kPairKeyLength = 16;
constexpr size_t kPairKeySize = 2 + kPairKeyLength;

// Pair keys {u16 16; u64 duplicate size; u32 kept CNID; u32 duplicate CNID}, host order,
// ordered by the three fields ascending.
int32_t ComparePairKeys(const void* searchKey, const void* trialKey) {
  // The length field at offset 0 is skipped, so the fields start at 2, 10 and 14. They are
  // compared with < because a 64-bit size difference would not fit the int32_t result.
  const uint8_t* a = static_cast<const uint8_t*>(searchKey);
  const uint8_t* b = static_cast<const uint8_t*>(trialKey);
  uint64_t sa = LoadU64(a + 2), sb = LoadU64(b + 2);
  if (sa != sb) return sa < sb ? -1 : 1;
  for (size_t at : {size_t(10), size_t(14)}) {
    uint32_t x = LoadU32(a + at), y = LoadU32(b + at);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// keptSize is not part of the key: two pairs that differ in nothing else share one key, and
// AddPair stores that size as the record's data.
void MakePairKey(const OverlapPair& pair, uint8_t* key) {
  StoreU16(key, kPairKeyLength);
  StoreU64(key + 2, pair.duplicateSize);
  StoreU32(key + 10, pair.keptCNID);
  StoreU32(key + 14, pair.duplicateCNID);
}

// kBTBigKeysMask gives keys a 16-bit length field, which matches the two bytes that MakePairKey
// writes first.
StatusCode CreateAuxTree(RAMBTreeClass& tree, uint16_t maxKeyLength, KeyCompareProc compare, bool shrink) {
  return tree.CreateInMemory(kAuxNodeSize, maxKeyLength, kBTBigKeysMask, kAuxClumpSize, kAuxInitialNodes, 0, 0,
                             compare, kAuxStorage, kAuxStorage, true, true, shrink, 0, nullptr);
}

// Fills 18 bytes: four 32-bit words at 0, 4, 8 and 12, then single bytes at 16 and 17. LoadInode
// must mirror any change, and kInodeDataSize must cover the whole layout.
void StoreInode(const InodeData& d, uint8_t* p) {
  StoreU32(p, d.inodeCNID);
  StoreU32(p + 4, d.lastLink);
  StoreU32(p + 8, d.linkCount);
  StoreU32(p + 12, d.pendingFlags);
  p[16] = d.visited;
  p[17] = d.minusMark;
}

InodeData LoadInode(const uint8_t* p) {
  InodeData d;
  d.inodeCNID = LoadU32(p);
  d.lastLink = LoadU32(p + 4);
  d.linkCount = LoadU32(p + 8);
  d.pendingFlags = LoadU32(p + 12);
  d.visited = p[16];
  d.minusMark = p[17];
  return d;
}

}  // namespace

// ---- Overlapped-file map ----

StatusCode DirectoryBuilderClass::MakeOverlapMap() {
  // The old map goes first, so a failure below leaves no map at all rather than a stale one.
  FreeOverlapMap();
  auto map = std::make_unique<OverlappedFileMap>();
  StatusCode status = CreateAuxTree(map->pairTree, kPairKeyLength, ComparePairKeys, false);
  if (status == kNoErr) status = CreateAuxTree(map->setTree, kPairKeyLength, CompareIDKeys, false);
  // Returning here destroys the local map together with whichever of its trees was already
  // created.
  if (status != kNoErr) return status;
  map->created = true;
  mOverlapMapPtr = std::move(map);
  return kNoErr;
}

void DirectoryBuilderClass::FreeOverlapMap() { mOverlapMapPtr.reset(); }

StatusCode DirectoryBuilderClass::FindPair(const OverlapPair& pair, bool* present, bool* keptKnown,
                                           bool* duplicateKnown) {
  *present = *keptKnown = *duplicateKnown = false;
  if (!mOverlapMapPtr || !mOverlapMapPtr->created) return kBTNoTreeOpenErr;
  // A pair with a zero size skips the exact lookup, so present stays false for it; its two CNIDs
  // are still looked up below.
  if (pair.duplicateSize != 0 && pair.keptSize != 0) {
    uint8_t key[kPairKeySize], foundKey[kPairKeySize];
    MakePairKey(pair, key);
    uint8_t data[8] = {};
    StatusCode status =
        mOverlapMapPtr->pairTree.SearchRecord(key, 0, foundKey, data, sizeof data, nullptr, nullptr, nullptr);
    // AddPair also stores pairs whose kept size is 0, and the key does not show that. Such a
    // record does not count as present, and the search falls through to the single CNIDs. A real
    // match needs no further lookup, since AddPair entered both CNIDs with the pair.
    if (status == kNoErr && LoadU64(foundKey + 2) != 0 && LoadU64(data) != 0) {
      *present = *keptKnown = *duplicateKnown = true;
      return kNoErr;
    }
    if (status != kNoErr && status != kBTRecordNotFoundErr) return status;
  }
  // The exact pair is not there, but either file may still be known from another pair: after
  // adding 10 with 11, asking for 10 with 12 sets keptKnown and leaves duplicateKnown false.
  for (auto [cnid, known] : {std::pair{pair.keptCNID, keptKnown}, std::pair{pair.duplicateCNID, duplicateKnown}}) {
    IDKey key = MakeIDKey(cnid);
    StatusCode status =
        mOverlapMapPtr->setTree.SearchRecord(key.data(), 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
    if (status == kNoErr) {
      *known = true;
    } else if (status != kBTRecordNotFoundErr) {
      return status;
    }
  }
  return kNoErr;
}

StatusCode DirectoryBuilderClass::AddPair(const OverlapPair& pair) {
  if (!mOverlapMapPtr || !mOverlapMapPtr->created) return kBTNoTreeOpenErr;
  uint8_t key[kPairKeySize];
  MakePairKey(pair, key);
  uint8_t data[8];
  StoreU64(data, pair.keptSize);
  if (StatusCode status = mOverlapMapPtr->pairTree.InsertRecord(key, data, sizeof data, nullptr); status != kNoErr)
    return status;
  ++mOverlapMapPtr->pairCount;
  // Pairs with a zero size are kept in pairTree and counted, but their CNIDs are not entered in
  // setTree.
  if (pair.duplicateSize != 0 && pair.keptSize != 0) {
    for (uint32_t cnid : {pair.keptCNID, pair.duplicateCNID}) {
      IDKey idKey = MakeIDKey(cnid);
      StatusCode status = mOverlapMapPtr->setTree.InsertRecord(idKey.data(), nullptr, 0, nullptr);
      // A duplicate is expected here, because one file can belong to several pairs: 10 with 11 and
      // then 10 with 12 enters 10 twice.
      if (status != kNoErr && status != kBTDuplicateRecordErr) return status;
    }
  }
  return kNoErr;
}

// Removes the pair by its key alone, so keptSize need not be right. The CNIDs stay in setTree, and
// FindPair goes on reporting both files as known.
StatusCode DirectoryBuilderClass::RemovePair(const OverlapPair& pair) {
  if (!mOverlapMapPtr || !mOverlapMapPtr->created) return kBTNoTreeOpenErr;
  uint8_t key[kPairKeySize];
  MakePairKey(pair, key);
  StatusCode status = mOverlapMapPtr->pairTree.DeleteRecord(key);
  if (status == kNoErr && mOverlapMapPtr->pairCount > 0) --mOverlapMapPtr->pairCount;
  return status;
}

// Hands move on to the tree's GetRecord. Since the key begins with duplicateSize, stepping forward
// visits pairs from the smallest duplicate to the largest. The output pair is untouched on
// failure.
StatusCode DirectoryBuilderClass::GetPairAt(int16_t move, OverlapPair* pair) {
  if (!mOverlapMapPtr || !mOverlapMapPtr->created) return kBTNoTreeOpenErr;
  uint8_t key[kPairKeySize] = {};
  uint8_t data[8] = {};
  StatusCode status = mOverlapMapPtr->pairTree.GetRecord(move, key, data, sizeof data, nullptr, nullptr, nullptr);
  if (status != kNoErr) return status;
  pair->duplicateSize = LoadU64(key + 2);
  pair->keptCNID = LoadU32(key + 10);
  pair->duplicateCNID = LoadU32(key + 14);
  pair->keptSize = LoadU64(data);
  return kNoErr;
}

// ---- Hard-link inode trees ----

StatusCode DirectoryBuilderClass::MakeFileInodeTree() {
  // Frees the old tree before building, so after a failure AddInode and the lookups see no tree.
  FreeFileInodeTree();
  auto tree = std::make_unique<InodeTree>();
  if (StatusCode status = CreateAuxTree(tree->tree, kIDKeyLength, CompareIDKeys, false); status != kNoErr)
    return status;
  tree->created = true;
  mFileInodeTree = std::move(tree);
  return kNoErr;
}

StatusCode DirectoryBuilderClass::MakeDirInodeTree() {
  FreeDirInodeTree();
  auto tree = std::make_unique<InodeTree>();
  if (StatusCode status = CreateAuxTree(tree->tree, kIDKeyLength, CompareIDKeys, false); status != kNoErr)
    return status;
  tree->created = true;
  mDirInodeTree = std::move(tree);
  return kNoErr;
}

void DirectoryBuilderClass::FreeFileInodeTree() { mFileInodeTree.reset(); }
void DirectoryBuilderClass::FreeDirInodeTree() { mDirInodeTree.reset(); }

// The key is the inode number, while the inode's CNID travels in the data. The two may differ,
// which is why FindInode has a second way of searching.
StatusCode DirectoryBuilderClass::AddInode(bool isFile, uint32_t inodeNumber, const InodeData& data) {
  InodeTree* tree = InodeTreeFor(isFile);
  if (!tree || !tree->created) return kBTNoTreeOpenErr;
  IDKey key = MakeIDKey(inodeNumber);
  uint8_t bytes[kInodeDataSize];
  StoreInode(data, bytes);
  return tree->tree.InsertRecord(key.data(), bytes, kInodeDataSize, nullptr);
}

StatusCode DirectoryBuilderClass::GetInodeAt(InodeTree* tree, int16_t move, uint32_t* inodeNumber, InodeData* data) {
  if (!tree || !tree->created) return kBTNoTreeOpenErr;
  IDKey key{};
  uint8_t bytes[kInodeDataSize] = {};
  StatusCode status = tree->tree.GetRecord(move, key.data(), bytes, sizeof bytes, nullptr, nullptr, nullptr);
  if (status != kNoErr) return status;
  *inodeNumber = IDOfKey(key.data());
  *data = LoadInode(bytes);
  return kNoErr;
}

// Finds an inode by CNID in a tree keyed by inode number. It first tries the CNID as if it were
// the number, then scans. For an inode numbered 500 with CNID 73, the lookup of 73 fails and the
// scan returns 500 in inodeNumber.
StatusCode DirectoryBuilderClass::FindInode(InodeTree* tree, uint32_t inodeCNID, uint32_t* inodeNumber,
                                            InodeData* data) {
  if (!tree || !tree->created) return kBTNoTreeOpenErr;
  IDKey key = MakeIDKey(inodeCNID);
  uint8_t bytes[kInodeDataSize] = {};
  StatusCode status = tree->tree.SearchRecord(key.data(), 0, nullptr, bytes, sizeof bytes, nullptr, nullptr, nullptr);
  // A hit on the key is not enough: the record numbered 73 may belong to an inode with another
  // CNID, so the stored CNID must match too.
  if (status == kNoErr && LoadInode(bytes).inodeCNID == inodeCNID) {
    *inodeNumber = inodeCNID;
    *data = LoadInode(bytes);
    return kNoErr;
  }
  // A miss and a hit on another inode's record both go on to the scan; other errors end the
  // search.
  if (status != kNoErr && status != kBTRecordNotFoundErr) return status;
  // The number in an inode's name need not be its CNID: look at every record.
  for (status = GetInodeAt(tree, -0x7FFF, inodeNumber, data); status == kNoErr;
       status = GetInodeAt(tree, 1, inodeNumber, data)) {
    // The scan moves the tree's current record, so a caller stepping through the same tree with
    // GetInodeAt loses its place. It also overwrites both outputs with each record it passes, so
    // after a failure they may hold an unrelated inode.
    if (data->inodeCNID == inodeCNID) return kNoErr;
  }
  return status;
}

StatusCode DirectoryBuilderClass::MarkDirInodeVisited(uint32_t inodeCNID, bool* wasVisited) {
  uint32_t number = 0;
  InodeData data;
  if (StatusCode status = FindInode(mDirInodeTree.get(), inodeCNID, &number, &data); status != kNoErr)
    return status;
  if (data.inodeCNID != inodeCNID) return kBuilderOtherInodeRecord;
  *wasVisited = data.visited != 0;
  // The record is written on the first visit alone; a repeated call just reports true in
  // wasVisited.
  if (!data.visited) {
    data.visited = 1;
    // The key must be built from the number FindInode returned, not from inodeCNID, as the two can
    // differ.
    IDKey key = MakeIDKey(number);
    uint8_t bytes[kInodeDataSize];
    StoreInode(data, bytes);
    return mDirInodeTree->tree.ReplaceRecord(key.data(), 0, bytes, kInodeDataSize, nullptr);
  }
  return kNoErr;
}

bool DirectoryBuilderClass::AddInodeReportFlags(bool isFile, uint32_t inodeNumber, uint32_t flags,
                                                uint32_t* allFlags) {
  InodeTree* tree = InodeTreeFor(isFile);
  if (!tree || !tree->created) return false;
  IDKey key = MakeIDKey(inodeNumber);
  uint8_t bytes[kInodeDataSize] = {};
  if (tree->tree.SearchRecord(key.data(), 0, nullptr, bytes, sizeof bytes, nullptr, nullptr, nullptr) != kNoErr)
    return false;
  InodeData data = LoadInode(bytes);
  // Flags accumulate: a pending 0x1 with a new 0x4 gives 0x5 in both the record and allFlags.
  data.pendingFlags |= flags;
  *allFlags = data.pendingFlags;
  // Passing 0 makes the call a plain query without a write.
  if (flags != 0) {
    StoreInode(data, bytes);
    tree->tree.ReplaceRecord(key.data(), 0, bytes, kInodeDataSize, nullptr);
  }
  return true;
}

bool DirectoryBuilderClass::NoteInodeLink(bool isFile, uint32_t inodeNumber, uint32_t linkCNID,
                                          uint32_t* previousLink, uint32_t* flags, uint32_t* inodeCNID) {
  InodeTree* tree = InodeTreeFor(isFile);
  if (!tree || !tree->created) return false;
  IDKey key = MakeIDKey(inodeNumber);
  uint8_t bytes[kInodeDataSize] = {};
  if (tree->tree.SearchRecord(key.data(), 0, nullptr, bytes, sizeof bytes, nullptr, nullptr, nullptr) != kNoErr)
    return false;
  InodeData data = LoadInode(bytes);
  // Each call appends one link to the inode's chain by handing back the link noted before it.
  // Noting 40 and then 41 returns 40 in previousLink the second time and leaves 41 as lastLink.
  ++data.linkCount;
  *previousLink = data.lastLink;
  data.lastLink = linkCNID;
  *flags = data.pendingFlags;
  *inodeCNID = data.inodeCNID;
  StoreInode(data, bytes);
  // The outputs are already set at this point, so false can also mean that the record was found
  // but not written back.
  return tree->tree.ReplaceRecord(key.data(), 0, bytes, kInodeDataSize, nullptr) == kNoErr;
}

// ---- Deferred-fork CNIDs ----

StatusCode DirectoryBuilderClass::AddDeferredID(uint32_t cnid) {
  // The tree is created on the first add, and any failure to create it is reported as kMemFullErr.
  if (!mDeferredIDTree) {
    auto tree = std::make_unique<RAMBTreeClass>();
    if (CreateAuxTree(*tree, kIDKeyLength, CompareIDKeys, true) != kNoErr) return kMemFullErr;
    mDeferredIDTree = std::move(tree);
  }
  IDKey key = MakeIDKey(cnid);
  // The key is the whole entry: the record carries no data.
  return mDeferredIDTree->InsertRecord(key.data(), nullptr, 0, nullptr);
}

StatusCode DirectoryBuilderClass::HasDeferredID(uint32_t cnid) {
  // Before the first add there is no tree, and that reads as an ordinary miss. kNoErr therefore
  // means the CNID is in the set.
  if (!mDeferredIDTree) return kBTRecordNotFoundErr;
  IDKey key = MakeIDKey(cnid);
  return mDeferredIDTree->SearchRecord(key.data(), 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
}

StatusCode DirectoryBuilderClass::RemoveDeferredID(uint32_t cnid) {
  if (!mDeferredIDTree) return kBTRecordNotFoundErr;
  IDKey key = MakeIDKey(cnid);
  return mDeferredIDTree->DeleteRecord(key.data());
}

StatusCode DirectoryBuilderClass::FreeDeferredIDTree() {
  if (!mDeferredIDTree) return kNoErr;
  // Closed explicitly because destroying the object could not return a status. The tree is dropped
  // even when closing fails, and the next add starts a new one.
  StatusCode status = mDeferredIDTree->Close();
  mDeferredIDTree.reset();
  return status;
}
