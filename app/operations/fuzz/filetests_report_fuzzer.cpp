// Fuzz target of the file tests report reader: any bytes as an 'rprt' message, read alone and
// then turned into report records by an operation with an open report. The reader must stay
// inside the bytes; the texts it keeps are valid UTF-8 with no control characters.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FileTestsOperationClass.h"
#include "FileTestsReportDecoder.h"
#include "HeadlessFileTestsHost.h"

namespace {

bool Readable(const std::string& text) {
  std::u16string units;
  if (!UTF8ToUTF16Units(text, &units)) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodedReport report;
  if (DecodeReportMessage(data, size, &report) == ReportDecodeResult::kOK) {
    const size_t total = report.path.size() + report.name.size() + report.parent.size() + report.text.size();
    if (total > size) std::abort();
    bool changed = false;
    if (!Readable(ReportText(report.name, false, &changed))) std::abort();
  }
  static HeadlessFileTestsHost host(nullptr);
  FileTestsOperationClass operation(&host, false, true);
  if (operation.OpenReport() != 0) return 0;
  std::vector<uint8_t> message(data, data + size);
  message.insert(message.end(), 2, 0);
  operation.HandleReportMessage(message);
  return 0;
}
