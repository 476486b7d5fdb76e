// The application's end of the link to the rebuild server: its receiving port, starting the
// server (as root by fork and execve; as a user through the privileged launcher, which execs
// the server in place), connecting to the server's port, the keep-alive ping, quitting, one
// request function per request of the server, and the callback that hands the server's own
// messages (step results, progress, report-log entries, the end of a rebuild) to the running
// rebuild operation through the application controller. The link serves and trusts only the
// server process it started, which it watches through a pidfd, never by its name.
//
// Requests may come from several threads at once: each thread talks to the server over a
// connection of its own. The receiving port's callback runs on the thread that created it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MessagePort.h"
#include "protocol/ServerProtocol.h"

class ProcessExitSource;
class ServerCommController;
class MessageLogClass;
struct AuthorizationData;

// Link statuses.
constexpr int32_t kSCNotConnected = 22;       // not connected, or a required argument missing
constexpr int32_t kSCParamErr = -50;          // block I/O and tool requests: no link, data or connection
constexpr int32_t kSCFileNotFound = -43;      // the server program was not found
constexpr int32_t kSCMemFull = -108;          // the 'Writ' payload could not be made
constexpr int32_t kSCForkFailed = 2850;
constexpr int32_t kSCServerKilled = 2852;     // the server ended (or could not be reached to start a step)
constexpr int32_t kSCBadKeepAlive = 2853;     // a keep-alive answer that is not the agreed one
constexpr int32_t kSCNoExecutable = 2854;
constexpr int32_t kSCNoConnection = 2855;     // send time-out, invalid port, transport error
constexpr int32_t kSCLocalPort = 2858;
constexpr int32_t kSCRunToolData = 2860;
constexpr int32_t kSCDataObject = 2863;
constexpr int32_t kSCReadFailed = 2865;
constexpr int32_t kSCWriteFailed = 2866;
constexpr int32_t kSCPreviewRemains = 12173;  // 'QUIT' refused while a preview disk remains

// The server's program name (also the launcher's name for it).
inline constexpr const char kRebuildServerProcessName[] = "BrindlewickRebuildServer";

// One message of the server as the link's observer sees it.
struct ServerCommMessage {
  uint32_t code = 0;
  MessageBytes data;
  double arrival = 0;  // on the run-loop clock
};

// Starts the server as the user's application does: through the privileged launcher with the
// authorization, giving the server's process id. Without one a user's start fails with 22.
using ServerCommUserLauncher =
    std::function<int32_t(AuthorizationData* authorization, const std::string& serverName,
                          const std::vector<std::string>& arguments, int32_t* serverPid)>;

// What the command-line client, tools and tests need of the link beyond the application.
struct ServerCommOptions {
  // The server program; empty: looked for beside the bundle and the application.
  std::string serverPath;
  // The bundle folder the server program is looked for in.
  std::string bundlePath;
  // The server's environment: empty in the application; tests give it the runtime folder.
  std::vector<std::string> serverEnvironment;
  // Where the server's standard output and error go; empty: inherited.
  std::string serverOutputPath;
  // The server gets a process group of its own (a terminal's interrupt reaches only this side).
  bool ownProcessGroup = false;
  // Whether the server's 'ACK2' is answered (tests hold the answers back).
  bool answerKeepAlive = true;
  // Called for every message of the server, before the link handles it.
  std::function<void(const ServerCommMessage&)> observer;
  // A user's start (see ServerCommUserLauncher); unset: the platform's pkexec launcher.
  ServerCommUserLauncher userLauncher;
  // The server inherits this process's environment (tools and tests) instead of getting
  // serverEnvironment alone.
  bool inheritEnvironment = false;
  // Every message of the server is kept on the link (its messages), for tools and tests that
  // wait for one or look back at them.
  bool keepMessages = false;
};

struct PlixServerComm {
  int32_t pid = 0;                    // a server found before a relaunch (reset to 0 afterwards)
  uint32_t reserved0 = 0;
  MessagePortRef remotePort;          // the server's port, on the thread that connected
  std::atomic<uint8_t> connected{0};
  std::atomic<uint8_t> serverReady{0};  // the server's 'pATH' was answered
  MessagePortRef localPort;           // the application's port
  uint8_t reserved1 = 0;
  uint8_t shouldFree = 0;
  std::atomic<uint8_t> alertUp{0};
  std::atomic<uint8_t> busy{0};       // requests or pings of this link under way (0: none)
  std::atomic<uint8_t> blockIOOption{0};
  std::atomic<uint8_t> previewStarted{0};
  std::atomic<uint32_t> lastKeepAliveTick{0};
  std::atomic<uint32_t> ioProgressCount{0};

