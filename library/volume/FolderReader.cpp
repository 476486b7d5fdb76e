// The folder reader over a volume's own trees.
#include "volume/FolderReader.h"

#include "volume/FolderReaderParts.h"

FolderReader::FolderReader() = default;
FolderReader::~FolderReader() { Close(); }

// Closing comes before the argument check, so a call with a null name still leaves the reader
// closed.
StatusCode FolderReader::Open(const char* bsdName) {
  Close();
  if (bsdName == nullptr) return kParamErr;
  return OpenOn(DiskDevice(bsdName), bsdName);
}

StatusCode FolderReader::OpenThroughCache(const char* bsdName) {
  Close();
  if (bsdName == nullptr) return kParamErr;
  DiskDevice device;
  device.SetReadsThroughCache(true);
  device.Init(bsdName);
  return OpenOn(device, bsdName);
}

StatusCode FolderReader::OpenImage(const char* path) {
  Close();
  if (path == nullptr) return kParamErr;
  // The handle lives until OpenOn returns, and OpenOn works on its own copy of the device.
  VolumeHandle handle;
  StatusCode err = handle.OpenImage(path);
  if (err != kNoErr) return err;
  return OpenOn(handle.Device(), path);
}

// Builds the whole state in a local pointer and moves it into mStatePtr as the last step. An early
// return therefore destroys the half-built state and leaves the reader closed. Both Open variants
// and OpenImage end here, having closed the earlier volume first.
StatusCode FolderReader::OpenOn(const DiskDevice& device, const char* label) {
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (!state) return kMemFullErr;
  state->device = device;
  // The trees, the attributes file and every fork read hold copies of the device: they all
  // read through the one descriptor opened here, so that reading another fork opens nothing
  // (and, read through the cache, drops none of what the others have read).
  state->device.ShareReadsWithCopies();
  state->label = label;
  // A walk lists folders one after another, each listing starting with searches from the root:
  // enough buffers keep the catalog's index nodes cached across the leaves the walk reads.
  state->trees.SetCatalogNodeBuffers(kCatalogNodeBuffers);
  StatusCode err = state->trees.Open(state->device, VolumeKindWanted::Any);
  if (err != kNoErr) return err;
  state->isHFSPlus = state->trees.IsHFSPlus();
  err = GetVolumeGeometry(state->Header(), &state->geometry);
  if (err != kNoErr) return err;
  const uint8_t* h = state->Header()->bytes;
  FolderReaderVolumeInfo& info = state->info;
  info.blockSize = state->geometry.blockSize;
  info.totalBlocks = state->geometry.totalBlocks;
  info.freeBlocks = state->geometry.freeBlocks;
  if (state->isHFSPlus) {
    const uint16_t signature = VolumeInfoSignature(*state->Header());
    // The embedded offset is tested before the signature, so a volume inside a wrapper is reported
    // as wrapped whatever its signature; caseSensitive below still goes by the signature.
    info.kind = state->trees.EmbeddedOffset() != 0 ? FolderReaderVolumeKind::WrappedHFSPlus
                : signature == kSignatureHFSX      ? FolderReaderVolumeKind::HFSX
                                                   : FolderReaderVolumeKind::HFSPlus;
    uint8_t compare = 0;
    state->Catalog()->GetKeyCompareType(&compare);
    // It takes both the HFSX signature and the binary compare type: an HFSX volume whose catalog
    // uses another compare type counts as case-insensitive.
    info.caseSensitive = signature == kSignatureHFSX && compare == bthdr::kBinaryCompare;
    state->binaryNames = info.caseSensitive;
    info.journaled = (LoadU32(h + vhdr::kAttributes) & kJournaledMask) != 0;
    info.fileCount = LoadU32(h + vhdr::kFileCount);
    info.folderCount = LoadU32(h + vhdr::kFolderCount);
    // Dates of the header are local time for the creation date, UTC for the others.
    info.createTime = UnixTime(LocalToUTCHFSDate(LoadU32(h + vhdr::kCreateDate)));
    info.modifyTime = UnixTime(LoadU32(h + vhdr::kModifyDate));
    if (HasAttributesFile(state->Header())) {
      StatusCode a = OpenAttributesFileIO(state->Header(), state->trees.EmbeddedOffset(), state->device,
                                          state->Extents(), &state->attributesFile);
      if (a == kNoErr)
        a = OpenSpecialFileTree(&state->attributesFile, &state->attributesTree, hfsid::kAttributesFileID, true);
      // An unreadable attributes tree does not fail the open. hasAttributes stays false, and the
      // methods that use the tree test that flag before touching it.
      state->hasAttributes = a == kNoErr;
      if (a != kNoErr) {
        WriteLogMessage("Folder reader: %s: the attributes tree cannot be read (%d); no extended attributes\n",
                        EscapeLogText(label).c_str(), int(a));
        state->attributesFile.Close();
      }
    }
    // These IDs are kept to mark the volume's own housekeeping items as hidden; GetPath also uses
    // dirLinkFolder to recognise the targets of directory links.
    state->fileLinkFolder = state->FindRootItem(kFileLinkFolderName, kFileLinkFolderNameLength);
    state->dirLinkFolder = state->FindRootItem(kDirLinkFolderName, kDirLinkFolderNameLength);
    if (info.journaled) {
      state->journalFile = state->FindRootItem(kJournalName, 8);
      state->journalInfoFile = state->FindRootItem(kJournalInfoName, 19);
    }
  } else {
    info.kind = FolderReaderVolumeKind::HFS;
    info.fileCount = LoadU32(h + mdb::kFilCnt);
    info.folderCount = LoadU32(h + mdb::kDirCnt);
    info.createTime = UnixTime(LocalToUTCHFSDate(LoadU32(h + mdb::kCrDate)));
    // Unlike the HFS Plus header, the HFS one holds its modification date in local time too, so
    // both dates are converted.
    info.modifyTime = UnixTime(LocalToUTCHFSDate(LoadU32(h + mdb::kLsMod)));
  }
  CatalogRecord root;
  // A root folder that cannot be fetched does not fail the open; the volume name is then simply
  // not filled in.
  if (state->FetchByID(hfsid::kRootFolderID, &root) == kNoErr) state->KeyName(root.key, &info.name);
  mStatePtr = std::move(state);
  return kNoErr;
}

