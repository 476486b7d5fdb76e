// Typed media registry property reads.
#include "host/RegistryProperties.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "core/UTF8Text.h"

namespace {

// The property as the options ask for it: the entry's own, then its parents' or children's.
std::optional<RegistryValue> Lookup(const RegistryEntryRef& entry, uint32_t options, const char* key) {
  // The entry's own property wins whatever the options say; they only widen the search when the
  // key is absent here.
  if (const RegistryValue* own = entry->Property(key)) return *own;
  if (options == 0) return std::nullopt;
  // Parents take precedence: with this bit set the children are not searched, even if no parent
  // has the key.
  if (options & kRegistrySearchParents) {
    for (RegistryEntryRef parent = entry->Parent(); parent; parent = parent->Parent()) {
      if (const RegistryValue* v = parent->Property(key)) return *v;
      // Without the recursive bit only the direct parent is asked; with it the walk climbs until a
      // parent has the key or none is left.
      if (!(options & kRegistrySearchRecursively)) break;
    }
    return std::nullopt;
  }
  std::string whole;
  std::vector<std::string> partitions;
  // Only a whole disk has children. The look-up gives the whole disk's name for a partition too,
  // so a name that differs from the entry's own marks a partition.
  if (WholeDiskAndPartitions(entry->KernelName().c_str(), &whole, &partitions) != 0 ||
      whole != entry->KernelName())
    return std::nullopt;  // a partition has no children
  for (const auto& name : partitions) {
    RegistryEntryRef child = RegistryEntry::ForKernelName(name.c_str());
    if (!child) continue;
    // The first partition in list order that has the key decides; later ones are not compared.
    if (const RegistryValue* v = child->Property(key)) return *v;
  }
  return std::nullopt;
}

// The property with the expected type: 0, kPropertyMissingErr when missing, kInvalidArgumentErr for another type or no entry.
StatusCode Typed(const RegistryEntryRef& entry, uint32_t options, const char* key, RegistryType type,
                 RegistryValue* out) {
  if (!entry || !key) return kInvalidArgumentErr;
  std::optional<RegistryValue> v = Lookup(entry, options, key);
  if (!v) return kPropertyMissingErr;
  // The type is checked after the search has stopped. A property of the wrong type on the entry
  // therefore hides one of the right type on a parent, and gives an error instead of a further
  // search.
  if (v->type != type) return kInvalidArgumentErr;
  if (out) *out = std::move(*v);
  return kNoErr;
}

}  // namespace

StatusCode GetRegistryProperty(const RegistryEntryRef& entry, uint32_t options, const char* key,
                               RegistryType type, RegistryValue* value) {
  if (!value) return kInvalidArgumentErr;
  return Typed(entry, options, key, type, value);
}

StatusCode RegistryPropertyMatches(const RegistryEntryRef& entry, uint32_t options, const char* key,
                                   RegistryType type, const RegistryValue* value, bool* matches) {
  if (!matches) return kInvalidArgumentErr;
  *matches = false;
  RegistryValue found;
  StatusCode status = Typed(entry, options, key, type, &found);
  // A missing property is an ordinary "no match", which lets FindMedia go on to the next entry.
  if (status == kPropertyMissingErr) return kNoErr;
  if (status != kNoErr) return status;
  // Without a value to compare, having the property with the expected type is enough.
  if (!value) {
    *matches = true;
    return kNoErr;
  }
  if (value->type != type) return kInvalidArgumentErr;
  switch (type) {
    // The sizes are compared first because std::equal is given no end for the second text and
    // would read past a shorter one.
    case RegistryType::String:
      *matches = found.string.size() == value->string.size() &&
                 std::equal(found.string.begin(), found.string.end(), value->string.begin(), [](char a, char b) {
                   // The casts are needed: tolower is undefined for negative values, which a plain
                   // char can hold for bytes from 0x80 up.
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                 });
      return kNoErr;
    case RegistryType::Data:
      *matches = found.data == value->data;
      return kNoErr;
    case RegistryType::Boolean:
      *matches = found.boolean == value->boolean;
      return kNoErr;
    // Numbers and arrays cannot be compared by value. They are refused as an error, though a null
    // value has already matched them above.
    default:
      return kInvalidArgumentErr;
  }
}