  // Beyond the record: what the link reaches outside itself and its options.
  ServerCommController* controller = nullptr;
  ServerCommOptions options;
  // The server this link started (or was given), watched through a pidfd.
  std::atomic<int32_t> serverPid{0};
  std::shared_ptr<ProcessExitSource> serverWatch;
  std::atomic<bool> serverEnded{false};
  bool serverStarted = false;  // a child of this process: reaped by the link
  bool serverReaped = false;
  int serverExitStatus = -1;
  std::thread::id ownerThread;  // the thread that connected and holds the receiving port
  // The connections of the other threads that sent requests.
  std::mutex threadPortsLock;
  std::map<std::thread::id, MessagePortRef> threadPorts;
  // Counters for tools and tests.
  std::atomic<int> pathRequests{0};
  std::atomic<int> keepAliveRequests{0};
  // With options.keepMessages: every message of the server in the order it came, and which of
  // them ServerCommWaitForMessage has handed out. Only the receiving port's thread touches them.
  std::vector<ServerCommMessage> messages;
  std::vector<bool> messagesTaken;
};

// The global link: the one the callback, the ping and the stage clients use.
PlixServerComm* GlobalServerComm();

// ---------------------------------------------------------------------------------------
// Life cycle.

// Resets every field, makes the record the global link and keeps the controller (may be null:
// messages for an operation are then dropped) and the options.
void ServerCommInit(PlixServerComm* link, ServerCommController* controller = nullptr,
                    ServerCommOptions options = {});
// -50 without a buffer; else empties it and runs FindRebuildServerExecutable.
int32_t LocateRebuildServerExecutable(char* buffer /* 1024 bytes */);
// The options' program, "<bundle>/Contents/Helpers/<name>", beside the application's own
// program, or "<bundle>/Contents/Resources/<name>": 0, or -43.
int32_t FindRebuildServerExecutable(char* buffer /* 1024 bytes */);
// Creates the local port, starts the server, connects and waits (up to 30 s) for its 'pATH'.
int32_t ServerCommStart(PlixServerComm* link, AuthorizationData* authorization);
int32_t ServerCommCreateLocalPort(PlixServerComm* link);
int32_t ServerCommRelaunchServer(PlixServerComm* link, AuthorizationData* authorization);
int32_t ServerCommLaunchServer(PlixServerComm* link, AuthorizationData* authorization);
// Opens the server's port: 0, 2852 (the server ended) or 2855.
int32_t ServerCommConnect(PlixServerComm* link);
// Keep-alive check of the global link.
bool ServerCommPing(int32_t* pid, int32_t* error);
// Whether the server this link started still runs (its pidfd), with its pid.
bool FindRebuildServerProcess(int32_t* out, int32_t* pid);
// 'QUIT', then the ports are released: 0, the server's status (12173) or 2855.
int32_t ServerCommQuit(PlixServerComm* link);
// Quits, turns the run loop 0.2 s, releases what is left, reaps a server it started (killing
// it when it did not end) and clears the global link.
void ServerCommDispose(PlixServerComm* link);
// Lets the server this link started go on without the link: the ports and the watch are
// released, and the server is neither stopped nor waited for (a server whose parent has gone
// ends by itself once no preview disk of it is held). ServerCommDispose then ends nothing.
void ServerCommLeaveServerRunning(PlixServerComm* link);

// Talks to a server in this same process or one started elsewhere (tests) instead of starting one.
void ServerCommUseServerProcess(PlixServerComm* link, int32_t pid);
// Waits for the server this link started to end: its exit status (or 128 + signal).
bool ServerCommWaitForServerExit(PlixServerComm* link, double timeoutSeconds, int* exitStatus);

// Tools and tests.

// Waits, turning this thread's run loop, for the next kept message of that code that was not
// handed out yet: false after the time-out (on the run-loop clock), when the server ended
// first, or without options.keepMessages.
bool ServerCommWaitForMessage(PlixServerComm* link, uint32_t code, double timeoutSeconds,
                              ServerCommMessage* message);
// Turns this thread's run loop (serving the receiving port) for a while; with 0, until
// nothing is left to handle.
void ServerCommPump(double seconds);
// Whether the server of this link still runs (its pidfd).
bool ServerCommServerRunning(PlixServerComm* link);
// Lets the link go without a word to the server, whatever state it was left in: the ports and
// the watch are released, a server this link started and has not reaped is killed and reaped,
// and the global link is cleared.
void ServerCommAbandon(PlixServerComm* link);

// The receiving port's callback: the reply to send (none for most codes).
std::optional<MessageBytes> ServerCommCallback(uint32_t code, const MessageBytes& data);

// ---------------------------------------------------------------------------------------
// Requests. Each takes the link first; statuses as above. Text that does not fit its field
// is refused (22; -50 for block I/O and tools), never cut.

// Copies text into a fixed record field with its terminator; false (field untouched) when it
// does not fit.
bool FitRecordText(char* field, size_t fieldSize, const char* text);
template <size_t N>
bool FitRecordText(char (&field)[N], const char* text) {
  return FitRecordText(field, N, text);
}

