// FolderReader: a read-only view of an HFS, HFS Plus or HFSX volume as folders and files, read
// straight from its own trees on the device: the items by CNID, the entries of a folder in
// catalog order, look-ups by name, paths through the thread records, hard links resolved to
// their inode files and directory targets, symbolic-link targets, extended attributes (the
// attributes tree, Finder information and the resource fork), and the bytes of the forks,
// files compressed by the system with zlib decompressed.
//
// Everything on the volume is taken as hostile: every length, extent and count is checked, every
// walk is bounded by what the trees can hold, and a damaged item gives an error for that item
// alone while the rest of the volume reads on.
//
// One reader serves one caller at a time: it keeps positions, open forks and caches, and no two
// calls may run at once on the same reader. A program with several threads either serializes
// every call on one reader (one lock around it) or opens one reader per thread on the same
// device (readers share nothing).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/StatusCodes.h"

class DiskDevice;

// Statuses of the folder reader. Besides these: kNoSuchEntryErr for a CNID, name or attribute
// that is not there; kNameTooLongErrno for a name that cannot be a stored name; kParamErr for a
// missing output or a reader that is not open; kMemFullErr; the device's statuses (kIOErrno...).
constexpr StatusCode kFolderReaderDamagedErr = 9100;      // the item's records are damaged or inconsistent
constexpr StatusCode kFolderReaderNotFolderErr = 9101;    // the item is not a folder
constexpr StatusCode kFolderReaderNotSymlinkErr = 9102;   // the item is not a symbolic link
constexpr StatusCode kFolderReaderCompressionErr = 9103;  // a compressed form that is not read (only zlib is)
constexpr StatusCode kFolderReaderIsFolderErr = 9104;     // the item is a folder, which has no forks to read

// The CNIDs every volume has.
constexpr uint32_t kFolderReaderRootParentCNID = 1;
constexpr uint32_t kFolderReaderRootCNID = 2;

enum class FolderReaderVolumeKind : uint8_t {
  HFSPlus,         // 'H+' with case-folding names
  HFSX,            // 'HX' (case-sensitive when its catalog's key order is binary)
  WrappedHFSPlus,  // an HFS Plus or HFSX volume inside an HFS wrapper
  HFS,             // classic HFS
};

struct FolderReaderVolumeInfo {
  FolderReaderVolumeKind kind = FolderReaderVolumeKind::HFSPlus;
  bool caseSensitive = false;  // names compare binary (HFSX with a binary key order)
  bool journaled = false;
  std::string name;            // UTF-8, '/' shown as ':'
  uint32_t blockSize = 0;      // allocation block size in bytes
  uint64_t totalBlocks = 0;
  uint64_t freeBlocks = 0;
  uint32_t fileCount = 0;      // as the header states them
  uint32_t folderCount = 0;
  int64_t createTime = 0;      // Unix times
  int64_t modifyTime = 0;
};

enum class FolderReaderItemKind : uint8_t { Folder, File, Symlink, Other };

// Mode bits as stored in the BSD information (they are the usual Unix values).
constexpr uint16_t kFolderReaderModeTypeMask = 0170000;
constexpr uint16_t kFolderReaderModeFolder = 0040000;
constexpr uint16_t kFolderReaderModeFile = 0100000;
constexpr uint16_t kFolderReaderModeSymlink = 0120000;
// The owner flag of a file compressed by the system.
constexpr uint32_t kFolderReaderCompressedFlag = 0x20;

