// The folder reader's state: the items it builds from catalog records, the links it resolves,
// the attributes it reads and the forks it opens and reads.
#include "volume/FolderReaderParts.h"


// Turns catalog records into items and opened forks into bytes. BuildItem hands a record to the
// HFS Plus or HFS builder and, when asked, lets ResolveLink replace a hard link with the record it
// points to. OpenItemFork finds the record that owns the fork, builds its item to learn whether
// the file is compressed, and fills the shared fork state; ReadPlain and ReadCompressed work from
// that state, so a successful open must come first. Sizes and inline data of compressed files come
// from an attribute, read through FindAttribute and ReadAttribute. Contradictions found on disk
// come back as kFolderReaderDamagedErr.
StatusCode FolderReader::State::BuildItem(const CatalogRecord& rec, bool resolveLinks, FolderReaderItem* item) {
  *item = FolderReaderItem{};
  // Must be set before the builders run: BuildPlusItem compares it with the link folder to decide
  // whether the record's special word is a link count.
  item->parentCNID = KeyParent(rec.key, isHFSPlus);
  StatusCode err = KeyName(rec.key, &item->name);
  if (err != kNoErr) return err;
  err = isHFSPlus ? BuildPlusItem(rec, item) : BuildHFSItem(rec, item);
  if (err != kNoErr) return err;
  // A folder hard link is stored as a file record too, so testing for File lets both sorts of link
  // through. ResolveLink calls back with resolveLinks false, which stops the recursion after one
  // step.
  if (!isHFSPlus || !resolveLinks || item->kind != FolderReaderItemKind::File) return kNoErr;
  // BuildPlusItem leaves the Finder info in disk order, hence the big-endian loads here, while the
  // record's own fields are loaded in host order.
  const uint32_t type = LoadBE32(item->finderInfo + finderinfo::kFileType);
  const uint32_t creator = LoadBE32(item->finderInfo + finderinfo::kFileCreator);
  const uint32_t number = LoadU32(rec.record + hfspluscat::kSpecial);
  // Without a link folder there is nowhere to look up the target, and the link is then returned as
  // the plain file its record describes.
  if (type == kFileHardLinkType && creator == kFileHardLinkCreator && fileLinkFolder != 0)
    return ResolveLink(rec, false, number, item);
  if (type == kDirLinkType && creator == kDirLinkCreator && dirLinkFolder != 0)
    return ResolveLink(rec, true, number, item);
  return kNoErr;
}

