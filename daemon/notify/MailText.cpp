// Text conversions, the settings check and the data file's layout.
#include "MailText.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/UTF8Text.h"
#include "names/UTFConversion.h"

namespace {

// These helpers go through memcpy because the layout puts 4-byte values at offsets such as 2 and
// 6, where a direct uint32_t access would be misaligned. They check no bounds, so callers must
// make sure the offset lies inside the string.
void PutU16(std::string* out, size_t offset, uint16_t v) { memcpy(out->data() + offset, &v, 2); }
void PutU32(std::string* out, size_t offset, uint32_t v) { memcpy(out->data() + offset, &v, 4); }
uint16_t GetU16(const std::string& in, size_t offset) {
  uint16_t v;
  memcpy(&v, in.data() + offset, 2);
  return v;
}
uint32_t GetU32(const std::string& in, size_t offset) {
  uint32_t v;
  memcpy(&v, in.data() + offset, 4);
  return v;
}
// At most width - 1 bytes are copied and the rest of the field is left alone. The field ends in a
// NUL only because EncodeMailerData starts from a zero-filled head.
void PutText(std::string* out, size_t offset, size_t width, const std::string& text) {
  const std::string cut = CutTextAtCharacter(text, width - 1);
  memcpy(out->data() + offset, cut.data(), cut.size());
}

// Each offset is the previous one plus that field's size: the server at 10 takes 512 bytes, so the
// recipients start at 522; the subject at 3086 takes 1024 units of 2 bytes, so the message length
// sits at 5134. That length ends at 5138, and the last two bytes of the 5140-byte head stay zero.
// Encoder and decoder share these values, so a change alters the file format for both.
constexpr size_t kMarkAt = 0, kSSLAt = 2, kPortAt = 6, kServerAt = 10, kRecipientsAt = 522, kSenderAt = 2570,
                 kSubjectLengthAt = 3082, kSubjectAt = 3086, kMessageLengthAt = 5134;
constexpr uint16_t kDataMark = 120;
constexpr size_t kSubjectUnits = 1024;

}  // namespace

// A character above U+FFFF becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600, which gives
// 0xD83D and 0xDE00.
std::u16string UTF8ToUTF16(const std::string& text) {
  std::u16string out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0xFFFD;
    size_t len = DecodeUTF8Scalar(s + i, n - i, &cp);
    // A length of 0 marks malformed input. Stepping on by one byte guarantees progress and lets
    // decoding resume at the next byte.
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

// text[end] is the first byte to be dropped. While it is a continuation byte the cut would fall
// inside a character, so the end moves back: the bytes 61 C3 A9 cut to 2 give just 61.
std::string CutTextAtCharacter(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The search stops at size, so a field filled to its last byte is not read past its end.
std::string FieldText(const char* field, size_t size) {
  const void* nul = memchr(field, 0, size);
  return std::string(field, nul ? static_cast<const char*>(nul) - field : size);
}

// The order decides which number is reported when several rules are broken. Method 0 passes
// without recipients or subject, and the mail command needs only those two, so the sender, server
// and login rules apply to the mail program alone.
int ValidateMailSettings(const MailSettingsBlock& block) {
  if (block.mMailMethod > kMailMethodMailCommand) return 1;
  if (block.mUseAuthentication > 1) return 2;
  if (block.mMailMethod == 0) return 0;
  if (block.mRecipientsLength == 0 || BlockRecipientsText(block).empty()) return 3;
  if (block.mSubjectLength == 0) return 4;
  if (block.mMailMethod != kMailMethodMailer) return 0;
  if (FieldText(block.mSender, sizeof block.mSender).empty()) return 5;
  if (FieldText(block.mServer, sizeof block.mServer).empty()) return 6;
  if (block.mUseAuthentication) {
    if (FieldText(block.mAccount, sizeof block.mAccount).empty()) return 7;
    if (FieldText(block.mPassword, sizeof block.mPassword).empty()) return 8;
    // Port 0 is refused only with a login; without one the mail program takes 25 instead.
    if (block.mPort == 0) return 9;
  }
  return 0;
}

std::string BlockSubject(const MailSettingsBlock& block) {
  // The stored length is capped, so a damaged block cannot make the conversion run beyond 256
  // units.
  const size_t units = std::min<size_t>(block.mSubjectLength, 256);
  return UTF16ToUTF8(block.mSubject, units);
}

// The text ends at the NUL or at the stored length, whichever comes first; a stored length that is
// too large has no effect.
std::string BlockRecipientsText(const MailSettingsBlock& block) {
  std::string text = FieldText(block.mRecipients, sizeof block.mRecipients);
  if (block.mRecipientsLength < text.size()) text.resize(block.mRecipientsLength);
  return text;
}

// Blanks, commas and semicolons are refused because they separate addresses in a list. The last
// '@' needs at least one byte on each side, so "a@" and "@b" both fail. Bytes of 0x80 and above
// are accepted.
bool IsPlainAddress(const std::string& address) {
  if (address.empty() || address.size() > 320 || address[0] == '-') return false;
  for (unsigned char c : address) {
    if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == ' ' || c == ',' || c == ';') return false;
  }
  const size_t at = address.rfind('@');
  return at != std::string::npos && at > 0 && at + 1 < address.size();
}

// Separators in a row yield no empty address, so "a@b,; c@d" gives two. A line feed is no
// separator: it stays in the address and makes IsPlainAddress refuse it. After false, the vector
// may still hold the addresses found, so callers must go by the return value.
bool SplitRecipients(const std::string& text, std::vector<std::string>* addresses) {
  addresses->clear();
  std::string current;
  auto finish = [&]() {
    if (!current.empty()) addresses->push_back(current);
    current.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ';' || c == ' ' || c == '\t') finish();
    else current.push_back(c);
  }
  finish();
  if (addresses->empty()) return false;
  for (const auto& a : *addresses) {
    if (!IsPlainAddress(a)) return false;
  }
  return true;
}

