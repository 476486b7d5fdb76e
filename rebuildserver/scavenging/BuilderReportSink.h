// The way out of the builder's report entries: an interface this library owns and the rebuild
// server implements over its session's report channel. While no rebuild session exists there
// is no sink, and the builder sends and logs nothing.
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

// The current sink, null while no rebuild session exists.
BuilderReportSink* GetBuilderReportSink();
// Installs the sink (null removes it); the caller keeps ownership.
void SetBuilderReportSink(BuilderReportSink* sink);