// Fills the item from an HFS Plus record. The kind is settled from the mode and the Finder info
// together, so the Finder info has to be copied and swapped before the file branch looks at it.
StatusCode FolderReader::State::BuildPlusItem(const CatalogRecord& rec, FolderReaderItem* item) {
  const uint8_t* r = rec.record;
  if (rec.size < 2) return kFolderReaderDamagedErr;
  const int16_t type = int16_t(LoadU16(r + hfspluscat::kRecordType));
  bool folder = false;
  // A folder record that is too short falls into the next test, where its type is not that of a
  // file, and so ends as damage like an unknown type.
  if (type == hfspluscat::kFolderRecord && rec.size >= hfspluscat::kFolderRecordSize) {
    folder = true;
  } else if (type != hfspluscat::kFileRecord || rec.size < hfspluscat::kFileRecordSize) {
    return kFolderReaderDamagedErr;
  }
  const uint32_t cnid = LoadU32(r + (folder ? hfspluscat::kFolderID : hfspluscat::kFileID));
  // Numbers below the root folder's belong to no item of their own; number 1, for example, only
  // stands for the parent of the root.
  if (cnid < hfsid::kRootFolderID) return kFolderReaderDamagedErr;
  // Both numbers start out equal. They part in ResolveLink, where cnid becomes the target's and
  // entryCNID stays that of the link.
  item->cnid = item->entryCNID = cnid;
  item->createTime = UnixTime(LoadU32(r + hfspluscat::kCreateDate));
  item->modifyTime = UnixTime(LoadU32(r + hfspluscat::kCreateDate + 4));
  item->changeTime = UnixTime(LoadU32(r + hfspluscat::kCreateDate + 8));
  item->accessTime = UnixTime(LoadU32(r + hfspluscat::kCreateDate + 12));
  item->backupTime = UnixTime(LoadU32(r + hfspluscat::kCreateDate + 16));
  item->textEncoding = LoadU32(r + hfspluscat::kTextEncoding);
  uint16_t mode = LoadU16(r + hfspluscat::kFileMode);
  // Owner flags fill the low half and admin flags the high half: owner 0x20 with admin 0x02 gives
  // 0x00020020.
  item->flags = uint32_t(r[hfspluscat::kOwnerFlags]) | (uint32_t(r[hfspluscat::kAdminFlags]) << 16);
  // A mode of 0 is read as a record without permissions: owner and group are then ignored, and the
  // default mode for the kind is filled in further down.
  if (mode == 0) {
    item->ownerID = 0;
    item->groupID = 0;
  } else {
    item->ownerID = LoadU32(r + hfspluscat::kOwnerID);
    item->groupID = LoadU32(r + hfspluscat::kGroupID);
  }
  // The 32 bytes take in the user info and the Finder info that follows it. The second argument of
  // the swap picks the file or the folder layout.
  std::memcpy(item->finderInfo, r + hfspluscat::kUserInfo, 32);
  SwapFinderInfo(item->finderInfo, !folder, kSwapHostToDisk);
  if (folder) {
    item->kind = FolderReaderItemKind::Folder;
    // The type bits are forced to those of a folder whatever the record says; 07777 keeps the
    // permissions with the set-id and sticky bits.
    item->mode = mode == 0 ? kDefaultFolderMode : uint16_t(kFolderReaderModeFolder | (mode & 07777));
    item->valence = LoadU32(r + hfspluscat::kFolderValence);
    // Two links are the entry in the parent and the folder's own dot entry; each subfolder adds
    // one through its dot-dot. The stored subfolder count is used when the record's flag says it
    // is kept.
    item->linkCount = 2;
    if ((LoadU16(r + hfspluscat::kFlags) & kHasFolderCountMask) != 0) {
      const uint32_t sub = LoadU32(r + hfspluscat::kFolderCount);
      // Three subfolders give 5. A count within 2 of the 32-bit limit is held at the limit, where
      // the sum would otherwise wrap to a small number.
      item->linkCount = sub < UINT32_MAX - 2 ? sub + 2 : UINT32_MAX;
    }
    return kNoErr;
  }
  const HFSPlusForkData data = LoadHFSPlusForkData(r + hfspluscat::kDataFork);
  const HFSPlusForkData resource = LoadHFSPlusForkData(r + hfspluscat::kResourceFork);
  item->size = data.logicalSize;
  item->resourceSize = resource.logicalSize;
  // The sum and product are taken in 64 bits: 1048576 blocks of 4096 bytes are already 4 GiB,
  // which a 32-bit product would turn into 0.
  item->allocatedBytes = (uint64_t(data.totalBlocks) + resource.totalBlocks) * geometry.blockSize;
  const uint32_t ftype = LoadBE32(item->finderInfo + finderinfo::kFileType);
  const uint32_t fcreator = LoadBE32(item->finderInfo + finderinfo::kFileCreator);
  const uint16_t typeBits = mode & kFolderReaderModeTypeMask;
  // The Finder type and creator count only when the mode has no type bits. A record whose mode
  // names a regular file stays a file even with the symlink type.
  if (typeBits == kFolderReaderModeSymlink || (typeBits == 0 && ftype == kSymlinkType && fcreator == kSymlinkCreator)) {
    item->kind = FolderReaderItemKind::Symlink;
    item->mode = uint16_t(kFolderReaderModeSymlink | (mode == 0 ? 0755 : (mode & 07777)));
  } else if (typeBits == kFolderReaderModeFile || typeBits == 0) {
    item->kind = FolderReaderItemKind::File;
    // A mode with permissions but no type bits, such as 0644, gains the type bits of a regular
    // file here.
    item->mode = mode == 0 ? kDefaultFileMode : uint16_t(kFolderReaderModeFile | (mode & 07777));
  } else if (typeBits == kFolderReaderModeFolder) {
    // A file record that calls itself a folder: read as the file it is.
    item->kind = FolderReaderItemKind::File;
    item->mode = uint16_t(kFolderReaderModeFile | (mode & 07777));
  } else {
    // What remains are types such as devices, pipes and sockets, whose mode is passed on whole.
    item->kind = FolderReaderItemKind::Other;
    item->mode = mode;
  }
  // An inode file of hard links keeps its link count in the special word.
  item->linkCount = 1;
  // The parent test is needed because the same word in a hard link file holds the number of its
  // target, which must not be shown as a link count. A stored 0 is shown as 1.
  if (fileLinkFolder != 0 && item->parentCNID == fileLinkFolder) {
    const uint32_t links = LoadU32(r + hfspluscat::kSpecial);
    item->linkCount = links == 0 ? 1 : links;
  }
  // Until now size is the length of the data fork, which for a compressed file is not the length a
  // reader sees. If the attribute cannot be read, the whole item fails.
  if ((item->flags & kFolderReaderCompressedFlag) != 0 && item->kind == FolderReaderItemKind::File) {
    // The form is not judged here, so a file compressed in a form that OpenCompressed refuses
    // still gets its size.
    uint32_t form = 0;
    StatusCode err = CompressedSize(cnid, &item->size, &form);
    if (err != kNoErr) return err;
    item->compressed = true;
    // Matches OpenItemFork, which opens the resource fork of a compressed file with length 0.
    item->resourceSize = 0;
  }
  return kNoErr;
}

