// The application's end of the link to the file tests server: its receiving port, starting
// the server (as root by fork and execve; as a user through the privileged launcher),
// connecting to the server's port, the keep-alive ping, the requests 'strt', 'stop' and
// 'quit', and the callback that hands the server's messages to the running file tests
// operation. One link serves the application and every test. The link serves and trusts
// only the server process it started, which it watches through a pidfd.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MessagePort.h"

class ProcessExitSource;

// Link statuses.
constexpr int32_t kFTLinkNotConnected = 22;
constexpr int32_t kFTLinkParamErr = -50;
constexpr int32_t kFTLinkFileNotFound = -43;
constexpr int32_t kFTLinkMemFull = -108;
constexpr int32_t kFTLinkForkFailed = 2975;
constexpr int32_t kFTLinkServerKilled = 2977;
constexpr int32_t kFTLinkBadKeepAlive = 2978;
constexpr int32_t kFTLinkNoExecutable = 2980;
constexpr int32_t kFTLinkNoConnection = 2981;
constexpr int32_t kFTLinkLocalPort = 2984;
constexpr int32_t kFTLinkDataObject = 2989;
constexpr int32_t kFTLinkCannotQuitOld = 2990;

struct PlixFileTestsComm {
  int32_t pid = 0;          // a server found before a relaunch (reset to 0 afterwards)
  uint32_t reserved0 = 0;
  MessagePortRef remotePort;  // the server's
  uint8_t connected = 0;
  MessagePortRef localPort;   // the application's
  uint8_t reserved1 = 0;
  uint8_t shouldFree = 0;
  uint8_t reserved2 = 0;
  uint8_t alertUp = 0;
  // The server this link started, watched through a pidfd.
  int32_t serverPid = 0;
  std::shared_ptr<ProcessExitSource> serverWatch;
  bool serverEnded = false;
  int serverExitStatus = -1;
};

// The running file tests operation as the link hands it the server's messages.
class FileTestsMessageSink {
 public:
  virtual ~FileTestsMessageSink() = default;
  virtual void HandleProgressMessage(uint32_t code, uint32_t param2, uint32_t param1) = 0;
  // The whole message, copied into a buffer two zero bytes longer.
  virtual void HandleReportMessage(const std::vector<uint8_t>& message) = 0;
  virtual void HandleDone(const std::vector<uint8_t>& message) = 0;
};
// The running operation (none: the server's messages are dropped).
void SetFileTestingObject(FileTestsMessageSink* sink);
FileTestsMessageSink* FileTestingObject();

// Authorization for a user's start; the launcher that uses it is the privileged launcher's
// (it execs the server in place with the same arguments). Without a launcher a user start
// fails with -50.
struct FileTestsAuthorization {};
using FileTestsUserLauncher =
    std::function<int32_t(const FileTestsAuthorization& authorization, const std::string& executable,
                          const std::vector<std::string>& arguments, int32_t* serverPid)>;
void SetFileTestsUserLauncher(FileTestsUserLauncher launcher);

// Where the server is looked for: "<bundle>/Contents/Helpers/BrindlewickFileTestsServer",
// then beside the application's own program, then as a resource of the bundle.
void SetFileTestsBundlePath(const std::string& bundlePath);
// The environment the server is started with: empty in the application; tests give it
// the runtime folder of their ports.
void SetFileTestsServerEnvironment(const std::vector<std::string>& environment);

void FileTestsCommInit(PlixFileTestsComm* link);
int32_t LocateFileTestsServerExecutable(char* buffer /* 1024 bytes */);
int32_t FindFileTestsServerExecutable(char* buffer);
int32_t FileTestsCommStart(PlixFileTestsComm* link, const FileTestsAuthorization* authorization);
int32_t FileTestsCommCreateLocalPort(PlixFileTestsComm* link);
int32_t FileTestsCommRelaunchServer(PlixFileTestsComm* link, const FileTestsAuthorization* authorization);
int32_t LaunchFileTestsServer(PlixFileTestsComm* link, const FileTestsAuthorization* authorization);
int32_t FileTestsCommConnect(PlixFileTestsComm* link);
bool FileTestsCommPing(int32_t* pid, int32_t* error);
bool FindFileTestsServerProcess(int32_t* out, int32_t* pid);
int32_t FileTestsCommStartTests(PlixFileTestsComm* link, const char* volumePath, bool repairPermissions,
                                bool checkFiles, bool isOS10_5OrLater);
int32_t FileTestsCommStop(PlixFileTestsComm* link, bool* sent);
int32_t FileTestsCommQuit(PlixFileTestsComm* link);
int32_t FileTestsCommQuitAndRelease(PlixFileTestsComm* link);
void FileTestsCommDispose(PlixFileTestsComm* link);
int32_t MapFileTestsError(int32_t status);
// The receiving port's callback.
std::optional<MessageBytes> FileTestsCommCallback(uint32_t code, const MessageBytes& data);
// The flags of a 'strt' for the application's choices.
uint32_t FileTestsFlagsFor(bool repairPermissions, bool checkFiles, bool isOS10_5OrLater);