namespace {

// Hands out one member of a property of the expected type.
template <class T>
StatusCode TypedMember(const RegistryEntryRef& entry, uint32_t options, const char* key, RegistryType type,
                       T RegistryValue::*member, T* out) {
  if (!out) return kInvalidArgumentErr;
  RegistryValue v;
  StatusCode status = Typed(entry, options, key, type, &v);
  // The output is written only on success, so after a failure the caller's old value is still
  // there.
  if (status == kNoErr) *out = std::move(v.*member);
  return status;
}

}  // namespace

StatusCode GetRegistryArray(const RegistryEntryRef& entry, uint32_t options, const char* key,
                            std::vector<RegistryValue>* array) {
  return TypedMember(entry, options, key, RegistryType::Array, &RegistryValue::array, array);
}

StatusCode GetRegistryData(const RegistryEntryRef& entry, uint32_t options, const char* key,
                           std::vector<uint8_t>* data) {
  return TypedMember(entry, options, key, RegistryType::Data, &RegistryValue::data, data);
}

StatusCode GetRegistryDataString(const RegistryEntryRef& entry, uint32_t options, const char* key,
                                 std::string* text) {
  std::vector<uint8_t> data;
  // A null text is passed on as a null data pointer, so TypedMember refuses it and the assignment
  // below is never reached with it.
  StatusCode status = GetRegistryData(entry, options, key, text ? &data : nullptr);
  if (status != kNoErr) return status;
  if (!IsValidUTF8(data.data(), data.size())) return kInvalidArgumentErr;
  text->assign(data.begin(), data.end());
  return kNoErr;
}

StatusCode GetRegistryString(const RegistryEntryRef& entry, uint32_t options, const char* key,
                             std::string* text) {
  return TypedMember(entry, options, key, RegistryType::String, &RegistryValue::string, text);
}

StatusCode GetRegistryCString(const RegistryEntryRef& entry, uint32_t options, const char* key,
                              char* buffer, size_t bufferSize, RegistryTextEncoding encoding) {
  if (!buffer || bufferSize == 0) return kInvalidArgumentErr;
  RegistryValue v;
  StatusCode status = Typed(entry, options, key, RegistryType::String, &v);
  if (status != kNoErr) return status;
  // The text must fit with its terminator, and a NUL inside it is refused because a C string would
  // end there and lose the rest.
  if (v.string.size() + 1 > bufferSize || memchr(v.string.data(), 0, v.string.size())) return kInvalidArgumentErr;
  // MacRoman and UTF-8 agree only below 0x80, so the text is accepted only where no conversion is
  // needed.
  if (encoding == RegistryTextEncoding::MacRoman) {
    for (char c : v.string)
      if (static_cast<unsigned char>(c) >= 0x80) return kInvalidArgumentErr;
  } else if (!IsValidUTF8(v.string)) {
    return kInvalidArgumentErr;
  }
  memcpy(buffer, v.string.c_str(), v.string.size() + 1);
  return kNoErr;
}

StatusCode GetRegistryNumber(const RegistryEntryRef& entry, uint32_t options, const char* key,
                             int widthSelector, uint64_t* number) {
  if (!number || widthSelector < kRegistryNumber8 || widthSelector > kRegistryNumber64) return kInvalidArgumentErr;
  RegistryValue v;
  StatusCode status = Typed(entry, options, key, RegistryType::Number, &v);
  if (status != kNoErr) return status;
  // Each selector step doubles the width: selector 3 gives 1 << 2 = 4 bytes.
  const unsigned widthBytes = 1u << (widthSelector - 1);
  // The stored width counts, not just the value: an 8-byte number holding 5 is still out of range
  // for a 4-byte read.
  if (v.numberBytes > widthBytes) return kOutOfRangeErrno;
  // For one byte the limit is 256, so 255 passes. Eight bytes are left out because shifting a
  // 64-bit value by 64 is undefined, and every value fits anyway.
  if (widthBytes < 8 && v.number >= (uint64_t(1) << (8 * widthBytes))) return kOutOfRangeErrno;
  *number = v.number;
  return kNoErr;
}

StatusCode GetRegistryBoolean(const RegistryEntryRef& entry, uint32_t options, const char* key,
                              bool* value) {
  return TypedMember(entry, options, key, RegistryType::Boolean, &RegistryValue::boolean, value);
}
