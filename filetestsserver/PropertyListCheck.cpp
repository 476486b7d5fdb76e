// Property list verdicts: the binary list's measure, the old-style parser, and the choice
// between the formats.
#include "PropertyListCheck.h"

#include <cstring>
#include <vector>

#include "PropertyListParse.h"
#include "protocol/FileTestsProtocol.h"

namespace {

// Callers keep width at 8 or below, since the shift would push older bytes out beyond that. The
// bytes 01 02 with width 2 give 258.
uint64_t BigEndian(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// ---- binary lists ----

struct BinaryObject {
  uint64_t weight = 0;  // 1 + its bytes (strings, data)
  // Object indexes, not file offsets. An object referred to twice stands here twice and is counted
  // twice.
  std::vector<uint64_t> children;
};

// Reads the object at index i: its own weight and the objects it refers to.
bool ReadBinaryObject(const uint8_t* bytes, size_t size, uint64_t offsetTableOffset, uint64_t objectCount,
                      size_t offsetSize, size_t refSize, uint64_t i, BinaryObject* object, bool* isUID,
                      std::string* message) {
  const uint64_t entry = offsetTableOffset + i * offsetSize;
  const uint64_t offset = BigEndian(bytes + entry, offsetSize);
  const uint64_t dataEnd = offsetTableOffset;
  // An object starts after the 8 bytes of "bplist00" and before the offset table. This keeps at =
  // offset + 1 no larger than dataEnd, so dataEnd - at below cannot wrap.
  if (offset < 8 || offset >= dataEnd) {
    *message = "Binary property list object offset out of range";
    return false;
  }
  const uint8_t marker = bytes[offset];
  const uint8_t kind = marker >> 4;
  uint64_t count = marker & 0x0F;
  uint64_t at = offset + 1;
  object->weight = 1;
  object->children.clear();
  *isUID = false;
  // A low nibble of 15 says that the real count follows as an integer object. For the bytes 5F 10
  // 14, count starts as 15, the marker 0x10 gives a width of 1, count becomes 20 and at moves on
  // by 2 to the first character.
  auto readCount = [&]() -> bool {
    if (count != 0x0F) return true;
    if (at >= dataEnd) return false;
    const uint8_t intMarker = bytes[at];
    if ((intMarker >> 4) != 0x1) return false;
    const size_t width = size_t(1) << (intMarker & 0x0F);
    if (width > 8 || at + 1 + width > dataEnd) return false;
    count = BigEndian(bytes + at + 1, width);
    at += 1 + width;
    return true;
  };
  switch (kind) {
    case 0x0: return true;  // null, booleans, fill
    case 0x1: case 0x2: case 0x3: {  // integer, real, date
      // The low nibble is an exponent: marker 0x12 means 1 << 2 = 4 bytes. The value itself is not
      // read.
      const uint64_t width = kind == 0x3 ? 8 : (uint64_t(1) << (marker & 0x0F));
      if (width > 16 || at + width > dataEnd) break;
      return true;
    }
    case 0x4: case 0x5: case 0x6: {  // data, ASCII string, UTF-16 string
      if (!readCount()) break;
      const uint64_t bytesLong = kind == 0x6 ? count * 2 : count;
      // count comes from the file and can be so large that count * 2 wraps. Testing count against
      // size first rules that out before bytesLong is relied on. Marker 0x63 means three UTF-16
      // units, so 6 bytes and a weight of 7.
      if (count > size || bytesLong > dataEnd - at) break;
      object->weight += bytesLong;
      return true;
    }
    case 0x8:
      *isUID = true;
      return true;
    case 0xA: case 0xC: case 0xD: {  // array, set, dictionary
      if (!readCount()) break;
      // A dictionary stores its key references and then its value references, hence twice the
      // count. Dividing the space left by refSize, rather than multiplying refs, keeps the bound
      // free of overflow.
      const uint64_t refs = kind == 0xD ? count * 2 : count;
      if (count > size || refs > (dataEnd - at) / refSize) break;
      for (uint64_t r = 0; r < refs; ++r) {
        const uint64_t ref = BigEndian(bytes + at + r * refSize, refSize);
        // The reference becomes an index into state, expanded and the offset table, so it must be
        // in range before it is kept.
        if (ref >= objectCount) {
          *message = "Binary property list object reference out of range";
          return false;
        }
        object->children.push_back(ref);
      }
      return true;
    }
    default: break;
  }
  *message = "Binary property list object damaged";
  return false;
}

}  // namespace

// Adds up what each object reachable from the top would take if its references were written out in
// full. Take an array of ten references to one array of ten references to a one-byte string: the
// string weighs 2, the inner array 1 + 10 * 2 = 21 and the outer 1 + 10 * 21 = 211, though only
// three objects are read. Objects that nothing refers to are not looked at. *overLimit is set for
// nesting and expansion, not for damage.
bool MeasureBinaryPropertyList(const uint8_t* bytes, size_t size, bool* overLimit, std::string* message) {
  *overLimit = false;
  message->clear();
  if (size < 8 + 32 || std::memcmp(bytes, "bplist00", 8) != 0) {
    *message = "Binary property list too short";
    return false;
  }
  const uint8_t* trailer = bytes + size - 32;
  const size_t offsetSize = trailer[6];
  const size_t refSize = trailer[7];
  const uint64_t objectCount = BigEndian(trailer + 8, 8);
  const uint64_t top = BigEndian(trailer + 16, 8);
  const uint64_t tableOffset = BigEndian(trailer + 24, 8);
  // The order matters: offsetSize is known not to be 0 before it divides, and tableOffset to be
  // below size - 32 before it is subtracted. Passing also ties objectCount to the file's size,
  // which bounds the two vectors below.
  if (offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8 || objectCount == 0 || top >= objectCount ||
      tableOffset < 8 || tableOffset >= size - 32 || objectCount > (size - 32 - tableOffset) / offsetSize) {
    *message = "Binary property list trailer damaged";
    return false;
  }
  // Each object's expansion is measured once (memoised), depth first with an explicit stack;
  // an object met again while it is still being measured is a cycle.
  enum : uint8_t { kNew, kOpen, kDone };
  std::vector<uint8_t> state(objectCount, kNew);
  std::vector<uint64_t> expanded(objectCount, 0);
  struct Frame {
    uint64_t index;
    BinaryObject object;
    size_t next = 0;
    // The object's own weight plus the expansions of the children finished so far.
    uint64_t total = 0;
  };
  std::vector<Frame> stack;
  auto open = [&](uint64_t index) -> bool {
    Frame frame{index, {}, 0, 0};
    bool isUID = false;
    if (!ReadBinaryObject(bytes, size, tableOffset, objectCount, offsetSize, refSize, index, &frame.object, &isUID,
                          message))
      return false;
    if (isUID) {
      *message = "Property list holds a UID object";
      return false;
    }
    // The stack holds the chain from the top object down, strings and numbers included, so its
    // size before the push is the new object's depth: 0 to 511 pass.
    if (stack.size() >= kMaxPropertyListNesting) {
      *overLimit = true;
      *message = "Property list nested deeper than the limit of " + std::to_string(kMaxPropertyListNesting) + " levels";
      return false;
    }
    frame.total = frame.object.weight;
    state[index] = kOpen;
    stack.push_back(std::move(frame));
    return true;
  };
  if (!open(top)) return false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next < frame.object.children.size()) {
      // next moves on before open() runs, because open() pushes onto the stack and may move its
      // frames. The frame reference must not be used after that call.
      const uint64_t child = frame.object.children[frame.next++];
      if (state[child] == kOpen) {
        *message = "Binary property list refers to itself";
        return false;
      }
      // A finished child adds its stored total at once; a newly opened one adds its total when its
      // own frame is popped.
      if (state[child] == kDone) {
        frame.total += expanded[child];
      } else if (!open(child)) {
        return false;
      }
    } else {
      // Copied out because pop_back destroys the frame they come from.
      const uint64_t total = frame.total;
      const uint64_t index = frame.index;
      // The weight mixes objects and bytes in one sum, so the two limits are added as well:
      // 1000000 + 33554432 = 34554432. Each object is tested as it finishes, so a parent only adds
      // totals that are within the limit.
      if (total > kMaxExpandedObjects + kMaxExpandedBytes) {
        *overLimit = true;
        *message = "Property list expands beyond the limit of " + std::to_string(kMaxExpandedObjects) +
                   " objects or " + std::to_string(kMaxExpandedBytes >> 20) + " MiB";
        return false;
      }
      expanded[index] = total;
      state[index] = kDone;
      stack.pop_back();
      if (!stack.empty()) stack.back().total += total;
    }
  }
  return true;
}

