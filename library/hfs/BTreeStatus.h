// Status codes of the B-tree engine, the tree classes and the structure swapping (which
// answers kInvalidArgumentErr for an unknown direction).
#pragma once
#include "core/StatusCodes.h"

constexpr StatusCode kBTRecordNotFoundErr = 32;
constexpr StatusCode kBTDuplicateRecordErr = 33;
constexpr StatusCode kBTNoFreeNodeErr = 34;           // no free node below totalNodes
constexpr StatusCode kBTRecordTooLargeErr = 35;       // record too large, or does not fit a leaf
constexpr StatusCode kBTInvalidNodeErr = 36;          // invalid node or inconsistent tree
constexpr StatusCode kBTInvalidHeaderErr = 37;
constexpr StatusCode kBTRecordMoveErr = 64;           // a computed record move did not fit
constexpr StatusCode kBTNoTreeOpenErr = 770;          // no tree open, or file too short
constexpr StatusCode kBTNoIteratorErr = 776;
constexpr StatusCode kBTEmptyTreeErr = 778;
constexpr StatusCode kBTNoMoreMapNodesErr = 779;      // map exhausted
constexpr StatusCode kBTBadMapNodeErr = 781;          // map chain reaches a node that is no map node
constexpr StatusCode kBTBadKeyLengthErr = 782;        // tree classes: key length out of range
constexpr StatusCode kBTBeforeFirstRecordErr = 851;
constexpr StatusCode kBTEndOfIterationErr = 852;
constexpr StatusCode kBTUnknownTreeTypeErr = 853;
constexpr StatusCode kBTAppendOrderErr = 854;         // append mode: key not after the last record
constexpr StatusCode kBTNodeByteOrderUnknownErr = 855;  // tree classes: node byte order unknown
constexpr StatusCode kBTUnknownOperationErr = 2565;
