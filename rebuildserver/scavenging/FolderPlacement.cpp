// Part of DirectoryBuilderClass: folder hierarchy (placing scavenged folders).
// Placing the scavenged folders: each folder goes into the working catalog only once its
// parent is there, list by list and child by child; chains whose ancestors are lost are hung
// under "Missing Folder" folders, and empty chain tops are dropped. Every walk is bounded by
// the entries the lists hold, and the descent by a depth limit.
#include <algorithm>
#include <cstring>

#include "DirectoryBuilderClass.h"
#include "core/ByteOrder.h"
#include "core/ProgressUpdater.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"

namespace {

constexpr uint32_t kFirstUserCNID = 16;
constexpr uint32_t kOrphanDepthLimit = 200;

uint64_t EntriesIn(const QFList* a, const QFList* b) {
  return uint64_t(a ? a->Count() : 0) + uint64_t(b ? b->Count() : 0);
}

// Whether a folder with this CNID and parent may be placed at all: the root under parent 1,
// any other folder with a user CNID under any parent but 1.
bool Placeable(uint32_t cnid, uint32_t parent) {
  if (cnid != hfsid::kRootFolderID && cnid < kFirstUserCNID) return false;
  return parent != hfsid::kRootParentID || cnid == hfsid::kRootFolderID;
}

StatusCode PollProgress() {
  ProgressIdle();
  return ProgressIsCancelRequested() ? kUserCanceledErr : kNoErr;
}

// What one folder-list entry is, once taken: a folder record or a folder thread (with the
// folder's CNID and parent), or something to drop.
struct FolderEntryKind {
  bool record = false;
  bool thread = false;
  bool longThread = false;
  uint32_t cnid = 0;
  uint32_t parent = 0;
};

FolderEntryKind ClassifyFolderEntry(bool plus, const uint8_t* key, const uint8_t* data, const DecodedEntry& decoded) {
  FolderEntryKind kind;
  if (decoded.keyLength < 6 || decoded.dataLength < 2) return kind;
  const uint16_t type = LoadU16(data);
  if (plus) {
    if (type == uint16_t(hfspluscat::kFolderRecord) && decoded.dataLength >= hfspluscat::kFolderRecordSize) {
      kind.record = true;
      kind.cnid = LoadU32(data + hfspluscat::kFolderID);
      kind.parent = LoadU32(key + 2);
    } else if (type == uint16_t(hfspluscat::kFolderThreadRecord) && decoded.dataLength >= hfspluscat::kThreadMinSize) {
      kind.thread = true;
      kind.cnid = LoadU32(key + 2);
      kind.parent = LoadU32(data + hfspluscat::kThreadParentID);
      kind.longThread =
          decoded.dataLength > hfspluscat::kThreadMinSize + 2 * size_t(LoadU16(data + hfspluscat::kThreadNameLength));
    }
  } else {
    if (type == hfscat::kFolderRecord && decoded.dataLength >= hfscat::kFolderRecordSize) {
      kind.record = true;
      kind.cnid = LoadU32(data + hfscat::kFolderID);
      kind.parent = LoadU32(key + 2);
    } else if (type == hfscat::kFolderThreadRecord && decoded.dataLength >= hfscat::kThreadRecordSize) {
      kind.thread = true;
      kind.cnid = LoadU32(key + 2);
      kind.parent = LoadU32(data + hfscat::kThreadParentID);
    }
  }
  return kind;
}

// A thread's name length is held to the units its entry carries.
void ClampThreadName(bool plus, uint8_t* data, uint16_t dataLength) {
  if (!plus || dataLength < hfspluscat::kThreadMinSize) return;
  const uint16_t room = uint16_t((dataLength - hfspluscat::kThreadMinSize) / 2);
  if (LoadU16(data + hfspluscat::kThreadNameLength) > room) StoreU16(data + hfspluscat::kThreadNameLength, room);
}

}  // namespace