// ---- old-style text lists ----

namespace {

// A recursive descent parser that only judges: it moves p over the text and builds no values. The
// parsing methods return false on failure, with the first error kept in mError.
class OldStyleParser {
 public:
  OldStyleParser(const uint8_t* bytes, size_t size) : p(bytes), end(bytes + size) {}

  bool ParseDocument(std::string* message) {
    const uint8_t* start = p;
    SkipSpace();
    if (p == end) return Fail("Unexpected end of file", message);
    // SkipSpace has no result to return. On an unterminated comment it sets p to end, so mError
    // has to be looked at beside p == end.
    if (ParseObject(0) && (SkipSpace(), p == end) && mError.empty()) return true;
    // A strings file: "key" = "value"; pairs at the top with no braces.
    std::string first = mError;
    size_t firstLine = mErrorLine;
    // The second attempt starts again from the first byte. For "a" = "b"; the first attempt takes
    // "a" for the whole list and stops at '=', and the second reads the pair.
    p = start;
    line = 1;
    mError.clear();
    SkipSpace();
    if (ParseDictionaryBody(0, /*closing=*/false) && mError.empty()) return true;
    // When both attempts fail, the first one's error is reported. If it had none, it read a
    // complete object with text left over, as in "hello world", and the line is that of the second
    // attempt's error.
    mError = first.empty() ? "Junk after the property list" : first;
    mErrorLine = first.empty() ? mErrorLine : firstLine;
    return Fail(mError, message);
  }

