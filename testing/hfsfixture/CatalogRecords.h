// The names, keys and records populate puts into the catalog, extents and attributes trees of
// an HFS Plus volume: host names converted to HFS Plus names by the library's UTF-8 conversion,
// keys in host byte order as the B-tree engine compares them, and records laid out in the
// volume's (big-endian) order field by field, then turned to host order by the library's own
// record swaps, as the in-memory trees keep them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "hfs/ExtentRecords.h"

using HFSName = std::u16string;
using TreeBytes = std::vector<uint8_t>;

// Record flags of catalog folders and files.
constexpr uint16_t kThreadExistsFlag = 0x0002;
constexpr uint16_t kHasAttributesFlag = 0x0004;
constexpr uint16_t kHasFolderCountFlag = 0x0010;
constexpr uint16_t kHasLinkChainFlag = 0x0020;
constexpr uint16_t kHasDateAddedFlag = 0x0080;

// Where the extended Finder info (the second 16 bytes) keeps the date an item was put in its
// folder (Unix seconds), behind kHasDateAddedFlag.
constexpr size_t kExtendedFinderInfo = 16;
constexpr size_t kDateAddedOffset = kExtendedFinderInfo + 4;

// A host name as the catalog stores it: decomposed UTF-16, ':' stored as '/', U+2400 as NUL.
// Throws PopulateError (naming path) for bad UTF-8 and for names over 255 units.
HFSName CatalogNameFromHost(const std::string& name, const std::string& path);
// An extended attribute name (after "user.") as the attributes tree stores it: UTF-16 as
// written, at most 127 units. Throws PopulateError.
HFSName AttributeNameFromHost(const std::string& name, const std::string& path);
HFSName NameFromASCII(const std::string& ascii);
// UTF-8 of an HFS Plus name for messages.
std::string NameForMessages(const HFSName& name);

// Keys with their length field, in host order.
TreeBytes CatalogKey(uint32_t parentID, const HFSName& name);
TreeBytes ExtentKey(uint8_t forkType, uint32_t fileID, uint32_t startBlock);
TreeBytes AttributeKey(uint32_t fileID, uint32_t startBlock, const HFSName& name);

// What folder and file records share.
struct CatalogCommon {
  uint16_t flags = 0;
  uint32_t dates[5] = {};        // create, content modify, attribute modify, access, backup
  uint32_t ownerID = 0;
  uint32_t groupID = 0;
  uint8_t adminFlags = 0;
  uint8_t ownerFlags = 0;
  uint16_t fileMode = 0;
  uint32_t special = 0;          // link count, or a hard link's inode number
  uint8_t finderInfo[32] = {};   // Finder info and extended Finder info, as stored (big-endian)
  uint32_t textEncoding = 0;
};

// Records in host order.
TreeBytes FolderRecord(const CatalogCommon& common, uint32_t folderID, uint32_t valence, uint32_t folderCount);
TreeBytes FileRecord(const CatalogCommon& common, uint32_t fileID, uint32_t reserved1,
                     const HFSPlusForkData& dataFork, const HFSPlusForkData& resourceFork);
TreeBytes ThreadRecord(bool folder, uint32_t parentID, const HFSName& name);
TreeBytes ExtentsRecord(const HFSPlusExtentRecord& extents);
TreeBytes InlineAttributeRecord(const std::string& value);
TreeBytes ForkAttributeRecord(const HFSPlusForkData& fork);
TreeBytes AttributeExtentsRecord(const HFSPlusExtentRecord& extents);

// The largest value kept inline in an attributes tree of that node size: two records with the
// longest key fit in one node, as macOS keeps them.
size_t MaxInlineAttributeSize(uint32_t nodeSize);
