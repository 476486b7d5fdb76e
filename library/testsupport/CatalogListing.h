// A catalog B-tree as hfsfixture list shows it, whatever holds the tree (a volume on a device, or
// trees built in memory): the items of its records (kind, CNID, fork sizes, link targets), the
// listing's lines, the escaping of paths, and every file's fork extents with those of its
// overflow records.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "btree/BTreeAbstractClass.h"
#include "core/StatusCodes.h"

namespace bwtest {

enum class ItemKind { Folder, File, Symlink, HardLink, DirLink };

// One folder or file record of the catalog.
struct CatalogItem {
  ItemKind kind = ItemKind::File;
  uint32_t cnid = 0;
  uint32_t parentID = 0;
  std::string name;          // UTF-8, '/' inside the name shown as ':'
  uint64_t dataSize = 0;
  uint64_t rsrcSize = 0;
  uint32_t linkTarget = 0;   // a hard link's inode, a directory link's folder
};

// Reads a catalog record found in the tree (its key and data, host order) as an item; false for
// threads and records too short to be folders or files.
bool ItemFromRecord(const uint8_t* key, const uint8_t* record, uint16_t size, bool isHFSPlus, CatalogItem* item);

// Paths: '\' as "\\", control characters and DEL as "\xNN"; Unescape reverses it (false for a
// malformed escape).
std::string EscapePath(const std::string& path);
bool UnescapePath(const std::string& text, std::string* path);

// The lines of `hfsfixture list` for a catalog tree: "KIND\tCNID\tDATA\tRSRC\tPATH", sorted by
// the escaped path byte by byte. An item whose folder cannot be reached is listed as "?P/NAME"
// (P its parent's CNID) and sets unreachable; problems says why, one line each.
struct CatalogListing {
  std::vector<std::string> lines;
  std::vector<std::string> problems;
  bool unreachable = false;
};
// 0, or the walk's status when the catalog cannot be read to its end (the listing is then
// incomplete).
StatusCode ListCatalog(BTreeAbstractClass* catalog, bool isHFSPlus, CatalogListing* listing);

// One extent {start block, block count}.
struct ForkExtent {
  uint32_t start = 0;
  uint32_t count = 0;
  bool operator==(const ForkExtent&) const = default;
};

// A file's forks: the extents of its record up to the first empty one, then those of its
// overflow records in the order of their start blocks (each up to its first empty extent).
struct FileForkExtents {
  std::vector<ForkExtent> data;
  std::vector<ForkExtent> resource;
  bool hasRecord = false;   // false: only overflow records name the ID
  bool operator==(const FileForkExtents&) const = default;
};

// The forks of every file record of the catalog by CNID, with the overflow records of the
// extents tree; overflow records of an ID without a file record are listed under that ID (the
// special files, IDs below 16, left out). 0, or the first status of the two walks.
StatusCode ListForkExtents(BTreeAbstractClass* catalog, BTreeAbstractClass* extents, bool isHFSPlus,
                           std::map<uint32_t, FileForkExtents>* forks);

}  // namespace bwtest