// Closes from the top down: the open fork, the attributes tree, the file that tree reads from,
// then the volume's trees. The state is destroyed only after that, whatever the statuses were, so
// a second call finds nothing open and returns kNoErr. A failure of the volume's trees is reported
// ahead of one of the attributes tree.
StatusCode FolderReader::Close() {
  if (!mStatePtr) return kNoErr;
  mStatePtr->fork.Reset();
  StatusCode attributes = kNoErr;
  // The tree is closed only if it was opened, which hasAttributes records; the attributes file is
  // closed either way.
  if (mStatePtr->hasAttributes) attributes = mStatePtr->attributesTree.Close();
  mStatePtr->attributesFile.Close();
  const StatusCode trees = mStatePtr->trees.Close();
  mStatePtr.reset();
  return trees != kNoErr ? trees : attributes;
}

bool FolderReader::IsOpen() const { return mStatePtr != nullptr; }

// Copies what OpenOn gathered; nothing is read from the volume again.
StatusCode FolderReader::GetVolumeInfo(FolderReaderVolumeInfo* info) {
  if (!mStatePtr || info == nullptr) return kParamErr;
  *info = mStatePtr->info;
  return kNoErr;
}

// Fetches the record by ID, then has BuildItem turn it into an item. The item may already be
// partly filled when an error is returned, so callers must go by the status.
StatusCode FolderReader::GetItem(uint32_t cnid, FolderReaderItem* item) {
  if (!mStatePtr || item == nullptr) return kParamErr;
  State& s = *mStatePtr;
  CatalogRecord rec;
  StatusCode err = s.FetchByID(cnid, &rec);
  if (err == kNoErr) err = s.BuildItem(rec, true, item);
  // The record reached must carry the ID that was asked for; a thread that leads to some other
  // item's record is damage.
  if (err == kNoErr && item->entryCNID != cnid) err = kFolderReaderDamagedErr;
  if (err == kFolderReaderDamagedErr) s.LogOnce(cnid, "damaged catalog records");
  if (err != kNoErr) return err;
  // Only direct children of the root can be hidden. The test for 0 keeps an item without an ID
  // from matching a special item whose ID is 0.
  item->hidden = item->parentCNID == hfsid::kRootFolderID && item->entryCNID != 0 &&
                 (item->entryCNID == s.fileLinkFolder || item->entryCNID == s.dirLinkFolder ||
                  item->entryCNID == s.journalFile || item->entryCNID == s.journalInfoFile);
  return kNoErr;
}

