// Sends the process's log lines to a shared file in a private temporary folder, the way a
// program does inside an installer environment, so that a test can read what was logged.
#pragma once
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/Log.h"
#include "TempDir.h"

namespace bwtest {

inline constexpr char kInstallerEnvironment[] = "__OSINSTALL_ENVIRONMENT";

class SharedLogCapture {
 public:
  explicit SharedLogCapture(const char* tag = "LibraryTests") : mTag(tag), mPath(mDir / "shared.log") {
    if (const char* old = getenv(kInstallerEnvironment)) mOldEnvironment = old;
    setenv(kInstallerEnvironment, "1", 1);
    InitLog(tag, mPath.c_str());
  }
  ~SharedLogCapture() {
    if (mOldEnvironment) {
      setenv(kInstallerEnvironment, mOldEnvironment->c_str(), 1);
    } else {
      unsetenv(kInstallerEnvironment);
    }
    gLogToSharedFile = false;
  }
  SharedLogCapture(const SharedLogCapture&) = delete;
  SharedLogCapture& operator=(const SharedLogCapture&) = delete;

  const std::string& Path() const { return mPath; }
  const TempDir& Dir() const { return mDir; }

  // The whole file, empty when nothing was written.
  std::string Text() const {
    try {
      return ReadFileBytes(mPath);
    } catch (...) {
      return {};
    }
  }

  // Each line's message: what follows "<tag>: ", without the newline.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    std::istringstream in(Text());
    std::string line;
    const std::string marker = mTag + ": ";
    while (std::getline(in, line)) {
      size_t at = line.find(marker);
      messages.push_back(at == std::string::npos ? line : line.substr(at + marker.size()));
    }
    return messages;
  }

 private:
  std::string mTag;
  TempDir mDir;
  std::string mPath;
  std::optional<std::string> mOldEnvironment;
};

}  // namespace bwtest
