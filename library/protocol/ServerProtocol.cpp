// Record encoding and decoding by layout, field text for tools, and the request table.
#include "protocol/ServerProtocol.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns record structures into wire bytes and back by walking their RecordLayout tables, so one
// pair of loops serves the different record types. The templates in the header pick a layout by
// type and pass an untyped pointer to these loops. Beside them stand small codecs for 4-byte
// answers and two constant tables, searched by message code, that say what a request carries and
// which record a server message holds. The text functions work on wire bytes, not on structures,
// so a tool needs only a layout to set or print fields. Nothing here keeps changing state between
// calls.
std::string CodeToString(uint32_t code) {
  std::string s(4, ' ');
  // The shift goes 24, 16, 8, 0, so the high byte becomes the first character: 0x52656253 gives
  // "RebS".
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

// The length is counted in bytes, not in visible characters. On failure *code keeps its old value.
bool CodeFromString(const std::string& text, uint32_t* code) {
  if (text.size() != 4 || !code) return false;
  uint32_t c = 0;
  // The cast to uint8_t matters for bytes from 0x80 up: a signed char would be sign-extended and
  // its one bits would overwrite the characters already gathered.
  for (char ch : text) c = (c << 8) | static_cast<uint8_t>(ch);
  *code = c;
  return true;
}

// The record must be of the structure type the layout was built for, since memberOffset is applied
// to a bare pointer. Wire and member offsets can differ: mMountPoint of StartRebuildRequest is at
// byte 132 of the structure but at byte 134 on the wire.
MessageBytes EncodeRecordBytes(const RecordLayout& layout, const void* record) {
  // Starting from zeros is what clears the gaps between fields and the tail of each text field;
  // the loop writes neither.
  MessageBytes wire(layout.size, 0);
  const auto* base = static_cast<const uint8_t*>(record);
  for (size_t i = 0; i < layout.fieldCount; ++i) {
    const RecordField& f = layout.fields[i];
    const uint8_t* member = base + f.memberOffset;
    if (f.kind == FieldKind::kText) {
      // Bytes behind the terminator are not copied, so stale contents of the array stay out of the
      // message. A 128-byte array without a terminator gives 128 here and is cut to 127, leaving
      // the last wire byte zero.
      size_t length = strnlen(reinterpret_cast<const char*>(member), f.size);
      if (length == f.size) length = f.size - 1;  // the terminator always fits
      memcpy(&wire[f.offset], member, length);
    } else {
      memcpy(&wire[f.offset], member, f.size);
    }
  }
  return wire;
}

// All checks come before the first write, so a refused message leaves the record as it was. Wire
// bytes that no field covers are ignored, and padding in the structure is not touched.
bool DecodeRecordBytes(const RecordLayout& layout, const uint8_t* data, size_t size, void* record) {
  if (!data || !record || size != layout.size) return false;
  auto* base = static_cast<uint8_t*>(record);
  for (size_t i = 0; i < layout.fieldCount; ++i) {
    const RecordField& f = layout.fields[i];
    memcpy(base + f.memberOffset, data + f.offset, f.size);
    // This overwrites the last byte even if it held text, so a completely filled field loses its
    // final character. Later string calls on the member then stop inside the array.
    if (f.kind == FieldKind::kText) base[f.memberOffset + f.size - 1] = 0;
  }
  return true;
}

// A null text leaves the field empty. The text must not lie inside the field itself, because the
// field is cleared before the copy.
void SetRecordText(char* field, size_t fieldSize, const char* text) {
  if (!field || fieldSize == 0) return;
  memset(field, 0, fieldSize);
  if (text) memcpy(field, text, strnlen(text, fieldSize - 1));
}

// The line number is the caller's own value and is stored unchanged.
RSError MakeRSError(StatusCode status, uint32_t line) { return RSError{status, status, line}; }

RSError MakeRSError(StatusCode privateErr, StatusCode osErr, uint32_t line) { return RSError{privateErr, osErr, line}; }

MessageBytes EncodeKeepAliveAnswer() {
  MessageBytes bytes(4);
  StoreU32(bytes.data(), kKeepAliveAnswer);
  return bytes;
}

// The size test must come first, as it keeps LoadU32 from reading past a short or empty answer.
// Longer answers pass on their first four bytes.
bool IsKeepAliveAnswer(const MessageBytes& answer) {
  return answer.size() >= 4 && LoadU32(answer.data()) == kKeepAliveAnswer;
}

// The cast keeps the bit pattern, so -1 travels as 0xFFFFFFFF and DecodeStatus turns it back into
// -1.
MessageBytes EncodeStatus(int32_t status) {
  MessageBytes bytes(4);
  StoreU32(bytes.data(), static_cast<uint32_t>(status));
  return bytes;
}

// The exact length lets a caller tell a status from a record in a reply that may be either: the
// shortest record in kServerMessageRecords is 12 bytes. On failure *status is unchanged.
bool DecodeStatus(const MessageBytes& data, int32_t* status) {
  if (data.size() != 4 || !status) return false;
  *status = static_cast<int32_t>(LoadU32(data.data()));
  return true;
}

namespace {

// The entries point to static constexpr layouts, so they stay valid for the whole run.
// AllRecordLayouts takes the count from the array, so a new entry needs no other change here.
const RecordLayout* const kAllLayouts[] = {
    &RecordTraits<RSError>::kLayout,
    &RecordTraits<StartRebuildRequest>::kLayout,
    &RecordTraits<VolumeInfoBlockRequest>::kLayout,
    &RecordTraits<VolumeInfoBlockResponse>::kLayout,
    &RecordTraits<ValidateWrapperRequest>::kLayout,
    &RecordTraits<RebuildWrapperRequest>::kLayout,
    &RecordTraits<WrapperResponse>::kLayout,
    &RecordTraits<RebuildBTreesRequest>::kLayout,
    &RecordTraits<RebuildBTreesResponse>::kLayout,
    &RecordTraits<StartPreviewRequest>::kLayout,
    &RecordTraits<StartPreviewResponse>::kLayout,
    &RecordTraits<VerifyDirRequest>::kLayout,
    &RecordTraits<VerifyDirResponse>::kLayout,
    &RecordTraits<CompareDirsRequest>::kLayout,
    &RecordTraits<CompareDirsResponse>::kLayout,
    &RecordTraits<CatalogRecordReply>::kLayout,
    &RecordTraits<CopyDirectoryRequest>::kLayout,
    &RecordTraits<FixOverlapsRequest>::kLayout,
    &RecordTraits<FixDHLAliasesRequest>::kLayout,
    &RecordTraits<RebuildFinishedMessage>::kLayout,
    &RecordTraits<AppPathAnswer>::kLayout,
    &RecordTraits<BlockIOHeader>::kLayout,
    &RecordTraits<CopyItemRequest>::kLayout,
    &RecordTraits<AttachDiskImageRequest>::kLayout,
    &RecordTraits<UnmountRequest>::kLayout,
    &RecordTraits<DumpDirectoryRequest>::kLayout,
    &RecordTraits<SetOwnerRequest>::kLayout,
    &RecordTraits<DeviceInfoReply>::kLayout,
};

// Shortens the table entries below. A type without a BW_RECORD_LAYOUT does not compile here,
// because the general RecordTraits is only declared.
template <typename Record>
constexpr const RecordLayout* L() {
  return &RecordTraits<Record>::kLayout;
}

// Send / receive time-outs in seconds, as the application uses them.
const RequestInfo kRequests[] = {
    {kMsgACK2, nullptr, RequestReply::kKeepAlive, 120, 180, 0, false},
    {kMsgApBy, nullptr, RequestReply::kNone, 120, 0, 0, false},
    {kMsgApNo, nullptr, RequestReply::kNone, 120, 0, 0, false},
    {kMsgCNCL, nullptr, RequestReply::kNone, 120, 0, 0, false},
    {kMsgQUIT, nullptr, RequestReply::kStatus, 120, 5, 0, false},
    {kMsgRebS, L<StartRebuildRequest>(), RequestReply::kNone, 120, 0, 0, false},
    {kMsgRebF, nullptr, RequestReply::kNone, 120, 0, 0, false},
    {kMsgRebC, nullptr, RequestReply::kNone, 120, 0, kMsgROpF, false},
    {kMsgVIB1, L<VolumeInfoBlockRequest>(), RequestReply::kNone, 120, 0, kMsgVIB2, true},
    {kMsgWrp1, L<ValidateWrapperRequest>(), RequestReply::kNone, 120, 0, kMsgWrp2, true},
    {kMsgWrp3, L<RebuildWrapperRequest>(), RequestReply::kNone, 120, 0, kMsgWrp4, true},
    {kMsgBtrR, L<RebuildBTreesRequest>(), RequestReply::kNone, 120, 0, kMsgBtrD, true},
    {kMsgPrvD, L<StartPreviewRequest>(), RequestReply::kRecordOrStatus, 640, 2400, 0, true},
    {kMsgPrvS, nullptr, RequestReply::kRecordOrStatus, 640, 2400, 0, true},
    {kMsgDrVy, L<VerifyDirRequest>(), RequestReply::kNone, 120, 0, kMsgVyDn, true},
    {kMsgDrCm, L<CompareDirsRequest>(), RequestReply::kNone, 120, 0, kMsgCmDn, true},
    {kMsgFCaT, nullptr, RequestReply::kRecordOrStatus, 240, 600, 0, true},
    {kMsgBthC, nullptr, RequestReply::kRecordOrStatus, 240, 600, 0, true},
    {kMsgCtPP, nullptr, RequestReply::kRecordOrStatus, 240, 600, 0, true},
    {kMsgCpyD, L<CopyDirectoryRequest>(), RequestReply::kNone, 120, 0, kMsgCpDD, true},
    {kMsgFxOv, L<FixOverlapsRequest>(), RequestReply::kNone, 120, 0, kMsgOvDn, true},
    {kMsgFxDA, L<FixDHLAliasesRequest>(), RequestReply::kNone, 120, 0, kMsgOvDA, true},
    {kMsgRead, L<BlockIOHeader>(), RequestReply::kRecordOrStatus, 240, 60, 0, false},
    {kMsgWrit, nullptr, RequestReply::kRecordOrStatus, 240, 480, 0, false},
    {kMsgDvIn, nullptr, RequestReply::kRecordOrStatus, 120, 360, 0, false},
    {kMsgRTlW, nullptr, RequestReply::kStatus, 240, 3000, 0, false},
    {kMsgCopy, L<CopyItemRequest>(), RequestReply::kStatus, 240, 600, 0, false},
    {kMsgDeFL, nullptr, RequestReply::kStatus, 240, 600, 0, false},
    {kMsgMtDI, L<AttachDiskImageRequest>(), RequestReply::kStatus, 120, 300, 0, false},
    {kMsgDmpD, L<DumpDirectoryRequest>(), RequestReply::kRecordOrStatus, 240, 2700, 0, false},
    {kMsgTLKx, nullptr, RequestReply::kStatus, 360, 4800, 0, false},
    {kMsgFKxt, nullptr, RequestReply::kStatus, 360, 1200, 0, false},
    {kMsgDmnt, nullptr, RequestReply::kNone, 120, 0, 0, false},
    {kMsgKfsk, nullptr, RequestReply::kNone, 120, 0, 0, false},
    {kMsgBlFV, nullptr, RequestReply::kRecordOrStatus, 240, 3000, 0, false},
    {kMsgUMtH, L<UnmountRequest>(), RequestReply::kStatus, 120, 360, 0, false},
    {kMsgMtVl, L<MountVolumeRequest>(), RequestReply::kRecordOrStatus, 120, 360, 0, false},
    {kMsgUsGr, L<SetOwnerRequest>(), RequestReply::kStatus, 120, 360, 0, false},
    {kMsgVolN, nullptr, RequestReply::kRecordOrStatus, 120, 360, 0, false},
    {kMsgSpBn, nullptr, RequestReply::kRecordOrStatus, 120, 360, 0, false},
    {kMsgABAN, nullptr, RequestReply::kStatus, 120, 360, 0, false},
};

// The code and the layout's size together form the search key. Codes such as 'PrvD' also name a
// request with a different record, 144 bytes against 784 for the reply, so kRequests cannot answer
// for replies.
struct MessageRecord {
  uint32_t code;
  const RecordLayout* layout;
};

// Server messages (and replies) that carry a record of their own.
const MessageRecord kServerMessageRecords[] = {
    {kMsgVIB2, L<VolumeInfoBlockResponse>()}, {kMsgWrp2, L<WrapperResponse>()},
    {kMsgWrp4, L<WrapperResponse>()},         {kMsgBtrD, L<RebuildBTreesResponse>()},
    {kMsgVyDn, L<VerifyDirResponse>()},       {kMsgCmDn, L<CompareDirsResponse>()},
    {kMsgCpDD, L<RSError>()},                 {kMsgOvDn, L<RSError>()},
    {kMsgOvDA, L<RSError>()},                 {kMsgROpF, L<RebuildFinishedMessage>()},
    {kMsgPrvD, L<StartPreviewResponse>()},    {kMsgPrvS, L<RSError>()},
    {kMsgFCaT, L<CatalogRecordReply>()},      {kMsgBthC, L<CatalogRecordReply>()},
    {kMsgpATH, L<AppPathAnswer>()},
    {kMsgRead, L<BlockIOHeader>()},           {kMsgDmpD, L<DumpDirectoryRequest>()},
    {kMsgDvIn, L<DeviceInfoReply>()},         {kMsgMtVl, L<MountVolumeReply>()},
};

// Reads text as the C library's unsigned and signed conversions with base 0 read it (leading
// white space, a sign, then "0x" hexadecimal, "0" octal or decimal digits), the whole text and
// within 64 bits: the magnitude and whether a '-' came first.
bool ParseMagnitude(const std::string& text, uint64_t* magnitude, bool* negative) {
  // Only leading white space is skipped; a blank behind the digits fails the whole-text test at
  // the end.
  size_t at = text.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string::npos) return false;
  *negative = false;
  if (text[at] == '+' || text[at] == '-') {
    *negative = text[at] == '-';
    ++at;
  }
  int base = 10;
  // The prefix counts only if something follows the zero, so a lone "0" is read as decimal. "0x1F"
  // gives 31 and "017" gives 15, while "08" fails because 8 is no octal digit.
  if (text.size() - at > 1 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
    base = 16;
    at += 2;
  } else if (text.size() - at > 1 && text[at] == '0') {
    base = 8;
    ++at;
  }
  const char* first = text.data() + at;
  const char* last = text.data() + text.size();
  // Reached with nothing left after a bare sign or a bare "0x".
  if (first == last) return false;
  // from_chars takes no sign for an unsigned type, so "--5" is refused here. It also reports
  // values beyond 64 bits as an error instead of wrapping.
  const auto [stop, error] = std::from_chars(first, last, *magnitude, base);
  return error == std::errc() && stop == last;
}

// The first test catches a leading minus; the flag catches one behind white space, as in " -5".
// Even "-0" is refused. The value is written only on success.
bool ParseUnsigned(const std::string& text, uint64_t* value) {
  if (text.empty() || text[0] == '-') return false;
  uint64_t magnitude = 0;
  bool negative = false;
  if (!ParseMagnitude(text, &magnitude, &negative) || negative) return false;
  *value = magnitude;
  return true;
}

bool ParseSigned(const std::string& text, int64_t* value) {
  uint64_t magnitude = 0;
  bool negative = false;
  if (!ParseMagnitude(text, &magnitude, &negative)) return false;
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus and
  // refused without. Negating in unsigned arithmetic below avoids signed overflow for that value.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (magnitude > limit) return false;
  *value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
  return true;
}

}  // namespace

