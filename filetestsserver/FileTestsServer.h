// The file tests server: one FTToolClass owns the two ports (its request port and the
// application's), handles each request in the port callback on the one thread's run loop,
// and runs a whole test (folder walk, system links, permissions run) inside the 'strt'
// callback, turning the run loop after each entry so that 'ack2', 'stop', 'quit', 'sfct'
// and 'sfdt' are handled meanwhile. It serves only the process that started it, watches
// that process through a pidfd, and quits when asked, on a termination signal, or when its
// parent has gone while it is idle.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "FolderDescriptors.h"
#include "core/UTF8Text.h"
#include "MessagePort.h"
#include "ParentPortFolder.h"
#include "protocol/FileTestsProtocol.h"

class FolderReader;
struct FolderReaderItem;
struct CatalogFacts;
class ProcessExitSource;
class SignalSource;
class PipedChild;
class ResourceBytes;

// The system's disk utility: the only program the permissions run starts.
inline constexpr char kPermissionsToolPath[] = "/usr/sbin/diskutil";

struct FileTestsServerOptions {
  // The program the permissions run starts; a test build names a stand-in.
  std::string permissionsToolPath = kPermissionsToolPath;
};

// The path functions the tests share.
std::string AppendPathComponent(const std::string& path, const std::string& name);
bool StripPathPrefix(const std::string& prefix, std::string* path, bool dropSlash);
std::string GetLastPathComponent(const std::string& path);
void RemoveLastPathComponent(std::string* path);
// A path or name as the log shows it: bytes that are not UTF-8 as U+FFFD, controls escaped.
std::string LogPath(const std::string& text);
bool IsPropertyListName(const std::string& name);
bool IsResourceFileName(const std::string& name);
// A folder name whose extension marks a package.
bool HasPackageExtension(const std::string& name);

class FTToolClass {
 public:
  explicit FTToolClass(FileTestsServerOptions options = {});
  virtual ~FTToolClass();
  FTToolClass(const FTToolClass&) = delete;
  FTToolClass& operator=(const FTToolClass&) = delete;

  // Records the parent, sets up signals and the parent watch, creates the request port and
  // connects to the application's. 0, 13100 or 13101.
  int32_t Init();
  // The main loop: 10-second turns until quit. 0.
  int32_t Run();
  // The exit status a fatal signal asked for (0 when none).
  int ExitStatus() const { return mExitStatus; }

  // The request dispatch: the reply (nothing: the status word of *status goes back).
  std::optional<MessageBytes> HandleMessage(uint32_t code, const MessageBytes& data, int32_t* status);

  // Senders.
  int32_t SendMessage(uint32_t code, uint32_t param1, uint32_t param2, const MessageBytes& data = {});
  int32_t SendProgress(uint64_t done, uint64_t total);
  int32_t SendReport(const filetests::Report& report);
  void SendSampleReports(const std::string& folder);

  int32_t RunTests(const std::string& volumePath, uint32_t flags);

  uint64_t ItemThreshold() const { return mItemThreshold; }
  int32_t DepthThreshold() const { return mDepthThreshold; }

 private:
  struct WalkLevel;
  bool IsServedPeer(const MessagePortPeer& peer);
  void InstallSignalHandling();
  void HandleSignal(int signalNumber);
  void OnParentExit();
  void TurnRunLoop();

  // The walk (one folder level after the other, by descriptor).
  int32_t WalkVolume(Descriptor root, uint32_t flags);
  int32_t EnterFolder(std::vector<WalkLevel>& levels, const std::string& name, uint32_t flags, bool* entered);
  int32_t LeaveFolder(std::vector<WalkLevel>& levels);
  int ReopenLevel(std::vector<WalkLevel>& levels, size_t index);
  void AfterEntry(WalkLevel& level, uint32_t flags, int32_t* status);
  void HandleFileEntry(std::vector<WalkLevel>& levels, const FolderEntry& entry, uint32_t flags);
  bool IsMountPointToSkip(const std::string& name, size_t fullLength);
  bool IsPackageFolder(int folderFd, uint64_t device, uint64_t inode, const std::string& name);
  // The catalog of the volume being walked when it is an HFS or HFS Plus volume mounted from a
  // block device: forks, Finder information and compression come from its records there.
  // 0 when it is open or the volume is of another kind; else the failure.
  int32_t OpenVolumeCatalog(int rootFd);
  // The catalog record of an item of the walked volume; false when there is no catalog for its
  // device or the record cannot be read (logged).
  bool CatalogItem(uint64_t device, uint64_t inode, const std::string& name, FolderReaderItem* item);
  // The same for an entry of the folder being walked, from one listing of the folder's records.
  bool CatalogFactsOf(WalkLevel& level, uint64_t inode, const std::string& name, CatalogFacts* facts);
  std::string RelativeParent(const std::string& fullPathOfFolder) const;
  int32_t CheckResourceItem(int folderFd, const std::string& fullPath, ResourceBytes& bytes, uint32_t kind,
                            uint32_t nodeID);

  // The system links and the permissions run.
  uint16_t CheckSystemLinks(const std::string& volumePath);
  int32_t RunPermissionsTool(const std::string& volumePath, bool repair);
  bool HasSystemVersionPlist(const std::string& volumePath);

  void ResetRunState();

  FileTestsServerOptions mOptions;
  // The parent's port folder, which both ports are in.
  OwnedPortFolder mPortFolder;
  MessagePortRef mLocalPort;
  MessagePortRef mRemotePort;
  std::shared_ptr<ProcessExitSource> mParentWatch;
  std::shared_ptr<SignalSource> mSignals;
  bool mFaultHandlerInstalled = false;

  bool mQuitRequested = false;
  bool mParentGone = false;
  int mExitStatus = 0;
  std::string mVolumePath;
  std::string mCurrentPath;
  int32_t mDepth = -1;
  int32_t mMaxDepth = -1;
  uint32_t mProgressStep = 1;
  uint32_t mLastPercent = 0;
  bool mCancelRequested = false;
  double mLastTurnTime = -1;  // when the walk last turned the run loop (monotonic seconds)
  int32_t mPackageDepth = 0;
  uint64_t mItemTotal = 0;
  uint64_t mItemsVisited = 0;
  uint64_t mRsrcFileCount = 0;
  uint64_t mForkCount = 0;
  uint64_t mPlistCount = 0;
  uint64_t mItemThreshold = 100000;
  int32_t mDepthThreshold = 100;
  PipedChild* mChild = nullptr;  // the disk utility while it runs
  std::unique_ptr<FolderReader> mCatalog;  // while a walk of an HFS volume on a device runs
  uint64_t mCatalogDevice = 0;
  bool mUseCNIDSet = false;
  bool mBusy = false;
  int32_t mParentPid = 0;
  uint64_t mFailedSends = 0;

  // Folders walked once (device, inode) and the folders of the current path.
  std::set<std::pair<uint64_t, uint64_t>> mHardLinkedFolders;
  std::set<std::pair<uint64_t, uint64_t>> mPathFolders;
  std::vector<std::string> mMountPoints;
  std::unordered_set<size_t> mMountPointLengths;
  double mMountTableTime = -1;
};

// The program: logs, runs the server and returns its exit status.
int FileTestsServerMain(const FileTestsServerOptions& options);
