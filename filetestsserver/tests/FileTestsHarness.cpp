// The test session around a real file tests server and the application's real link.
#include "FileTestsHarness.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "RunLoop.h"
#include "RunLoopClock.h"
#include "Subprocess.h"

namespace fttest {

using namespace filetests;

// The sink passes param2 before param1, while Recorded holds param1 first, so the two change
// places here.
void Recorder::HandleProgressMessage(uint32_t code, uint32_t param2, uint32_t param1) {
  messages.push_back({code, param1, param2, {}});
}

void Recorder::HandleReportMessage(const std::vector<uint8_t>& message) {
  auto decoded = DecodeMessage(message.data(), message.size() - 2);
  Recorded r;
  r.code = kMsgRprt;
  // A report that can't be decoded is still recorded, with param1 left at 0, so it keeps its place
  // in the order of arrival.
  if (decoded) {
    r.param1 = decoded->param1;
    r.param2 = decoded->param2;
    r.report = DecodeReport(*decoded);
  }
  messages.push_back(r);
}

// Counts even a message that can't be decoded, so that WaitForDone still ends; the status -999
// then marks the failure.
void Recorder::HandleDone(const std::vector<uint8_t>& message) {
  auto decoded = DecodeMessage(message);
  ++doneCount;
  doneStatus = decoded ? static_cast<int32_t>(decoded->param1) : -999;
  messages.push_back({kMsgDone, decoded ? decoded->param1 : 0, 0, {}});
}

TmpfsDir::TmpfsDir() {
  // mkdtemp writes the final name into this array, so it must be writable.
  char pattern[] = "/dev/shm/bwft-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  mPath = pattern;
}

// With --one-file-system, rm does not descend into anything still mounted below the folder.
TmpfsDir::~TmpfsDir() { bwtest::RunCommand({"rm", "-rf", "--one-file-system", mPath}); }

ServerSession::ServerSession(const std::string& executable) {
  setenv("BRINDLEWICK_RUNTIME_DIR", (mRuntime / "run").c_str(), 1);
  mBundle = mRuntime / "Bundle";
  MakeFolders(mBundle + "/Contents/Helpers");
  if (symlink(executable.c_str(), (mBundle + "/Contents/Helpers/BrindlewickFileTestsServer").c_str()) != 0)
    throw std::runtime_error("symlink");
  SetFileTestsBundlePath(mBundle);
  // The server gets the same runtime folder as this process got from setenv above, so that both
  // use one place.
  SetFileTestsServerEnvironment({"BRINDLEWICK_RUNTIME_DIR=" + (mRuntime / "run")});
  // The recorder is set before the start, so that no early message is missed.
  SetFileTestingObject(&recorder);
  FileTestsCommInit(&link);
  // A failed start does not throw; tests check startStatus first.
  startStatus = FileTestsCommStart(&link, nullptr);
}

ServerSession::~ServerSession() {
  // The server's end is waited for while the link still watches it.
  FileTestsCommQuitAndRelease(&link);
  WaitForServerEnd(10);
  FileTestsCommDispose(&link);
  SetFileTestingObject(nullptr);
}

// The result tells only about the sending. What the server makes of the request shows up in the
// recorder, once the run loop runs.
int32_t ServerSession::Send(uint32_t code, uint32_t param1, uint32_t param2, const std::string& data) {
  FileTestsMessage message;
  message.code = code;
  message.param1 = param1;
  message.param2 = param2;
  message.data.assign(data.begin(), data.end());
  MessageBytes bytes = EncodeMessage(message);
  return MessagePortSendRequest(link.remotePort, code, &bytes, 5, 0, nullptr, nullptr);
}

// The count is a total since the session began, not a number of new messages; Clear does not reset
// it.
bool ServerSession::WaitForDone(int count, double seconds) {
  const double deadline = MonotonicSeconds() + seconds;
  while (recorder.doneCount < count && MonotonicSeconds() < deadline) {
    RunLoopRunInMode(kRunLoopDefaultMode, 0.05, false);
    if (link.serverEnded && recorder.doneCount < count) {
      // One more turn takes in a 'done' that was already waiting when the server ended.
      RunLoopRunInMode(kRunLoopDefaultMode, 0.05, false);
      break;
    }
  }
  return recorder.doneCount >= count;
}

bool ServerSession::Run(const std::string& volume, uint32_t flags, double seconds) {
  // Read before sending: after one finished run it is 1, so this run waits for a total of 2.
  const int before = recorder.doneCount;
  FileTestsMessage message;
  message.code = kMsgStrt;
  message.param2 = flags;
  message.data.assign(volume.begin(), volume.end());
  MessageBytes bytes = EncodeMessage(message);
  if (MessagePortSendRequest(link.remotePort, kMsgStrt, &bytes, 5, 0, nullptr, nullptr) != 0) return false;
  return WaitForDone(before + 1, seconds);
}

bool ServerSession::WaitForServerEnd(double seconds) {
  const double deadline = MonotonicSeconds() + seconds;
  while (!link.serverEnded && MonotonicSeconds() < deadline) RunLoopRunInMode(kRunLoopDefaultMode, 0.05, false);
  return link.serverEnded;
}

std::vector<ReadReport> ServerSession::Reports(uint32_t code) const {
  std::vector<ReadReport> out;
  for (const auto& m : recorder.messages)
    if (m.code == kMsgRprt && m.param1 == code) out.push_back(m.report);
  return out;
}

std::vector<uint32_t> ServerSession::Sequence() const {
  std::vector<uint32_t> out;
  for (const auto& m : recorder.messages) out.push_back(m.code == kMsgRprt ? m.param1 : m.code);
  return out;
}

// MNT_DETACH takes the mount out of the tree even while it is busy.
MountGuard::~MountGuard() { umount2(mTarget.c_str(), MNT_DETACH); }

// Folders that already exist are no error.
void MakeFolders(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) throw std::runtime_error("mkdir " + path);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The path needs a slash: for "/a/b.plist" this makes "/a".
  MakeFolders(path.substr(0, path.rfind('/')));
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Acts on a symbolic link itself, not its target, and replaces an existing value.
void SetAttribute(const std::string& path, const std::string& name, const std::string& value) {
  if (lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
    throw std::runtime_error("setxattr " + path);
}

}  // namespace fttest