// Walks the catalog's leaf records from the folder's thread key until the parent ID changes,
// giving visit each entry and its index. That index, passed back as position, continues after the
// entry: the first record has index 1, and position 1 skips it. Hidden and unnamable records are
// counted too. When visit returns false the listing stops with kNoErr.
StatusCode FolderReader::ListFolder(uint32_t folderCNID, uint64_t position, bool includeHidden,
                                    const VisitEntryProc& visit) {
  if (!mStatePtr || !visit) return kParamErr;
  State& s = *mStatePtr;
  // A folder whose own thread or record is missing or damaged is still listed by the records
  // that name it as their parent; only what is known to be something else is refused.
  StatusCode folderStatus = kNoErr;
  {
    CatalogRecord rec;
    folderStatus = s.FetchByID(folderCNID, &rec);
    FolderReaderItem folder;
    if (folderStatus == kNoErr) folderStatus = s.BuildItem(rec, false, &folder);
    // Lack of memory says nothing about the folder, so it is returned at once. Other failures wait
    // in folderStatus and are reported only if no record of the folder turns up.
    if (folderStatus == kMemFullErr) return folderStatus;
    if (folderStatus == kNoErr && folder.kind != FolderReaderItemKind::Folder) return kFolderReaderNotFolderErr;
    if (folderStatus == kFolderReaderDamagedErr) s.LogOnce(folderCNID, "folder record damaged; its items listed");
  }
  bool anyRecord = false;
  LeafRecordWalk walk(s.Catalog());
  CatalogRecord rec;
  uint64_t index = 0;
  StatusCode err = kBTRecordNotFoundErr;
  // The key of the record before the current one, once there is one.
  alignas(4) uint8_t before[kBTreeMaxKeyBufferSize];
  bool haveBefore = false;
  // The state remembers the last record reached and the one before it, so a following call can
  // resume by key instead of counting from the start. If the last call stopped at index 5,
  // position 5 resumes after cursorKey and gives record 6; position 4 resumes after previousKey
  // and gives record 5 again. Any other position, or a failed resume, leaves index at 0.
  if (s.cursorFolder == folderCNID && position != 0 && s.cursorPosition != 0) {
    const uint8_t* resumeKey = s.cursorPosition == position       ? s.cursorKey
                               : s.cursorPosition - 1 == position ? s.previousKey
                                                                  : nullptr;
    if (resumeKey != nullptr) {
      std::memcpy(before, resumeKey, sizeof before);
      err = walk.StartAfter(before);
      if (err == kNoErr) {
        index = position;
        haveBefore = true;
      }
    }
  }
  // The folder's thread key: every record of the folder lies above it.
  alignas(4) uint8_t threadKey[kBTreeMaxKeyBufferSize] = {};
  MakeThreadKey(folderCNID, s.isHFSPlus, threadKey);
  // A record found past damage, handed out before the walk goes on after it.
  bool pending = false;
  // Without a usable cursor the walk begins at the folder's start, and the loop below counts off
  // the records up to position. Not finding the thread key itself is no error here, as the walk
  // still starts behind its place.
  if (index == 0) {
    err = walk.StartAfter(threadKey);
    if (err != kNoErr && err != kBTRecordNotFoundErr) {
      // The search for the folder's start leads into damage (the leaf of its thread): its
      // entries past that leaf are found from its end.
      if (s.FirstRecordPastDamage(folderCNID, threadKey, &rec) != kNoErr || walk.ResumeAfter(rec.key) != kNoErr)
        return kFolderReaderDamagedErr;
      s.LogOnce(folderCNID, "folder listing starts past a damaged node; the entries it held are missing");
      pending = true;
    }
  }
  while (true) {
    if (pending) {
      pending = false;
      err = kNoErr;
    } else {
      err = walk.Next(rec.key, rec.record, kCatalogRecordBufferSize, &rec.size);
    }
    // The walk ends at the end of the tree or at another parent's record. An empty folder with a
    // good record of its own succeeds; an ID with neither a record nor entries returns its lookup
    // failure.
    if (err == kBTRecordNotFoundErr || (err == kNoErr && KeyParent(rec.key, s.isHFSPlus) != folderCNID))
      return anyRecord || folderStatus == kNoErr || index > 0 ? kNoErr : folderStatus;
    if (err != kNoErr) {
      // A leaf the walk cannot read (zeroed, overwritten, its link broken): the entries it held
      // are lost, but those past it are still found, from the folder's end, and the listing goes
      // on with them. It is the same whatever was read before: the same leaves are passed over.
      const StatusCode past = s.FirstRecordPastDamage(folderCNID, haveBefore ? before : threadKey, &rec);
      if (past == kNoSuchEntryErr) {
        s.LogOnce(folderCNID, "folder listing ends at a damaged node; the entries it held are missing");
        return kNoErr;
      }
      if (past != kNoErr || walk.ResumeAfter(rec.key) != kNoErr) {
        s.LogOnce(folderCNID, "folder listing ends at a damaged node");
        return kFolderReaderDamagedErr;
      }
      s.LogOnce(folderCNID, "folder listing passes over a damaged node; the entries it held are missing");
    }
    anyRecord = true;
    // Records before position are only counted, but their keys are still noted, so that
    // previousKey is right once position is reached.
    if (index++ < position) {
      std::memcpy(before, rec.key, sizeof before);
      haveBefore = true;
      continue;
    }
    // The older key must be saved before it is overwritten. The cursor is set before the item is
    // built or visited, so it also holds when visit ends the listing at this record.
    if (haveBefore) std::memcpy(s.previousKey, before, sizeof s.previousKey);
    std::memcpy(before, rec.key, sizeof before);
    haveBefore = true;
    std::memcpy(s.cursorKey, rec.key, sizeof s.cursorKey);
    s.cursorFolder = folderCNID;
    s.cursorPosition = index;
    if (rec.size > kCatalogRecordBufferSize) rec.size = 0;  // read as damaged
    FolderReaderItem item;
    err = s.BuildItem(rec, true, &item);
    // Looking up a link moved the tree's position: the walk goes on after this record.
    if (item.hardLink || err != kNoErr) {
      // This is done after an error too, since BuildItem may have failed in the middle of a
      // lookup. cursorKey holds this record's key.
      StatusCode resumed = walk.ResumeAfter(s.cursorKey);
      if (resumed != kNoErr) return kFolderReaderDamagedErr;
    }
    if (err == kMemFullErr) return err;
    if (err != kNoErr) {
      // The ID is read only from a record long enough to hold it. For HFS the value is not used:
      // the entry gets ID 0 below.
      const uint32_t cnid = rec.size >= 12 ? LoadU32(rec.record + (s.isHFSPlus ? hfspluscat::kFileID : 0)) : 0;
      FolderReaderItem damaged;
      damaged.parentCNID = folderCNID;
      // A damaged record is still listed while its key yields a name. Without one it is logged and
      // passed over, though its index stays counted.
      if (s.KeyName(rec.key, &damaged.name) != kNoErr || damaged.name.empty()) {
        s.LogOnce(folderCNID, "folder holds a record whose name cannot be read");
        continue;
      }
      damaged.cnid = damaged.entryCNID = s.isHFSPlus ? cnid : 0;
      damaged.damaged = true;
      s.LogOnce(damaged.cnid != 0 ? damaged.cnid : folderCNID, "damaged catalog record");
      if (!visit(damaged, index)) return kNoErr;
      continue;
    }
    item.hidden = folderCNID == hfsid::kRootFolderID &&
                  (item.entryCNID == s.fileLinkFolder || item.entryCNID == s.dirLinkFolder ||
                   item.entryCNID == s.journalFile || item.entryCNID == s.journalInfoFile);
    // The skip comes after counting, so a position means the same record with and without
    // includeHidden.
    if (item.hidden && !includeHidden) continue;
    if (!visit(item, index)) return kNoErr;
  }
}

