// Encoding, decoding and describing the progress and report-log payloads.
#include "protocol/ProgressMessages.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/ByteOrder.h"
#include "protocol/ServerProtocol.h"

MessageBytes EncodeU32Values(std::initializer_list<uint32_t> values) {
  // Sized in full before the loop, because StoreU32 writes into existing bytes; an empty list
  // gives an empty payload and the loop never indexes it.
  MessageBytes bytes(values.size() * 4);
  size_t at = 0;
  for (uint32_t v : values) {
    StoreU32(&bytes[at], v);
    at += 4;
  }
  return bytes;
}

// The braces matter: they make one byte holding value, where parentheses would ask for value
// bytes, as the sized constructor in EncodeU32Values does.
MessageBytes EncodeU8Value(uint8_t value) { return MessageBytes{value}; }

MessageBytes EncodeTextValue(const char* text) {
  MessageBytes bytes;
  if (text) bytes.assign(text, text + strlen(text));
  bytes.push_back(0);
  return bytes;
}

MessageBytes EncodeOperationStringWithParams(uint32_t stringList, uint32_t stringIndex,
                                             const ProgressStringParams& params) {
  // The third value is a placeholder at bytes 8 to 11, since the count is known only after the
  // loop has skipped what it must.
  MessageBytes bytes = EncodeU32Values({stringList, stringIndex, 0});
  uint32_t count = 0;
  for (const char* p : params) {
    if (!p) continue;
    size_t length = strlen(p);
    // The limit counts the terminator, so a text of 1023 bytes still goes out and one of 1024 is
    // dropped.
    if (length + 1 > kMaxOperationParameterBytes) continue;
    bytes.insert(bytes.end(), p, p + length + 1);
    ++count;
  }
  // The address is taken only now, as each insert above may move the buffer.
  StoreU32(&bytes[8], count);
  return bytes;
}

bool DecodeU32Value(const MessageBytes& data, size_t index, uint32_t* value) {
  // Index 2 needs 12 bytes. Longer payloads pass, which lets the 'OStP' decoder read its three
  // leading numbers this way. On failure *value keeps what it had.
  if (!value || data.size() < (index + 1) * 4) return false;
  *value = LoadU32(&data[index * 4]);
  return true;
}

bool DecodeOperationStringWithParams(const MessageBytes& data, uint32_t* stringList, uint32_t* stringIndex,
                                     std::vector<std::string>* params) {
  uint32_t count = 0;
  if (!DecodeU32Value(data, 0, stringList) || !DecodeU32Value(data, 1, stringIndex) || !DecodeU32Value(data, 2, &count))
    return false;
  params->clear();
  // The strings start after the three numbers. With "ab" and "c", at goes 12, 15, 17 and stops at
  // the payload's size; an empty string still moves it on by its terminator.
  size_t at = 12;
  while (at < data.size()) {
    const void* end = memchr(&data[at], 0, data.size() - at);
    // The search is bounded by the payload, so a tail without a NUL ends here; the strings found
    // before it stay in *params.
    if (!end) return false;
    size_t length = static_cast<const uint8_t*>(end) - &data[at];
    params->emplace_back(reinterpret_cast<const char*>(&data[at]), length);
    at += length + 1;
  }
  return params->size() == count;
}

namespace {

std::string QuotedText(const MessageBytes& data) {
  std::string out = QuoteText(data.data(), data.size());
  // The empty test comes first so that memchr is not given the pointer of an empty payload.
  if (data.empty() || memchr(data.data(), 0, data.size()) == nullptr) out += " (unterminated)";
  return out;
}

std::string U32Fields(const MessageBytes& data, std::initializer_list<const char*> names) {
  std::string out;
  size_t i = 0;
  for (const char* name : names) {
    uint32_t v = 0;
    // A short payload shows the fields it does hold and stops at the first one missing.
    if (!DecodeU32Value(data, i++, &v)) break;
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%s%s=%" PRIu32, out.empty() ? "" : " ", name, v);
    out += buffer;
  }
  return out;
}

}  // namespace

std::string DescribeServerMessage(uint32_t code, const MessageBytes& data) {
  char head[64];
  snprintf(head, sizeof head, "%s %zu", CodeToString(code).c_str(), data.size());
  std::string fields;
  int32_t status = 0;
  // A layout matching both code and size wins over the branches below.
  if (const RecordLayout* layout = FindServerMessageLayout(code, data.size())) {
    fields = DescribeWireRecord(*layout, data);
  } else if (code == kMsgProg) {
    fields = U32Fields(data, {"steps", "value"});
  } else if (code == kMsgPrSC || code == kMsgRsPg) {
    fields = U32Fields(data, {"total"});
  } else if (code == kMsgPhas) {
    fields = U32Fields(data, {"total", "list", "index"});
  } else if (code == kMsgOStr) {
    fields = U32Fields(data, {"list", "index"});
  } else if (code == kMsgOStP) {
    uint32_t list = 0, index = 0;
    std::vector<std::string> params;
    // The result is kept rather than acted on: list and index start at 0, so a malformed payload
    // still prints whatever was decoded, with a mark at the end.
    bool ok = DecodeOperationStringWithParams(data, &list, &index, &params);
    fields = "list=" + std::to_string(list) + " index=" + std::to_string(index) + " params=" +
             std::to_string(params.size());
    for (const auto& p : params) fields += " \"" + p + "\"";
    if (!ok) fields += " (malformed)";
  } else if ((code == kMsgPhsC || code == kMsgPrBT) && data.size() == 1) {
    fields = std::string(code == kMsgPhsC ? "flag=" : "determinate=") + std::to_string(data[0]);
  } else if (code == kMsgIOPg) {
    fields = U32Fields(data, {"readErrors"});
  } else if (code == kMsgLgSt) {
    uint32_t message = 0, sub = 0;
    if (DecodeU32Value(data, 0, &message) && DecodeU32Value(data, 1, &sub)) {
      char buffer[96];
      // The two halves are printed as item numbers: 524296001 gives items=8000/8001.
      snprintf(buffer, sizeof buffer, "message=%" PRIu32 " items=%u/%u sub=%" PRIu32, message, message >> 16,
               message & 0xFFFF, sub);
      fields = buffer;
    }
  } else if (code == kMsgLgDK || code == kMsgLgFD || code == kMsgLgFL || code == kMsgLgES) {
    fields = U32Fields(data, {"value"});
  } else if (code == kMsgLgP8 || code == kMsgLgD8 || code == kMsgLgL8 || code == kMsgLgF8 || code == kMsgLgEn) {
    fields = "text=" + QuotedText(data);
  } else if (code == kMsgACK2 && data.size() == 4) {
    fields = LoadU32(data.data()) == kKeepAliveAnswer ? "keepalive" : "answer=" + CodeToString(LoadU32(data.data()));
  } else if (DecodeStatus(data, &status)) {
    // Reached also by the one-byte codes and kMsgACK2 when their size did not match above.
    fields = "status=" + std::to_string(status);
  }
  std::string line = head;
  if (!fields.empty()) line += " " + fields;
  return line;
}
