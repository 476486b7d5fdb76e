// A whole property list file (XML or binary, read through libplist) as a tree of plain values,
// for callers that need more than the top-level strings. Untrusted files are bounded by size
// and nesting depth.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PropertyListEntry;

struct PropertyListNode {
  enum Kind { kString, kInteger, kReal, kBoolean, kDate, kData, kArray, kDictionary };
  Kind kind = kString;
  std::string text;       // kString; the bytes of kData
  int64_t integer = 0;    // kInteger
  double real = 0;        // kReal; seconds of kDate
  bool boolean = false;   // kBoolean
  std::vector<PropertyListNode> array;                              // kArray
  std::vector<PropertyListEntry> dictionary;  // kDictionary, in file order

  // The dictionary value under key, or null (also when this is no dictionary).
  const PropertyListNode* Find(const std::string& key) const;
};

// A dictionary's key and value.
struct PropertyListEntry {
  std::string first;
  PropertyListNode second;
};

// Deepest nesting accepted.
constexpr int kPropertyListMaxDepth = 32;

// Reads the file at path (at most maxBytes long) into root. 0; EFBIG when the file is longer;
// EINVAL when it is no property list or nests deeper than kPropertyListMaxDepth; the errno
// value when it cannot be read. error (optional) gets a description of the failure.
int ReadPropertyListTree(const char* path, size_t maxBytes, PropertyListNode* root, std::string* error);
