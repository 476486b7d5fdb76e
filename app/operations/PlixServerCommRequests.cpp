// The rebuild server link's requests: one function per request, each on the calling thread's
// own connection, its reply checked before use.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "PlixServerComm.h"
#include "PlixServerCommInternal.h"
#include "RunLoopClock.h"
#include "core/ByteOrder.h"
#include "core/Log.h"

using servercomm::BusyScope;
using servercomm::CodeForLog;
using servercomm::Connected;
using servercomm::Exchange;

namespace {

// Seconds allowed for handing a message to the port. The requests that use it, through OneWay or
// directly, pass a receive timeout of 0 and no reply buffer, so this is the only wait they ask
// for.
constexpr double kStepSendTimeout = 120;

// The statuses that mean the port itself failed. A receive timeout is not among them, so
// MapServerCommStatus passes it on unchanged, and the block reads, the block writes and the disk
// image mount each test for it themselves.
bool IsTransportFailure(int32_t status) {
  return status == kMessagePortSendTimeout || status == kMessagePortIsInvalid ||
         status == kMessagePortTransportError || status == kMessagePortBecameInvalidError;
}

// A one-way request with the convention's checks and mapping.
int32_t OneWay(PlixServerComm* link, uint32_t code, const MessageBytes* payload, int32_t missing = kSCNotConnected) {
  BusyScope busy(link);
  if (!Connected(link)) return missing;
  // With no reply to look at, a 0 from here says that the message was sent, not that the server
  // has carried it out.
  return MapServerCommStatus(Exchange(link, code, payload, kStepSendTimeout, 0, nullptr));
}

// The status of a reply of at least 4 bytes; otherwise the mapped port status, and when the
// port reported nothing wrong but no status came back, 2855 (nothing confirms success).
int32_t StatusFromReply(int32_t portStatus, const MessageBytes& reply) {
  // Only the first 4 bytes are read, so a longer reply is taken as a status too. Callers that
  // expect a record must test for its size before they come here.
  if (portStatus == 0 && reply.size() >= 4) return static_cast<int32_t>(LoadU32(reply.data()));
  if (portStatus == 0) return kSCNoConnection;
  return MapServerCommStatus(portStatus);
}

// A status-reply request.
int32_t StatusRequest(PlixServerComm* link, uint32_t code, const MessageBytes* payload, double sendTimeout,
                      double receiveTimeout) {
  BusyScope busy(link);
  if (!Connected(link)) return kSCNotConnected;
  MessageBytes reply;
  const int32_t status = Exchange(link, code, payload, sendTimeout, receiveTimeout, &reply);
  return StatusFromReply(status, reply);
}

// The text with its terminator, when it fits `room` bytes.
bool TextPayload(const char* text, size_t room, MessageBytes* payload) {
  if (text == nullptr) return false;
  const size_t length = strnlen(text, room);
  if (length >= room) return false;
  payload->assign(text, text + length);
  payload->push_back(0);
  return true;
}

// A fixed text field of a record the caller filled must end inside the field.
template <size_t N>
bool FieldTerminated(const char (&field)[N]) {
  return std::memchr(field, 0, N) != nullptr;
}

// Common path of the step requests: refuse a missing record, check its device name, encode it and
// send it one way. A refused record gives the same kSCNotConnected as a missing link, so the
// caller cannot tell the two apart by the status.
template <typename Record>
int32_t StepRequest(PlixServerComm* link, uint32_t code, const Record* request) {
  if (request == nullptr) {
    BusyScope busy(link);
    return kSCNotConnected;
  }
  // Decided at compile time for each record type: a record without an mDeviceName member compiles
  // without this check. Other text fields are not looked at here, so a request that has them must
  // check them first, as ServerCommStartRebuild does.
  if constexpr (requires { request->mDeviceName; }) {
    if (!FieldTerminated(request->mDeviceName)) {
      WriteLogMessage("Refusing %s: the device name does not fit its field.\n", CodeForLog(code).c_str());
      return kSCNotConnected;
    }
  }
  const MessageBytes payload = EncodeRecord(*request);
  return OneWay(link, code, &payload);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Requests.

bool FitRecordText(char* field, size_t fieldSize, const char* text) {
  // Copies text into a fixed field only when the terminator fits as well: a field of 8 bytes takes
  // 7 characters. A refused text leaves the field untouched; callers must test the result before
  // sending the record.
  if (field == nullptr || fieldSize == 0 || text == nullptr) return false;
  const size_t length = strnlen(text, fieldSize);
  if (length >= fieldSize) return false;
  std::memcpy(field, text, length);
  // Zeroes the whole rest of the field, not just one terminator, so nothing of an earlier, longer
  // text stays behind in the record that is sent.
  std::memset(field + length, 0, fieldSize - length);
  return true;
}

// Folds the four transport failures into kSCNoConnection and returns every other value as it is,
// including 0, a receive timeout and the server's own statuses.
int32_t MapServerCommStatus(int32_t status) { return IsTransportFailure(status) ? kSCNoConnection : status; }

// Sends any code with the timeouts its RequestInfo gives. The status is the one Exchange returned,
// not mapped by MapServerCommStatus, and the reply is handed over without a check of its size or
// content.
int32_t ServerCommSendRequest(PlixServerComm* link, uint32_t code, const MessageBytes& payload, MessageBytes* reply) {
  if (reply) reply->clear();
  if (!Connected(link)) return kSCNotConnected;
  BusyScope busy(link);
  const RequestInfo* info = FindRequestInfo(code);
  const double sendTimeout = info ? info->sendTimeout : 120;
  // A code listed as having no reply must not wait for one. The caller's reply buffer, cleared
  // above, then stays empty.
  if (info && info->reply == RequestReply::kNone) return Exchange(link, code, &payload, sendTimeout, 0, nullptr);
  // Unknown codes are sent as requests, to see that nothing comes back.
  return Exchange(link, code, &payload, sendTimeout, info ? info->receiveTimeout : 5, reply);
}

// Like ServerCommSendRequest, but the caller sets the receive timeout and the request table is not
// consulted, so a code listed there as having no reply is waited for here as well.
int32_t ServerCommSendAndWait(PlixServerComm* link, uint32_t code, const MessageBytes& payload,
                              double receiveTimeout, MessageBytes* reply) {
  if (reply) reply->clear();
  if (!Connected(link)) return kSCNotConnected;
  BusyScope busy(link);
  return Exchange(link, code, &payload, 120, receiveTimeout, reply);
}

int32_t ServerCommAppBusy(PlixServerComm* link) { return OneWay(link, kMsgApBy, nullptr); }
int32_t ServerCommAppNotBusy(PlixServerComm* link) { return OneWay(link, kMsgApNo, nullptr); }
int32_t ServerCommDeleteSession(PlixServerComm* link) { return OneWay(link, kMsgRebF, nullptr); }

int32_t ServerCommStartRebuild(PlixServerComm* link, const StartRebuildRequest* request) {
  // These three fields are specific to this record, so they are checked here before StepRequest
  // does its own checks. A null request is let through on purpose of the first test, because
  // StepRequest is where it is refused.
  if (request != nullptr && (!FieldTerminated(request->mMountPoint) || !FieldTerminated(request->mKextFolder) ||
                             !FieldTerminated(request->mAppBundlePath)))
    return kSCNotConnected;
  return StepRequest(link, kMsgRebS, request);
}

// For callers with a single code: it serves as both the private and the system error of the
// result.
int32_t ServerCommEndRebuild(PlixServerComm* link, const char* device, int32_t rebuildResult) {
  return ServerCommEndRebuildWithError(link, device, rebuildResult, rebuildResult);
}

int32_t ServerCommEndRebuildWithError(PlixServerComm* link, const char* device, int32_t privateErr, int32_t osErr) {
  // Value initialisation zeroes the record, so fields that are not set below go out as zeros.
  FinishRebuildRequest request{};
  if (device == nullptr || !FitRecordText(request.mDeviceName, device)) return kSCNotConnected;
  request.mResult = MakeRSError(privateErr, osErr, 0);
  return StepRequest(link, kMsgRebC, &request);
}

// Sends the cancel request and then turns the run loop, whatever the status was, so callers must
// expect other run loop work to happen inside this call. *sent tells only that the message left,
// since no reply is asked for; sent may be null.
int32_t ServerCommCancelStep(PlixServerComm* link, bool* sent) {
  const int32_t status = OneWay(link, kMsgCNCL, nullptr);
  if (sent) *sent = status == 0;
  RunLoopRunInMode(kRunLoopDefaultMode, CurrentRunLoopClock().WallTurnSeconds(1), true);
  return status;
}

int32_t ServerCommCheckVolumeInfo(PlixServerComm* link, const VolumeInfoBlockRequest* request) {
  return StepRequest(link, kMsgVIB1, request);
}
int32_t ServerCommValidateWrapper(PlixServerComm* link, const ValidateWrapperRequest* request) {
  return StepRequest(link, kMsgWrp1, request);
}
int32_t ServerCommRebuildWrapper(PlixServerComm* link, const char* device) {
  RebuildWrapperRequest request{};
  if (device == nullptr || !FitRecordText(request.mDeviceName, device)) return kSCNotConnected;
  return StepRequest(link, kMsgWrp3, &request);
}
int32_t ServerCommRebuildBTrees(PlixServerComm* link, const RebuildBTreesRequest* request) {
  return StepRequest(link, kMsgBtrR, request);
}
int32_t ServerCommVerifyDirectory(PlixServerComm* link, const VerifyDirRequest* request) {
  return StepRequest(link, kMsgDrVy, request);
}
int32_t ServerCommCompareDirectories(PlixServerComm* link, const CompareDirsRequest* request) {
  return StepRequest(link, kMsgDrCm, request);
}
int32_t ServerCommCopyDirectory(PlixServerComm* link, const CopyDirectoryRequest* request) {
  return StepRequest(link, kMsgCpyD, request);
}
int32_t ServerCommFixAliases(PlixServerComm* link, const FixDHLAliasesRequest* request) {
  return StepRequest(link, kMsgFxDA, request);
}
int32_t ServerCommFixOverlaps(PlixServerComm* link, const FixOverlapsRequest* request) {
  return StepRequest(link, kMsgFxOv, request);
}

// Success needs a reply of exactly the response record's size that also decodes. Any other reply
// is read as a status by StatusFromReply, and previewStarted keeps its value.
int32_t ServerCommStartPreview(PlixServerComm* link, const StartPreviewRequest* request,
                               StartPreviewResponse* response) {
  BusyScope busy(link);
  if (!Connected(link) || request == nullptr || response == nullptr || !FieldTerminated(request->mDeviceName))
    return kSCNotConnected;
  const MessageBytes payload = EncodeRecord(*request);
  MessageBytes reply;
  const int32_t status = Exchange(link, kMsgPrvD, &payload, 640, 2400, &reply);
  if (status == 0 && reply.size() == RecordTraits<StartPreviewResponse>::kLayout.size &&
      DecodeRecord(reply, response)) {
    // Set only once the server has answered with a full record. ServerCommStopPreview clears it in
    // the same way, so a failed stop leaves the preview marked as started.
    link->previewStarted.store(1);
    return 0;
  }
  return StatusFromReply(status, reply);
}

int32_t ServerCommStopPreview(PlixServerComm* link, RSError* result) {
  BusyScope busy(link);
  if (!Connected(link) || result == nullptr) return kSCNotConnected;
  MessageBytes reply;
  const int32_t status = Exchange(link, kMsgPrvS, nullptr, 640, 2400, &reply);
  // Only a reply of exactly kRSErrorSize is taken as the result. The return value 0 then means
  // that the server answered; how the stop itself went is in *result.
  if (status == 0 && reply.size() == kRSErrorSize && DecodeRecord(reply, result)) {
    link->previewStarted.store(0);
    return 0;
  }
  return StatusFromReply(status, reply);
}

namespace {
// Shared body of the two catalog lookups. key must have room for 518 bytes and record for 520.
// Both are written only on success, while path, when given, is emptied at the start. Node 0 is
// refused without asking the server.
int32_t CatalogLookup(PlixServerComm* link, uint32_t code, uint32_t nodeID, uint8_t* key, uint8_t* record,
                      MessageBytes* path) {
  BusyScope busy(link);
  if (path) path->clear();
  if (!Connected(link) || nodeID == 0 || key == nullptr || record == nullptr) return kSCNotConnected;
  MessageBytes payload(4);
  StoreU32(payload.data(), nodeID);
  MessageBytes reply;
  const int32_t status = Exchange(link, code, &payload, 240, 600, &reply);
  constexpr size_t kReplySize = 1038;
  // The fixed part is 518 + 520 = 1038 bytes. A kMsgBthC reply may be longer, and what follows the
  // fixed part is the path: a reply of 1050 bytes carries a path of 12. For the other code the
  // size must match exactly.
  const bool whole = code == kMsgBthC ? reply.size() >= kReplySize : reply.size() == kReplySize;
  if (status == 0 && whole) {
    std::memcpy(key, reply.data(), 518);
    std::memcpy(record, reply.data() + 518, 520);
    if (path && reply.size() > kReplySize) path->assign(reply.begin() + kReplySize, reply.end());
    return 0;
  }
  return StatusFromReply(status, reply);
}
}  // namespace

int32_t ServerCommLookupCatalogNode(PlixServerComm* link, uint32_t nodeID, uint8_t* key, uint8_t* record) {
  return CatalogLookup(link, kMsgFCaT, nodeID, key, record, nullptr);
}

int32_t ServerCommLookupCatalogPath(PlixServerComm* link, uint32_t nodeID, uint8_t* key, uint8_t* record,
                                    MessageBytes* path) {
  return CatalogLookup(link, kMsgBthC, nodeID, key, record, path);
}

// Both divisions are integer ones: 120 ticks and 4096 bytes give 2 * 8 = 16 seconds. Fewer than 60
// ticks or fewer than 512 bytes give a product of 0, which is raised to 1 second so that the
// request still waits for its reply.
double ServerCommReadReceiveTimeout(uint32_t ticksPerSector, uint32_t byteCount) {
  const double seconds = static_cast<double>(ticksPerSector / 60) * static_cast<double>(byteCount / 512);
  return seconds > 0 ? seconds : 1;
}

// Allows 480 seconds for each whole sector: 4096 bytes give 8 * 480 = 3840. The floor of 360
// therefore takes effect only for counts under 512 bytes.
double ServerCommWriteReceiveTimeout(uint32_t byteCount) {
  return std::max(360.0, 480.0 * static_cast<double>(byteCount / 512));
}

namespace {

// The memo in use on this thread, or null when there is none. Being thread-local it needs no lock,
// but it also knows nothing of writes made on other threads.
thread_local ServerReadMemo* tReadMemo = nullptr;

// The most a memo keeps: reads of headers and nodes, not bulk transfers.
constexpr uint32_t kLargestRememberedRead = 64 * 1024;
// One limit for single answers and windows together, counted in the memo's bytes member. Nothing
// is evicted when it is reached: further reads go to the server without being kept until a write
// empties the memo.
constexpr size_t kMostRememberedBytes = 16 * 1024 * 1024;

// One 'Read' exchange for header's range into buffer (header.mCount bytes): the status of the
// reply or of the transport; on success the bytes copied to *copied, never more than were
// asked for nor than the reply holds.
int32_t ExchangeRead(PlixServerComm* link, const BlockIOHeader& header, uint32_t ticksPerSector, void* buffer,
                     size_t* copied) {
  *copied = 0;
  const MessageBytes payload = EncodeRecord(header);
  const double receiveTimeout = ServerCommReadReceiveTimeout(ticksPerSector, header.mCount);
  MessageBytes reply;
  int32_t result = Exchange(link, kMsgRead, &payload, 240, receiveTimeout, &reply);
  // The port's status goes back unmapped, because both callers need to tell a transport failure
  // from other errors.
  if (result != 0) return result;
  if (reply.size() >= kBlockIOHeaderSize) {
    BlockIOHeader answer{};
    DecodeRecordBytes(RecordTraits<BlockIOHeader>::kLayout, reply.data(), kBlockIOHeaderSize, &answer);
    result = answer.mStatus;
    if (result == 0) {
      size_t n = std::min<size_t>(answer.mBytesDone, header.mCount);
      n = std::min(n, reply.size() - kReadReplyDataOffset);
      std::memcpy(buffer, reply.data() + kReadReplyDataOffset, n);
      *copied = n;
    }
    return result;
  }
  // A reply too short for a header can hold only a bare status. A status of 0 without a header
  // brought no data, so it is turned into kSCReadFailed.
  if (reply.size() >= 4) {
    result = static_cast<int32_t>(LoadU32(reply.data()));
    return result == 0 ? kSCReadFailed : result;
  }
  return kSCReadFailed;
}

// Answers the read from the memo's window that holds it, reading the window first when it is
// not there yet. False leaves the read to ask for itself (*result then set only for a transport
// failure, which ends the read).
bool ReadThroughWindow(PlixServerComm* link, ServerReadMemo* memo, const BlockIOHeader& header,
                       const std::string& device, uint32_t ticksPerSector, void* buffer, int32_t* result) {
  // Only devices announced through ServerCommReadAhead have a size here; reads of other devices
  // take the ordinary way.
  const auto size = memo->readAheadSizes.find(device);
  if (size == memo->readAheadSizes.end() || header.mCount == 0) return false;
  // The end is rounded down to a whole sector: a size of 1000 bytes gives 512.
  const uint64_t first = header.mOffset, deviceEnd = size->second / 512 * 512;
  // Testing first against deviceEnd before subtracting keeps the unsigned difference from
  // wrapping, and comparing the count with that difference avoids an overflow in first + mCount.
  if (first > deviceEnd || header.mCount > deviceEnd - first) return false;
  const uint64_t last = first + header.mCount - 1;
  const uint64_t number = first / kServerReadAheadBytes;
  // The read must lie in one window. With windows of W bytes, 1024 bytes from W - 512 begin in
  // window 0 and end at W + 511 in window 1, so that read is left to ask for itself.
  if (last / kServerReadAheadBytes != number) return false;
  const uint64_t windowStart = number * kServerReadAheadBytes;
  // The last window is cut at the device's end. It cannot be empty, since the checks above put at
  // least one requested byte between windowStart and deviceEnd.
  const uint64_t windowBytes = std::min<uint64_t>(kServerReadAheadBytes, deviceEnd - windowStart);
  const auto key = std::make_pair(device, number);
  auto it = memo->windows.find(key);
  if (it == memo->windows.end()) {
    // Checked before the exchange, so that no window is fetched that could not be kept.
    if (memo->bytes + windowBytes > kMostRememberedBytes) return false;
    std::vector<uint8_t> window(windowBytes);
    BlockIOHeader whole = header;
    whole.mOffset = windowStart;
    whole.mCount = static_cast<uint32_t>(windowBytes);
    size_t copied = 0;
    const int32_t status = ExchangeRead(link, whole, ticksPerSector, window.data(), &copied);
    if (IsTransportFailure(status)) {
      *result = kSCNoConnection;
      return false;
    }
    // A window that comes back short is treated like one that failed, because a later read might
    // want the missing part. The empty entry stored for it adds nothing to the byte count.
    if (status != 0 || copied != windowBytes) {
      // Not asked for again: its reads ask for themselves.
      memo->windows.emplace(key, std::vector<uint8_t>());
      return false;
    }
    memo->bytes += windowBytes;
    it = memo->windows.emplace(key, std::move(window)).first;
  }
  // An empty vector marks a window that could not be read whole; good windows hold at least one
  // byte.
  if (it->second.empty()) return false;
  std::memcpy(buffer, it->second.data() + (first - windowStart), header.mCount);
  *result = 0;
  return true;
}

}  // namespace

// Has an effect only while a ServerReadMemo is in use on the calling thread, so the memo must be
// created first. The size outlives writes, which drop only the remembered data.
void ServerCommReadAhead(const char* device, uint64_t deviceBytes) {
  if (tReadMemo && device) tReadMemo->readAheadSizes[device] = deviceBytes;
}

// The byte count is part of the key, so a read is answered only by an earlier one of the same
// start and length: 512 bytes at sector 2 are not served from an answer of 4096 bytes at sector 2.
bool ServerReadMemo::Key::operator<(const Key& other) const {
  if (device != other.device) return device < other.device;
  if (startSector != other.startSector) return startSector < other.startSector;
  return byteCount < other.byteCount;
}

// The outermost memo on a thread is the one in use. A nested one does not replace it, so reads
// inside the inner scope are still remembered by the outer memo.
ServerReadMemo::ServerReadMemo() : mOuter(tReadMemo) {
  if (!tReadMemo) tReadMemo = this;
}

// Only the memo in use takes itself out; the end of a nested one changes nothing. A memo must be
// destroyed on the thread that created it, since tReadMemo is looked up per thread.
ServerReadMemo::~ServerReadMemo() {
  if (tReadMemo == this) tReadMemo = mOuter;
}

// Tries the memo's exact answers, then its read-ahead windows, then the server. The caller sees 0,
// 1, kSCParamErr, kSCNoConnection or kSCReadFailed; any other status becomes kSCReadFailed. A
// missing link counts as kSCParamErr here, not as kSCNotConnected.
int32_t ServerCommReadBlocks(PlixServerComm* link, const char* device, uint64_t startSector, uint32_t byteCount,
                             void* buffer, uint8_t option, uint32_t ticksPerSector) {
  (void)option;  // the link's own option byte is what the header carries
  BusyScope busy(link);
  if (!Connected(link) || buffer == nullptr || device == nullptr) return kSCParamErr;
  // The sector limit keeps startSector * 512 within 64 bits; beyond it the offset would wrap round
  // to another place on the device.
  if (byteCount > kMaxBlockIOBytes || startSector > UINT64_MAX / 512) return kSCParamErr;
  BlockIOHeader header{};
  if (!FitRecordText(header.mDeviceName, device)) return kSCParamErr;
  header.mOffset = startSector * 512;
  header.mCount = byteCount;
  header.mVerify = link->blockIOOption.load();
  // The memo is passed over when the link's option byte is not 0, so such reads reach the server
  // each time, and when the read is larger than the memo keeps.
  ServerReadMemo* const memo =
      tReadMemo != nullptr && header.mVerify == 0 && byteCount <= kLargestRememberedRead ? tReadMemo : nullptr;
  ServerReadMemo::Key key;
  if (memo) {
    key = {device, startSector, byteCount};
    const auto it = memo->answers.find(key);
    if (it != memo->answers.end()) {
      // The stored answer holds exactly byteCount bytes, since the count is part of the key and
      // short answers are not stored.
      std::memcpy(buffer, it->second.data(), byteCount);
      return 0;
    }
    int32_t windowResult = 0;
    if (ReadThroughWindow(link, memo, header, key.device, ticksPerSector, buffer, &windowResult)) return 0;
    // Set only when the port failed while a window was being read. Asking again for the single
    // read would mean another wait on the same broken link.
    if (windowResult != 0) return windowResult;
  }
  size_t copied = 0;
  int32_t result = ExchangeRead(link, header, ticksPerSector, buffer, &copied);
  // Only a whole answer is remembered.
  if (result == 0 && memo && copied == byteCount && memo->bytes + copied <= kMostRememberedBytes) {
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    memo->answers.emplace(key, std::vector<uint8_t>(bytes, bytes + copied));
    memo->bytes += copied;
  }
  if (IsTransportFailure(result)) return kSCNoConnection;
  if (result == kMessagePortReceiveTimeout) {
    // The last sector is inclusive: 4096 bytes from sector 100 are 8 sectors, logged as 100 to
    // 107. Less than one sector names the start sector twice.
    const uint64_t last = startSector + (byteCount / 512 ? byteCount / 512 - 1 : 0);
    WriteLogMessage("%s: Read I/O error for block range %llu to %llu\n", device,
                    static_cast<unsigned long long>(startSector), static_cast<unsigned long long>(last));
    return kSCReadFailed;
  }
  if (result == 0 || result == 1) return result;
  return kSCReadFailed;
}

int32_t ServerCommWriteBlocks(PlixServerComm* link, const char* device, uint64_t startSector, uint32_t byteCount,
                              const void* data) {
  // Done before any check and before the data is sent, so that a later read on this thread cannot
  // be answered with bytes from before the write, even when the write fails halfway. Announced
  // device sizes stay, and windows fill again on demand.
  if (tReadMemo) {
    tReadMemo->answers.clear();
    tReadMemo->windows.clear();
    tReadMemo->bytes = 0;
  }
  BusyScope busy(link);
  if (!Connected(link) || data == nullptr || device == nullptr) return kSCParamErr;
  if (byteCount > kMaxBlockIOBytes || startSector > UINT64_MAX / 512) return kSCParamErr;
  BlockIOHeader header{};
  if (!FitRecordText(header.mDeviceName, device)) return kSCParamErr;
  header.mOffset = startSector * 512;
  header.mCount = byteCount;
  header.mVerify = link->blockIOOption.load();
  MessageBytes payload = EncodeRecord(header);
  // The byte count again at 158, behind a zero byte at 156 and 157.
  payload[156] = 0;
  payload[157] = 0;
  StoreU32(payload.data() + 158, byteCount);
  // The data follows the encoded header directly, in the same message.
  payload.insert(payload.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + byteCount);
  const double receiveTimeout = ServerCommWriteReceiveTimeout(byteCount);
  MessageBytes reply;
  int32_t result = Exchange(link, kMsgWrit, &payload, 240, receiveTimeout, &reply);
  const uint64_t sectors = byteCount / 512;
  auto logWriteError = [&] {
    WriteLogMessage("%s: Write I/O error for block range %llu to %llu\n", device,
                    static_cast<unsigned long long>(startSector), static_cast<unsigned long long>(startSector + sectors));
  };
  if (result == 0) {
    if (reply.size() >= kWriteReplySize) {
      BlockIOHeader answer{};
      DecodeRecordBytes(RecordTraits<BlockIOHeader>::kLayout, reply.data(), kBlockIOHeaderSize, &answer);
      result = answer.mStatus;
      if (result == -36 || result == 5) logWriteError();
      // A status of 0 is not enough: the server must also report at least byteCount bytes done, or
      // the write counts as failed.
      if (result == 0 && answer.mBytesDone < byteCount) result = kSCWriteFailed;
    } else if (reply.size() >= 4) {
      result = static_cast<int32_t>(LoadU32(reply.data()));
      if (result == -36 || result == 5) logWriteError();
      // A bare status of 0 carries no count of bytes written, so it does not confirm the write.
      if (result == 0) result = kSCWriteFailed;
    } else {
      result = kSCWriteFailed;
    }
  }
  if (IsTransportFailure(result)) return kSCNoConnection;
  if (result == kMessagePortReceiveTimeout) {
    logWriteError();
    return kSCWriteFailed;
  }
  // Other statuses are folded into kSCWriteFailed. Unlike a read, a write does not pass a status
  // of 1 through.
  return result == 0 ? 0 : kSCWriteFailed;
}

// Both outputs are written only when at least 12 bytes came back; on any other outcome they keep
// their old values.
int32_t ServerCommGetDeviceInfo(PlixServerComm* link, const char* device, uint32_t* blockSize,
                                uint64_t* blockCount) {
  BusyScope busy(link);
  MessageBytes payload;
  if (!Connected(link) || blockSize == nullptr || blockCount == nullptr ||
      !TextPayload(device, kDeviceInfoNameSize, &payload))
    return kSCNotConnected;
  MessageBytes reply;
  const int32_t status = Exchange(link, kMsgDvIn, &payload, 120, 360, &reply);
  if (status == 0 && reply.size() >= 12) {
    DeviceInfoReply info{};
    DecodeRecordBytes(RecordTraits<DeviceInfoReply>::kLayout, reply.data(), 12, &info);
    *blockSize = info.mBlockSize;
    *blockCount = info.mBlockCount;
    return 0;
  }
  return StatusFromReply(status, reply);
}

// The request record is also the answer: a full reply overwrites it. When the exchange gives no
// such reply, the status is both returned and stored in mResult. A request refused by the first
// check is not changed.
int32_t ServerCommDumpDirectoryParts(PlixServerComm* link, DumpDirectoryRequest* request) {
  BusyScope busy(link);
  if (!Connected(link) || request == nullptr || !FieldTerminated(request->mDeviceName) ||
      !FieldTerminated(request->mOutputPath))
    return kSCNotConnected;
  const MessageBytes payload = EncodeRecord(*request);
  MessageBytes reply;
  const int32_t status = Exchange(link, kMsgDmpD, &payload, 240, 2700, &reply);
  if (status == 0 && reply.size() == RecordTraits<DumpDirectoryRequest>::kLayout.size &&
      DecodeRecord(reply, request))
    return 0;
  const int32_t result = StatusFromReply(status, reply);
  request->mResult = result;
  return result;
}

int32_t ServerCommCopyItem(PlixServerComm* link, bool recursive, const char* source, const char* folder,
                           const char* name, const char* owner, const char* group, const char* mode) {
  CopyItemRequest request{};
  request.mRecursive = recursive ? 1 : 0;
  // Owner, group and mode are optional: a null one leaves its field all zeros. A text that is
  // given but too long refuses the whole request, so no shortened path or name is ever sent.
  if (!FitRecordText(request.mSource, source) || !FitRecordText(request.mFolder, folder) ||
      !FitRecordText(request.mName, name) || (owner && !FitRecordText(request.mOwner, owner)) ||
      (group && !FitRecordText(request.mGroup, group)) || (mode && !FitRecordText(request.mMode, mode))) {
    BusyScope busy(link);
    return kSCNotConnected;
  }
  const MessageBytes payload = EncodeRecord(request);
  return StatusRequest(link, kMsgCopy, &payload, 240, 600);
}

int32_t ServerCommMountDiskImage(PlixServerComm* link, const char* imagePath, const char* password,
                                 bool retryWithoutFileSystems) {
  BusyScope busy(link);
  AttachDiskImageRequest request{};
  if (!Connected(link) || !FitRecordText(request.mImagePath, imagePath) ||
      (password && !FitRecordText(request.mPassword, password)))
    return kSCNotConnected;
  request.mMount = retryWithoutFileSystems ? 1 : 0;
  MessageBytes payload = EncodeRecord(request);
  MessageBytes reply;
  int32_t status = Exchange(link, kMsgMtDI, &payload, 120, 300, &reply);
  // The password leaves no copy behind in this process's buffers.
  std::fill(payload.begin(), payload.end(), 0);
  std::memset(request.mPassword, 0, sizeof request.mPassword);
  RunLoopRunInMode(kRunLoopDefaultMode, CurrentRunLoopClock().WallTurnSeconds(0.5), true);
  // A receive timeout counts as success here, whereas StatusFromReply would pass it on as an
  // error. The caller therefore gets 0 also when the server has not answered within the 300
  // seconds.
  if (status == kMessagePortReceiveTimeout) return 0;
  if (status == 0 && reply.size() >= 4 && reply.size() <= 4) return static_cast<int32_t>(LoadU32(reply.data()));
  return MapServerCommStatus(status);
}

int32_t ServerCommRunTool(PlixServerComm* link, const char* toolPath, const std::vector<const char*>& arguments,
                          std::string* output) {
  BusyScope busy(link);
  if (output) output->clear();
  // The limit of 10 is applied to the list as passed, null entries included, and does not count
  // the tool's path.
  if (!Connected(link) || toolPath == nullptr || arguments.size() > 10) return kSCParamErr;
  std::vector<const char*> strings{toolPath};
  for (const char* argument : arguments)
    if (argument != nullptr) strings.push_back(argument);
  MessageBytes payload(4);
  // The count is that of the strings actually sent: the tool's path plus the arguments that are
  // not null.
  StoreU32(payload.data(), static_cast<uint32_t>(strings.size()));
  for (const char* text : strings) {
    const size_t length = strnlen(text, 0xFFFF);
    // Keeps length + 1 within the 16-bit size field, whose largest value is 0xFFFF.
    if (length >= 0xFFFF) return kSCParamErr;
    uint8_t size[2];
    const uint16_t withZero = static_cast<uint16_t>(length + 1);
    // Each string goes as a 2-byte size in this machine's byte order, the text and a zero, and the
    // size counts the zero: "/bin/ls" is sent as 8, 7 characters and the terminator, 10 bytes in
    // all.
    std::memcpy(size, &withZero, 2);
    payload.insert(payload.end(), size, size + 2);
    payload.insert(payload.end(), text, text + length);
    payload.push_back(0);
  }
  MessageBytes reply;
  const int32_t status = Exchange(link, kMsgRTlW, &payload, 240, 3000, &reply);
  // The reply's length decides its meaning: exactly 4 bytes are a status, more are the tool's
  // output. The output is cut at its first zero byte for the caller, and the function then returns
  // 0.
  if (status == 0 && reply.size() == 4) return static_cast<int32_t>(LoadU32(reply.data()));
  if (status == 0 && reply.size() > 4) {
    const std::string text = QuoteText(reply.data(), reply.size());
    WriteLogMessage("fork/exec results:\n%s\n", text.c_str());
    if (output) output->assign(reply.begin(), std::find(reply.begin(), reply.end(), uint8_t{0}));
    return 0;
  }
  return StatusFromReply(status, reply);
}

int32_t ServerCommDeleteFile(PlixServerComm* link, const char* path) {
  BusyScope busy(link);
  MessageBytes text;
  if (!Connected(link) || !TextPayload(path, kPrivilegedPathSize, &text)) return kSCNotConnected;
  MessageBytes payload(4 + text.size());
  // The length sent ahead of the path includes the terminator that TextPayload appended.
  StoreU32(payload.data(), static_cast<uint32_t>(text.size()));
  std::memcpy(payload.data() + 4, text.data(), text.size());
  MessageBytes reply;
  const int32_t status = Exchange(link, kMsgDeFL, &payload, 240, 600, &reply);
  // An empty reply gets its own value, -1; StatusFromReply would have made it kSCNoConnection.
  if (status == 0 && reply.empty()) return -1;
  if (status == 0 && reply.size() >= 4 && reply.size() <= 4) return static_cast<int32_t>(LoadU32(reply.data()));
  return StatusFromReply(status, reply);
}

// A path that is null or too long is refused before the link is looked at. Otherwise the status is
// the server's own, waited for up to 4800 seconds, so this must not run on a thread that has to
// stay responsive.
int32_t ServerCommTestLoadKext(PlixServerComm* link, const char* kextPath) {
  MessageBytes payload;
  if (!TextPayload(kextPath, kPrivilegedPathSize, &payload)) return kSCNotConnected;
  return StatusRequest(link, kMsgTLKx, &payload, 360, 4800);
}

int32_t ServerCommFixKextPermissions(PlixServerComm* link, const char* bundlePath) {
  MessageBytes payload;
  if (!TextPayload(bundlePath, kPrivilegedPathSize, &payload)) return kSCNotConnected;
  return StatusRequest(link, kMsgFKxt, &payload, 360, 1200);
}

int32_t ServerCommDisallowMounting(PlixServerComm* link, uint8_t flag) {
  const MessageBytes payload{flag};
  return OneWay(link, kMsgDmnt, &payload);
}

int32_t ServerCommKillFsck(PlixServerComm* link) {
  BusyScope busy(link);
  if (!Connected(link)) return kSCNotConnected;
  // Returns the port's status as it is, without the mapping OneWay applies, so a caller that
  // compares with kSCNoConnection has to map it first.
  return Exchange(link, kMsgKfsk, nullptr, kStepSendTimeout, 0, nullptr);
}

// True only when the exchange succeeded and brought at least one byte. On failure the list is
// emptied again, so that part of a reply is not mistaken for a list.
bool ServerCommBuildFileVaultList(PlixServerComm* link, MessageBytes* list) {
  BusyScope busy(link);
  if (list) list->clear();
  if (!Connected(link) || list == nullptr) return false;
  const int32_t status = Exchange(link, kMsgBlFV, nullptr, 240, 3000, list);
  if (status != 0) list->clear();
  return status == 0 && !list->empty();
}