// The count may be null if the caller does not want it. The array belongs to this code and must
// not be freed.
const RecordLayout* const* AllRecordLayouts(size_t* count) {
  if (count) *count = std::size(kAllLayouts);
  return kAllLayouts;
}

// A plain search in table order, so with two entries for one code the first would win. The pointer
// refers to the constant table and stays valid.
const RequestInfo* FindRequestInfo(uint32_t code) {
  for (const auto& r : kRequests)
    if (r.code == code) return &r;
  return nullptr;
}

// The length must match exactly. A 4-byte 'PrvD' reply therefore gives null and can be read as a
// status. For a reply with data behind its record, the match needs the record's length alone: 1038
// for 'BthC'.
const RecordLayout* FindServerMessageLayout(uint32_t code, size_t length) {
  for (const auto& m : kServerMessageRecords)
    if (m.code == code && m.layout->size == length) return m.layout;
  return nullptr;
}

// Values are checked before any byte is written, so a false result leaves the wire record
// unchanged.
bool SetWireField(const RecordLayout& layout, MessageBytes* wire, const std::string& field, const std::string& value) {
  if (!wire || wire->size() != layout.size) return false;
  for (size_t i = 0; i < layout.fieldCount; ++i) {
    const RecordField& f = layout.fields[i];
    // Names are compared exactly, as the layout macros spelled the member. A field of an embedded
    // error record needs its full path, such as "mResult.mOSErr".
    if (field != f.name) continue;
    uint8_t* at = wire->data() + f.offset;
    switch (f.kind) {
      case FieldKind::kText:
        // Unlike SetRecordText, this refuses long text instead of cutting it: a 128-byte field
        // takes at most 127 bytes.
        if (value.size() >= f.size) return false;
        // Clearing first removes the rest of a longer earlier value.
        memset(at, 0, f.size);
        memcpy(at, value.data(), value.size());
        return true;
      case FieldKind::kUnsigned: {
        uint64_t v = 0;
        if (!ParseUnsigned(value, &v)) return false;
        // Any bit left above the field's width means the value does not fit: for one byte, 256 >>
        // 8 is 1 and fails, 255 >> 8 is 0 and passes. Eight-byte fields skip the test because
        // shifting a 64-bit value by 64 is undefined.
        if (f.size < 8 && v >> (8 * f.size)) return false;
        if (f.size == 1) StoreU8(at, static_cast<uint8_t>(v));
        if (f.size == 2) StoreU16(at, static_cast<uint16_t>(v));
        if (f.size == 4) StoreU32(at, static_cast<uint32_t>(v));
        if (f.size == 8) StoreU64(at, v);
        return true;
      }
      case FieldKind::kSigned: {
        int64_t v = 0;
        // Signed fields are 4 bytes wide, which RecordFieldsAreSound enforces at compile time, so
        // the 64-bit result is narrowed to that range: 2147483648 is refused.
        if (!ParseSigned(value, &v) || v < INT32_MIN || v > INT32_MAX) return false;
        StoreU32(at, static_cast<uint32_t>(static_cast<int32_t>(v)));
        return true;
      }
      case FieldKind::kBytes:
        return false;
    }
  }
  return false;
}

