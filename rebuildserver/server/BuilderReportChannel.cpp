// Forwards the builder's report entries to the current rebuild session's report senders.
#include "BuilderReportChannel.h"

#include "RebuildProcessHandler.h"

namespace {

// The disk value of an entry about the volume.
constexpr uint32_t kReportDiskValue = 2;
// A send without a session: nothing goes out, and nothing is reported as failed either.
constexpr int32_t kNoSession = 0;

class SessionSink final : public BuilderReportSink {
 public:
  int32_t SendReportStart(uint32_t messageCode, uint32_t subCode) override {
    auto* session = GetRebuildProcessHandler();
    return session ? session->SendReportStart(messageCode, subCode) : kNoSession;
  }
  int32_t SendReportDisk() override {
    auto* session = GetRebuildProcessHandler();
    return session ? session->SendReportDisk(kReportDiskValue) : kNoSession;
  }
  int32_t SendReportFolderID(uint32_t folderID) override {
    auto* session = GetRebuildProcessHandler();
    return session ? session->SendReportFolderID(folderID) : kNoSession;
  }
  int32_t SendReportFileID(uint32_t fileID) override {
    auto* session = GetRebuildProcessHandler();
    return session ? session->SendReportFileID(fileID) : kNoSession;
  }
  int32_t SendReportSubCode(uint32_t value) override {
    auto* session = GetRebuildProcessHandler();
    return session ? session->SendReportSubCode(value) : kNoSession;
  }
  int32_t SendReportEnd() override {
    auto* session = GetRebuildProcessHandler();
    return session ? session->SendReportEnd() : kNoSession;
  }
};

}  // namespace

BuilderReportSink& SessionBuilderReportSink() {
  static SessionSink sink;
  return sink;
}