// Replaces byte for byte, so the length is unchanged and a CR LF pair becomes two blanks. Without
// this, a line break in a subject could begin another header line.
std::string OneLineHeaderText(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

// Over-long fields are shortened without an error. Both lengths count UTF-16 units, not bytes, and
// the string must grow to its final size before the message units are written behind the head.
std::string EncodeMailerData(const MailerData& data) {
  std::string out(kMailerDataHeadSize, '\0');
  PutU16(&out, kMarkAt, kDataMark);
  PutU32(&out, kSSLAt, data.useSSL ? 1 : 0);
  PutU32(&out, kPortAt, data.port);
  PutText(&out, kServerAt, 512, data.server);
  PutText(&out, kRecipientsAt, 2048, data.recipients);
  PutText(&out, kSenderAt, 512, data.sender);
  std::u16string subject = UTF8ToUTF16(data.subject);
  if (subject.size() > kSubjectUnits) subject.resize(kSubjectUnits);
  PutU32(&out, kSubjectLengthAt, static_cast<uint32_t>(subject.size()));
  for (size_t i = 0; i < subject.size(); ++i) PutU16(&out, kSubjectAt + 2 * i, subject[i]);
  const std::u16string message = UTF8ToUTF16(data.message);
  PutU32(&out, kMessageLengthAt, static_cast<uint32_t>(message.size()));
  out.resize(kMailerDataHeadSize + 2 * message.size());
  for (size_t i = 0; i < message.size(); ++i) PutU16(&out, kMailerDataHeadSize + 2 * i, message[i]);
  return out;
}

// Builds the result in a local value and assigns it last, so *data is unchanged on failure. The
// size test comes first because the fixed offsets are then read without further checks.
bool DecodeMailerData(const std::string& bytes, MailerData* data) {
  if (bytes.size() < kMailerDataHeadSize || GetU16(bytes, kMarkAt) != kDataMark) return false;
  MailerData d;
  d.useSSL = GetU32(bytes, kSSLAt) != 0;
  d.port = GetU32(bytes, kPortAt);
  d.server = FieldText(bytes.data() + kServerAt, 512);
  d.recipients = FieldText(bytes.data() + kRecipientsAt, 2048);
  d.sender = FieldText(bytes.data() + kSenderAt, 512);
  const uint32_t subjectUnits = GetU32(bytes, kSubjectLengthAt);
  if (subjectUnits > kSubjectUnits) return false;
  std::vector<uint16_t> units(subjectUnits);
  for (size_t i = 0; i < units.size(); ++i) units[i] = GetU16(bytes, kSubjectAt + 2 * i);
  d.subject = UTF16ToUTF8(units.data(), units.size());
  // Held in 64 bits so that doubling cannot wrap: 0x80000000 units would otherwise come out as 0
  // bytes. The size must match exactly, so both a cut file and one with extra bytes are refused.
  const uint64_t messageUnits = GetU32(bytes, kMessageLengthAt);
  if (messageUnits * 2 != bytes.size() - kMailerDataHeadSize) return false;
  units.resize(messageUnits);
  for (size_t i = 0; i < units.size(); ++i) units[i] = GetU16(bytes, kMailerDataHeadSize + 2 * i);
  d.message = UTF16ToUTF8(units.data(), units.size());
  *data = std::move(d);
  return true;
}