 private:
  bool Fail(const std::string& what, std::string* message) {
    *message = "Old-style plist parser error:\n\t" + what + " at line " + std::to_string(mErrorLine ? mErrorLine : line);
    return false;
  }
  bool Error(const char* what) {
    // The first error is the one to keep: after an unterminated comment p is at end, and the next
    // step would report a missing token instead.
    if (mError.empty()) {
      mError = what;
      mErrorLine = line;
    }
    return false;
  }
  void SkipSpace() {
    while (p < end) {
      if (*p == '\n') {
        ++line;
        ++p;
      } else if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\f' || *p == '\v') {
        ++p;
      } else if (*p == '/' && p + 1 < end && p[1] == '/') {
        while (p < end && *p != '\n') ++p;
      } else if (*p == '/' && p + 1 < end && p[1] == '*') {
        p += 2;
        while (p + 1 < end && !(*p == '*' && p[1] == '/')) {
          if (*p == '\n') ++line;
          ++p;
        }
        if (p + 1 >= end) {
          p = end;
          Error("Unterminated comment");
          return;
        }
        p += 2;
      } else {
        // Also reached by a single '/', which may begin an unquoted string such as a path.
        return;
      }
    }
  }
  static bool IsUnquoted(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '/' || c == ':' || c == '.' || c == '-' || c == '+';
  }
  bool ParseString() {
    if (p < end && (*p == '"' || *p == '\'')) {
      const uint8_t quote = *p++;
      while (p < end && *p != quote) {
        if (*p == '\n') ++line;
        // The character after a backslash is stepped over, so an escaped quote does not end the
        // string. After \U up to four hex digits are taken, and fewer are accepted.
        if (*p == '\\') {
          ++p;
          if (p == end) break;
          if (*p == 'U') {
            ++p;
            for (int i = 0; i < 4 && p < end && std::isxdigit(*p); ++i) ++p;
            continue;
          }
        }
        ++p;
      }
      if (p == end) return Error("Unterminated quoted string");
      ++p;
      return true;
    }
    if (p < end && IsUnquoted(*p)) {
      while (p < end && IsUnquoted(*p)) ++p;
      return true;
    }
    return Error("Expected a string");
  }
  bool ParseData() {
    ++p;  // '<'
    size_t digits = 0;
    for (;;) {
      SkipSpace();
      if (p == end) return Error("Expected terminating '>' for data");
      if (*p == '>') {
        ++p;
        // Two digits make a byte, and spaces or comments between them do not count: <0f a> has
        // three digits and fails.
        return digits % 2 == 0 ? true : Error("Odd number of hex digits in data");
      }
      if (!std::isxdigit(*p)) return Error("Malformed data byte group");
      ++digits;
      ++p;
    }
  }
  // Reads pairs up to '}' when closing is set, or up to the end of the text for a strings file.
  // The ';' is needed after the last pair too.
  bool ParseDictionaryBody(uint32_t depth, bool closing) {
    for (;;) {
      SkipSpace();
      // After an unterminated comment p is at end, which without closing would pass for a proper
      // end.
      if (!mError.empty()) return false;
      if (closing && p < end && *p == '}') {
        ++p;
        return true;
      }
      if (p == end) return closing ? Error("Missing '}' ending a dictionary") : true;
      if (!ParseString()) return false;
      SkipSpace();
      if (p < end && *p == ';') {  // a key alone stands for key = key (strings files)
        ++p;
        continue;
      }
      if (p == end || *p != '=') return Error("Missing '=' in dictionary");
      ++p;
      SkipSpace();
      if (!ParseObject(depth + 1)) return false;
      SkipSpace();
      if (p == end || *p != ';') return Error("Missing ';' in dictionary");
      ++p;
    }
  }
  bool ParseArrayBody(uint32_t depth) {
    SkipSpace();
    if (p < end && *p == ')') {
      ++p;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (!ParseObject(depth + 1)) return false;
      SkipSpace();
      if (p < end && *p == ',') {
        ++p;
        // A comma may be followed by ')', so (a, b,) passes, while (a,,b) fails in ParseString.
        SkipSpace();
        if (p < end && *p == ')') {
          ++p;
          return true;
        }
        continue;
      }
      if (p < end && *p == ')') {
        ++p;
        return true;
      }
      return Error("Missing ',' or ')' in array");
    }
  }
  bool ParseObject(uint32_t depth) {
    // Bounds the recursion, since nested values come through here with depth + 1. The message
    // spells the number out, so it has to change together with kMaxPropertyListNesting.
    if (depth >= kMaxPropertyListNesting) return Error("Nested deeper than the limit of 512 levels");
    SkipSpace();
    if (p == end) return Error("Unexpected end of file");
    switch (*p) {
      case '{': ++p; return ParseDictionaryBody(depth, true);
      case '(': ++p; return ParseArrayBody(depth);
      case '<': return ParseData();
      default: return ParseString();
    }
  }