// HFS names are found by listing the folder, HFS Plus names by a catalog search. That search takes
// the name literally first, and only if this finds nothing with its escapes turned back into the
// units they stand for.
StatusCode FolderReader::LookUp(uint32_t parentCNID, std::string_view name, FolderReaderItem* item) {
  if (!mStatePtr || item == nullptr) return kParamErr;
  State& s = *mStatePtr;
  if (name.empty()) return kNoSuchEntryErr;
  if (!s.isHFSPlus) {
    // HFS names: the folder's entries compared as shown, exactly, then without regard to ASCII case.
    if (name.size() > 4 * 255) return kNameTooLongErrno;
    StatusCode status = kNoSuchEntryErr;
    // Two whole passes make an exact match anywhere in the folder win over an earlier entry that
    // differs only in case.
    for (int pass = 0; pass < 2 && status == kNoSuchEntryErr; ++pass) {
      // Hidden entries are included, so they can be looked up by name. The result travels through
      // status, because a listing stopped by its visitor returns kNoErr.
      StatusCode err = ListFolder(parentCNID, 0, true, [&](const FolderReaderItem& entry, uint64_t) {
        const bool same = pass == 0 ? entry.name == name
                                    : entry.name.size() == name.size() &&
                                          std::equal(name.begin(), name.end(), entry.name.begin(), [](char a, char b) {
                                            return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b));
                                          });
        if (!same) return true;
        *item = entry;
        status = entry.damaged ? kFolderReaderDamagedErr : kNoErr;
        return false;
      });
      // A listing failure counts only while nothing has matched; it also prevents the second pass.
      if (err != kNoErr && status == kNoSuchEntryErr) return err;
    }
    return status;
  }
  // A shown name never holds a '/' (a stored one is shown as ':').
  if (name.find('/') != std::string_view::npos) return kNoSuchEntryErr;
  std::u16string units;
  bool tooLong = false;
  CatalogRecord rec;
  StatusCode err = kNoSuchEntryErr;
  if (NameUnits(name, true, false, hfskey::kMaxHFSPlusNameLength, &units, &tooLong))
    err = s.FetchByName(parentCNID, units.data(), units.size(), &rec);
  bool escaped = false;
  if (err == kNoSuchEntryErr && name.find('%') != std::string_view::npos &&
      NameUnits(name, true, true, hfskey::kMaxHFSPlusNameLength, &units, &tooLong)) {
    err = s.FetchByName(parentCNID, units.data(), units.size(), &rec);
    escaped = true;
  }
  // Length is reported only after both readings have failed, because a name too long as typed may
  // fit once its escapes are taken back.
  if (err == kNoSuchEntryErr && tooLong) return kNameTooLongErrno;
  if (err != kNoErr) return err;
  // Thread records are not entries of a folder. A record too short for a type gets type 0 and goes
  // on to BuildItem.
  const int16_t type = rec.size >= 2 ? int16_t(LoadU16(rec.record)) : 0;
  if (type == hfspluscat::kFolderThreadRecord || type == hfspluscat::kFileThreadRecord) return kNoSuchEntryErr;
  err = s.BuildItem(rec, true, item);
  if (err == kFolderReaderDamagedErr) {
    uint32_t cnid = rec.size >= 12 ? LoadU32(rec.record + hfspluscat::kFileID) : 0;
    s.LogOnce(cnid != 0 ? cnid : parentCNID, "damaged catalog record");
  }
  if (err != kNoErr) return err;
  // An escape only stands for a unit that is shown escaped.
  if (escaped && !NeedsEscape(rec.key)) return kNoSuchEntryErr;
  item->hidden = parentCNID == hfsid::kRootFolderID &&
                 (item->entryCNID == s.fileLinkFolder || item->entryCNID == s.dirLinkFolder ||
                  item->entryCNID == s.journalFile || item->entryCNID == s.journalInfoFile);
  return kNoErr;
}

