// Fuzz target of both codecs of the file tests wire: a message and the report fields it
// carries. A message that decodes must encode to the bytes it was read from (up to its
// dataLength), and the report reader must stay inside the data.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/FileTestsProtocol.h"

using namespace filetests;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = DecodeMessage(data, size);
  if (!message) return 0;
  const Bytes again = EncodeMessage(*message);
  if (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0) std::abort();
  ReadReport report = DecodeReport(*message);
  if (report.path.size() > size || report.text.size() > size) std::abort();
  // A report built from what was read reads back the same.
  Report r;
  r.code = report.code;
  r.path = report.path;
  r.name = report.name;
  r.parent = report.parent.empty() ? std::string("x") : report.parent;
  r.text = report.text;
  r.nodeID = report.nodeID;
  r.value = report.value;
  r.status = report.status;
  ReadReport back = DecodeReport(EncodeReport(r));
  if (back.path != r.path || back.name != r.name || back.text != r.text || back.nodeID != r.nodeID ||
      back.value != r.value || back.status != r.status || back.truncated)
    std::abort();
  return 0;
}
