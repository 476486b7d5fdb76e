// The way out of a volume's report entries (what a rebuild found and did, for the report log):
// an interface the volume handle carries and the rebuild server implements over its session's
// report channel. While nobody listens there is no sink, and nothing is sent or logged.
#pragma once
#include <cstdint>

class BuilderReportSink {
 public:
  virtual ~BuilderReportSink() = default;
  // Each returns the send status (0 when sent).
  virtual int32_t SendReportStart(uint32_t messageCode, uint32_t subCode) = 0;
  virtual int32_t SendReportDisk() = 0;  // the entry is about the volume (its root)
  virtual int32_t SendReportFolderID(uint32_t folderID) = 0;
  virtual int32_t SendReportFileID(uint32_t fileID) = 0;
  virtual int32_t SendReportSubCode(uint32_t value) = 0;
  virtual int32_t SendReportEnd() = 0;
};