// Climbs from the item to the root through the parent IDs in the fetched keys, collecting names
// from the bottom up and joining them in reverse: "b" then "a" becomes "/a/b". The root itself
// gives "/".
StatusCode FolderReader::GetPath(uint32_t cnid, std::string* path) {
  if (!mStatePtr || path == nullptr) return kParamErr;
  State& s = *mStatePtr;
  path->clear();
  std::vector<std::string> components;
  std::unordered_set<uint32_t> visited;
  uint64_t steps = 0;
  uint32_t totalNodes = 0, nodeSize = 0;
  GetBTreeTotalNodes(s.Catalog(), &totalNodes);
  GetBTreeNodeSize(s.Catalog(), &nodeSize);
  // Caps the climb by the size of the catalog, besides the check for repeated IDs. With 4096-byte
  // nodes it allows 513 steps per node; with a node count of 0, anything but the root fails at its
  // first step.
  const uint64_t limit = uint64_t(totalNodes) * (nodeSize / 8 + 1);
  try {
    while (cnid != hfsid::kRootFolderID) {
      if (!visited.insert(cnid).second || ++steps > limit) {
        s.LogOnce(cnid, "the chain of threads leads back to itself");
        return kFolderReaderDamagedErr;
      }
      CatalogRecord rec;
      StatusCode err = s.FetchByID(cnid, &rec);
      // A missing item on the first step means the ID asked for does not exist. Later it means
      // that a parent named by a record is missing, which is damage.
      if (err != kNoErr) return steps > 1 && err == kNoSuchEntryErr ? kFolderReaderDamagedErr : err;
      std::string name;
      err = s.KeyName(rec.key, &name);
      if (err != kNoErr) return err;
      const uint32_t parent = KeyParent(rec.key, s.isHFSPlus);
      // The loop stops at the root, so no item reached here may have a parent ID below the root's.
      if (parent < hfsid::kRootFolderID || name.empty()) return kFolderReaderDamagedErr;
      // A directory-link target is shown where its first link is, when it names one.
      uint32_t link = 0;
      if (parent == s.dirLinkFolder && parent != 0 && s.hasAttributes &&
          FirstLinkAttribute(true, &s.attributesTree, cnid, &link) == kNoErr && link != 0 && link != cnid) {
        // The target's own name is left out and the climb continues from the link, whose name and
        // parent are used instead. The target stays in visited, so a link that leads back to it is
        // caught.
        cnid = link;
        continue;
      }
      components.push_back(std::move(name));
      cnid = parent;
    }
    if (components.empty()) {
      *path = "/";
      return kNoErr;
    }
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
      path->push_back('/');
      path->append(*it);
    }
  } catch (const std::bad_alloc&) {
    path->clear();
    return kMemFullErr;
  }
  return kNoErr;
}

