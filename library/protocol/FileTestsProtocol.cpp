// The file tests wire codec: FileTestsMessage and the 'rprt' fields, field by field.
#include "protocol/FileTestsProtocol.h"

#include <cstring>

namespace filetests {
namespace {

// Appends the value's bytes just as they lie in memory, which makes the wire host order with no
// padding between fields. The memcpy matters because fields land on unaligned offsets, such as the
// u32 code at offset 2.
template <typename T>
void Put(Bytes& out, T value) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

// Checks no bounds: the caller must already have shown that sizeof(T) bytes lie at this address.
// Copying instead of casting the pointer allows unaligned addresses.
template <typename T>
T Get(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

void PutString(Bytes& out, const std::string& text) {
  Put<uint32_t>(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Reads one field: its u32 size word and then that many bytes, all inside [*at, end).
bool TakeField(const Bytes& data, size_t* at, const uint8_t** bytes, uint32_t* size) {
  // The subtraction cannot wrap, because *at starts at 0 and moves only past fields already found
  // to be inside data.
  if (data.size() - *at < 4) return false;
  uint32_t n = Get<uint32_t>(data.data() + *at);
  // Compares n with what remains instead of adding it to *at, so a huge size word cannot overflow
  // the sum.
  if (data.size() - *at - 4 < n) return false;
  *bytes = data.data() + *at + 4;
  *size = n;
  *at += 4 + size_t(n);
  return true;
}

}  // namespace

// The order of the Put calls is the header layout: 2 + 4 + 4 + 4 + 4 = 18 bytes, with fields at
// offsets 0, 2, 6, 10 and 14, where DecodeMessage reads them.
Bytes EncodeMessage(const FileTestsMessage& message) {
  Bytes out;
  out.reserve(kHeaderSize + message.data.size());
  Put<uint16_t>(out, message.version);
  Put<uint32_t>(out, message.code);
  Put<uint32_t>(out, message.param1);
  Put<uint32_t>(out, message.param2);
  Put<uint32_t>(out, static_cast<uint32_t>(message.data.size()));
  out.insert(out.end(), message.data.begin(), message.data.end());
  return out;
}

std::optional<FileTestsMessage> DecodeMessage(const uint8_t* bytes, size_t size) {
  if (bytes == nullptr || size < kHeaderSize) return std::nullopt;
  FileTestsMessage message;
  message.version = Get<uint16_t>(bytes);
  message.code = Get<uint32_t>(bytes + 2);
  message.param1 = Get<uint32_t>(bytes + 6);
  message.param2 = Get<uint32_t>(bytes + 10);
  const uint32_t length = Get<uint32_t>(bytes + 14);
  // The size check above keeps this subtraction from wrapping. Bytes past the stated length are
  // ignored: with 30 received and a length of 10, the last 2 are dropped.
  if (length > size - kHeaderSize) return std::nullopt;
  message.data.assign(bytes + kHeaderSize, bytes + kHeaderSize + length);
  return message;
}

FileTestsMessage EncodeReport(const Report& report) {
  FileTestsMessage message;
  message.code = kMsgRprt;
  message.param1 = report.code;
  uint32_t mask = 0;
  Bytes& out = message.data;
  if (report.path) {
    mask |= kFieldPath;
    PutString(out, *report.path);
  }
  // A zero number is left out unless forced. The reader gets 0 either way; the mask bit alone
  // tells it whether the field was sent.
  if (report.nodeID != 0 || report.forceNodeID) {
    mask |= kFieldNodeID;
    Put<uint32_t>(out, 4);
    Put<uint32_t>(out, report.nodeID);
  }
  if (report.name) {
    mask |= kFieldName;
    PutString(out, *report.name);
  }
  if (report.parent) {
    mask |= kFieldParent;
    PutString(out, report.parent->empty() ? std::string("/") : *report.parent);
  }
  if (report.value != 0 || report.forceValue) {
    mask |= kFieldValue;
    Put<uint32_t>(out, 8);
    Put<uint64_t>(out, report.value);
  }
  if (report.status != 0 || report.forceStatus) {
    mask |= kFieldStatus;
    Put<uint32_t>(out, 4);
    Put<uint32_t>(out, report.status);
  }
  if (report.text) {
    mask |= kFieldText;
    PutString(out, *report.text);
  }
  message.param2 = mask;
  return message;
}

ReadReport DecodeReport(const FileTestsMessage& message) {
  ReadReport report;
  report.code = message.param1;
  report.mask = message.param2;
  const Bytes& data = message.data;
  // With no data the strings and numbers keep their defaults even if mask bits are set, and
  // truncated stays false.
  if (data.empty()) return report;
  size_t at = 0;
  // Fields carry no tag of their own, so they must be taken in the order EncodeReport appends
  // them, lowest bit first. A mask of 0x12 means a node ID field and then a value field.
  for (uint32_t bit = 1; bit <= kFieldText; bit <<= 1) {
    if ((report.mask & bit) == 0) continue;
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    if (!TakeField(data, &at, &bytes, &size)) {
      report.truncated = true;
      break;
    }
    switch (bit) {
      case kFieldPath: report.path.assign(reinterpret_cast<const char*>(bytes), size); break;
      case kFieldName: report.name.assign(reinterpret_cast<const char*>(bytes), size); break;
      case kFieldParent: report.parent.assign(reinterpret_cast<const char*>(bytes), size); break;
      case kFieldText: report.text.assign(reinterpret_cast<const char*>(bytes), size); break;
      case kFieldNodeID:
        // TakeField has already stepped over the field by its stated size, so a wrong size spoils
        // this number only and the next field is still found.
        if (size == 4) report.nodeID = Get<uint32_t>(bytes);
        else report.badNodeIDSize = true;
        break;
      case kFieldValue:
        if (size == 8) report.value = Get<uint64_t>(bytes);
        else report.badValueSize = true;
        break;
      case kFieldStatus:
        if (size == 4) report.status = Get<uint32_t>(bytes);
        else report.badStatusSize = true;
        break;
      default: break;
    }
  }
  return report;
}

Bytes StatusWord(int32_t status) {
  Bytes out;
  Put<int32_t>(out, status);
  return out;
}

Bytes KeepAliveBytes() {
  Bytes out;
  Put<uint32_t>(out, kKeepAliveAnswer);
  return out;
}

}  // namespace filetests