StatusCode DirectoryBuilderClass::PlaceWaitingFolders(QFList* listA, QFList* listB) {
  QFList* lists[2] = {listA, listB};
  uint8_t key[kCatalogKeyRoom];
  uint8_t data[kCatalogRecordBufferSize];
  int current = 0;
  int emptyPasses = 0;
  // A pass that takes nothing switches lists; two such passes in a row end the walk, and every
  // other pass takes at least one entry.
  const uint64_t passLimit = 2 * (EntriesIn(listA, listB) + 2);
  for (uint64_t pass = 0; pass < passLimit && emptyPasses < 2; ++pass) {
    QFList* list = lists[current];
    bool took = false;
    bool haveParent = false;
    bool parentMissing = false;
    uint32_t previousParent = 0;
    uint32_t previousCNID = 0;
    if (list) {
      QFListIterator it(list);
      const uint64_t stepLimit = uint64_t(list->Count()) + 1;
      void* entry = it.First();
      for (uint64_t step = 0; entry && step < stepLimit; ++step) {
        DecodedEntry decoded;
        if (StatusCode status = DecodeEntry(entry, &decoded); status != kNoErr) return status;
        uint32_t parent = 0;
        if (decoded.keyLength >= 6 && decoded.dataLength >= 2) {
          const uint16_t type = LoadU16(decoded.data);
          const bool isThread = type == (mIsHFSPlus ? uint16_t(hfspluscat::kFolderThreadRecord) : hfscat::kFolderThreadRecord);
          const size_t parentAt = mIsHFSPlus ? hfspluscat::kThreadParentID : hfscat::kThreadParentID;
          parent = isThread ? (decoded.dataLength >= parentAt + 4 ? LoadU32(decoded.data + parentAt) : 0)
                            : LoadU32(decoded.key + 2);
        }
        if (!haveParent || parent != previousParent) {
          bool there = false;
          if (StatusCode status = HasThread(parent, false, &there); status != kNoErr) return status;
          haveParent = true;
          previousParent = parent;
          parentMissing = !there;
        }
        if (parentMissing) {
          entry = it.Next();
          continue;
        }

        std::memset(key, 0, sizeof key);
        std::memset(data, 0, sizeof data);
        if (StatusCode status = TakeEntry(list, entry, key, data, sizeof key, sizeof data, &decoded); status != kNoErr)
          return status;
        took = true;
        const FolderEntryKind kind = ClassifyFolderEntry(mIsHFSPlus, key, data, decoded);
        // A folder's record sorts before its thread: the second of the two is dropped.
        const bool wanted = (kind.record || kind.thread) && Placeable(kind.cnid, kind.parent) &&
                            kind.cnid != previousCNID;
        if (kind.record || kind.thread) previousCNID = kind.cnid;
        if (kind.thread && kind.longThread && mIsHFSPlus) {
          if (StatusCode status = NoteLongThread(kind.cnid); status != kNoErr) return status;
        }
        if (wanted) {
          StatusCode status = kNoErr;
          if (kind.record) {
            status = AddFolderRecord(key, data, decoded.dataLength, decoded.confidence, decoded.flags, false, false);
          } else {
            ClampThreadName(mIsHFSPlus, data, decoded.dataLength);
            status = AddFolderFromThread(key, data, 0, decoded.confidence);
          }
          if (status != kNoErr) return status;
        }
        if (StatusCode status = PollProgress(); status != kNoErr) return status;
        entry = it.Next();
      }
    }
    if (took) {
      emptyPasses = 0;
    } else {
      ++emptyPasses;
      current = 1 - current;
    }
  }
  return kNoErr;
}