std::string QuoteText(const uint8_t* text, size_t size) {
  // With size 0 the pointer is not read, and the result is an empty pair of quotes.
  size_t length = size == 0 ? 0 : strnlen(reinterpret_cast<const char*>(text), size);
  std::string out = "\"";
  for (size_t k = 0; k < length; ++k) {
    // Unsigned, so that bytes from 0x80 up do not compare as below 0x20; UTF-8 text passes through
    // unescaped.
    unsigned char c = text[k];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      // A tab becomes \x09. Four characters and the terminator fit the buffer.
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// A size that does not match the layout gives an empty string, which the caller must tell from a
// description by itself.
std::string DescribeWireRecord(const RecordLayout& layout, const MessageBytes& wire) {
  std::string out;
  if (wire.size() != layout.size) return out;
  char buffer[96];
  for (size_t i = 0; i < layout.fieldCount; ++i) {
    const RecordField& f = layout.fields[i];
    const uint8_t* at = wire.data() + f.offset;
    if (!out.empty()) out += ' ';
    out += f.name;
    out += '=';
    switch (f.kind) {
      case FieldKind::kText:
        out += QuoteText(at, f.size);
        break;
      case FieldKind::kUnsigned: {
        // The last branch takes the remaining width as 8, which holds because the layout check
        // allows unsigned fields of 1, 2, 4 or 8 bytes only.
        uint64_t v = f.size == 1 ? LoadU8(at) : f.size == 2 ? LoadU16(at) : f.size == 4 ? LoadU32(at) : LoadU64(at);
        snprintf(buffer, sizeof buffer, "%" PRIu64, v);
        out += buffer;
        break;
      }
      case FieldKind::kSigned:
        snprintf(buffer, sizeof buffer, "%" PRId32, static_cast<int32_t>(LoadU32(at)));
        out += buffer;
        break;
      case FieldKind::kBytes: {
        bool any = false;
        // Stops at the first byte that is not zero. An all-zero 512-byte header prints as "<512
        // bytes, zero>".
        for (uint32_t k = 0; k < f.size && !any; ++k) any = at[k] != 0;
        snprintf(buffer, sizeof buffer, "<%u bytes%s>", f.size, any ? "" : ", zero");
        out += buffer;
        break;
      }
    }
  }
  return out;
}
