// Typed reads of media registry properties: each looks a key up on an entry (or, with search
// options, also on its parents or children) and hands it out only when it has the type asked.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "IORegistry.h"
#include "core/StatusCodes.h"

// Search options: 0 reads the entry's own property; otherwise the entry is looked at first
// and then, with kRegistrySearchParents, its parents (all of them with
// kRegistrySearchRecursively, else the first), or without it its children.
constexpr uint32_t kRegistrySearchRecursively = 1;
constexpr uint32_t kRegistrySearchParents = 2;
constexpr uint32_t kRegistrySearchAncestors = kRegistrySearchRecursively | kRegistrySearchParents;

// Widths of GetRegistryNumber.
constexpr int kRegistryNumber8 = 1;
constexpr int kRegistryNumber16 = 2;
constexpr int kRegistryNumber32 = 3;
constexpr int kRegistryNumber64 = 4;

enum class RegistryTextEncoding { UTF8, MacRoman };

// Statuses: 0; 6 the property is missing; kInvalidArgumentErr it has another type, or an output is
// missing.

// A copy of the property when it has the expected type.
StatusCode GetRegistryProperty(const RegistryEntryRef& entry, uint32_t options, const char* key,
                               RegistryType type, RegistryValue* value);

// Whether the property equals value: strings without regard to case, data byte for byte, booleans
// by value; a null value matches any property of the type. Numbers, arrays and dictionaries are not
// compared (kInvalidArgumentErr). A missing property is no match, with status 0.
StatusCode RegistryPropertyMatches(const RegistryEntryRef& entry, uint32_t options, const char* key,
                                   RegistryType type, const RegistryValue* value, bool* matches);

StatusCode GetRegistryArray(const RegistryEntryRef& entry, uint32_t options, const char* key,
                            std::vector<RegistryValue>* array);
StatusCode GetRegistryData(const RegistryEntryRef& entry, uint32_t options, const char* key,
                           std::vector<uint8_t>* data);
// A data property read as UTF-8 text (kInvalidArgumentErr when it is not UTF-8).
StatusCode GetRegistryDataString(const RegistryEntryRef& entry, uint32_t options, const char* key,
                                 std::string* text);
StatusCode GetRegistryString(const RegistryEntryRef& entry, uint32_t options, const char* key,
                             std::string* text);
// A string property as a NUL-terminated C string in the buffer; kInvalidArgumentErr when it does
// not fit or cannot be given in the encoding (Mac Roman text is taken here only when it is ASCII).
StatusCode GetRegistryCString(const RegistryEntryRef& entry, uint32_t options, const char* key,
                              char* buffer, size_t bufferSize, RegistryTextEncoding encoding);
// A number as an integer of the width selected (kRegistryNumber8 .. kRegistryNumber64;
// kInvalidArgumentErr for another selector); kOutOfRangeErrno when the number was published wider
// than that width.
StatusCode GetRegistryNumber(const RegistryEntryRef& entry, uint32_t options, const char* key,
                             int widthSelector, uint64_t* number);
StatusCode GetRegistryBoolean(const RegistryEntryRef& entry, uint32_t options, const char* key,
                              bool* value);
