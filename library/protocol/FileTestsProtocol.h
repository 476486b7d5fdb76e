// The wire between the application and the file tests server: the two port names, the
// message codes, the FileTestsMessage record (18-byte header in host order, then the data),
// the test-selection flags, progress kinds, report codes and report fields, the keep-alive
// answer and the status words. Both sides build and read messages only through this codec,
// field by field; a message shorter than its header or whose data length passes the bytes
// received is refused without reading beyond them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace filetests {

using Bytes = std::vector<uint8_t>;

inline constexpr char kServerPortName[] = "com_zarvex_FTTool_LocalPort";  // the server's requests
inline constexpr char kAppPortName[] = "com_zarvex_FTTool_RemotePort";    // the application's
inline constexpr char kServerProcessName[] = "BrindlewickFileTestsServer";

constexpr uint32_t FourCC(const char (&c)[5]) {
  return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8) |
         uint32_t(uint8_t(c[3]));
}
// Requests.
inline constexpr uint32_t kMsgAck2 = FourCC("ack2");
inline constexpr uint32_t kMsgStrt = FourCC("strt");
inline constexpr uint32_t kMsgStop = FourCC("stop");
inline constexpr uint32_t kMsgQuit = FourCC("quit");
inline constexpr uint32_t kMsgSfct = FourCC("sfct");
inline constexpr uint32_t kMsgSfdt = FourCC("sfdt");
inline constexpr uint32_t kMsgGdrp = FourCC("gdrp");
// Notifications.
inline constexpr uint32_t kMsgProg = FourCC("prog");
inline constexpr uint32_t kMsgStat = FourCC("stat");
inline constexpr uint32_t kMsgRprt = FourCC("rprt");
inline constexpr uint32_t kMsgDone = FourCC("done");

// Test selection (param2 of 'strt').
enum : uint32_t {
  kTestFolderDepth = 0x1,
  kTestPathLength = 0x4,
  kTestItemCount = 0x8,
  kTestPropertyLists = 0x10,
  kTestPackageContents = 0x10000,
  kTestResourceForks = 0x20,
  kTestRsrcFiles = 0x40,
  kTestSystemLinks = 0x100,
  kTestRepairPermissions = 0x200,
  kTestVerifyPermissions = 0x400,
  kTestHardLinksOnce = 0x1000,
  kTestWalkMask = 0x7D,
};

enum : uint32_t {
  kProgDeterminate = 1,
  kProgIndeterminate = 2,
  kProgPercent = 3,
  kProgWalkStarted = 4,
  kProgLinksStarted = 5,
  kProgPermissionsStarted = 6,
  kProgWalkEnded = 7,
  kProgLinksEnded = 8,
  kProgPermissionsEnded = 9,
};

enum : uint32_t { kPhaseWalk = 1, kPhaseLinks = 2, kPhaseVerify = 3, kPhaseRepair = 4, kPhaseCancelled = 5 };

// Report fields (param2 of 'rprt'), in the order they travel.
enum : uint32_t {
  kFieldPath = 0x1,
  kFieldNodeID = 0x2,
  kFieldName = 0x4,
  kFieldParent = 0x8,
  kFieldValue = 0x10,
  kFieldStatus = 0x20,
  kFieldText = 0x40,
};

// Report codes (param1 of 'rprt').
enum : uint32_t {
  kRptCancelled = 4501,
  kRptFolderDenied = 4502,
  kRptTooDeep = 4503,
  kRptPathTooLong = 4504,
  kRptTooManyItems = 4505,
  kRptMaxDepth = 4506,
  kRptLinksNoSystem = 4507,
  kRptLinksGood = 4508,
  kRptLinkMissing = 4509,
  kRptLinkRecreated = 4510,
  kRptLinkRecreateFailed = 4511,
  kRptLinkTargetMissing = 4512,
  kRptLinkTargetMissingPrivate = 4513,
  kRptLinkUnexaminable = 4514,
  kRptLinksVolumeDenied = 4515,
  kRptDamagedRsrcFile = 4516,
  kRptRsrcFileCount = 4517,
  kRptDamagedFork = 4518,
  kRptForkCount = 4519,
  kRptDamagedPlist = 4520,
  kRptPlistCount = 4521,
  kRptPermNoSystem = 4522,
  kRptPermOutput = 4523,
  kRptPermReadFailed = 4524,
  kRptPermFailed = 4525,
  kRptPermComplete = 4526,
};

// Status words.
inline constexpr int32_t kFTCancelled = -128;
inline constexpr int32_t kFTNoInternalObject = 13001;
inline constexpr int32_t kFTRequestPortErr = 13100;
inline constexpr int32_t kFTAppPortUnreachable = 13101;
inline constexpr int32_t kFTAppPortGone = 13102;
inline constexpr int32_t kFTPlistUnparsable = 9400;

// The fixed answer to 'ack2' (compared as a host-order u32).
inline constexpr uint32_t kKeepAliveAnswer = FourCC("FTok");

inline constexpr size_t kHeaderSize = 18;
inline constexpr uint16_t kMessageVersion = 1;

struct FileTestsMessage {
  uint16_t version = kMessageVersion;
  uint32_t code = 0;
  uint32_t param1 = 0;
  uint32_t param2 = 0;
  Bytes data;
};

Bytes EncodeMessage(const FileTestsMessage& message);
// Nothing when the bytes are shorter than the header or dataLength passes them.
std::optional<FileTestsMessage> DecodeMessage(const uint8_t* bytes, size_t size);
inline std::optional<FileTestsMessage> DecodeMessage(const Bytes& bytes) {
  return DecodeMessage(bytes.data(), bytes.size());
}

// A report's contents; absent strings are not sent.
struct Report {
  uint32_t code = 0;
  std::optional<std::string> path, name, parent, text;
  uint32_t nodeID = 0;
  uint64_t value = 0;
  uint32_t status = 0;
  // Sent even when zero.
  bool forceNodeID = false, forceValue = false, forceStatus = false;
};
// The 'rprt' message of a report: its fields in bit order, an empty parent sent as "/".
FileTestsMessage EncodeReport(const Report& report);

// A report as the reader takes it apart. Fields whose size word is wrong read as 0 and set
// the matching flag; a field cut short ends the reading (truncated set).
struct ReadReport {
  uint32_t code = 0;
  uint32_t mask = 0;
  std::string path, name, parent, text;
  uint32_t nodeID = 0;
  uint64_t value = 0;
  uint32_t status = 0;
  bool badNodeIDSize = false, badValueSize = false, badStatusSize = false, truncated = false;
};
ReadReport DecodeReport(const FileTestsMessage& message);

// A 4-byte status word in host order.
Bytes StatusWord(int32_t status);
// The keep-alive answer as 4 bytes.
Bytes KeepAliveBytes();

}  // namespace filetests