StatusCode DirectoryBuilderClass::AddChildren(QFList* listA, QFList* listB, uint32_t parentCNID, uint8_t* key,
                                              uint8_t* data, uint32_t depthLimit, uint32_t* depth) {
  if (*depth == 0) mMissingFolderMade = false;
  if (*depth >= depthLimit) return kNoErr;
  ++*depth;
  StatusCode result = kNoErr;
  // Each round takes one entry out of the lists.
  const uint64_t roundLimit = EntriesIn(listA, listB) + 1;
  for (uint64_t round = 0; round < roundLimit; ++round) {
    const void* entry = nullptr;
    FoundInList which = FoundInList::None;
    StatusCode status = FindFolderEntry(listA, listB, parentCNID, true, false, &entry, &which);
    if (status == kBTRecordNotFoundErr) break;
    if (status != kNoErr) {
      result = status;
      break;
    }
    QFList* list = which == FoundInList::First ? listA : listB;
    DecodedEntry decoded;
    std::memset(key, 0, kCatalogKeyRoom);
    std::memset(data, 0, kCatalogRecordBufferSize);
    if (status = TakeEntry(list, const_cast<void*>(entry), key, data, kCatalogKeyRoom, kCatalogRecordBufferSize,
                           &decoded);
        status != kNoErr) {
      result = status;
      break;
    }
    const FolderEntryKind kind = ClassifyFolderEntry(mIsHFSPlus, key, data, decoded);
    const bool wanted = (kind.record || kind.thread) && Placeable(kind.cnid, kind.parent);
    if (kind.record && wanted) {
      status = AddFolderRecord(key, data, decoded.dataLength, decoded.confidence, decoded.flags, false, false);
      // Its thread is not needed any more.
      uint8_t threadKey[kCatalogKeyRoom] = {};
      MakeThreadKey(kind.cnid, mIsHFSPlus, threadKey);
      const void* threadEntry = nullptr;
      DecodedEntry threadDecoded;
      FoundInList threadList = FoundInList::None;
      if (status == kNoErr &&
          FindCatalogEntryInLists(listA, listB, threadKey, CatalogMatch::Exact, &threadEntry, &threadDecoded,
                                  &threadList) == kNoErr) {
        QFList* from = threadList == FoundInList::First ? listA : listB;
        const FolderEntryKind threadKind = ClassifyFolderEntry(mIsHFSPlus, threadDecoded.key, threadDecoded.data,
                                                               threadDecoded);
        if (threadKind.thread && threadKind.longThread && mIsHFSPlus) status = NoteLongThread(kind.cnid);
        if (status == kNoErr) {
          uint8_t dropKey[kCatalogKeyRoom];
          uint8_t dropData[kCatalogRecordBufferSize];
          status = TakeEntry(from, const_cast<void*>(threadEntry), dropKey, dropData, sizeof dropKey, sizeof dropData,
                             &threadDecoded);
        }
      }
    } else if (kind.thread && wanted) {
      if (kind.longThread && mIsHFSPlus) status = NoteLongThread(kind.cnid);
      if (status == kNoErr) {
        ClampThreadName(mIsHFSPlus, data, decoded.dataLength);
        status = AddFolderFromThread(key, data, 0, decoded.confidence);
      }
    }
    if (status == kNoErr && wanted) {
      if (mMissingFolderMade) {
        mMissingFolderMade = false;
        status = PlaceWaitingFolders(listA, listB);
      }
      if (status == kNoErr) status = AddChildren(listA, listB, kind.cnid, key, data, depthLimit, depth);
    }
    if (status == kNoErr) status = PollProgress();
    if (status != kNoErr) {
      result = status;
      break;
    }
    // Under parent 1 the first folder placed is the root and ends the loop; an entry that
    // cannot be the root (a damaged CNID) is dropped and the next one tried, so that a sound
    // root thread behind a damaged root record still gives the root its name.
    if (parentCNID == hfsid::kRootParentID && wanted) break;
  }
  --*depth;
  return result;
}

StatusCode DirectoryBuilderClass::AttachOrphans(QFList* listA, QFList* listB, QFList* fileList,
                                                QFList* salvagedFileList, bool* attached) {
  *attached = false;
  uint8_t key[kCatalogKeyRoom];
  uint8_t data[kCatalogRecordBufferSize];
  // Each round takes at least one entry out of the folder lists.
  const uint64_t roundLimit = EntriesIn(listA, listB) + 1;
  for (uint64_t round = 0; round < roundLimit; ++round) {
    uint32_t lost = 0, top = 0;
    bool found = false;
    if (StatusCode status = FindAncestorGap(listA, listB, &lost, &top, &found); status != kNoErr) return status;
    if (!found) break;

    bool lostThere = false;
    if (StatusCode status = HasThread(lost, false, &lostThere); status != kNoErr) return status;
    if (!lostThere) {
      const void* entry = nullptr;
      FoundInList which = FoundInList::None;
      StatusCode status = FindFolderEntry(listA, listB, top, true, false, &entry, &which);
      if (status != kNoErr && status != kBTRecordNotFoundErr) return status;
      bool holdsSomething = status == kNoErr;
      if (!holdsSomething) {
        uint8_t probe[kCatalogKeyRoom] = {};
        SetKeyParent(probe, top);
        DecodedEntry decoded;
        status = FindCatalogEntryInLists(fileList, salvagedFileList, probe, CatalogMatch::ByParent, &entry, &decoded,
                                         &which);
        if (status != kNoErr && status != kBTRecordNotFoundErr) return status;
        holdsSomething = status == kNoErr;
      }
      if (!holdsSomething) {
        // An empty chain top whose parent is lost: dropped without a word.
        status = FindFolderEntry(listA, listB, top, false, false, &entry, &which);
        if (status != kNoErr) return status == kBTRecordNotFoundErr ? kBuilderRecordVanished : status;
        DecodedEntry decoded;
        status = TakeEntry(which == FoundInList::First ? listA : listB, const_cast<void*>(entry), key, data,
                           sizeof key, sizeof data, &decoded);
        if (status != kNoErr) return status;
        if (status = PollProgress(); status != kNoErr) return status;
        continue;
      }
    }

    *attached = true;
    uint32_t depth = 0;
    if (StatusCode status = AddChildren(listA, listB, lost, key, data, kOrphanDepthLimit, &depth); status != kNoErr)
      return status;
    if (StatusCode status = PollProgress(); status != kNoErr) return status;
  }
  return kNoErr;
}
