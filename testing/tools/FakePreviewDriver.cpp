// bwfakepreviewdriver: a stand-in for the preview driver in the server's tests of its error
// paths. It speaks the driver's control port with answers the test chooses and publishes no
// media. Started as the driver is (`--server PATH`); BW_FAKE_PREVIEW_DRIVER holds its
// behaviour as comma-separated words:
//   noport        end at once without a port (a driver that never comes up)
//   version=N     answer 'VERS' with version N (500 when absent) and address space 64
//   strp=N        answer 'STRP' with the 32-bit result N (decimal or 0x hex; 0 when absent)
//   stopfail=N    answer the first N 'STOP's with 0xE00002BC
//   publish       on an accepted 'STRP', publish a "Preview Disk" that reads as a copy of the
//                 original (not composed from the map): the file
//                 <runtime>/preview/<original>/Preview Disk on a read-only loop device, taken
//                 down again by a successful 'STOP'; 'TERM' while it stands answers 0xE00002D5
// Every start and every command is appended as one line to the file BW_FAKE_PREVIEW_DRIVER_LOG:
// "start", "VERS", "STRP flags=0x.. name=.. records=N patch=N", "STOP name=..", "TERM".
// It ends after 'TERM' or when the process that started it has gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "LoopDevices.h"
#include "MessagePort.h"
#include "RunLoop.h"
#include "protocol/PreviewCommands.h"

namespace {

std::string gLogPath;

void Note(const std::string& line) {
  if (gLogPath.empty()) return;
  if (FILE* f = fopen(gLogPath.c_str(), "a")) {
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
  }
}

bool HasWord(const std::string& behaviour, const std::string& word, unsigned long* value) {
  size_t at = 0;
  while (at <= behaviour.size()) {
    size_t end = behaviour.find(',', at);
    if (end == std::string::npos) end = behaviour.size();
    const std::string item = behaviour.substr(at, end - at);
    if (item == word) return true;
    if (item.compare(0, word.size() + 1, word + "=") == 0) {
      if (value) *value = strtoul(item.c_str() + word.size() + 1, nullptr, 0);
      return true;
    }
    at = end + 1;
  }
  return false;
}

MessageBytes U32s(uint32_t a, uint32_t b, bool two) {
  MessageBytes out(two ? 8 : 4);
  memcpy(out.data(), &a, 4);
  if (two) memcpy(out.data() + 4, &b, 4);
  return out;
}

// A copy of /dev/<name> at path; false when it cannot be made.
bool CopyDevice(const std::string& name, const std::string& path) {
  const int in = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  char buffer[1 << 16];
  while (ok) {
    const ssize_t got = read(in, buffer, sizeof buffer);
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    ok = write(out, buffer, size_t(got)) == got;
  }
  close(in);
  if (out >= 0) close(out);
  return ok;
}

struct Published {
  std::string folder;
  std::string file;
  std::unique_ptr<LoopAttachment> loop;
};

}  // namespace

int main(int, char**) {
  const char* logPath = getenv("BW_FAKE_PREVIEW_DRIVER_LOG");
  if (logPath) gLogPath = logPath;
  const char* text = getenv("BW_FAKE_PREVIEW_DRIVER");
  const std::string behaviour = text ? text : "";
  Note("start");
  if (HasWord(behaviour, "noport", nullptr)) return 1;
  unsigned long version = 500, strp = 0, stopFailures = 0;
  HasWord(behaviour, "version", &version);
  HasWord(behaviour, "strp", &strp);
  HasWord(behaviour, "stopfail", &stopFailures);
  const bool publish = HasWord(behaviour, "publish", nullptr);
  std::map<std::string, Published> published;
  const pid_t parent = getppid();
  bool terminated = false;
  auto callBack = [&](const MessagePortRef&, uint32_t id, const MessageBytes& data) -> std::optional<MessageBytes> {
    if (id == 0x56455253) {  // 'VERS'
      Note("VERS");
      return U32s(uint32_t(version), 64, true);
    }
    DecodedPreviewCommand command;
    const PreviewResult decoded = DecodePreviewCommand(data.data(), data.size(), &command);
    if (id == kPreviewStartCode) {
      char line[400];
      snprintf(line, sizeof line, "STRP flags=0x%x name=%s records=%zu patch=%llu", command.start.flags,
               command.start.bsdName.c_str(), command.start.map.size(),
               static_cast<unsigned long long>(command.start.previewPatchOffset));
      Note(decoded == kIOReturnSuccess ? line : "STRP undecodable");
      const uint32_t result = decoded == kIOReturnSuccess ? uint32_t(strp) : decoded;
      const std::string name = command.start.bsdName;
      if (result == kIOReturnSuccess && publish && !published.count(name)) {
        Published p;
        const std::string root = MessagePortRuntimeFolder() + "/preview";
        p.folder = root + "/" + name;
        p.file = p.folder + "/Preview Disk";
        mkdir(root.c_str(), 0700);
        mkdir(p.folder.c_str(), 0700);
        p.loop = std::make_unique<LoopAttachment>();
        if (!CopyDevice(name, p.file) || p.loop->Attach(p.file, true) != 0) return U32s(kIOReturnError, 0, false);
        Note("published " + p.loop->Name());
        published[name] = std::move(p);
      }
      return U32s(result, 0, false);
    }
    if (id == kPreviewStopCode) {
      Note("STOP name=" + command.stop.bsdName);
      if (stopFailures > 0) {
        --stopFailures;
        return U32s(kIOReturnError, 0, false);
      }
      auto it = published.find(command.stop.bsdName);
      if (it != published.end()) {
        it->second.loop->Detach();
        unlink(it->second.file.c_str());
        rmdir(it->second.folder.c_str());
        published.erase(it);
      }
      return U32s(kIOReturnSuccess, 0, false);
    }
    if (id == kPreviewTerminateCode) {
      Note("TERM");
      if (!published.empty()) return U32s(0xE00002D5, 0, false);
      terminated = true;
      RunLoop::Current().Stop();
      return U32s(kIOReturnSuccess, 0, false);
    }
    return U32s(kIOReturnBadArgument, 0, false);
  };
  bool taken = false;
  MessagePortRef port = MessagePortCreateLocal(
      "com_zarvex_PreviewController", callBack, [](const MessagePortPeer& peer) { return peer.uid == 0; }, &taken);
  if (!port) return 2;
  MessagePortScheduleWithRunLoop(port, RunLoop::Current(), kRunLoopDefaultMode);
  while (!terminated && getppid() == parent) RunLoopRunInMode(kRunLoopDefaultMode, 0.2, false);
  MessagePortInvalidate(port);
  for (auto& [name, p] : published) {
    p.loop->Detach();
    unlink(p.file.c_str());
    rmdir(p.folder.c_str());
  }
  return 0;
}
