// Status codes of the node scavengers: the answers of their node and record checks and the
// codes with which a scavenge ends.
#pragma once
#include "core/StatusCodes.h"

constexpr StatusCode kScavNodeCheckFailed = 36;        // a node or key failed a structural check
constexpr StatusCode kScavNodeCacheSetupErr = 3000;    // the node cache could not be set up
constexpr StatusCode kScavNodeCacheFullErr = 3001;     // the node cache had no entry to give
constexpr StatusCode kScavNodeReadErr = 3002;          // a node could not be read while following links
constexpr StatusCode kScavEntryMemoryErr = 3003;       // no memory for a record list entry
constexpr StatusCode kScavAllNodesEmpty = 3004;        // every readable node of the file is empty
constexpr StatusCode kScavBadKeyLength = 3006;         // bad key length or name length
constexpr StatusCode kScavBadKeyField = 3007;          // parent/file ID, start block, fork type or name not acceptable
constexpr StatusCode kScavRecordIndexRange = 3008;     // record index beyond what the node can hold
constexpr StatusCode kScavRecordOffsets = 3009;        // record offsets or record size inconsistent
constexpr StatusCode kScavBadExtents = 3010;           // an extents record's extents are implausible
constexpr StatusCode kScavBadChildPointer = 3011;      // an index record's child is 0 or beyond the node count
constexpr StatusCode kScavBadRecordType = 3012;        // unknown record type, or a key that does not suit it
constexpr StatusCode kScavCaseUndecided = 3050;        // the catalog's case sensitivity cannot be decided