struct FolderReaderItem {
  // The item's number: its own CNID; for a file hard link the CNID of its inode file, for a
  // directory link the CNID of the folder it stands for.
  uint32_t cnid = 0;
  // The folder the item is listed in: the parent of the entry that was looked up or listed; by
  // CNID (GetItem) the parent its record's key names.
  uint32_t parentCNID = 0;
  FolderReaderItemKind kind = FolderReaderItemKind::Other;
  // UTF-8 in the form stored (no normalization), '/' shown as ':'. A unit that cannot be
  // converted (an unpaired surrogate) is shown as "%XXXX" (four upper-case hex digits) and
  // every '%' of such a name as "%0025"; names that convert are shown as they are.
  std::string name;
  // Data-fork size: the uncompressed size for a file compressed by the system; the target's
  // length for a symbolic link; 0 for a folder.
  uint64_t size = 0;
  uint64_t resourceSize = 0;     // the resource fork's logical size (0 for a compressed file)
  uint64_t allocatedBytes = 0;   // both forks' allocated blocks in bytes
  uint32_t ownerID = 0;          // BSD information; none (and HFS): root
  uint32_t groupID = 0;
  uint16_t mode = 0;             // type and permission bits; none: 040755 folders, 0100644 files
  uint32_t flags = 0;            // owner flags | admin flags << 16
  uint32_t linkCount = 1;        // a file's inode link count; a folder's 2 + sub-folders when known, else 2
  uint32_t valence = 0;          // a folder's entry count as stored
  int64_t accessTime = 0;        // Unix times (HFS dates, kept in local time, taken back to UTC)
  int64_t modifyTime = 0;
  int64_t changeTime = 0;        // the attribute-modification date (the content date on HFS)
  int64_t createTime = 0;
  int64_t backupTime = 0;
  uint8_t finderInfo[32] = {};   // Finder info then extended Finder info, as stored (big-endian)
  uint32_t textEncoding = 0;     // the record's text encoding (HFS Plus; 0 on HFS)
  bool hidden = false;           // hidden as the system hides it (private folders, journal files)
  bool compressed = false;       // compressed by the system (decmpfs attribute and flag 0x20)
  uint32_t entryCNID = 0;        // the CNID of the catalog record listed (the link's own for a link)
  bool hardLink = false;         // the entry is a file hard link or a directory link
  // A listed entry whose record is damaged: only name, parentCNID, entryCNID and cnid (the same)
  // mean anything; looking it up or reading it gives kFolderReaderDamagedErr.
  bool damaged = false;
};

// The fork to read.
enum class FolderReaderFork : uint8_t { Data, Resource };

class FolderReader {
 public:
  FolderReader();
  ~FolderReader();
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;

  // Opens the volume on the kernel block device bsdName ("loop3", "sdb2"): HFS Plus or HFSX,
  // plain or inside an HFS wrapper, else classic HFS. The statuses of VolumeTrees::Open, of the
  // attributes tree, kParamErr without a name. A reader that was open is closed first; on failure
  // nothing stays open.
  StatusCode Open(const char* bsdName);
  // The same, the device read through the page cache with the kernel's read-ahead (see
  // DiskDevice::SetReadsThroughCache): for a reader of a device that does not change while it
  // is open, such as a read-only mount, which holds the device. The device is opened once per
  // Open: the trees and every fork read through that one descriptor, so that the pages they
  // read stay cached for the next reads (each new open of the device drops them).
  StatusCode OpenThroughCache(const char* bsdName);
  // The same on a regular image file by path, for callers in this process (a name that comes
  // from another process is a kernel name and goes through Open): the statuses of
  // VolumeHandle::OpenImage (kInvalidArgumentErr for what is no regular file), then as Open.
  StatusCode OpenImage(const char* path);
  // Closes the trees and the device; 0 or the first failure.
  StatusCode Close();
  bool IsOpen() const;

  StatusCode GetVolumeInfo(FolderReaderVolumeInfo* info);

  // The item of a CNID (2 the root). A file hard link's inode file and a directory link's folder
  // are items of their own CNIDs (as the links show them). kNoSuchEntryErr when the CNID has no
  // item (no thread); kFolderReaderDamagedErr when its records are damaged.
  StatusCode GetItem(uint32_t cnid, FolderReaderItem* item);

