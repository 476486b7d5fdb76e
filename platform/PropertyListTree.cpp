// Property list files as trees of plain values.
#include "PropertyListTree.h"

#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "FileAccess.h"

const PropertyListNode* PropertyListNode::Find(const std::string& key) const {
  if (kind != kDictionary) return nullptr;
  for (const auto& entry : dictionary) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

namespace {

bool Convert(plist_t node, int depth, PropertyListNode* out) {
  if (depth > kPropertyListMaxDepth) return false;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      out->kind = PropertyListNode::kString;
      char* text = nullptr;
      plist_get_string_val(node, &text);
      if (text) out->text = text;
      std::free(text);
      return true;
    }
    case PLIST_UINT: {
      out->kind = PropertyListNode::kInteger;
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      out->integer = static_cast<int64_t>(value);
      return true;
    }
    case PLIST_REAL: {
      out->kind = PropertyListNode::kReal;
      plist_get_real_val(node, &out->real);
      return true;
    }
    case PLIST_BOOLEAN: {
      out->kind = PropertyListNode::kBoolean;
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      out->boolean = value != 0;
      return true;
    }
    case PLIST_DATE: {
      out->kind = PropertyListNode::kDate;
      int32_t seconds = 0, microseconds = 0;
      plist_get_date_val(node, &seconds, &microseconds);
      out->real = seconds + microseconds / 1e6;
      return true;
    }
    case PLIST_DATA: {
      out->kind = PropertyListNode::kData;
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      if (bytes) out->text.assign(bytes, static_cast<size_t>(length));
      std::free(bytes);
      return true;
    }
    case PLIST_ARRAY: {
      out->kind = PropertyListNode::kArray;
      uint32_t count = plist_array_get_size(node);
      out->array.resize(count);
      for (uint32_t i = 0; i < count; ++i) {
        plist_t item = plist_array_get_item(node, i);
        if (!item || !Convert(item, depth + 1, &out->array[i])) return false;
      }
      return true;
    }
    case PLIST_DICT: {
      out->kind = PropertyListNode::kDictionary;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (!it) return true;
      bool ok = true;
      uint32_t remaining = plist_dict_get_size(node);
      while (ok && remaining-- > 0) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        if (!key || !value) {
          std::free(key);
          break;
        }
        out->dictionary.push_back(PropertyListEntry{key, PropertyListNode{}});
        std::free(key);
        ok = Convert(value, depth + 1, &out->dictionary.back().second);
      }
      std::free(it);
      return ok;
    }
    default:
      return false;
  }
}

// The deepest nesting of arrays and dictionaries in XML text, counted before the parser
// (which recurses) sees it; stops counting once past the limit.
int XmlNestingDepth(const char* data, size_t length) {
  int depth = 0, deepest = 0;
  for (size_t i = 0; i < length && deepest <= kPropertyListMaxDepth; ++i) {
    if (data[i] != '<') continue;
    const char* p = data + i;
    size_t rest = length - i;
    auto starts = [&](const char* tag) { return rest >= std::strlen(tag) && std::memcmp(p, tag, std::strlen(tag)) == 0; };
    if (starts("<array>") || starts("<dict>")) {
      deepest = std::max(deepest, ++depth);
    } else if (starts("</array>") || starts("</dict>")) {
      if (depth > 0) --depth;
    }
  }
  return deepest;
}

void SetError(std::string* error, const char* text) {
  if (error) *error = text;
}

}  // namespace

int ReadPropertyListTree(const char* path, size_t maxBytes, PropertyListNode* root, std::string* error) {
  if (!path || !root) {
    SetError(error, "missing argument");
    return EINVAL;
  }
  *root = PropertyListNode{};
  PathFacts facts{};
  int status = LookUpPath(path, &facts);
  if (status != 0) {
    SetError(error, std::strerror(status));
    return status;
  }
  if (facts.kind != PathKind::kRegularFile) {
    SetError(error, "not a regular file");
    return EINVAL;
  }
  if (facts.sizeBytes > maxBytes || maxBytes > UINT32_MAX) {
    SetError(error, "the file is too large");
    return EFBIG;
  }
  std::vector<uint8_t> bytes;
  status = ReadFileInChunks(path, &bytes);
  if (status != 0) {
    SetError(error, std::strerror(status));
    return status;
  }
  if (bytes.size() > maxBytes) {
    SetError(error, "the file is too large");
    return EFBIG;
  }
  if (bytes.empty()) {
    SetError(error, "the file is empty");
    return EINVAL;
  }
  plist_t tree = nullptr;
  const auto length = static_cast<uint32_t>(bytes.size());
  const auto* data = reinterpret_cast<const char*>(bytes.data());
  if (plist_is_binary(data, length)) {
    plist_from_bin(data, length, &tree);
  } else if (XmlNestingDepth(data, length) > kPropertyListMaxDepth + 1) {
    SetError(error, "the property list nests too deeply");
    return EINVAL;
  } else {
    plist_from_xml(data, length, &tree);
  }
  if (!tree) {
    SetError(error, "the data is not a valid property list");
    return EINVAL;
  }
  bool ok = Convert(tree, 0, root);
  plist_free(tree);
  if (!ok) {
    *root = PropertyListNode{};
    SetError(error, "the property list nests too deeply or holds an unknown value");
    return EINVAL;
  }
  return 0;
}
