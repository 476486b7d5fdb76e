// Property lists through libplist: parse, then walk the tree once for UID objects.
#include "PropertyListParse.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <vector>

PropertyListParseResult ParsePropertyListBytes(const uint8_t* bytes, size_t size, bool binary, uint64_t maxNodes) {
  if (bytes == nullptr || size == 0 || size > std::numeric_limits<uint32_t>::max())
    return PropertyListParseResult::kUnparsable;
  plist_t root = nullptr;
  if (binary) plist_from_bin(reinterpret_cast<const char*>(bytes), static_cast<uint32_t>(size), &root);
  else plist_from_xml(reinterpret_cast<const char*>(bytes), static_cast<uint32_t>(size), &root);
  if (root == nullptr) return PropertyListParseResult::kUnparsable;
  PropertyListParseResult result = PropertyListParseResult::kValid;
  std::vector<plist_t> pending{root};
  uint64_t seen = 0;
  while (!pending.empty() && result == PropertyListParseResult::kValid) {
    plist_t node = pending.back();
    pending.pop_back();
    if (++seen > maxNodes) {
      result = PropertyListParseResult::kUnparsable;
      break;
    }
    switch (plist_get_node_type(node)) {
      case PLIST_UID: result = PropertyListParseResult::kHasUID; break;
      case PLIST_ARRAY: {
        uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i)
          if (plist_t child = plist_array_get_item(node, i)) pending.push_back(child);
        break;
      }
      case PLIST_DICT: {
        // The XML form of a UID: a dictionary whose one key is "CF$UID" with an integer.
        if (plist_dict_get_size(node) == 1) {
          plist_t uid = plist_dict_get_item(node, "CF$UID");
          if (uid != nullptr && plist_get_node_type(uid) == PLIST_UINT) {
            result = PropertyListParseResult::kHasUID;
            break;
          }
        }
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
          char* key = nullptr;
          plist_t value = nullptr;
          plist_dict_next_item(node, it, &key, &value);
          std::free(key);
          if (value == nullptr) break;
          pending.push_back(value);
        }
        std::free(it);
        break;
      }
      default: break;
    }
  }
  plist_free(root);
  return result;
}