// Fills the item from an HFS record. HFS keeps no owner, permissions or subfolder count, so modes
// are the defaults and a folder's link count stays 2.
StatusCode FolderReader::State::BuildHFSItem(const CatalogRecord& rec, FolderReaderItem* item) {
  const uint8_t* r = rec.record;
  if (rec.size < 2) return kFolderReaderDamagedErr;
  const uint16_t type = LoadU16(r + hfscat::kRecordType);
  // HFS dates are in local time and have to be brought to UTC before the common conversion.
  auto localTime = [](uint32_t date) { return UnixTime(LocalToUTCHFSDate(date)); };
  if (type == hfscat::kFolderRecord && rec.size >= hfscat::kFolderRecordSize) {
    const uint32_t cnid = LoadU32(r + hfscat::kFolderID);
    if (cnid < hfsid::kRootFolderID) return kFolderReaderDamagedErr;
    item->cnid = item->entryCNID = cnid;
    item->kind = FolderReaderItemKind::Folder;
    item->mode = kDefaultFolderMode;
    item->valence = LoadU16(r + hfscat::kFolderValence);
    item->linkCount = 2;
    item->createTime = localTime(LoadU32(r + hfscat::kFolderCreateDate));
    // HFS has no change or access date of its own; both take the modification date.
    item->modifyTime = item->changeTime = item->accessTime = localTime(LoadU32(r + hfscat::kFolderCreateDate + 4));
    item->backupTime = localTime(LoadU32(r + hfscat::kFolderCreateDate + 8));
    std::memcpy(item->finderInfo, r + hfscat::kFolderUserInfo, 32);
    SwapFinderInfo(item->finderInfo, false, kSwapHostToDisk);
    return kNoErr;
  }
  if (type != hfscat::kFileRecord || rec.size < hfscat::kFileRecordSize) return kFolderReaderDamagedErr;
  const uint32_t cnid = LoadU32(r + hfscat::kFileNumber);
  if (cnid < hfsid::kRootFolderID) return kFolderReaderDamagedErr;
  item->cnid = item->entryCNID = cnid;
  item->kind = FolderReaderItemKind::File;
  item->mode = kDefaultFileMode;
  item->linkCount = 1;
  item->size = LoadU32(r + hfscat::kDataLogicalLength);
  item->resourceSize = LoadU32(r + hfscat::kRsrcLogicalLength);
  // Widened before adding: two forks of 0x80000000 bytes each would otherwise add up to 0.
  item->allocatedBytes = uint64_t(LoadU32(r + hfscat::kDataPhysicalLength)) + LoadU32(r + hfscat::kRsrcPhysicalLength);
  item->createTime = localTime(LoadU32(r + hfscat::kFileCreateDate));
  item->modifyTime = item->changeTime = item->accessTime = localTime(LoadU32(r + hfscat::kFileCreateDate + 4));
  item->backupTime = localTime(LoadU32(r + hfscat::kFileCreateDate + 8));
  // In a file record the two halves of the Finder info lie apart, whereas the folder record above
  // has them side by side and takes one copy.
  std::memcpy(item->finderInfo, r + hfscat::kFileUserInfo, 16);
  std::memcpy(item->finderInfo + 16, r + hfscat::kFileFinderInfo, 16);
  SwapFinderInfo(item->finderInfo, true, kSwapHostToDisk);
  return kNoErr;
}

// Replaces the link's item with that of its target while keeping the name, place and entry number
// of the link. The caller's item is not touched until everything has succeeded.
StatusCode FolderReader::State::ResolveLink(const CatalogRecord& link, bool directory, uint32_t number,
                                            FolderReaderItem* item) {
  char text[32];
  // The target's name is made from the number: 21 gives iNode21 for a file and dir_21 for a
  // folder. The text is plain ASCII, so each character becomes one UTF-16 unit.
  std::snprintf(text, sizeof text, directory ? "dir_%u" : "iNode%u", number);
  std::u16string name;
  for (const char* c = text; *c != 0; ++c) name.push_back(char16_t(*c));
  CatalogRecord target;
  StatusCode err = FetchByName(directory ? dirLinkFolder : fileLinkFolder, name.data(), name.size(), &target);
  if (err == kNoSuchEntryErr) return kFolderReaderDamagedErr;  // a link to nothing
  if (err != kNoErr) return err;
  FolderReaderItem resolved;
  // Built with links off, so a target that is itself a link is not followed. The target's parent
  // is still the link folder at this point, which is what gives it its stored link count.
  err = BuildItem(target, false, &resolved);
  if (err != kNoErr) return err;
  const bool isFolder = resolved.kind == FolderReaderItemKind::Folder;
  // A file link must lead to something other than a folder and a folder link to a folder; a
  // mismatch is damage.
  if (isFolder != directory) return kFolderReaderDamagedErr;
  resolved.name = item->name;
  // The parent must be changed after the build, to hide the link folder and show where the link
  // itself sits.
  resolved.parentCNID = KeyParent(link.key, true);
  resolved.entryCNID = item->entryCNID;
  resolved.hardLink = true;
  *item = std::move(resolved);
  return kNoErr;
}

