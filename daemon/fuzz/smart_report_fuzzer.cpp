// Any output of the disk reader: parsing and judging it must neither crash nor hang, and the
// verdict is one of the codes a report can give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "SmartCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string report(reinterpret_cast<const char*>(data), size);
  const SmartDisk disk{"sda", "SERIAL", "Model", false};
  SmartCheckSettings settings;
  settings.temperatureThreshold = size > 0 ? data[0] : 55;
  int32_t last = 0;
  const int32_t status = EvaluateSmartReading(ParseSmartReport(report), disk, settings, "now", &last).status;
  if (status != 0 && status != 7020 && status != 7052 && status != 7053 && status != 7054) abort();
  return 0;
}
