// The volume as the FUSE session shows it.
#include "HFSMountFileSystem.h"

#include "core/Log.h"
#include "volume/VolumeHeaderLocation.h"

namespace {

// An item the kernel asks for by number came from a listing or a look-up: when its number no
// longer leads to it (its thread record is gone), the item is damaged, not missing.
StatusCode ByNumber(StatusCode status) { return status == kNoSuchEntryErr ? kFolderReaderDamagedErr : status; }

// The most damaged items logged one by one; past it a single line says more were found.
constexpr size_t kMaxLoggedDamage = 4096;

// Turns a status into words for the user. Whatever is not listed is described as damage; Open adds
// the number, so the exact cause is not lost.
const char* OpenFailure(StatusCode status) {
  switch (status) {
    case kNoHFSHeaderErr: return "no HFS or HFS Plus volume header was found";
    case kVolumeVersionErr: return "the volume header has a signature or version this reader does not take";
    case kIOErrno: return "the device could not be read";
    case kMemFullErr: return "out of memory";
    default: return "the volume's header or trees are damaged";
  }
}

}  // namespace

// Opens the reader, keeps the volume's figures in mInfo and proves the root folder readable before
// a mount is allowed. A failure fills why and closes the reader again; success leaves why
// untouched.
bool HFSMountFileSystem::Open(const char* bsdName, std::string* why) {
  // The mount holds the device, which does not change under it: reads go through the page
  // cache, whose read-ahead brings the catalog's next nodes in while a walk works on these.
  StatusCode status = mReader.OpenThroughCache(bsdName);
  // Asked for only once the reader is open; GetVolumeFigures later answers from this copy without
  // going back to the device.
  if (status == kNoErr) status = mReader.GetVolumeInfo(&mInfo);
  if (status != kNoErr) {
    *why = std::string(OpenFailure(status)) + " (status " + std::to_string(status) + ")";
    mReader.Close();
    return false;
  }
  // A header can be fine while the catalog is not, and a mount without a readable root would be of
  // no use.
  FolderReaderItem root;
  status = mReader.GetItem(kFolderReaderRootCNID, &root);
  if (status != kNoErr || root.kind != FolderReaderItemKind::Folder) {
    *why = "the root folder cannot be read (status " + std::to_string(status) + ")";
    mReader.Close();
    return false;
  }
  return true;
}

// Turns a reader status into the error number the session gives the kernel. Plain answers pass
// through or are translated; the rest counts as damage, is logged under cnid and becomes an I/O
// error.
StatusCode HFSMountFileSystem::Answer(StatusCode status, uint64_t cnid) {
  switch (status) {
    case kNoErr:
    case kNoSuchEntryErr:
    case kNameTooLongErrno:
    case kNoAttributeErrno:
      return status;
    case kFolderReaderNotFolderErr: return kNotAFolderErrno;
    case kFolderReaderIsFolderErr: return kIsAFolderErrno;
    case kFolderReaderNotSymlinkErr: return kInvalidArgumentErr;
    case kMemFullErr: return kNoMemoryErrno;
    case kFolderReaderCompressionErr: return kIOErrno;  // the reader logged it
    default: break;
  }
  // Logs an item once, as a repeated insert yields false. Items 1 to 4096 get their own line; the
  // 4097th brings the set to 4097 and prints the closing line. After that the size test fails
  // first, so the set stops growing.
  if (mLoggedDamage.size() <= kMaxLoggedDamage && mLoggedDamage.insert(static_cast<uint32_t>(cnid)).second) {
    if (mLoggedDamage.size() > kMaxLoggedDamage) {
      WriteLogMessage("More damaged items were found; they are no longer logged.\n");
    } else {
      WriteLogMessage("Item %llu cannot be read: it is damaged (status %d).\n", static_cast<unsigned long long>(cnid),
                      static_cast<int>(status));
    }
  }
  return kIOErrno;
}

