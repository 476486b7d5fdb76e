// What the notifier's tests share: the daemon's texts as a small table, mail settings blocks,
// and helper programs run in the background for the length of a test.
#pragma once
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaemonNotifier.h"
#include "MailText.h"
#include "TempDir.h"

namespace notifytest {

// The table is built once, on first use, and then shared by reference. A key that is not in it
// makes Texts return nullopt, so a test that needs a new message must add its key here.
inline const std::map<std::string, std::string>& TextTable() {
  static const std::map<std::string, std::string> table = {
      {"AlertTitleStr", "Disk check"},
      {"ErrorTitleStr", "Disk check error"},
      {"DeviceName", "Disk"},
      {"UnknownModel", "unknown model"},
      {"NotAvailable", "none"},
      {"CommaSep", ", "},
      {"BootDiskDesc", "startup disk"},
      {"SmartThresholdAlert", "::1 ::2 (::3) on ::4 is failing."},
      {"DriveTempNotOKAlert", "::1 ::2 (::3) on ::4 is at ::5 F / ::6 C."},
      {"DriveSpareBlocksExhaustedAlert", "::1 ::2 (::3) on ::4 spare ::5/::6."},
      {"SmartAllOKAlert", "::1 ::2 (::3) on ::4 is fine."},
      {"BadPrefsFile", "Settings file ::1 is damaged."},
      {"GenUnexpectedError", "Unexpected error ::1."},
      {"MacInfo", "This computer:\n"},
      {"ComputerName", "Name: ::1\n"},
      {"UserName", "User: ::1\n"},
      {"MacType", "Model: ::1 (::2)\n"},
      {"MacAddr", "Address: ::1\n"},
      {"SerialNumber", "Serial: ::1\n"},
  };
  return table;
}

// The table's template of key with its markers filled in order.
inline std::optional<std::string> Texts(const std::string& key, const std::vector<std::string>& params) {
  auto it = TextTable().find(key);
  if (it == TextTable().end()) return std::nullopt;
  std::string text = it->second;
  // Nine parameters at most, because a marker is recognised by one digit: "::1" would also match
  // the start of "::10".
  for (size_t n = 0; n < params.size() && n < 9; ++n) {
    const std::string marker = "::" + std::to_string(n + 1);
    // The search resumes behind the inserted text, so a parameter that itself contains this marker
    // is not expanded again and the loop ends.
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + params[n].size())) {
      text.replace(at, marker.size(), params[n]);
    }
  }
  return text;
}

// Fills a fixed char array so that it ends in NUL: with size 4, "abcdef" becomes "abc" and a NUL.
// The size must be at least 1, since one byte is kept back.
inline void SetField(char* field, size_t size, const std::string& text) {
  memset(field, 0, size);
  memcpy(field, text.data(), std::min(text.size(), size - 1));
}

inline MailSettingsBlock MailBlock(const std::string& server, uint32_t port, const std::string& recipients,
                                   const std::string& subject = "Disk report") {
  // Value initialisation zeroes the whole block, so authentication stays off and account, password
  // and script path stay empty until UseLogin or a test sets them.
  MailSettingsBlock b{};
  b.mMailMethod = kMailMethodMailer;
  b.mAlwaysOne = 1;
  b.mUseSSL = 1;
  const std::u16string units = UTF8ToUTF16(subject);
  b.mSubjectLength = static_cast<uint32_t>(units.size());
  for (size_t i = 0; i < units.size() && i < 256; ++i) b.mSubject[i] = units[i];
  SetField(b.mSender, sizeof b.mSender, "daemon@example.org");
  SetField(b.mServer, sizeof b.mServer, server);
  SetField(b.mRecipients, sizeof b.mRecipients, recipients);
  b.mRecipientsLength = static_cast<uint32_t>(recipients.size());
  b.mPort = port;
  return b;
}

inline void UseLogin(MailSettingsBlock* b, const std::string& account, const std::string& password) {
  b->mUseAuthentication = 1;
  SetField(b->mAccount, sizeof b->mAccount, account);
  SetField(b->mPassword, sizeof b->mPassword, password);
}

// A file that is missing or cannot be opened gives an empty string, which ProcessEnds takes as a
// process that is gone.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls every 20 ms on the steady clock, so setting the system time does not stretch the wait. It
// reports that the file exists, not that its writer has finished.
inline bool WaitForFile(const std::string& path, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Whether the process ends within two seconds: gone, or a zombie left for its new parent.
inline bool ProcessEnds(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    // The program name in parentheses may itself hold spaces or parentheses, so the last ')' is
    // the one that counts. In "812 (sh) Z 1" it is at index 7 and the state letter at index 9.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A program running in a process group of its own until the test ends.
class BackgroundProgram {
 public:
  explicit BackgroundProgram(const std::vector<std::string>& argv) {
    mPid = fork();
    if (mPid == 0) {
      // Parent and child both set the group, so it exists whichever of them runs first; Stop
      // signals the group by this number.
      setpgid(0, 0);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      // Leaves without running the test program's exit handlers or flushing its copied buffers a
      // second time.
      _exit(127);
    }
    if (mPid > 0) setpgid(mPid, mPid);
  }
  ~BackgroundProgram() { Stop(); }
  // Does nothing after a failed fork or an earlier Stop. That check matters, because kill with a
  // pid of -1 would signal every process the user may signal.
  void Stop() {
    if (mPid <= 0) return;
    kill(-mPid, SIGTERM);
    kill(mPid, SIGTERM);
    int status = 0;
    waitpid(mPid, &status, 0);
    // The wait above covers the group's leader alone; this ends members that outlived SIGTERM.
    kill(-mPid, SIGKILL);
    mPid = -1;
  }
  pid_t Pid() const { return mPid; }

 private:
  pid_t mPid = -1;
};

inline std::string ToolPath(const std::string& name) {
  std::string path = BW_NOTIFY_TEST_TOOLS;
  path += '/';
  path += name;
  return path;
}

// Writes an executable shell script (mode 0700) and returns its path.
inline std::string WriteScript(const std::string& path, const std::string& body) {
  {
    // The inner block closes the file before the path is returned, since Linux refuses to execute
    // a file that is still open for writing.
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body;
  }
  chmod(path.c_str(), 0700);
  return path;
}

}  // namespace notifytest
