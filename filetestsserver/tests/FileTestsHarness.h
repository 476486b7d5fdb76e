// A file tests server started through the application's link, as the application starts
// it (fork and execve, empty environment apart from the runtime folder of the test's own
// ports), and the messages it sends, recorded in order.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "PlixFileTestsComm.h"
#include "protocol/FileTestsProtocol.h"

namespace fttest {

struct Recorded {
  uint32_t code = 0;
  uint32_t param1 = 0, param2 = 0;
  filetests::ReadReport report;  // for 'rprt'
};

class Recorder final : public FileTestsMessageSink {
 public:
  void HandleProgressMessage(uint32_t code, uint32_t param2, uint32_t param1) override;
  void HandleReportMessage(const std::vector<uint8_t>& message) override;
  void HandleDone(const std::vector<uint8_t>& message) override;
  std::vector<Recorded> messages;
  int doneCount = 0;
  int32_t doneStatus = 0;
};

// A tmpfs folder removed with all it holds.
class TmpfsDir {
 public:
  TmpfsDir();
  ~TmpfsDir();
  const std::string& Path() const { return mPath; }
  std::string operator/(const std::string& name) const { return mPath + "/" + name; }

 private:
  std::string mPath;
};

class ServerSession {
 public:
  explicit ServerSession(const std::string& executable);
  ~ServerSession();
  int32_t startStatus = -1;
  PlixFileTestsComm link;
  Recorder recorder;
  const std::string& RuntimeFolder() const { return mRuntime.Path(); }

  // Sends 'strt' with these flags and waits for 'done'; false on time-out.
  bool Run(const std::string& volume, uint32_t flags, double seconds = 60);
  // Sends any request as a FileTestsMessage (one way).
  int32_t Send(uint32_t code, uint32_t param1, uint32_t param2, const std::string& data);
  bool WaitForDone(int count, double seconds);
  bool WaitForServerEnd(double seconds);
  std::vector<filetests::ReadReport> Reports(uint32_t code) const;
  // The codes of the messages since the last Clear ('rprt' as its report code).
  std::vector<uint32_t> Sequence() const;
  void Clear() { recorder.messages.clear(); }

 private:
  TmpfsDir mRuntime;
  std::string mBundle;
};

// Detaches a mount when it goes, also when a test ends early.
class MountGuard {
 public:
  explicit MountGuard(std::string target) : mTarget(std::move(target)) {}
  ~MountGuard();
  MountGuard(const MountGuard&) = delete;
  MountGuard& operator=(const MountGuard&) = delete;

 private:
  std::string mTarget;
};

// Writes a file, makes folders as needed.
void WriteFile(const std::string& path, const std::string& bytes);
void MakeFolders(const std::string& path);
void SetAttribute(const std::string& path, const std::string& name, const std::string& value);

}  // namespace fttest