void HFSMountFileSystem::Fill(const FolderReaderItem& item, FuseItemAttributes* attributes) {
  *attributes = FuseItemAttributes();
  attributes->inode = item.cnid;
  uint32_t mode = item.mode;
  // Records without type bits get them from the item's kind; the permission bits stay as they are.
  if ((mode & kFolderReaderModeTypeMask) == 0) {
    switch (item.kind) {
      case FolderReaderItemKind::Folder: mode |= kFolderReaderModeFolder; break;
      case FolderReaderItemKind::Symlink: mode |= kFolderReaderModeSymlink; break;
      default: mode |= kFolderReaderModeFile; break;
    }
  }
  // The kind the records give wins over mode bits that say otherwise.
  const uint32_t type = mode & kFolderReaderModeTypeMask;
  if (item.kind == FolderReaderItemKind::Folder && type != kFolderReaderModeFolder)
    mode = (mode & ~kFolderReaderModeTypeMask) | kFolderReaderModeFolder;
  // The type was taken before any correction. A link whose bits say folder becomes a file here and
  // a link in the next step, so the order matters. Other types on an item that is neither folder
  // nor link are kept.
  if (item.kind != FolderReaderItemKind::Folder && type == kFolderReaderModeFolder)
    mode = (mode & ~kFolderReaderModeTypeMask) | kFolderReaderModeFile;
  if (item.kind == FolderReaderItemKind::Symlink) mode = (mode & ~kFolderReaderModeTypeMask) | kFolderReaderModeSymlink;
  attributes->mode = mode;
  // A count of zero would describe a deleted item, so an existing one reports at least 1.
  attributes->linkCount = item.linkCount == 0 ? 1 : item.linkCount;
  attributes->userID = item.ownerID;
  attributes->groupID = item.groupID;
  attributes->size = item.kind == FolderReaderItemKind::Folder ? 0 : item.size;
  attributes->accessSeconds = item.accessTime;
  attributes->modifySeconds = item.modifyTime;
  attributes->changeSeconds = item.changeTime;
}

// Tries the index first and falls back to walking the folder, then applies the same hidden rule as
// ReadFolder, so a name left out of listings cannot be opened by guessing it.
int HFSMountFileSystem::Lookup(uint64_t parent, const std::string& name, FuseItemAttributes* attributes) {
  if (!ValidInode(parent)) return kNoSuchEntryErr;
  FolderReaderItem item;
  StatusCode status = mReader.LookUp(static_cast<uint32_t>(parent), name, &item);
  if (status == kNoSuchEntryErr) {
    // A damaged index may miss a record the leaves still hold: what a listing shows must be
    // found by its name too, so the folder's own entries are searched before giving up.
    bool found = false;
    StatusCode listed = mReader.ListFolder(static_cast<uint32_t>(parent), 0, true,
                                           [&](const FolderReaderItem& entry, uint64_t) {
                                             // Returning true goes on to the next entry; the match
                                             // returns false and ends the walk.
                                             if (entry.name != name) return true;
                                             item = entry;
                                             found = true;
                                             return false;
                                           });
    // A match counts whatever the walk returned. Without one, a walk that failed means the name
    // may exist unseen, so that error is reported instead of "no such entry"; a parent that is not
    // a folder keeps the plain answer.
    if (found) status = kNoErr;
    else if (listed != kNoErr && listed != kFolderReaderNotFolderErr) return Answer(listed, parent);
  }
  // Goes without ByNumber, because here a missing entry really is a missing name. Damage is logged
  // under the parent, as the child's number is not known.
  if (status != kNoErr) return Answer(status, parent);
  if (item.hidden) return kNoSuchEntryErr;
  // An entry that leads to an unusable number is logged under the entry's own number.
  if (!ValidInode(item.cnid)) return Answer(kFolderReaderDamagedErr, item.entryCNID);
  Fill(item, attributes);
  return kNoErr;
}

int HFSMountFileSystem::GetAttributes(uint64_t inode, FuseItemAttributes* attributes) {
  if (!ValidInode(inode)) return kNoSuchEntryErr;
  FolderReaderItem item;
  StatusCode status = mReader.GetItem(static_cast<uint32_t>(inode), &item);
  // The kernel already knows this number, so ByNumber turns "no such entry" into damage, which
  // Answer logs and returns as an I/O error.
  if (status != kNoErr) return Answer(ByNumber(status), inode);
  Fill(item, attributes);
  // Reports the number that was asked for, even if the reader's item carries another.
  attributes->inode = inode;
  return kNoErr;
}