  // The entries of a folder in catalog order, from the entry at position on (0 the first),
  // each handed to visit with the position of the entry after it; visit returns false to stop.
  // Hard links are resolved; hidden items are handed out (with item.hidden) only when
  // includeHidden. Positions count every record of the folder, hidden or not, so a position a
  // visit was given resumes the listing after that entry; resuming where the last listing of the
  // same folder stopped (or at the last entry it handed out, which a caller whose answer was full
  // asks for again) costs one search, any other position a walk from the folder's start. A
  // damaged entry is handed out with item.damaged set and logged once (its CNID). A leaf that
  // cannot be read costs only the entries it held: the listing goes on with the folder's entries
  // past it (found from the folder's end), the same every time; one that cannot go on at all
  // (the leaves past the damage cannot be reached) gives kFolderReaderDamagedErr after the
  // entries before it.
  // The walk is bounded by what the catalog's nodes can hold.
  // kFolderReaderNotFolderErr for a non-folder, kNoSuchEntryErr for a missing one.
  using VisitEntryProc = std::function<bool(const FolderReaderItem& entry, uint64_t nextPosition)>;
  StatusCode ListFolder(uint32_t folderCNID, uint64_t position, bool includeHidden, const VisitEntryProc& visit);

  // The entry named name (UTF-8 as the entries show it: ':' for '/', "%XXXX" escapes of names
  // that do not convert) in a folder, found by the volume's own key order: exact match on HFSX
  // with binary order, case-insensitive on HFS Plus and HFS. Hard links resolved; hidden items
  // are found too (item.hidden set). kNoSuchEntryErr when not there; kNameTooLongErrno for a
  // name longer than a stored name can be.
  StatusCode LookUp(uint32_t parentCNID, std::string_view name, FolderReaderItem* item);

  // The path of a CNID from the root through its thread records: "/" for the root,
  // "/Folder/File" else (names as the entries show them). A directory-link target with a
  // first-link attribute is shown at its first link's place, one without in the private folder:
  // nothing but that attribute leads from a target back to its links (the links name the
  // target, not the other way round), so finding one would take a walk of the whole catalog
  // on every call; the private-folder path still names the folder uniquely and leads to it.
  // A chain that leads back to itself or breaks gives kFolderReaderDamagedErr; the walk is
  // bounded by what the catalog's nodes can hold.
  StatusCode GetPath(uint32_t cnid, std::string* path);

  // A symbolic link's target, at most 1024 bytes (PATH_MAX); kFolderReaderNotSymlinkErr for
  // anything else, kFolderReaderDamagedErr for a longer or unreadable target.
  StatusCode ReadSymlink(uint32_t cnid, std::string* target);

  // Reads up to length bytes of a fork from offset into buffer; *bytesRead the bytes read (fewer
  // only at the fork's end; 0 at or past it). A compressed file's data fork reads as its
  // uncompressed bytes; zlib forms only (inline, or in the resource fork), others give
  // kFolderReaderCompressionErr with one log line per item. kFolderReaderIsFolderErr for a
  // folder. The last fork read stays open so that sequential reads cost no look-ups.
  StatusCode ReadFork(uint32_t cnid, FolderReaderFork fork, uint64_t offset, size_t length, void* buffer,
                      size_t* bytesRead);

  // The names of the item's extended attributes: com.apple.FinderInfo when its Finder info is
  // not all zeros (its value reads the document ID, date added and write counter of the
  // extended part, and a symbolic link's type and creator, as zeros, as the system shows it), com.apple.ResourceFork when its resource fork is not empty (and the file is
  // not compressed), then the attributes tree's (the compression attribute left out), UTF-8.
  StatusCode ListExtendedAttributes(uint32_t cnid, std::vector<std::string>* names);
  // One attribute's value: up to maxBytes of it in *value, its full size in *fullSize (outputs
  // optional). kNoSuchEntryErr when the item has no such attribute; kFolderReaderDamagedErr
  // when its records are damaged.
  StatusCode GetExtendedAttribute(uint32_t cnid, std::string_view name, size_t maxBytes, std::vector<uint8_t>* value,
                                  uint64_t* fullSize);

 private:
  struct State;
  StatusCode OpenOn(const DiskDevice& device, const char* label);
  std::unique_ptr<State> mStatePtr;
};
