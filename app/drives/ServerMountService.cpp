// Mounting and unmounting through the rebuild server.
#include "ServerMountService.h"

#include <cstring>

#include "PlixServerComm.h"
#include "host/DiskArbClass.h"
#include "protocol/ServerProtocol.h"

namespace {

// The longest the server is asked to wait for an unmounted volume to leave the mount table.
constexpr uint32_t kUnmountWaitSeconds = 60;

// 2855 for a port failure, or the status itself.
int32_t LinkStatus(int32_t status) { return MapServerCommStatus(status); }

}  // namespace

int32_t RequestVolumeMount(PlixServerComm* link, const char* bsdName, bool readOnly, std::string* mountPoint) {
  // Cleared before any check, so every failure leaves the caller with an empty mount point.
  if (mountPoint) mountPoint->clear();
  if (!link || !bsdName || !mountPoint) return kSCNotConnected;
  MountVolumeRequest request{};
  if (!FitRecordText(request.mDeviceName, bsdName)) return kInvalidArgumentErr;
  request.mReadOnly = readOnly ? 1 : 0;
  MessageBytes reply;
  const int32_t status = ServerCommSendRequest(link, kMsgMtVl, EncodeRecord(request), &reply);
  // Only a failure to exchange messages goes through LinkStatus; a refusal sent back by the server
  // is returned unchanged below.
  if (status != 0) return LinkStatus(status);
  int32_t refusal = 0;
  // The reply is tried as a bare status first. A nonzero one is the server's refusal; a bare zero
  // claims success without a mount point and so counts as malformed data.
  if (DecodeStatus(reply, &refusal)) return refusal != 0 ? refusal : kSCDataObject;
  MountVolumeReply answer{};
  // The terminating zero must be found inside the field before the text is copied as a C string,
  // or the copy could run past the record. The path must also be absolute.
  if (!DecodeRecord(reply, &answer) || answer.mStatus != 0 ||
      memchr(answer.mMountPoint, 0, sizeof answer.mMountPoint) == nullptr || answer.mMountPoint[0] != '/')
    return kSCDataObject;
  *mountPoint = answer.mMountPoint;
  return 0;
}

int32_t RequestVolumeUnmount(PlixServerComm* link, const char* bsdName, const std::string& mountPoint, bool force) {
  if (!link || !bsdName) return kSCNotConnected;
  UnmountRequest request{};
  if (!FitRecordText(request.mDeviceName, bsdName) || !FitRecordText(request.mMountPoint, mountPoint.c_str()))
    return kInvalidArgumentErr;
  request.mForce = force ? 1 : 0;
  request.mWaitAndRefresh = 1;
  request.mWaitSeconds = kUnmountWaitSeconds;
  MessageBytes reply;
  const int32_t status = ServerCommSendRequest(link, kMsgUMtH, EncodeRecord(request), &reply);
  if (status != 0) return LinkStatus(status);
  int32_t answer = 0;
  // Unlike a mount, a bare status is the whole answer here, and 0 means success.
  if (!DecodeStatus(reply, &answer)) return kSCDataObject;
  return answer;
}

// The lambdas capture nothing and fetch the global link on each call, so the service can be
// installed before the link exists; until then requests return kSCNotConnected. Mounts made
// through it ask for read-write access.
void InstallServerMountService() {
  DiskArbMountService service;
  service.mount = [](const char* bsdName, std::string* mountPoint) {
    return RequestVolumeMount(GlobalServerComm(), bsdName, false, mountPoint);
  };
  service.unmount = [](const char* bsdName, const std::string& mountPoint, bool force) {
    return RequestVolumeUnmount(GlobalServerComm(), bsdName, mountPoint, force);
  };
  SetDiskArbMountService(std::move(service));
}