// Feeds entries to add from the given position on. With each entry goes the position to resume
// from, and a false from add, as when its buffer is full, ends the listing.
int HFSMountFileSystem::ReadFolder(uint64_t inode, uint64_t position, const FolderEntrySink& add) {
  if (!ValidInode(inode)) return kNoSuchEntryErr;
  FuseItemAttributes attributes;
  StatusCode status = mReader.ListFolder(
      static_cast<uint32_t>(inode), position, false, [&](const FolderReaderItem& entry, uint64_t next) {
        // Returns true so that one unusable entry is skipped and the rest of the folder is still
        // listed.
        if (entry.hidden || !ValidInode(entry.cnid) || entry.name.empty()) return true;
        Fill(entry, &attributes);
        return add(entry.name, attributes, next);
      });
  return Answer(ByNumber(status), inode);
}

// Has no way to report failure, so an item that cannot be read, or whose parent number is invalid,
// gets the root folder as its parent.
uint64_t HFSMountFileSystem::ParentOf(uint64_t inode) {
  FolderReaderItem item;
  if (!ValidInode(inode) || mReader.GetItem(static_cast<uint32_t>(inode), &item) != kNoErr ||
      !ValidInode(item.parentCNID))
    return kFolderReaderRootCNID;
  return item.parentCNID;
}

// Keeps no state for an open file: the handle is 0, and Read ignores it and works from the inode.
int HFSMountFileSystem::Open(uint64_t inode, uint64_t* handle) {
  if (!ValidInode(inode)) return kNoSuchEntryErr;
  FolderReaderItem item;
  StatusCode status = mReader.GetItem(static_cast<uint32_t>(inode), &item);
  if (status != kNoErr) return Answer(ByNumber(status), inode);
  if (item.kind == FolderReaderItemKind::Folder) return kIsAFolderErrno;
  *handle = 0;
  return kNoErr;
}

int HFSMountFileSystem::Read(uint64_t inode, uint64_t, uint64_t offset, size_t size, char* buffer, size_t* done) {
  *done = 0;
  if (!ValidInode(inode)) return kNoSuchEntryErr;
  // done was zeroed first, so an early refusal reports no bytes read.
  StatusCode status =
      mReader.ReadFork(static_cast<uint32_t>(inode), FolderReaderFork::Data, offset, size, buffer, done);
  return Answer(ByNumber(status), inode);
}

int HFSMountFileSystem::ReadLink(uint64_t inode, std::string* target) {
  if (!ValidInode(inode)) return kNoSuchEntryErr;
  // An item that is not a link comes back from Answer as an invalid argument, not as damage.
  return Answer(ByNumber(mReader.ReadSymlink(static_cast<uint32_t>(inode), target)), inode);
}

int HFSMountFileSystem::ListAttributes(uint64_t inode, std::vector<std::string>* names) {
  if (!ValidInode(inode)) return kNoSuchEntryErr;
  return Answer(ByNumber(mReader.ListExtendedAttributes(static_cast<uint32_t>(inode), names)), inode);
}

int HFSMountFileSystem::GetAttribute(uint64_t inode, const std::string& name, size_t maxSize, std::string* value,
                                     uint64_t* fullSize) {
  if (!ValidInode(inode)) return kNoSuchEntryErr;
  std::vector<uint8_t> bytes;
  StatusCode status = mReader.GetExtendedAttribute(static_cast<uint32_t>(inode), name, maxSize, &bytes, fullSize);
  // Does without ByNumber, unlike its neighbours: what is missing here is taken to be the
  // attribute, which is an ordinary answer and not damage.
  if (status == kNoSuchEntryErr) return kNoAttributeErrno;
  if (status != kNoErr) return Answer(status, inode);
  value->assign(bytes.begin(), bytes.end());
  return kNoErr;
}

// Answers from the header figures saved by Open and corrects those that make no sense: a block
// size of 0 becomes 512, and more free blocks than blocks in total becomes none free.
int HFSMountFileSystem::GetVolumeFigures(FuseVolumeFigures* figures) {
  figures->blockSize = mInfo.blockSize == 0 ? 512 : mInfo.blockSize;
  figures->totalBlocks = mInfo.totalBlocks;
  figures->freeBlocks = mInfo.freeBlocks > mInfo.totalBlocks ? 0 : mInfo.freeBlocks;
  // Widened before adding, so the sum of the two counts cannot wrap at 32 bits.
  figures->files = static_cast<uint64_t>(mInfo.fileCount) + mInfo.folderCount;
  figures->freeFiles = 0;
  // An HFS Plus name has up to 255 UTF-16 units, and a unit takes at most three bytes in UTF-8,
  // which gives 765.
  figures->nameMax = 255 * 3;
  return kNoErr;
}