// Reads just the header of the compression attribute: signature in bytes 0 to 3, form in 4 to 7,
// uncompressed size in 8 to 15.
StatusCode FolderReader::State::CompressedSize(uint32_t cnid, uint64_t* size, uint32_t* form) {
  std::vector<uint8_t> header;
  uint64_t full = 0;
  static const std::u16string kName(u"com.apple.decmpfs");
  StatusCode err = ReadAttribute(cnid, kName, kDecmpfsHeaderSize, &header, &full);
  // An attribute shorter than its header counts as missing, since the bytes below could not be
  // indexed. Other errors are passed on unlogged.
  if (err == kNoSuchEntryErr || (err == kNoErr && header.size() < kDecmpfsHeaderSize)) {
    LogOnce(cnid, "compressed, without a valid compression attribute");
    return kFolderReaderDamagedErr;
  }
  if (err != kNoErr) return err;
  // The header is little-endian.
  const uint32_t magic = uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
                         uint32_t(header[3]) << 24;
  if (magic != kDecmpfsMagic) {
    LogOnce(cnid, "compression attribute without its signature");
    return kFolderReaderDamagedErr;
  }
  *form = uint32_t(header[4]) | uint32_t(header[5]) << 8 | uint32_t(header[6]) << 16 | uint32_t(header[7]) << 24;
  uint64_t s = 0;
  // Goes from the highest byte down, so that byte 15 ends up most significant: bytes 00 10
  // followed by six zeros give 0x1000, or 4096.
  for (int i = 7; i >= 0; --i) s = (s << 8) | header[8 + i];
  if (s > uint64_t(INT64_MAX)) {
    LogOnce(cnid, "compressed size out of range");
    return kFolderReaderDamagedErr;
  }
  *size = s;
  return kNoErr;
}

StatusCode FolderReader::State::FindAttribute(uint32_t cnid, const std::u16string& name,
                                              std::vector<uint8_t>* record) {
  if (!hasAttributes) return kNoSuchEntryErr;
  // Such a name cannot be in the tree, and a longer one would not fit the key.
  if (name.empty() || name.size() > hfskey::kMaxAttrNameLength) return kNoSuchEntryErr;
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
  // Start block 0 addresses the attribute's main record. Continuation records of the same
  // attribute have higher start blocks and are fetched by ReadAttribute.
  MakeAttributeKey(cnid, 0, name.data(), name.size(), key);
  alignas(4) uint8_t data[4096];
  uint16_t size = 0;
  StatusCode err = attributesTree.SearchRecord(key, 0, nullptr, data, sizeof data, &size, nullptr, nullptr);
  if (err == kBTRecordNotFoundErr) return kNoSuchEntryErr;
  if (err != kNoErr) return kFolderReaderDamagedErr;
  // The search reports the record's size, which can exceed the buffer; copying that many bytes
  // would run past it.
  if (size > sizeof data) return kFolderReaderDamagedErr;
  record->assign(data, data + size);
  return kNoErr;
}