// Sends any request with the request table's time-outs (unknown codes wait 5 s for a reply);
// the port status unmapped, the reply (possibly empty) to *reply.
int32_t ServerCommSendRequest(PlixServerComm* link, uint32_t code, const MessageBytes& payload, MessageBytes* reply);
// Sends a request and waits for its reply whatever the table says.
int32_t ServerCommSendAndWait(PlixServerComm* link, uint32_t code, const MessageBytes& payload,
                              double receiveTimeout, MessageBytes* reply);

int32_t ServerCommAppBusy(PlixServerComm* link);
int32_t ServerCommAppNotBusy(PlixServerComm* link);
int32_t ServerCommStartRebuild(PlixServerComm* link, const StartRebuildRequest* request);
// 'RebC' for the device with the rebuild's result (2151 for a cancel).
int32_t ServerCommEndRebuild(PlixServerComm* link, const char* device, int32_t rebuildResult);
// 'RebC' of a rebuild that ended with an error: its two codes.
int32_t ServerCommEndRebuildWithError(PlixServerComm* link, const char* device, int32_t privateErr, int32_t osErr);
int32_t ServerCommDeleteSession(PlixServerComm* link);
// 'CNCL', then a 1 s run-loop slice; *sent (may be null) says whether it went out.
int32_t ServerCommCancelStep(PlixServerComm* link, bool* sent);
int32_t ServerCommCheckVolumeInfo(PlixServerComm* link, const VolumeInfoBlockRequest* request);
int32_t ServerCommValidateWrapper(PlixServerComm* link, const ValidateWrapperRequest* request);
int32_t ServerCommRebuildWrapper(PlixServerComm* link, const char* device);
int32_t ServerCommRebuildBTrees(PlixServerComm* link, const RebuildBTreesRequest* request);
int32_t ServerCommVerifyDirectory(PlixServerComm* link, const VerifyDirRequest* request);
int32_t ServerCommCompareDirectories(PlixServerComm* link, const CompareDirsRequest* request);
int32_t ServerCommCopyDirectory(PlixServerComm* link, const CopyDirectoryRequest* request);
int32_t ServerCommFixAliases(PlixServerComm* link, const FixDHLAliasesRequest* request);
int32_t ServerCommFixOverlaps(PlixServerComm* link, const FixOverlapsRequest* request);
// 784-byte answer: copied to *response, the link's preview-started byte set; else the status.
int32_t ServerCommStartPreview(PlixServerComm* link, const StartPreviewRequest* request,
                               StartPreviewResponse* response);
// 524-byte answer: copied to *result, preview-started cleared; else the status; 22 without result.
int32_t ServerCommStopPreview(PlixServerComm* link, RSError* result);
// 'FCaT': the 518-byte key and the 520-byte record of the catalog node.
int32_t ServerCommLookupCatalogNode(PlixServerComm* link, uint32_t nodeID, uint8_t* key, uint8_t* record);
// 'BthC': key and record, and the node's path (UTF-16, the bytes beyond the record) to *path.
int32_t ServerCommLookupCatalogPath(PlixServerComm* link, uint32_t nodeID, uint8_t* key, uint8_t* record,
                                    MessageBytes* path);
// 'Read' of byteCount bytes from startSector into buffer; 0, 1 or 2865 (2855 transport).
int32_t ServerCommReadBlocks(PlixServerComm* link, const char* device, uint64_t startSector, uint32_t byteCount,
                             void* buffer, uint8_t option, uint32_t ticksPerSector);
// While one lives on a thread, a 'Read' that thread sends again with the same device, sector
// and length (without the verify option) is answered with the bytes the first one read
// successfully, without asking the server: work that reads the same headers from several
// places (a drive list's build) asks once. Failed reads are never remembered; a 'Writ' from
// the thread forgets everything. Scopes nest; the outermost one's answers last until it ends.
// A device whose size ServerCommReadAhead told is read in whole windows (see there).
class ServerReadMemo {
 public:
  ServerReadMemo();
  ~ServerReadMemo();
  ServerReadMemo(const ServerReadMemo&) = delete;
  ServerReadMemo& operator=(const ServerReadMemo&) = delete;

  struct Key {
    std::string device;
    uint64_t startSector;
    uint32_t byteCount;
    bool operator<(const Key& other) const;
  };
  std::map<Key, std::vector<uint8_t>> answers;
  // Devices read in windows, with their sizes in bytes; their windows read, by number (empty:
  // the window could not be read).
  std::map<std::string, uint64_t> readAheadSizes;
  std::map<std::pair<std::string, uint64_t>, std::vector<uint8_t>> windows;
  size_t bytes = 0;

