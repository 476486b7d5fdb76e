// The link between the application and the hardware-monitoring daemon: the port name, the
// message identifiers, the keep-alive answer, the device test request and the daemon's
// status codes. Both ends run on one machine: integers travel in its byte order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace daemonwire {

inline constexpr char kPortName[] = "com.zarvex.BKDaemonPort";

constexpr uint32_t FourCC(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) | (uint32_t(uint8_t(code[2])) << 8) |
         uint32_t(uint8_t(code[3]));
}

inline constexpr uint32_t kAck4 = FourCC("ACK4");
inline constexpr uint32_t kAck3 = FourCC("ACK3");
inline constexpr uint32_t kConnectionTest = FourCC("CnTs");
inline constexpr uint32_t kPreferencesChanged = FourCC("PrCh");
inline constexpr uint32_t kLastTestStatus = FourCC("HTRs");
inline constexpr uint32_t kTestDevice = FourCC("HwTs");
inline constexpr uint32_t kSendTestEmail = FourCC("SSEm");
inline constexpr uint32_t kAppQuitting = FourCC("AQut");
inline constexpr uint32_t kQuit = FourCC("QUIT");
inline constexpr uint32_t kDiskChanged = FourCC("DkCh");

// The keep-alive answer both ends agree on.
inline constexpr uint32_t kKeepAliveAnswer = FourCC("BKd4");

// The device test request ('HwTs' payload).
inline constexpr size_t kDeviceTestRequestSize = 1044;
inline constexpr size_t kRequestStatusOnly = 0;
inline constexpr size_t kRequestDeviceKind = 1;
inline constexpr size_t kRequestSerial = 6;
inline constexpr size_t kRequestModel = 134;
inline constexpr size_t kRequestTypeLength = 262;
inline constexpr size_t kRequestType = 266;
inline constexpr size_t kRequestTypeUnits = 128;
inline constexpr size_t kRequestTextField = 128;

// The test-mail payload ('SSEm'): a version-5 legacy preferences record whose bytes from
// kTestMailBlockOffset on are a mail settings block.
inline constexpr size_t kTestMailPayloadSize = 5412;
inline constexpr uint32_t kTestMailPayloadVersion = 5;
inline constexpr size_t kTestMailBlockOffset = 28;

// Daemon status codes.
enum : int32_t {
  kStatusOK = 0,
  kStatusMissingText = 2,
  kStatusNoMemory = 12,
  kStatusMissingArgument = 22,
  kStatusCarrierList = 93,
  kStatusScriptArgument = 7000,
  kStatusBadRequest = 7001,
  kStatusNoPort = 7003,
  kStatusDeviceNotFound = 7005,
  kStatusNoIdentity = 7006,
  kStatusTextConversion = 7007,
  kStatusNoTexts = 7011,
  kStatusTemporaryFile = 7012,
  kStatusTemporaryWrite = 7013,
  kStatusMailVersion = 7014,
  kStatusMailSize = 7015,
  kStatusBadSettings = 7016,
  kStatusMailer = 7018,
  kStatusNoSmart = 7020,
  kStatusNotResponding = 7021,
  kStatusTestedOK = 7051,
  kStatusThresholdExceeded = 7052,
  kStatusTemperature = 7053,
  kStatusSpareExhausted = 7054,
  kStatusNoReportMemory = -108,
};

// Places an error reply names beside the status.
inline constexpr long kPlaceRequest = 2447;
inline constexpr long kPlaceSmartError = 3871;
inline constexpr long kPlaceNoReport = 3923;

inline std::vector<uint8_t> StatusWord(int32_t status) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &status, 4);
  return bytes;
}

}  // namespace daemonwire