// Handles attributes held in the record and attributes with a fork of their own. value gets at
// most maxBytes while fullSize gets the whole length, so a 10000-byte attribute read with a limit
// of 16 gives 16 bytes and 10000. Either pointer may be null.
StatusCode FolderReader::State::ReadAttribute(uint32_t cnid, const std::u16string& name, size_t maxBytes,
                                              std::vector<uint8_t>* value, uint64_t* fullSize) {
  if (value) value->clear();
  if (fullSize) *fullSize = 0;
  std::vector<uint8_t> record;
  StatusCode err = FindAttribute(cnid, name, &record);
  if (err != kNoErr) return err;
  if (record.size() < 4) return kFolderReaderDamagedErr;
  const uint32_t type = LoadU32(record.data() + hfsplusattr::kRecordType);
  if (type == hfsplusattr::kInlineDataRecord) {
    if (record.size() < hfsplusattr::kInlineMinSize) return kFolderReaderDamagedErr;
    const uint32_t size = LoadU32(record.data() + hfsplusattr::kInlineSize);
    // The stored length is held against what the record really has behind it, otherwise the copy
    // would run past the end.
    if (size > record.size() - hfsplusattr::kInlineData) return kFolderReaderDamagedErr;
    if (fullSize) *fullSize = size;
    if (value) {
      const size_t n = std::min<size_t>(size, maxBytes);
      value->assign(record.begin() + hfsplusattr::kInlineData, record.begin() + hfsplusattr::kInlineData + n);
    }
    return kNoErr;
  }
  if (type != hfsplusattr::kForkDataRecord || record.size() < hfsplusattr::kForkDataRecordSize)
    return kFolderReaderDamagedErr;
  const HFSPlusForkData fork = LoadHFSPlusForkData(record.data() + hfsplusattr::kForkData);
  // Two blocks of 4096 bytes hold at most 8192, so a length of 8193 there is damage.
  if (fork.logicalSize > uint64_t(fork.totalBlocks) * geometry.blockSize) return kFolderReaderDamagedErr;
  if (fullSize) *fullSize = fork.logicalSize;
  // A caller that wants just the length leaves here before anything is mapped.
  if (value == nullptr || maxBytes == 0 || fork.logicalSize == 0) return kNoErr;
  // The fork's extents: the eight of the record, then overflow records of the attributes tree.
  DiskFileIOClass file;
  uint64_t mapped = 0;
  // The first extent opens the file and later ones extend it. The overflow loop passes false for
  // first, so it relies on the file being open already.
  auto append = [&](const DiskExtent& extent, bool first) {
    return first && !file.IsOpen() ? file.Open(device, extent, false) : file.AppendExtent(extent);
  };
  ForkToMap map;
  map.fileID = cnid;
  map.extents = fork.extents;
  map.totalBlocks = fork.totalBlocks;
  // No extents tree is passed, because an attribute's overflow extents live in the attributes tree
  // and are collected by the loop below. mapped comes back in blocks.
  err = MapForkExtents(Header(), trees.EmbeddedOffset(), map, nullptr, append, &mapped);
  if (err != kNoErr) return kFolderReaderDamagedErr;
  const uint64_t want = std::min<uint64_t>(fork.logicalSize, maxBytes);
  // Maps no further than the bytes wanted. For 50000 bytes in 4096-byte blocks, 8 mapped blocks
  // are too few, so the record with start block 8 is looked up, and so on until 13 are covered.
  while (mapped * geometry.blockSize < want) {
    // The key has room for a 32-bit start block; a larger one would be cut and find the wrong
    // record.
    if (mapped > UINT32_MAX) return kFolderReaderDamagedErr;
    alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
    MakeAttributeKey(cnid, uint32_t(mapped), name.data(), name.size(), key);
    alignas(4) uint8_t data[hfsplusattr::kExtentsRecordSize];
    uint16_t size = 0;
    err = attributesTree.SearchRecord(key, 0, nullptr, data, sizeof data, &size, nullptr, nullptr);
    if (err != kNoErr || size < hfsplusattr::kExtentsRecordSize ||
        LoadU32(data + hfsplusattr::kRecordType) != hfsplusattr::kExtentsRecord)
      return kFolderReaderDamagedErr;
    const uint64_t before = mapped;
    for (size_t i = 0; i < hfsplusext::kExtentsPerRecord; ++i) {
      const uint8_t* e = data + hfsplusattr::kExtents + i * hfsplusext::kDescriptorSize;
      HFSPlusExtentDescriptor extent{LoadU32(e + hfsplusext::kStartBlock), LoadU32(e + hfsplusext::kBlockCount)};
      // An empty descriptor ends the list within a record.
      if (extent.blockCount == 0) break;
      // Added in 64 bits, so that a start near the 32-bit limit cannot wrap back into the volume.
      if (uint64_t(extent.startBlock) + extent.blockCount > geometry.totalBlocks) return kFolderReaderDamagedErr;
      DiskExtent sectors;
      HFSPlusExtentToSectors(Header(), trees.EmbeddedOffset(), extent, &sectors);
      err = append(sectors, false);
      if (err != kNoErr) return err == kMemFullErr ? err : kFolderReaderDamagedErr;
      mapped += extent.blockCount;
    }
    // A record that adds no blocks would be looked up under the same key forever.
    if (mapped == before) return kFolderReaderDamagedErr;
  }
  // Reads go by whole sectors: 16 bytes need 1 sector and 513 need 2. The surplus is cut off after
  // the read.
  const uint64_t sectors = (want + 511) / 512;
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(sectors * 512);
  } catch (const std::bad_alloc&) {
    return kMemFullErr;
  }
  err = file.ReadSectors(bytes.data(), nullptr, 0, sectors, false);
  if (err != kNoErr) return err == kFileExtentsErr ? kFolderReaderDamagedErr : err;
  bytes.resize(want);
  *value = std::move(bytes);
  return kNoErr;
}

