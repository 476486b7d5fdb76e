/*
 * Looks up message templates in the bundle's table, fills their numbered markers and turns the
 * result into UTF-16 for replies. Template joins Lookup and SubstituteParams; AppendAsUTF16 stands
 * apart and adds to whatever the buffer already holds.
 */
#include "DaemonTexts.h"

#include <cstring>

#include "Bundle.h"
#include "PropertyListTree.h"
#include "core/UTF8Text.h"

namespace {
constexpr size_t kMaxTableBytes = size_t(1) << 20;
}

std::optional<std::string> DaemonTexts::Lookup(const std::string& key) const {
  BundleRef bundle = BundleCreate(mBundlePath);
  if (!bundle) return std::nullopt;
  std::string path = BundleCopyResourcePath(bundle, "DaemonLocalizable", "plist");
  if (path.empty()) return std::nullopt;
  PropertyListNode root;
  if (ReadPropertyListTree(path.c_str(), kMaxTableBytes, &root, nullptr) != 0 || root.kind != PropertyListNode::kDictionary)
    return std::nullopt;
  const PropertyListNode* value = root.Find(key);
  // A value that is not a string counts as a lacking key, while an unusable table gives nullopt,
  // so callers can tell the two apart.
  if (!value || value->kind != PropertyListNode::kString) return std::string(kMissingResourceText);
  return value->text;
}

std::optional<std::string> DaemonTexts::Template(const std::string& key, const std::vector<std::string>& params) const {
  std::optional<std::string> text = Lookup(key);
  if (!text) return std::nullopt;
  return SubstituteParams(std::move(*text), params);
}

std::string SubstituteParams(std::string text, const std::vector<std::string>& params) {
  for (size_t n = 1; n <= 9 && n <= params.size(); ++n) {
    const std::string marker = "::" + std::to_string(n);
    const std::string& value = params[n - 1];
    size_t at = 0;
    while ((at = text.find(marker, at)) != std::string::npos) {
      text.replace(at, marker.size(), value);
      // Stepping past the value keeps a parameter that contains its own marker from looping
      // forever.
      at += value.size();
    }
  }
  return text;
}

void AppendAsUTF16(const std::string& text, std::vector<uint8_t>* bytes) {
  auto put = [bytes](uint16_t unit) {
    uint8_t two[2];
    std::memcpy(two, &unit, 2);
    bytes->insert(bytes->end(), two, two + 2);
  };
  size_t i = 0;
  while (i < text.size()) {
    uint32_t code = 0;
    const size_t length = DecodeUTF8Scalar(reinterpret_cast<const uint8_t*>(text.data()) + i, text.size() - i, &code);
    if (length == 0) {
      put('?');
      // One byte is skipped, so decoding resumes at the next.
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      // Surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
      code -= 0x10000;
      put(uint16_t(0xD800 + (code >> 10)));
      put(uint16_t(0xDC00 + (code & 0x3FF)));
    } else {
      put(uint16_t(code));
    }
    i += length;
  }
}

