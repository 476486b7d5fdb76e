#include "SmtpSink.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace bwtest {

namespace {

// The server: the system chooses the port, written to <folder>/port once it listens; every mail
// saved atomically as <folder>/mail.<n>; SIGTERM ends it.
constexpr char kSinkScript[] = R"PY(
import asyncio, os, signal, sys
from aiosmtpd.smtp import SMTP

class Sink:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.split("@")[0].startswith("refused"):
            return "550 5.1.1 Recipient refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.folder, "mail.%d" % self.count)
        with open(path + ".tmp", "wb") as f:
            f.write(("X-Envelope-From: %s\r\n" % envelope.mail_from).encode())
            f.write(("X-Envelope-To: %s\r\n" % ",".join(envelope.rcpt_tos)).encode())
            f.write(envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 OK"

async def main(folder):
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    server = await loop.create_server(lambda: SMTP(Sink(folder), hostname="localhost"), "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write("%d\n" % port)
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    await stop
    server.close()

asyncio.run(main(sys.argv[1]))
)PY";

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string DecodeBase64(const std::string& text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

}  // namespace

SmtpSink::SmtpSink(const std::string& folder, double startSeconds) : mFolder(folder) {
  mkdir(mFolder.c_str(), 0700);
  const std::string script = mFolder + "/smtp_sink.py";
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << kSinkScript;
    if (!out) {
      mError = "the server script could not be written to " + script;
      return;
    }
  }
  // Debian's python3-aiosmtpd belongs to the system's Python, not to one found first in PATH.
  const char* python = "/usr/bin/python3";
  const std::string log = mFolder + "/server.log";
  mPid = fork();
  if (mPid == 0) {
    setpgid(0, 0);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execl(python, python, script.c_str(), mFolder.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (mPid < 0) {
    mError = "the server could not be started";
    return;
  }
  setpgid(mPid, mPid);
  const std::string portFile = mFolder + "/port";
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(startSeconds);
  while (std::chrono::steady_clock::now() < end) {
    if (Exists(portFile)) {
      mPort = std::atoi(ReadWhole(portFile).c_str());
      if (mPort > 0 && mPort < 65536) return;
      mPort = 0;
      break;
    }
    int status = 0;
    if (waitpid(mPid, &status, WNOHANG) == mPid) {
      mPid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  mError = "the SMTP server did not start (is python3-aiosmtpd installed?): " + ReadWhole(log);
}

SmtpSink::~SmtpSink() {
  if (mPid <= 0) return;
  kill(-mPid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (waitpid(mPid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(-mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> SmtpSink::Mails() const {
  std::vector<std::string> mails;
  for (int n = 1;; ++n) {
    const std::string path = mFolder + "/mail." + std::to_string(n);
    if (!Exists(path)) break;
    mails.push_back(ReadWhole(path));
  }
  return mails;
}

bool SmtpSink::WaitForMails(size_t count, double seconds) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (Mails().size() < count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

ReceivedMail SplitReceivedMail(const std::string& whole) {
  const size_t split = whole.find("\r\n\r\n");
  if (split == std::string::npos) return {whole, ""};
  ReceivedMail mail{whole.substr(0, split + 2), whole.substr(split + 4)};
  if (mail.headers.find("Content-Transfer-Encoding: base64") != std::string::npos)
    mail.body = DecodeBase64(mail.body);
  return mail;
}

}  // namespace bwtest