// Finds the record whose forks hold the data for a cnid. For a file hard link that is the target's
// record, so the record returned can carry another cnid than the one asked for.
StatusCode FolderReader::State::FetchForkRecord(uint32_t cnid, CatalogRecord* rec) {
  StatusCode err = FetchByID(cnid, rec);
  if (err != kNoErr) return err;
  FolderReaderItem item;
  // Links are left unresolved here, because the link's own Finder type and creator are needed to
  // recognise it.
  err = BuildItem(*rec, false, &item);
  if (err != kNoErr) return err;
  if (item.cnid != cnid) return kFolderReaderDamagedErr;
  if (item.kind == FolderReaderItemKind::Folder) return kFolderReaderIsFolderErr;
  if (!isHFSPlus || fileLinkFolder == 0) return kNoErr;
  const uint32_t type = LoadBE32(item.finderInfo + finderinfo::kFileType);
  const uint32_t creator = LoadBE32(item.finderInfo + finderinfo::kFileCreator);
  if (type == kDirLinkType && creator == kDirLinkCreator && dirLinkFolder != 0) return kFolderReaderIsFolderErr;
  if (type != kFileHardLinkType || creator != kFileHardLinkCreator) return kNoErr;
  char text[32];
  // The number has to be taken out before the lookup, which overwrites the same record.
  std::snprintf(text, sizeof text, "iNode%u", LoadU32(rec->record + hfspluscat::kSpecial));
  std::u16string name;
  for (const char* c = text; *c != 0; ++c) name.push_back(char16_t(*c));
  err = FetchByName(fileLinkFolder, name.data(), name.size(), rec);
  return err == kNoSuchEntryErr ? kFolderReaderDamagedErr : err;
}

// Sets the fork's length and maps its extents onto the device. HFS extents are first widened to
// the HFS Plus form, so one mapping routine serves both formats.
StatusCode FolderReader::State::MapPlainFork(const CatalogRecord& rec, FolderReaderFork kind) {
  const bool data = kind == FolderReaderFork::Data;
  ForkToMap map;
  map.forkType = data ? hfskey::kDataForkType : hfskey::kResourceForkType;
  uint64_t logical = 0;
  if (isHFSPlus) {
    const HFSPlusForkData fork =
        LoadHFSPlusForkData(rec.record + (data ? hfspluscat::kDataFork : hfspluscat::kResourceFork));
    map.fileID = LoadU32(rec.record + hfspluscat::kFileID);
    map.extents = fork.extents;
    map.totalBlocks = fork.totalBlocks;
    logical = fork.logicalSize;
  } else {
    map.fileID = LoadU32(rec.record + hfscat::kFileNumber);
    map.extents =
        HFSToHFSPlusExtentRecord(LoadHFSExtentRecord(rec.record + (data ? hfscat::kDataExtents : hfscat::kRsrcExtents)));
    // HFS stores the allocation in bytes: 12288 bytes in 4096-byte blocks are 3 blocks.
    map.totalBlocks =
        LoadU32(rec.record + (data ? hfscat::kDataPhysicalLength : hfscat::kRsrcPhysicalLength)) / geometry.blockSize;
    logical = LoadU32(rec.record + (data ? hfscat::kDataLogicalLength : hfscat::kRsrcLogicalLength));
  }
  // The length is set before the early return. An empty fork leaves the file unopened, so nothing
  // may be read from it.
  fork.length = logical;
  if (logical == 0) return kNoErr;
  uint64_t mapped = 0;
  StatusCode err = MapForkExtents(
      Header(), trees.EmbeddedOffset(), map, Extents(),
      [&](const DiskExtent& extent, bool first) {
        return first ? fork.file.Open(device, extent, false) : fork.file.AppendExtent(extent);
      },
      &mapped);
  if (err != kNoErr) return err == kMemFullErr ? err : kFolderReaderDamagedErr;
  // Extents that cover less than the logical length would let a read within the length run off the
  // mapped blocks.
  if (logical > mapped * geometry.blockSize) return kFolderReaderDamagedErr;
  return kNoErr;
}

