// Whether a file's bytes hold a valid property list: XML and binary through the platform's
// parser, the old-style text format through a parser of its own. Work is bounded: a list
// larger than kMaxPropertyListBytes is not read, and a binary list is measured first without
// expanding its shared references, so that one whose expansion passes the limits (a list
// bomb) is refused before any parser sees it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint64_t kMaxPropertyListBytes = uint64_t(16) << 20;
// What a binary list may expand to: objects, and bytes of strings and data together.
inline constexpr uint64_t kMaxExpandedObjects = 1000000;
inline constexpr uint64_t kMaxExpandedBytes = uint64_t(32) << 20;
// Containers nested deeper than this are refused (in every form).
inline constexpr uint32_t kMaxPropertyListNesting = 512;

struct PropertyListVerdict {
  bool valid = false;
  int32_t status = 0;   // when not valid: 9400 unless a read failed
  std::string message;  // the parser's message, or the limit that was passed; may be empty
};

PropertyListVerdict CheckPropertyListBytes(const uint8_t* bytes, size_t size);
// The old-style parser alone: true when valid, else *message says why and where.
bool ParseOldStylePropertyList(const uint8_t* bytes, size_t size, std::string* message);
// Measures how deeply an XML list's elements nest, before a parser sees it (comments, CDATA,
// processing instructions, declarations and quoted attribute values hold no elements; a
// self-closing tag opens none): true within kMaxPropertyListNesting containers, else false
// with *message saying so.
bool MeasureXMLNesting(const uint8_t* bytes, size_t size, std::string* message);
// Measures a binary list ("bplist00..."): true when it is well formed within the limits and
// holds no UID; else *message says why (empty when the platform parser is to decide).
bool MeasureBinaryPropertyList(const uint8_t* bytes, size_t size, bool* overLimit, std::string* message);