StatusCode FolderReader::ReadSymlink(uint32_t cnid, std::string* target) {
  if (!mStatePtr || target == nullptr) return kParamErr;
  target->clear();
  FolderReaderItem item;
  StatusCode err = GetItem(cnid, &item);
  if (err != kNoErr) return err;
  if (item.kind != FolderReaderItemKind::Symlink) return kFolderReaderNotSymlinkErr;
  // The size is checked before the buffer is allocated, so a damaged size cannot demand a huge
  // one.
  if (item.size > kMaxSymlinkTarget) {
    mStatePtr->LogOnce(cnid, "symbolic link target too long");
    return kFolderReaderDamagedErr;
  }
  std::string bytes(size_t(item.size), '\0');
  size_t got = 0;
  // Reads by item.cnid, not the ID passed in: for a hard link the two differ, and the data belongs
  // to the inode.
  err = ReadFork(item.cnid, FolderReaderFork::Data, 0, bytes.size(), bytes.data(), &got);
  if (err != kNoErr) return err;
  // A fork that ends before the item's size would give a cut-off target, so it is refused.
  if (got != bytes.size()) return kFolderReaderDamagedErr;
  *target = std::move(bytes);
  return kNoErr;
}

// Makes the wanted fork the state's current one, then reads the part of the range that lies inside
// it. With a fork of 100 bytes, offset 90 and length 20 give 10 bytes; an offset at or past the
// end succeeds with 0. On failure bytesRead stays 0, even if the buffer was partly written.
StatusCode FolderReader::ReadFork(uint32_t cnid, FolderReaderFork fork, uint64_t offset, size_t length,
                                  void* buffer, size_t* bytesRead) {
  if (!mStatePtr || bytesRead == nullptr || (buffer == nullptr && length > 0)) return kParamErr;
  State& s = *mStatePtr;
  *bytesRead = 0;
  StatusCode err = s.OpenItemFork(cnid, fork);
  if (err != kNoErr) {
    if (err == kFolderReaderDamagedErr) s.LogOnce(cnid, "fork cannot be read");
    return err;
  }
  if (offset >= s.fork.length || length == 0) return kNoErr;
  const size_t n = size_t(std::min<uint64_t>(length, s.fork.length - offset));
  err = s.fork.compressed ? s.ReadCompressed(offset, n, static_cast<uint8_t*>(buffer))
                          : s.ReadPlain(offset, n, static_cast<uint8_t*>(buffer));
  if (err != kNoErr) {
    if (err == kFolderReaderDamagedErr) s.LogOnce(cnid, "fork cannot be read");
    return err;
  }
  *bytesRead = n;
  return kNoErr;
}