// Prepares reading of a compressed file: inline data is decoded at once, while for data in the
// resource fork just the block table is located and measured, and ReadCompressed decodes blocks on
// demand.
StatusCode FolderReader::State::OpenCompressed(const CatalogRecord& rec) {
  const uint32_t cnid = LoadU32(rec.record + hfspluscat::kFileID);
  static const std::u16string kName(u"com.apple.decmpfs");
  std::vector<uint8_t> attribute;
  uint64_t full = 0;
  StatusCode err = ReadAttribute(cnid, kName, kMaxDecmpfsAttribute, &attribute, &full);
  // A full length above the bytes received means the attribute was cut at the limit, and the data
  // after the header would be incomplete.
  if (err == kNoSuchEntryErr || (err == kNoErr && (attribute.size() < kDecmpfsHeaderSize || full > attribute.size()))) {
    LogOnce(cnid, "compression attribute missing or too large");
    return kFolderReaderDamagedErr;
  }
  if (err != kNoErr) return err;
  uint64_t size = 0;
  uint32_t form = 0;
  // Goes over the header again to check the signature and the size range before either the form or
  // the size is used.
  err = CompressedSize(cnid, &size, &form);
  if (err != kNoErr) return err;
  fork.compressed = true;
  fork.form = form;
  fork.length = size;
  if (form == kDecmpfsZlibInline) {
    // The size comes from the disk and is limited before memory is taken for it.
    if (size > kMaxInlineUncompressed) {
      LogOnce(cnid, "inline compressed data too large");
      return kFolderReaderDamagedErr;
    }
    try {
      fork.inlineBytes.resize(size);
    } catch (const std::bad_alloc&) {
      return kMemFullErr;
    }
    if (!DecodeUnit(attribute.data() + kDecmpfsHeaderSize, attribute.size() - kDecmpfsHeaderSize,
                    fork.inlineBytes.data(), size_t(size))) {
      LogOnce(cnid, "inline compressed data damaged");
      return kFolderReaderDamagedErr;
    }
    return kNoErr;
  }
  // An unknown form gets an error of its own, so callers can tell it from damage.
  if (form != kDecmpfsZlibResource) {
    char what[64];
    std::snprintf(what, sizeof what, "compressed in form %u, which is not read", form);
    LogOnce(cnid, what);
    return kFolderReaderCompressionErr;
  }
  // The resource 'cmpf' 1 of the resource fork: a block count, a table of {offset, length}
  // (offsets from the count), the blocks.
  HFSUniStr255 name;
  // The length is held to 255, the room in the name. The name and parent come from the record's
  // key, so for a hard link they are those of the target.
  name.length = std::min<uint16_t>(LoadU16(rec.key + hfskey::kPlusCatNameLength), 255);
  for (uint16_t i = 0; i < name.length; ++i) name.unicode[i] = LoadU16(rec.key + hfskey::kPlusCatName + 2 * i);
  fork.resourcePtr.reset(new (std::nothrow) VolumeFileReader);
  if (!fork.resourcePtr) return kMemFullErr;
  err = fork.resourcePtr->OpenByUnicodeName(&name, KeyParent(rec.key, true), device, 64 * 1024, Catalog(),
                                            Extents(), Header(), trees.EmbeddedOffset(), kResourceForkKind);
  uint64_t at = 0;
  uint32_t length = 0;
  if (err == kNoErr) err = fork.resourcePtr->GetResourcePlace(kCmpfResourceType, 1, &at, &length);
  uint8_t count[4] = {};
  // The steps are chained on err so that one exit logs their failure. A length below 4 must be
  // stopped here, because the table check below subtracts 4 from it.
  if (err == kNoErr && length < 4) err = kFolderReaderDamagedErr;
  if (err == kNoErr) err = fork.resourcePtr->TransferForkBytes(true, at, 4, count);
  if (err != kNoErr) {
    LogOnce(cnid, "compressed data in the resource fork not found");
    return err == kMemFullErr ? err : kFolderReaderDamagedErr;
  }
  // Little-endian, like the rest of the form.
  const uint32_t n = uint32_t(count[0]) | uint32_t(count[1]) << 8 | uint32_t(count[2]) << 16 | uint32_t(count[3]) << 24;
  // Rounds up: one byte more than a block size needs 2 blocks, and a size of 0 needs none.
  const uint64_t need = (size + kDecmpfsBlockSize - 1) / kDecmpfsBlockSize;
  // Each table entry takes 8 bytes after the 4-byte count, so a resource of 20 bytes has room for
  // 2 entries. The table must also cover the whole uncompressed size, which lets ReadCompressed
  // index it without another check.
  if (n < need || uint64_t(n) > (uint64_t(length) - 4) / 8) {
    LogOnce(cnid, "compressed block table does not fit");
    return kFolderReaderDamagedErr;
  }
  fork.tableOffset = at;
  fork.tableLength = length;
  fork.blockCount = n;
  return kNoErr;
}

StatusCode FolderReader::State::OpenItemFork(uint32_t cnid, FolderReaderFork kind) {
  // Repeated reads of the same fork reuse what is open, including the decoded block.
  if (fork.open && fork.cnid == cnid && fork.kind == kind) return kNoErr;
  fork.Reset();
  CatalogRecord rec;
  StatusCode err = FetchForkRecord(cnid, &rec);
  if (err != kNoErr) return err;
  FolderReaderItem item;
  // The record may be that of a link's target, so compression is judged from it and not from the
  // link.
  err = BuildItem(rec, false, &item);
  if (err != kNoErr) return err;
  if (item.compressed && kind == FolderReaderFork::Resource) {
    fork.length = 0;  // the resource fork of a compressed file holds the compressed data: not shown
  } else if (item.compressed) {
    err = OpenCompressed(rec);
  } else {
    err = MapPlainFork(rec, kind);
  }
  // A failed open may already have set a length or mapped some extents; the reset removes them.
  if (err != kNoErr) {
    fork.Reset();
    return err;
  }
  // This is the cnid the caller asked for, not the target's, so the next open through the same
  // link matches the test at the top.
  fork.cnid = cnid;
  fork.kind = kind;
  fork.open = true;
  return kNoErr;
}

