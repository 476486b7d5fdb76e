// Finding catalog records of HFS and HFS Plus volumes by CNID through their thread records,
// testing ancestry, and building the path of a folder (following directory hard links through
// their first-link attribute).
//
// Keys and records are in host byte order, as the trees hand them out. Walks up the parent
// chain remember the CNIDs they visited: a chain of threads that leads back to itself on a
// damaged volume ends with kBTInvalidNodeErr instead of looping.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "btree/BTreeAbstractClass.h"
#include "btree/BTreeFacts.h"
#include "core/StatusCodes.h"

// Room for one catalog record as read through a thread (the largest HFS Plus record, 520 bytes).
constexpr size_t kCatalogRecordBufferSize = 520;

// The thread key of a CNID: HFS Plus {key length 6, parent ID = cnid, empty name} (8 bytes);
// HFS {key length 6, reserved 0, parent ID = cnid, empty name} (7 bytes).
void MakeThreadKey(uint32_t cnid, bool isHFSPlus, void* key);

// The record of a CNID and its own key, found through the CNID's thread record. keyOut (optional)
// needs room for the tree's longest key with its length field, recordOut (optional)
// kCatalogRecordBufferSize bytes; *recordSize (optional) receives the record's full size. A thread
// of the wrong kind gives kParamErr. When an HFS volume has no thread for the CNID, every leaf
// record is looked at until a folder or file record has the CNID (kBTRecordNotFoundErr when none
// has; kBTInvalidNodeErr when the leaf chain loops). On HFS Plus a missing thread gives
// kBTRecordNotFoundErr. Other statuses of the tree.
StatusCode GetCatalogRecordByID(BTreeAbstractClass* catalog, bool isHFSPlus, uint32_t cnid, void* keyOut,
                                void* recordOut, uint32_t nodeHint, uint16_t* recordSize = nullptr);

// True when folderID is cnid or, unless equalityOnly, one of its ancestors (the parents of
// its thread records, up to the root). False for folder 0, no tree, a missing or malformed
// thread, and a chain of threads that leads back to itself.
bool IsAncestorOf(uint32_t folderID, uint32_t cnid, BTreeAbstractClass* catalog, bool isHFSPlus, bool equalityOnly);

// The path of a folder as UTF-16 (host order): the volume name first, each component followed by
// "/" ("Volume/Folder/Sub/"); *lengthBytes (optional) its length in bytes. Without a path output
// the walk only checks the chain of threads. Each step must find a folder thread (kParamErr
// otherwise). On HFS Plus, a folder inside the directory hard-link folder (its parent is
// hardLinkDirID, not 0) that has a first-link attribute is shown by its first link's name and
// place. kBTRecordNotFoundErr for a missing record, kBTInvalidNodeErr when the chain of threads
// leads back to itself, kMemFullErr without memory, the name conversion's and the tree's statuses.
StatusCode GetUnicodePathOfCNID(BTreeAbstractClass* catalog, BTreeAbstractClass* attributes, bool isHFSPlus,
                                uint32_t folderID, uint32_t hardLinkDirID, std::u16string* path,
                                uint32_t* lengthBytes);
// The same path as UTF-8, each component converted with ':' standing in for a '/' inside a
// name (at most 1024 bytes a component); kParamErr without an output.
StatusCode GetUTF8PathOfCNID(BTreeAbstractClass* catalog, BTreeAbstractClass* attributes, bool isHFSPlus,
                             uint32_t folderID, uint32_t hardLinkDirID, std::string* path);

// The first-link attribute ("com.apple.system.hfs.firstlink") of a directory hard-link target: its
// inline data is the CNID of the first link as decimal text with a terminating zero. Read:
// *linkCNID becomes 0, then the attribute's value; text that holds anything but digits before its
// terminator, or that is longer than 13 digits, reads as 0. The search's status
// (kBTRecordNotFoundErr when the folder has none). Write: replaces the attribute with *linkCNID, or
// inserts it. kParamErr without an attributes tree or output.
StatusCode FirstLinkAttribute(bool read, BTreeAbstractClass* attributes, uint32_t fileID, uint32_t* linkCNID);