 private:
  ServerReadMemo* mOuter;
};
// The bytes of one read-ahead window.
constexpr uint32_t kServerReadAheadBytes = 32 * 1024;
// While a ServerReadMemo lives on this thread: a 'Read' of the device that lies within one
// aligned window of kServerReadAheadBytes (cut at deviceBytes, the device's end) asks for the
// whole window, and later reads within it are answered from it: the small reads close to one
// another that examining a volume makes (its headers, the first nodes of its trees) share one
// request. A window that cannot be read leaves its reads to ask for themselves, so failures are
// the reads' own. Nothing without a memo.
void ServerCommReadAhead(const char* device, uint64_t deviceBytes);
// 'Writ' of byteCount bytes at startSector; 0 or 2866 (2855 transport).
int32_t ServerCommWriteBlocks(PlixServerComm* link, const char* device, uint64_t startSector, uint32_t byteCount,
                              const void* data);
int32_t ServerCommGetDeviceInfo(PlixServerComm* link, const char* device, uint32_t* blockSize,
                                uint64_t* blockCount);
// The whole record comes back over *request; a status is also stored in its result field.
int32_t ServerCommDumpDirectoryParts(PlixServerComm* link, DumpDirectoryRequest* request);
// owner, group and mode may be null (left empty).
int32_t ServerCommCopyItem(PlixServerComm* link, bool recursive, const char* source, const char* folder,
                           const char* name, const char* owner, const char* group, const char* mode);
// password may be null.
int32_t ServerCommMountDiskImage(PlixServerComm* link, const char* imagePath, const char* password,
                                 bool retryWithoutFileSystems);
// Up to ten arguments; null ones are skipped. The tool's text output (a reply of more than 4
// bytes) goes to *output when given.
int32_t ServerCommRunTool(PlixServerComm* link, const char* toolPath, const std::vector<const char*>& arguments,
                          std::string* output = nullptr);
int32_t ServerCommDeleteFile(PlixServerComm* link, const char* path);
int32_t ServerCommTestLoadKext(PlixServerComm* link, const char* kextPath);
int32_t ServerCommFixKextPermissions(PlixServerComm* link, const char* bundlePath);
int32_t ServerCommDisallowMounting(PlixServerComm* link, uint8_t flag);
int32_t ServerCommKillFsck(PlixServerComm* link);
// The reply data itself; false when not connected or nothing came back.
bool ServerCommBuildFileVaultList(PlixServerComm* link, MessageBytes* list);

// The receive time-outs of 'Read' (by the drive's ticks per sector; at least 1 s) and of
// 'Writ' (at least 360 s, 480 s per sector), in seconds.
double ServerCommReadReceiveTimeout(uint32_t ticksPerSector, uint32_t byteCount);
double ServerCommWriteReceiveTimeout(uint32_t byteCount);

// Maps a port status: -1, -3, -4 (and a port that went away) to 2855, others unchanged.
int32_t MapServerCommStatus(int32_t status);

// ---------------------------------------------------------------------------------------
// Decoders of the server's messages (taking bytes, so that they can be fuzzed).

// One 'Lg..' report-log message as the log takes it.
enum class ReportLogAction : uint8_t {
  kBeginRecord,    // value = message code, subCode
  kCString,        // paramType 24..27, text
  kCatalogID,      // paramType 10..12, value
  kSubCode,        // paramType 9, value
  kEndRecord,
  kSigned,         // paramType 4, value (as int32)
  kUnsigned,       // paramType 3, value
  kPascal,         // paramType 13, 15..18, bytes: length byte and its characters
  kUnicode,        // paramType 19..23, bytes: u16 count and its UTF-16 units
};
struct ReportLogEntry {
  ReportLogAction action = ReportLogAction::kEndRecord;
  uint16_t paramType = 0;
  uint32_t value = 0;
  uint32_t subCode = 0;
  std::string text;
  MessageBytes bytes;
};
// Whether `code` is one of the report-log codes.
bool IsReportLogCode(uint32_t code);
// Decodes a report-log message; false (with *why) when it breaks its size rule, a Pascal or
// Unicode parameter's own length runs past the bytes received, or it adds nothing.
bool DecodeReportLogMessage(uint32_t code, const uint8_t* data, size_t length, ReportLogEntry* entry,
                            std::string* why);
// Adds a decoded entry to the log.
void ApplyReportLogEntry(MessageLogClass* log, const ReportLogEntry& entry);

// 'OStP': string list and index, and at most `count` parameters, none read past the data,
// each cut to 1023 bytes; false when the header is short or the count runs past the data
// (the parameters present are still given).
struct OperationStringParams {
  uint32_t stringList = 0;
  uint32_t stringIndex = 0;
  uint32_t count = 0;
  std::vector<std::string> params;
};
bool DecodeOperationStringMessage(const uint8_t* data, size_t length, OperationStringParams* out);