// Copies bytes of any alignment through a sector buffer. The range must lie within fork.length,
// which is not tested here.
StatusCode FolderReader::State::ReadPlain(uint64_t offset, size_t length, uint8_t* buffer) {
  while (length > 0) {
    const uint64_t firstSector = offset / 512;
    const size_t skip = size_t(offset % 512);
    // The bytes skipped and copied together stay within the buffer. After a full first piece the
    // offset is sector-aligned and skip is 0.
    const size_t piece = std::min(length, kMaxBounceBytes - skip);
    // At offset 1000 for 100 bytes the first sector is 1, skip is 488 and 2 sectors are read.
    const uint64_t sectors = (skip + piece + 511) / 512;
    // The buffer is kept between calls and grows straight to its full size. The rounding up to
    // sectors relies on that size being a whole number of sectors.
    if (bounce.size() < sectors * 512) {
      try {
        bounce.resize(kMaxBounceBytes);
      } catch (const std::bad_alloc&) {
        return kMemFullErr;
      }
    }
    StatusCode err = fork.file.ReadSectors(bounce.data(), nullptr, firstSector, sectors, false);
    if (err != kNoErr) return err == kFileExtentsErr ? kFolderReaderDamagedErr : err;
    std::memcpy(buffer, bounce.data() + skip, piece);
    buffer += piece;
    offset += piece;
    length -= piece;
  }
  return kNoErr;
}

// The range must lie within fork.length; past it, the inline copy would leave its buffer and the
// block size below would wrap.
StatusCode FolderReader::State::ReadCompressed(uint64_t offset, size_t length, uint8_t* buffer) {
  if (fork.form == kDecmpfsZlibInline) {
    std::memcpy(buffer, fork.inlineBytes.data() + offset, length);
    return kNoErr;
  }
  while (length > 0) {
    const uint64_t index = offset / kDecmpfsBlockSize;
    const size_t within = size_t(offset % kDecmpfsBlockSize);
    // Every block but the last decodes to the full block size. With blocks of 65536 and a length
    // of 100000, block 1 holds 34464 bytes.
    const size_t want = size_t(std::min<uint64_t>(kDecmpfsBlockSize, fork.length - index * kDecmpfsBlockSize));
    if (fork.cachedBlock != int64_t(index)) {
      // Cleared before the buffer is reused, so that a failure part way does not leave a
      // half-decoded block marked as valid.
      fork.cachedBlock = -1;
      uint8_t entry[8];
      // Entries start after the 4-byte count: block 2 has its entry 20 bytes into the resource.
      StatusCode err = fork.resourcePtr->TransferForkBytes(true, fork.tableOffset + 4 + 8 * index, 8, entry);
      if (err != kNoErr) return kFolderReaderDamagedErr;
      const uint32_t at = uint32_t(entry[0]) | uint32_t(entry[1]) << 8 | uint32_t(entry[2]) << 16 |
                          uint32_t(entry[3]) << 24;
      const uint32_t size = uint32_t(entry[4]) | uint32_t(entry[5]) << 8 | uint32_t(entry[6]) << 16 |
                            uint32_t(entry[7]) << 24;
      // The offset is tested before it is subtracted, so the last comparison cannot wrap.
      if (size == 0 || size > kMaxCompressedBlock || at > fork.tableLength || size > fork.tableLength - at) {
        LogOnce(fork.cnid, "compressed block out of place");
        return kFolderReaderDamagedErr;
      }
      std::vector<uint8_t> packed;
      try {
        packed.resize(size);
        fork.block.resize(kDecmpfsBlockSize);
      } catch (const std::bad_alloc&) {
        return kMemFullErr;
      }
      err = fork.resourcePtr->TransferForkBytes(true, fork.tableOffset + at, size, packed.data());
      if (err != kNoErr) return kFolderReaderDamagedErr;
      if (!DecodeUnit(packed.data(), packed.size(), fork.block.data(), want)) {
        LogOnce(fork.cnid, "compressed block damaged");
        return kFolderReaderDamagedErr;
      }
      fork.cachedBlock = int64_t(index);
    }
    // Ends at the block's edge; the next round goes on at the start of the following block.
    const size_t piece = std::min(length, want - within);
    std::memcpy(buffer, fork.block.data() + within, piece);
    buffer += piece;
    offset += piece;
    length -= piece;
  }
  return kNoErr;
}
