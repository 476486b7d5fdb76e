// The .strings parser: text tables with comments and escapes, and property-list tables.
#include "StringsFile.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>

namespace {

void AppendUTF8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// UTF-16 with its byte-order mark to UTF-8; unpaired surrogates become U+FFFD.
std::string UTF16ToUTF8(const std::string& bytes, bool bigEndian) {
  std::string out;
  size_t count = bytes.size() / 2;
  auto unit = [&](size_t i) {
    uint8_t a = static_cast<uint8_t>(bytes[2 * i]), b = static_cast<uint8_t>(bytes[2 * i + 1]);
    return static_cast<uint32_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
  };
  for (size_t i = 1; i < count; ++i) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
      uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUTF8(&out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUTF8(&out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  return out;
}

class TextTableParser {
 public:
  explicit TextTableParser(const std::string& text) : mText(text) {}

  bool Parse(std::map<std::string, std::string>* table) {
    for (;;) {
      if (!SkipSpaceAndComments()) return false;
      if (mPos >= mText.size()) return true;
      std::string key, value;
      if (!ReadToken(&key)) return false;
      if (!SkipSpaceAndComments()) return false;
      if (Peek() == ';') {  // "key"; stands for "key" = "key";
        ++mPos;
        (*table)[key] = key;
        continue;
      }
      if (Peek() != '=') return false;
      ++mPos;
      if (!SkipSpaceAndComments() || !ReadToken(&value) || !SkipSpaceAndComments() || Peek() != ';') return false;
      ++mPos;
      (*table)[key] = value;
    }
  }

 private:
  char Peek() const { return mPos < mText.size() ? mText[mPos] : '\0'; }

  bool SkipSpaceAndComments() {
    while (mPos < mText.size()) {
      char c = mText[mPos];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++mPos;
      } else if (mText.compare(mPos, 2, "//") == 0) {
        size_t end = mText.find('\n', mPos);
        mPos = end == std::string::npos ? mText.size() : end + 1;
      } else if (mText.compare(mPos, 2, "/*") == 0) {
        size_t end = mText.find("*/", mPos + 2);
        if (end == std::string::npos) return false;
        mPos = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  static bool IsBareChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '$' || c == ':' || c == '/' || c == '-';
  }

  bool ReadToken(std::string* out) {
    out->clear();
    if (Peek() != '"') {
      while (mPos < mText.size() && IsBareChar(mText[mPos])) out->push_back(mText[mPos++]);
      return !out->empty();
    }
    ++mPos;
    while (mPos < mText.size()) {
      char c = mText[mPos++];
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (mPos >= mText.size()) return false;
      char e = mText[mPos++];
      switch (e) {
        case 'n': out->push_back('\n'); break;
        case 't': out->push_back('\t'); break;
        case 'r': out->push_back('\r'); break;
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case 'U':
        case 'u': {
          if (mPos + 4 > mText.size()) return false;
          std::string hex = mText.substr(mPos, 4);
          char* end = nullptr;
          unsigned long code = strtoul(hex.c_str(), &end, 16);
          if (end != hex.c_str() + 4) return false;
          mPos += 4;
          AppendUTF8(out, static_cast<uint32_t>(code));
          break;
        }
        default: out->push_back(e); break;
      }
    }
    return false;
  }

  const std::string& mText;
  size_t mPos = 0;
};

bool ParsePropertyListTable(const std::string& bytes, std::map<std::string, std::string>* table) {
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return false;
  bool ok = plist_get_node_type(root) == PLIST_DICT;
  if (ok) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    for (;;) {
      char* key = nullptr;
      plist_t value = nullptr;
      plist_dict_next_item(root, it, &key, &value);
      if (!key) break;
      if (value && plist_get_node_type(value) == PLIST_STRING) {
        char* text = nullptr;
        plist_get_string_val(value, &text);
        if (text) (*table)[key] = text;
        free(text);
      }
      free(key);
    }
    free(it);
  }
  plist_free(root);
  return ok;
}

}  // namespace

bool ParseStringsFile(const std::string& bytes, std::map<std::string, std::string>* table) {
  if (!table) return false;
  if (bytes.size() > 0xFFFFFFFFu) return false;
  if (bytes.compare(0, 8, "bplist00") == 0) return ParsePropertyListTable(bytes, table);
  std::string text;
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    text = UTF16ToUTF8(bytes, false);
  } else if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFE && static_cast<uint8_t>(bytes[1]) == 0xFF) {
    text = UTF16ToUTF8(bytes, true);
  } else if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text = bytes.substr(3);
  } else {
    text = bytes;
  }
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && text.compare(first, 5, "<?xml") == 0) return ParsePropertyListTable(text, table);
  return TextTableParser(text).Parse(table);
}