  const uint8_t* p;
  const uint8_t* end;
  size_t line = 1;
  std::string mError;
  size_t mErrorLine = 0;
};

// Old-style data begins with '<' too, so the next characters decide: <0fbd> is left to the
// old-style parser. A UTF-8 byte order mark is stepped over.
bool LooksLikeXML(const uint8_t* bytes, size_t size) {
  size_t i = 0;
  if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) i = 3;
  while (i < size && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  return i < size && bytes[i] == '<' && i + 1 < size && (bytes[i + 1] == '?' || bytes[i + 1] == '!' ||
                                                          (i + 6 <= size && std::memcmp(bytes + i, "<plist", 6) == 0));
}

// The position just past the first occurrence of the marker at or after i; size when none.
size_t SkipPast(const uint8_t* bytes, size_t size, size_t i, const char* marker) {
  const size_t n = std::strlen(marker);
  for (; i + n <= size; ++i)
    if (std::memcmp(bytes + i, marker, n) == 0) return i + n;
  return size;
}

// The position just past the '>' that ends a tag or declaration opened before i: quoted text
// is skipped whole, and with brackets (a document type's internal subset) a '>' inside
// brackets does not end it. size when it never ends.
size_t SkipTag(const uint8_t* bytes, size_t size, size_t i, bool brackets) {
  int open = 0;
  while (i < size) {
    const uint8_t c = bytes[i++];
    if (c == '"' || c == '\'') {
      while (i < size && bytes[i] != c) ++i;
      if (i < size) ++i;
    } else if (brackets && c == '[') {
      ++open;
    } else if (brackets && c == ']' && open > 0) {
      --open;
    } else if (brackets && open > 0 && c == '<' && i + 2 < size && bytes[i] == '!' && bytes[i + 1] == '-' &&
               bytes[i + 2] == '-') {
      // A comment among the declarations may hold a lone apostrophe or a ']', which would
      // otherwise open quoted text or close the brackets early.
      i = SkipPast(bytes, size, i + 3, "-->");
    } else if (c == '>' && open == 0) {
      return i;
    }
  }
  return size;
}

}  // namespace

