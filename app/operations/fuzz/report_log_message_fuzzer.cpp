// Fuzz target of the rebuild link's report-log reader: the first byte picks one of the
// report-log codes, the rest is the message. The reader must stay inside the bytes, and what
// it keeps must be no longer than what came.
#include <cstdint>
#include <cstdlib>

#include "PlixServerComm.h"
#include "core/ByteOrder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t kCodes[] = {
      FourCC("LgSt"), FourCC("LgF8"), FourCC("LgL8"), FourCC("LgD8"), FourCC("LgP8"), FourCC("LgFL"),
      FourCC("LgFD"), FourCC("LgDK"), FourCC("LgES"), FourCC("LgEn"), FourCC("LgS3"), FourCC("LgU3"),
      FourCC("LgPS"), FourCC("LgFP"), FourCC("LgLP"), FourCC("LgDP"), FourCC("LgPP"), FourCC("LgUs"),
      FourCC("LgFU"), FourCC("LgLU"), FourCC("LgDU"), FourCC("LgPU")};
  if (size == 0) return 0;
  const uint32_t code = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
  // The message in a buffer of its own, so that a read past it is seen.
  std::vector<uint8_t> message(data + 1, data + size);
  ReportLogEntry entry;
  std::string why;
  if (DecodeReportLogMessage(code, message.data(), message.size(), &entry, &why)) {
    if (entry.text.size() > message.size() || entry.bytes.size() > message.size()) std::abort();
    if (!why.empty()) std::abort();
  }
  return 0;
}