// Lists the Finder info and resource fork names from the item itself, then the names stored in the
// attributes tree. On failure names may hold those found so far.
StatusCode FolderReader::ListExtendedAttributes(uint32_t cnid, std::vector<std::string>* names) {
  if (!mStatePtr || names == nullptr) return kParamErr;
  State& s = *mStatePtr;
  names->clear();
  FolderReaderItem item;
  StatusCode err = GetItem(cnid, &item);
  if (err != kNoErr) return err;
  const uint32_t owner = item.cnid;  // a link's attributes are its inode's
  if (!AllZero(ShownFinderInfo(item))) names->push_back(kFinderInfoName);
  // A compressed item's resource fork is not offered, in line with GetExtendedAttribute, which
  // reports it as missing.
  if (item.resourceSize > 0 && !item.compressed) names->push_back(kResourceForkName);
  if (!s.hasAttributes) return kNoErr;
  LeafRecordWalk walk(&s.attributesTree);
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
  // A key with an empty name and start 0 sorts ahead of the owner's attributes, so the walk begins
  // with the first of them.
  MakeAttributeKey(owner, 0, nullptr, 0, key);
  err = walk.StartAfter(key);
  if (err != kNoErr && err != kBTRecordNotFoundErr) return kFolderReaderDamagedErr;
  size_t total = 0;
  alignas(4) uint8_t data[16];
  uint16_t size = 0;
  while (true) {
    err = walk.Next(key, data, sizeof data, &size);
    if (err == kBTRecordNotFoundErr) return kNoErr;
    if (err != kNoErr) {
      s.LogOnce(owner, "attributes cannot be listed");
      return kFolderReaderDamagedErr;
    }
    if (LoadU32(key + hfskey::kAttrFileID) != owner) return kNoErr;
    if (size < 4) continue;
    const uint32_t type = LoadU32(data);
    // Only records that begin an attribute pass, so one whose fork continues in further extent
    // records is listed once.
    if (type != hfsplusattr::kInlineDataRecord && type != hfsplusattr::kForkDataRecord) continue;
    const uint16_t keyLength = LoadU16(key + hfskey::kAttrKeyLength);
    const uint16_t length = LoadU16(key + hfskey::kAttrNameLength);
    // The name length must fit the units array and lie within the key's own length, at two bytes a
    // unit, before the units are copied.
    if (length == 0 || length > hfskey::kMaxAttrNameLength || keyLength < hfskey::kAttrKeyMinLength + 2u * length)
      continue;
    uint16_t units[hfskey::kMaxAttrNameLength];
    for (uint16_t i = 0; i < length; ++i) units[i] = LoadU16(key + hfskey::kAttrName + 2 * i);
    std::string name = ShowName(units, length, false);
    // The Finder info and resource fork names were settled from the item above, so stored
    // attributes of those names would be duplicates; the compression attribute is not shown.
    if (name == kDecmpfsName || name == kFinderInfoName || name == kResourceForkName) continue;
    // Each name counts with one extra byte, as in a list of terminated strings.
    total += name.size() + 1;
    if (total > kMaxAttributeListBytes) return kArgumentTooLongErrno;
    names->push_back(std::move(name));
  }
}