bool MeasureXMLNesting(const uint8_t* bytes, size_t size, std::string* message) {
  // The root element and the element of a value inside the deepest container come on top of
  // the containers themselves: the same nesting as the other forms allow.
  const uint64_t limit = uint64_t(kMaxPropertyListNesting) + 1;
  uint64_t depth = 0;
  size_t i = 0;
  while (i < size) {
    const uint8_t* next = static_cast<const uint8_t*>(std::memchr(bytes + i, '<', size - i));
    if (next == nullptr) break;
    i = static_cast<size_t>(next - bytes) + 1;
    const size_t rest = size - i;
    // Comments and CDATA also begin with "<!", so they are tested before the declaration case,
    // whose quote and bracket handling would misread their text.
    if (rest >= 3 && std::memcmp(bytes + i, "!--", 3) == 0) {
      i = SkipPast(bytes, size, i + 3, "-->");
    } else if (rest >= 8 && std::memcmp(bytes + i, "![CDATA[", 8) == 0) {
      i = SkipPast(bytes, size, i + 8, "]]>");
    } else if (rest >= 1 && bytes[i] == '?') {
      i = SkipPast(bytes, size, i + 1, "?>");
    } else if (rest >= 1 && bytes[i] == '!') {
      i = SkipTag(bytes, size, i + 1, true);
    } else if (rest >= 1 && bytes[i] == '/') {
      i = SkipTag(bytes, size, i + 1, false);
      // Tag names are not matched here. An end tag at depth 0 is passed over, which keeps the
      // unsigned depth from wrapping.
      if (depth > 0) --depth;
    } else {
      const size_t end = SkipTag(bytes, size, i, false);
      // SkipTag also returns size for a tag that never ends, so the '>' is checked as well. For
      // <a/> i is at 'a', end is i + 3 and the '/' is at end - 2.
      const bool selfClosing = end >= i + 2 && bytes[end - 1] == '>' && bytes[end - 2] == '/';
      i = end;
      // <plist> makes depth 1 and 512 arrays inside it reach 513, which passes; one more makes 514
      // and is refused.
      if (!selfClosing && ++depth > limit) {
        *message = "Nested deeper than the limit of " + std::to_string(kMaxPropertyListNesting) + " levels";
        return false;
      }
    }
  }
  return true;
}

bool ParseOldStylePropertyList(const uint8_t* bytes, size_t size, std::string* message) {
  OldStyleParser parser(bytes, size);
  return parser.ParseDocument(message);
}

PropertyListVerdict CheckPropertyListBytes(const uint8_t* bytes, size_t size) {
  PropertyListVerdict verdict;
  // Set ahead for the refusals below and left in place when the list proves valid, so valid has to
  // be read before status.
  verdict.status = filetests::kFTPlistUnparsable;
  if (size > kMaxPropertyListBytes) {
    verdict.message = "Property list larger than the limit of " + std::to_string(kMaxPropertyListBytes >> 20) + " MiB";
    return verdict;
  }
  // Six bytes choose the binary path; the version digits are tested by MeasureBinaryPropertyList.
  // A list taken for binary or XML is not tried again as old-style text.
  if (size >= 8 && std::memcmp(bytes, "bplist", 6) == 0) {
    bool overLimit = false;
    if (!MeasureBinaryPropertyList(bytes, size, &overLimit, &verdict.message)) return verdict;
    auto result = ParsePropertyListBytes(bytes, size, true, kMaxExpandedObjects + kMaxExpandedBytes);
    verdict.valid = result == PropertyListParseResult::kValid;
    return verdict;
  }
  if (LooksLikeXML(bytes, size)) {
    if (!MeasureXMLNesting(bytes, size, &verdict.message)) return verdict;
    auto result = ParsePropertyListBytes(bytes, size, false, kMaxExpandedObjects + kMaxExpandedBytes);
    verdict.valid = result == PropertyListParseResult::kValid;
    // The binary path needs no such line, as MeasureBinaryPropertyList has already refused a UID
    // that the list refers to.
    if (result == PropertyListParseResult::kHasUID) verdict.message = "Property list holds a UID object";
    return verdict;
  }
  verdict.valid = ParseOldStylePropertyList(bytes, size, &verdict.message);
  if (verdict.valid) verdict.message.clear();
  return verdict;
}
