// The application's link to the rebuild server.
#include "PlixServerComm.h"

namespace {
PlixServerComm* gServerComm = nullptr;
}

PlixServerComm* GlobalServerComm() { return gServerComm; }
void ServerCommInit(PlixServerComm* link, ServerCommController* controller, ServerCommOptions options) {
  if (link == nullptr) return;
  link->controller = controller;
  link->options = std::move(options);
  gServerComm = link;
}
int32_t LocateRebuildServerExecutable(char*) { return kSCNotConnected; }
int32_t FindRebuildServerExecutable(char*) { return kSCFileNotFound; }
int32_t ServerCommStart(PlixServerComm*, AuthorizationData*) { return kSCNotConnected; }
int32_t ServerCommCreateLocalPort(PlixServerComm*) { return kSCNotConnected; }
int32_t ServerCommRelaunchServer(PlixServerComm*, AuthorizationData*) { return kSCNotConnected; }
int32_t ServerCommLaunchServer(PlixServerComm*, AuthorizationData*) { return kSCNotConnected; }
int32_t ServerCommConnect(PlixServerComm*) { return kSCNotConnected; }
bool ServerCommPing(int32_t*, int32_t*) { return false; }
bool FindRebuildServerProcess(int32_t*, int32_t*) { return false; }
int32_t ServerCommQuit(PlixServerComm*) { return kSCNotConnected; }
void ServerCommDispose(PlixServerComm* link) {
  if (gServerComm == link) gServerComm = nullptr;
}
void ServerCommUseServerProcess(PlixServerComm*, int32_t) {}
bool ServerCommWaitForServerExit(PlixServerComm*, double, int*) { return false; }
std::optional<MessageBytes> ServerCommCallback(uint32_t, const MessageBytes&) { return std::nullopt; }
bool FitRecordText(char*, size_t, const char*) { return false; }
int32_t ServerCommSendRequest(PlixServerComm*, uint32_t, const MessageBytes&, MessageBytes*) { return kSCNotConnected; }
int32_t ServerCommSendAndWait(PlixServerComm*, uint32_t, const MessageBytes&, double, MessageBytes*) {
  return kSCNotConnected;
}
int32_t ServerCommAppBusy(PlixServerComm*) { return kSCNotConnected; }
int32_t ServerCommAppNotBusy(PlixServerComm*) { return kSCNotConnected; }
int32_t ServerCommStartRebuild(PlixServerComm*, const StartRebuildRequest*) { return kSCNotConnected; }
int32_t ServerCommEndRebuild(PlixServerComm*, const char*, int32_t) { return kSCNotConnected; }
int32_t ServerCommDeleteSession(PlixServerComm*) { return kSCNotConnected; }
int32_t ServerCommCancelStep(PlixServerComm*, bool*) { return kSCNotConnected; }
int32_t ServerCommCheckVolumeInfo(PlixServerComm*, const VolumeInfoBlockRequest*) { return kSCNotConnected; }
int32_t ServerCommValidateWrapper(PlixServerComm*, const ValidateWrapperRequest*) { return kSCNotConnected; }
int32_t ServerCommRebuildWrapper(PlixServerComm*, const char*) { return kSCNotConnected; }
int32_t ServerCommRebuildBTrees(PlixServerComm*, const RebuildBTreesRequest*) { return kSCNotConnected; }
int32_t ServerCommVerifyDirectory(PlixServerComm*, const VerifyDirRequest*) { return kSCNotConnected; }
int32_t ServerCommCompareDirectories(PlixServerComm*, const CompareDirsRequest*) { return kSCNotConnected; }
int32_t ServerCommCopyDirectory(PlixServerComm*, const CopyDirectoryRequest*) { return kSCNotConnected; }
int32_t ServerCommFixAliases(PlixServerComm*, const FixDHLAliasesRequest*) { return kSCNotConnected; }
int32_t ServerCommFixOverlaps(PlixServerComm*, const FixOverlapsRequest*) { return kSCNotConnected; }
int32_t ServerCommStartPreview(PlixServerComm*, const StartPreviewRequest*, StartPreviewResponse*) {
  return kSCNotConnected;
}
int32_t ServerCommStopPreview(PlixServerComm*, RSError*) { return kSCNotConnected; }
int32_t ServerCommLookupCatalogNode(PlixServerComm*, uint32_t, uint8_t*, uint8_t*) { return kSCNotConnected; }
int32_t ServerCommLookupCatalogPath(PlixServerComm*, uint32_t, uint8_t*, uint8_t*, MessageBytes*) {
  return kSCNotConnected;
}
int32_t ServerCommReadBlocks(PlixServerComm*, const char*, uint64_t, uint32_t, void*, uint8_t, uint32_t) {
  return kSCParamErr;
}
int32_t ServerCommWriteBlocks(PlixServerComm*, const char*, uint64_t, uint32_t, const void*) { return kSCParamErr; }
int32_t ServerCommGetDeviceInfo(PlixServerComm*, const char*, uint32_t*, uint64_t*) { return kSCNotConnected; }
int32_t ServerCommDumpDirectoryParts(PlixServerComm*, DumpDirectoryRequest*) { return kSCNotConnected; }
int32_t ServerCommCopyItem(PlixServerComm*, bool, const char*, const char*, const char*, const char*, const char*,
                           const char*) {
  return kSCNotConnected;
}
int32_t ServerCommMountDiskImage(PlixServerComm*, const char*, const char*, bool) { return kSCNotConnected; }
int32_t ServerCommRunTool(PlixServerComm*, const char*, const std::vector<const char*>&, std::string*) {
  return kSCParamErr;
}
int32_t ServerCommDeleteFile(PlixServerComm*, const char*) { return kSCNotConnected; }
int32_t ServerCommTestLoadKext(PlixServerComm*, const char*) { return kSCNotConnected; }
int32_t ServerCommFixKextPermissions(PlixServerComm*, const char*) { return kSCNotConnected; }
int32_t ServerCommDisallowMounting(PlixServerComm*, uint8_t) { return kSCNotConnected; }
int32_t ServerCommKillFsck(PlixServerComm*) { return kSCNotConnected; }
bool ServerCommBuildFileVaultList(PlixServerComm*, MessageBytes*) { return false; }
int32_t MapServerCommStatus(int32_t status) { return status; }
bool IsReportLogCode(uint32_t) { return false; }
bool DecodeReportLogMessage(uint32_t, const uint8_t*, size_t, ReportLogEntry*, std::string*) { return false; }
void ApplyReportLogEntry(MessageLogClass*, const ReportLogEntry&) {}
bool DecodeOperationStringMessage(const uint8_t*, size_t, OperationStringParams*) { return false; }
