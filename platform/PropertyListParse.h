// Parsing a property list held in memory (XML or binary) through libplist, answering only
// whether it parsed and whether it holds a UID object (which makes it no valid list for the
// XML format). The caller bounds what it hands in: the parser expands a binary list's shared
// references, so such lists are measured first (see the file tests' list check).
#pragma once
#include <cstddef>
#include <cstdint>

enum class PropertyListParseResult : uint8_t { kValid, kHasUID, kUnparsable };

// Nodes beyond maxNodes (counted as the parsed tree is walked) give kUnparsable.
PropertyListParseResult ParsePropertyListBytes(const uint8_t* bytes, size_t size, bool binary, uint64_t maxNodes);
