// The status mapping of the directory rebuild step.
#include "RebuildDirectoryStatus.h"

#include "protocol/BuilderStatusCodes.h"
#include "ScavengerStatusCodes.h"
#include "protocol/ServerStatusCodes.h"

namespace {

constexpr StatusCode kNoReadableRecordsErr = 12172;  // scavenging found every node empty
constexpr StatusCode kBuildStoppedErr = 2189;        // the builder stopped adding file records
constexpr StatusCode kNoSpecialFileSpaceErr = 2157;  // the new special files do not fit
constexpr StatusCode kUnixNoMemory = 12;             // ENOMEM

}  // namespace

RebuildDirectoryCodes ScavengeCodes(StatusCode result, int32_t privateCode) {
  RebuildDirectoryCodes codes;
  codes.result = result == kScavAllNodesEmpty ? kNoReadableRecordsErr : result;
  codes.stageStatus = privateCode;
  return codes;
}

void ApplyCancel(RebuildDirectoryCodes* codes) {
  if (codes->result == 0) codes->result = kStepCancelledErr;
  if (codes->stageStatus == 0) codes->stageStatus = kStepCancelledErr;
}

void ApplyBuildStatus(StatusCode status, RebuildDirectoryCodes* codes) {
  codes->result = status;
  if (status == kBuilderFileRecordsStopped) {
    codes->stageStatus = kBuildStoppedErr;
  } else if (status == kBuilderNoSpecialFileSpace || status == kBuilderAllocationFileTooSmall) {
    codes->stageStatus = kNoSpecialFileSpaceErr;
  } else if (status == kBuilderStageNotAvailable) {
    // A build that stopped at a stage this version lacks is a failure the application must
    // see as one, like any step this build cannot run yet; the OS code keeps the 3115.
    codes->stageStatus = kStepNotAvailableErr;
  }
}

void FinalRebuildCodes(const RebuildDirectoryCodes& codes, int32_t* privateErr, int32_t* osErr) {
  int32_t privateCode = codes.stageStatus;
  int32_t os = codes.result;
  auto either = [&](int32_t value) { return privateCode == value || os == value; };
  if (either(kMemFullErr) || either(kUnixNoMemory)) {
    privateCode = os = kStepOutOfMemoryErr;
  } else if (either(kUserCanceledErr)) {
    privateCode = os = kStepCancelledErr;
  }
  // The application reads the private code first: a failure carried only in the OS code
  // must not read as a success there.
  if (privateCode == 0 && os != 0) privateCode = os;
  *privateErr = privateCode;
  *osErr = os;
}
