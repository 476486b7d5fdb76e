// The 'rprt' reader and the report's text repairs.
#include "FileTestsReportDecoder.h"

#include <cstring>

#include "core/UTF8Text.h"
#include "protocol/FileTestsProtocol.h"

using namespace filetests;

namespace {

// Copies the bytes because the message's fields can sit at unaligned offsets such as 2, 6 or 14;
// the value is taken in the host's byte order.
uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The length of the valid UTF-8 sequence at text[i] (0: none there).
size_t ValidSequenceAt(const std::string& text, size_t i) {
  uint32_t scalar = 0;
  return DecodeUTF8Scalar(reinterpret_cast<const uint8_t*>(text.data()) + i, text.size() - i, &scalar);
}

}  // namespace

// Walks the header, then the optional fields that the mask announces. The report is reset first,
// so nothing of an earlier message survives, but after a failure it can still hold the fields read
// before the bad one.
ReportDecodeResult DecodeReportMessage(const uint8_t* bytes, size_t size, DecodedReport* report) {
  *report = DecodedReport{};
  if (size < kHeaderSize) return ReportDecodeResult::kWrongLength;
  const uint32_t dataLength = LoadU32(bytes + 14);
  // The length must match exactly, so both a truncated message and one with extra bytes are
  // refused. The check above keeps this subtraction from wrapping.
  if (size - kHeaderSize != dataLength) return ReportDecodeResult::kWrongLength;
  if (LoadU32(bytes + 2) != kMsgRprt) return ReportDecodeResult::kNotAReport;
  report->code = LoadU32(bytes + 6);
  report->mask = LoadU32(bytes + 10);
  if (dataLength == 0) return ReportDecodeResult::kEmpty;
  const uint8_t* data = bytes + kHeaderSize;
  size_t at = 0;
  // Fields lie in ascending bit order, each a 4-byte length followed by its bytes; a clear bit
  // takes no space. With two fields of 3 and 4 bytes, at goes from 0 to 7 to 15.
  for (uint32_t bit = kFieldPath; bit <= kFieldText; bit <<= 1) {
    if ((report->mask & bit) == 0) continue;
    if (dataLength - at < 4) return ReportDecodeResult::kFieldPastData;
    const uint32_t length = LoadU32(data + at);
    // Comparing with what remains, rather than adding length to at, keeps a huge length from
    // overflowing past the check.
    if (dataLength - at - 4 < length) return ReportDecodeResult::kFieldPastData;
    const uint8_t* field = data + at + 4;
    at += 4 + size_t(length);
    const char* text = reinterpret_cast<const char*>(field);
    switch (bit) {
      case kFieldPath:
        report->hasPath = true;
        report->path.assign(text, length);
        break;
      case kFieldName:
        report->hasName = true;
        report->name.assign(text, length);
        break;
      case kFieldParent:
        report->hasParent = true;
        report->parent.assign(text, length);
        break;
      case kFieldText:
        report->hasText = true;
        report->text.assign(text, length);
        break;
      case kFieldNodeID:
        report->hasNodeID = true;
        // A wrong size only sets the flag and leaves the default value; at has already moved on,
        // so later fields still decode.
        if (length == 4) report->nodeID = LoadU32(field);
        else report->badNodeIDSize = true;
        break;
      case kFieldValue:
        report->hasNumber = true;
        if (length == 8) std::memcpy(&report->number, field, 8);
        else report->badNumberSize = true;
        break;
      case kFieldStatus:
        report->hasStatus = true;
        if (length == 4) report->status = static_cast<int32_t>(LoadU32(field));
        else report->badStatusSize = true;
        break;
      default: break;
    }
  }
  return ReportDecodeResult::kOK;
}

// Each invalid byte becomes one U+FFFD and the scan resumes at the next byte, so FF FF 61 yields
// two replacements and "a".
std::string RepairUTF8(const std::string& text, bool* changed) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = ValidSequenceAt(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      if (changed) *changed = true;
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string EscapeControls(const std::string& text, bool keepLines, bool* changed) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    // The unsigned value lets bytes from 0x80 up pass, which keeps multi-byte UTF-8 sequences
    // whole.
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
      continue;
    }
    if (keepLines && (c == '\n' || c == '\t')) {
      out += ch;
      continue;
    }
    if (changed) *changed = true;
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static const char kHex[] = "0123456789abcdef";
        out += "\\x";
        // Two digits, high nibble first: 0x1B becomes \x1b.
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  }
  return out;
}

// Both passes only ever set changed to true, so it reports either kind of change; the caller must
// clear it beforehand.
std::string ReportText(const std::string& text, bool keepLines, bool* changed) {
  return EscapeControls(RepairUTF8(text, changed), keepLines, changed);
}

// Unlike RepairUTF8, this stops at the first invalid byte, leaving the units converted so far.
bool UTF8ToUTF16Units(const std::string& text, std::u16string* units) {
  units->clear();
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const size_t n = ValidSequenceAt(text, i);
    if (n == 0) return false;
    uint32_t value = n == 1 ? s[i] : (n == 2 ? s[i] & 0x1F : (n == 3 ? s[i] & 0x0F : s[i] & 0x07));
    for (size_t k = 1; k < n; ++k) value = (value << 6) | (s[i + k] & 0x3F);
    // Values beyond 16 bits need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving D83D and
    // DE00.
    if (value >= 0x10000) {
      value -= 0x10000;
      units->push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
      units->push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
    } else {
      units->push_back(static_cast<char16_t>(value));
    }
    i += n;
  }
  return true;
}
