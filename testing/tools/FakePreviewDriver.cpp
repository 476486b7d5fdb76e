// bwfakepreviewdriver: a stand-in for the preview driver in the server's tests of its error
// paths. It speaks the driver's control port with answers the test chooses and publishes no
// media. Started as the driver is (`--server PATH`); BW_FAKE_PREVIEW_DRIVER holds its
// behaviour as comma-separated words:
//   noport        end at once without a port (a driver that never comes up)
//   version=N     answer 'VERS' with version N (500 when absent) and address space 64
//   strp=N        answer 'STRP' with the 32-bit result N (decimal or 0x hex; 0 when absent)
//   stopfail=N    answer the first N 'STOP's with 0xE00002BC
// Every start and every command is appended as one line to the file BW_FAKE_PREVIEW_DRIVER_LOG:
// "start", "VERS", "STRP flags=0x.. name=.. records=N patch=N", "STOP name=..", "TERM".
// It ends after 'TERM' or when the process that started it has gone.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
      return U32s(decoded == kIOReturnSuccess ? uint32_t(strp) : decoded, 0, false);
    }
    if (id == kPreviewStopCode) {
      Note("STOP name=" + command.stop.bsdName);
      if (stopFailures > 0) {
        --stopFailures;
        return U32s(kIOReturnError, 0, false);
      }
      return U32s(kIOReturnSuccess, 0, false);
    }
    if (id == kPreviewTerminateCode) {
      Note("TERM");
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
  return 0;
}