// fullSize receives the whole size while value is cut to maxBytes: with maxBytes 10, the Finder
// info gives 10 bytes and a full size of 32. Both outputs may be null. Names made up from the item
// are answered before the attributes tree is searched.
StatusCode FolderReader::GetExtendedAttribute(uint32_t cnid, std::string_view name, size_t maxBytes,
                                              std::vector<uint8_t>* value, uint64_t* fullSize) {
  if (!mStatePtr) return kParamErr;
  State& s = *mStatePtr;
  if (value) value->clear();
  if (fullSize) *fullSize = 0;
  FolderReaderItem item;
  StatusCode err = GetItem(cnid, &item);
  if (err != kNoErr) return err;
  if (name == kFinderInfoName) {
    const std::array<uint8_t, 32> shown = ShownFinderInfo(item);
    if (AllZero(shown)) return kNoSuchEntryErr;
    if (fullSize) *fullSize = shown.size();
    if (value) value->assign(shown.begin(), shown.begin() + std::min(maxBytes, shown.size()));
    return kNoErr;
  }
  if (name == kResourceForkName) {
    if (item.resourceSize == 0 || item.compressed || item.kind == FolderReaderItemKind::Folder)
      return kNoSuchEntryErr;
    if (fullSize) *fullSize = item.resourceSize;
    // A call that wants only the size ends here without opening the fork.
    if (value == nullptr || maxBytes == 0) return kNoErr;
    const size_t want = size_t(std::min<uint64_t>(item.resourceSize, maxBytes));
    try {
      value->resize(want);
    } catch (const std::bad_alloc&) {
      return kMemFullErr;
    }
    size_t got = 0;
    err = ReadFork(item.cnid, FolderReaderFork::Resource, 0, want, value->data(), &got);
    // Trims the value to what was read; a failed read reports 0 bytes, so the value ends up empty.
    value->resize(got);
    return err;
  }
  if (name == kDecmpfsName) return kNoSuchEntryErr;
  // The name as it stands, then with its escapes taken back.
  std::u16string units;
  bool tooLong = false;
  err = kNoSuchEntryErr;
  if (NameUnits(name, false, false, hfskey::kMaxAttrNameLength, &units, &tooLong))
    err = s.ReadAttribute(item.cnid, units, maxBytes, value, fullSize);
  // The unescaped reading is tried only if showing it again gives exactly the name passed in, so
  // an attribute does not answer to spellings that a listing would never produce.
  if (err == kNoSuchEntryErr && name.find('%') != std::string_view::npos &&
      NameUnits(name, false, true, hfskey::kMaxAttrNameLength, &units, &tooLong) &&
      ShowName(units.data(), units.size(), false) == name)
    err = s.ReadAttribute(item.cnid, units, maxBytes, value, fullSize);
  if (err == kNoSuchEntryErr && tooLong) return kNameTooLongErrno;
  if (err == kFolderReaderDamagedErr) s.LogOnce(item.cnid, "damaged extended attribute");
  return err;
}
