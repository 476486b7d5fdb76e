// bwclient: plays the application's side of the link to the rebuild server. It creates the
// application's receiving port, starts the server, answers 'pATH' with a bundle folder and
// 'ACK2' with the keep-alive answer, sends the requests named on its command line in order
// and prints every reply and every message of the server as one line. It exits 0 when every
// reply and step result carried status 0 and the server exited 0.
//
//   bwclient [--server PATH] [--bundle PATH] [--timeout SECONDS] [--save CODE PATH] CODE [field=value ...] ...
//
// --save writes the data of the last message of that code the server sent into the file at
// PATH, so that a test can look at a record's bytes.
//
// --pause-before CODE PATH: before the first request of that code is sent, the client makes
// the file PATH.paused and waits (serving the link) until PATH exists, so that a test can
// change the disk between two steps.
//
// A CODE is a four-character request code ("RebS"); the field=value arguments after it set
// fields of its record by name ("mDeviceName=loop3"). Requests without a record take
// "u8=N", "u32=N" or "text=STRING" values, appended in order; 'RTlW' takes its tool's path and
// each argument as "arg=STRING". Any field of a record also
// takes "hex:BYTES" (its bytes, zero-filled behind them) or "@CODE:OFFSET": the field's size
// in bytes taken, when the request is sent, from the last message of that code the server
// sent, at that offset ("mVolumeHeader=@VIB2:0" passes on the header 'VIB2' returned). When
// no 'QUIT' is named, one is sent at the end so that the server ends.
//
//   bwclient rebuild TARGET [--examine] [--force] [--server PATH]
//
// holds a whole rebuild as the application does (see rebuild/RebuildCommand.h). In both forms
// --server names the server program to start instead of BrindlewickRebuildServer (tests and
// benchmarks use bwhurriedserver, whose clock does not wait out the steps' minimum times).
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PlixServerComm.h"
#include "FileAccess.h"
#include "ProcessSelf.h"
#include "core/ByteOrder.h"
#include "protocol/ProgressMessages.h"
#include "RebuildCommand.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "protocol/ServerProtocol.h"

#ifndef BW_REBUILD_SERVER_PATH
#define BW_REBUILD_SERVER_PATH ""
#endif
#ifndef BW_TEST_BUNDLE_DIR
#define BW_TEST_BUNDLE_DIR ""
#endif

namespace {

// A field filled from an earlier message of the server when the request is sent.
struct DeferredField {
  size_t offset = 0;
  size_t size = 0;
  uint32_t sourceCode = 0;
  size_t sourceOffset = 0;
};

struct Request {
  uint32_t code = 0;
  MessageBytes payload;
  std::vector<DeferredField> deferred;
};

void Usage() {
  fprintf(stderr,
          "usage: bwclient [--server PATH] [--bundle PATH] [--timeout SECONDS] [--save CODE PATH] "
          "[--pause-before CODE PATH] CODE "
          "[field=value ...] ...\n");
}

// The status a reply or result carries: a 4-byte status, the RSError of a record, or the
// keep-alive answer. False when it carries none that can be read.
bool StatusOf(uint32_t code, const MessageBytes& data, int32_t* status) {
  if (code == kMsgACK2) {
    *status = IsKeepAliveAnswer(data) ? 0 : -1;
    return true;
  }
  if (DecodeStatus(data, status)) return true;
  const RecordLayout* layout = FindServerMessageLayout(code, data.size());
  if (!layout) return false;
  for (size_t i = 0; i < layout->fieldCount; ++i) {
    const char* name = layout->fields[i].name;
    if (strcmp(name, "mPrivateErr") == 0 || strcmp(name, "mResult.mPrivateErr") == 0 ||
        (layout->fields[i].kind == FieldKind::kSigned && (strcmp(name, "mResult") == 0 || strcmp(name, "mStatus") == 0))) {
      *status = static_cast<int32_t>(LoadU32(data.data() + layout->fields[i].offset));
      return true;
    }
  }
  return false;
}

// An 'RTlW' string ("arg=/bin/kill", then each argument): the u32 count at the start of the
// payload goes up by one, and the string follows with its u16 length and terminator.
bool AppendToolString(MessageBytes* payload, const std::string& value) {
  if (value.size() + 1 > 0xFFFF || value.find('\0') != std::string::npos) return false;
  if (payload->empty()) payload->assign(4, 0);
  StoreU32(payload->data(), LoadU32(payload->data()) + 1);
  uint8_t length[2];
  StoreU16(length, static_cast<uint16_t>(value.size() + 1));
  payload->insert(payload->end(), length, length + 2);
  payload->insert(payload->end(), value.begin(), value.end());
  payload->push_back(0);
  return true;
}

bool AppendRawValue(MessageBytes* payload, const std::string& field, const std::string& value) {
  char* end = nullptr;
  errno = 0;
  if (field == "text") {
    payload->insert(payload->end(), value.begin(), value.end());
    payload->push_back(0);
    return true;
  }
  unsigned long long v = strtoull(value.c_str(), &end, 0);
  if (errno != 0 || !end || *end != '\0' || value.empty()) return false;
  if (field == "u8" && v <= 0xFF) {
    payload->push_back(static_cast<uint8_t>(v));
    return true;
  }
  if (field == "u32" && v <= 0xFFFFFFFFull) {
    uint8_t bytes[4];
    StoreU32(bytes, static_cast<uint32_t>(v));
    payload->insert(payload->end(), bytes, bytes + 4);
    return true;
  }
  return false;
}

const RecordField* FindField(const RecordLayout& layout, const std::string& name) {
  for (size_t i = 0; i < layout.fieldCount; ++i)
    if (name == layout.fields[i].name) return &layout.fields[i];
  return nullptr;
}

bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    unsigned long v = strtoul(pair, &end, 16);
    if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])) ||
        *end != '\0')
      return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// "hex:BYTES" and "@CODE:OFFSET" values of a record's field; false when the value is neither
// (*handled false) or does not fit (*handled true).
bool SetFieldBytes(const RecordLayout& layout, Request* request, const std::string& name, const std::string& value,
                   bool* handled) {
  *handled = false;
  const bool hex = value.rfind("hex:", 0) == 0;
  const bool earlier = !value.empty() && value[0] == '@';
  if (!hex && !earlier) return false;
  *handled = true;
  const RecordField* field = FindField(layout, name);
  if (!field || request->payload.size() != layout.size) return false;
  if (hex) {
    std::vector<uint8_t> bytes;
    if (!ParseHexBytes(value.substr(4), &bytes) || bytes.size() > field->size) return false;
    memset(request->payload.data() + field->offset, 0, field->size);
    if (!bytes.empty()) memcpy(request->payload.data() + field->offset, bytes.data(), bytes.size());
    return true;
  }
  const size_t colon = value.find(':');
  DeferredField deferred;
  if (colon == std::string::npos || !CodeFromString(value.substr(1, colon - 1), &deferred.sourceCode)) return false;
  char* end = nullptr;
  errno = 0;
  const std::string offsetText = value.substr(colon + 1);
  const unsigned long long offset = strtoull(offsetText.c_str(), &end, 0);
  if (offsetText.empty() || errno != 0 || *end != '\0') return false;
  deferred.offset = field->offset;
  deferred.size = field->size;
  deferred.sourceOffset = static_cast<size_t>(offset);
  request->deferred.push_back(deferred);
  return true;
}

// Fills the deferred fields from the last message of each one's code; false when one has none.
bool FillDeferredFields(const std::vector<ServerCommMessage>& messages, Request* request) {
  bool ok = true;
  for (const DeferredField& d : request->deferred) {
    const ServerCommMessage* last = nullptr;
    for (const auto& m : messages)
      if (m.code == d.sourceCode) last = &m;
    if (!last || d.sourceOffset > last->data.size() || last->data.size() - d.sourceOffset < d.size) {
      printf("missing-source %s\n", CodeToString(d.sourceCode).c_str());
      ok = false;
      continue;
    }
    memcpy(request->payload.data() + d.offset, last->data.data() + d.sourceOffset, d.size);
  }
  return ok;
}

// The record a request starts from: zeros, and for 'RebS' the bundle's paths as the
// application fills them.
MessageBytes DefaultPayload(uint32_t code, const std::string& bundle) {
  const RequestInfo* info = FindRequestInfo(code);
  if (!info || !info->payload) return {};
  MessageBytes payload(info->payload->size, 0);
  if (code == kMsgRebS) {
    SetWireField(*info->payload, &payload, "mAppBundlePath", bundle);
    SetWireField(*info->payload, &payload, "mKextFolder", bundle + "/Contents/PlugIns/");
  }
  return payload;
}

}  // namespace

int main(int argc, char** argv) {
  std::string serverPath = BW_REBUILD_SERVER_PATH;
  std::string bundle = BW_TEST_BUNDLE_DIR;
  if (argc >= 2 && strcmp(argv[1], "rebuild") == 0) return RunRebuildCommand(argc - 2, argv + 2, serverPath, bundle);
  double timeout = 600;
  std::vector<std::string> words;
  std::vector<std::pair<uint32_t, std::string>> saves;
  uint32_t pauseCode = 0;
  std::string pausePath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--pause-before" && i + 2 < argc) {
      if (!CodeFromString(argv[i + 1], &pauseCode)) {
        fprintf(stderr, "bwclient: not a four-character code: %s\n", argv[i + 1]);
        return 2;
      }
      pausePath = argv[i + 2];
      i += 2;
    } else if (a == "--save" && i + 2 < argc) {
      uint32_t code = 0;
      if (!CodeFromString(argv[i + 1], &code)) {
        fprintf(stderr, "bwclient: not a four-character code: %s\n", argv[i + 1]);
        return 2;
      }
      saves.push_back({code, argv[i + 2]});
      i += 2;
    } else if ((a == "--server" || a == "--bundle" || a == "--timeout") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--server") serverPath = v;
      if (a == "--bundle") bundle = v;
      if (a == "--timeout") timeout = atof(v.c_str());
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else {
      words.push_back(a);
    }
  }

  std::vector<Request> requests;
  for (const auto& w : words) {
    size_t eq = w.find('=');
    if (eq == std::string::npos) {
      Request r;
      if (!CodeFromString(w, &r.code)) {
        fprintf(stderr, "bwclient: not a four-character code: %s\n", w.c_str());
        return 2;
      }
      r.payload = DefaultPayload(r.code, bundle);
      requests.push_back(std::move(r));
      continue;
    }
    if (requests.empty()) {
      fprintf(stderr, "bwclient: a field before any code: %s\n", w.c_str());
      return 2;
    }
    Request& r = requests.back();
    std::string field = w.substr(0, eq), value = w.substr(eq + 1);
    const RequestInfo* info = FindRequestInfo(r.code);
    bool handled = false;
    bool ok = false;
    if (info && info->payload) {
      ok = SetFieldBytes(*info->payload, &r, field, value, &handled);
      if (!handled) ok = SetWireField(*info->payload, &r.payload, field, value);
    } else if (r.code == kMsgRTlW && field == "arg") {
      ok = AppendToolString(&r.payload, value);
    } else {
      ok = AppendRawValue(&r.payload, field, value);
    }
    if (!ok) {
      fprintf(stderr, "bwclient: cannot set %s of %s\n", w.c_str(), CodeToString(r.code).c_str());
      return 2;
    }
  }
  bool quitNamed = false;
  for (const auto& r : requests) quitNamed = quitNamed || r.code == kMsgQUIT;
  if (!quitNamed) requests.push_back({kMsgQUIT, {}, {}});

  if (!RunsAsRoot()) fprintf(stderr, "bwclient: warning: not running as root; the server needs root\n");
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // Every message of the server is printed and kept (for the deferred fields, the waits for
  // step results and the saved messages).
  std::vector<ServerCommMessage> messages;
  std::vector<bool> taken;
  ServerCommOptions options;
  options.serverPath = serverPath;
  options.bundlePath = bundle;
  options.inheritEnvironment = true;
  options.observer = [&](const ServerCommMessage& m) {
    messages.push_back(m);
    taken.push_back(false);
    printf("message %s\n", DescribeServerMessage(m.code, m.data).c_str());
  };
  PlixServerComm link;
  ServerCommInit(&link, nullptr, options);
  struct Dispose {
    PlixServerComm* link;
    ~Dispose() {
      // A server that has ended is not told to quit again.
      if (link->serverReaped) link->connected.store(0);
      ServerCommDispose(link);
    }
  } dispose{&link};
  // Turns the run loop: for `seconds`, or with 0 until nothing is left to handle.
  auto pump = [](double seconds) {
    if (seconds > 0) {
      RunLoopRunInMode(kRunLoopDefaultMode, seconds, false);
      return;
    }
    for (int i = 0; i < 100000; ++i)
      if (RunLoopRunInMode(kRunLoopDefaultMode, 0, true) != kRunLoopRunHandledSource) return;
  };
  // The next message of that code not yet taken; false after the time-out or once the
  // server has ended.
  auto waitForMessage = [&](uint32_t code, double seconds, ServerCommMessage* message) {
    RunLoopClock& clock = CurrentRunLoopClock();
    const double deadline = clock.Now() + seconds;
    for (;;) {
      for (size_t i = 0; i < messages.size(); ++i) {
        if (taken[i] || messages[i].code != code) continue;
        taken[i] = true;
        *message = messages[i];
        return true;
      }
      const double left = deadline - clock.Now();
      if (left <= 0 || !FindRebuildServerProcess(nullptr, nullptr)) return false;
      RunLoopRunInMode(kRunLoopDefaultMode, left, true);
    }
  };
  if (ServerCommCreateLocalPort(&link) != 0) {
    fprintf(stderr, "bwclient: cannot create the receiving port in %s\n", MessagePortRuntimeFolder().c_str());
    return 2;
  }
  if (ServerCommLaunchServer(&link, nullptr) != 0) {
    fprintf(stderr, "bwclient: cannot start %s\n", serverPath.c_str());
    return 2;
  }
  bool allOK = true;
  bool linkBroken = false;
  if (ServerCommConnect(&link) != 0) {
    fprintf(stderr, "bwclient: the server's port did not appear\n");
    allOK = false;
    linkBroken = true;
  }

  // A failed step does not stop the run: the requests after it (often 'RebF' and 'QUIT')
  // still go; only a broken link does.
  for (size_t i = 0; !linkBroken && i < requests.size(); ++i) {
    Request& r = requests[i];
    const RequestInfo* info = FindRequestInfo(r.code);
    pump(0);
    if (!pausePath.empty() && r.code == pauseCode) {
      FILE* paused = fopen((pausePath + ".paused").c_str(), "w");
      if (paused) fclose(paused);
      printf("paused %s\n", CodeToString(r.code).c_str());
      for (double waited = 0; !PathExists(pausePath.c_str()) && waited < timeout; waited += 0.1) pump(0.1);
      pausePath.clear();
    }
    if (!FillDeferredFields(messages, &r)) allOK = false;
    printf("request %s %zu\n", CodeToString(r.code).c_str(), r.payload.size());
    MessageBytes reply;
    int32_t sent = ServerCommSendRequest(&link, r.code, r.payload, &reply);
    if (sent != kMessagePortSuccess) {
      printf("send-failed %s %d\n", CodeToString(r.code).c_str(), sent);
      allOK = false;
      linkBroken = true;
      break;
    }
    if (!info || info->reply != RequestReply::kNone) {
      printf("reply %s\n", DescribeServerMessage(r.code, reply).c_str());
      int32_t status = 0;
      if (!StatusOf(r.code, reply, &status) || status != 0) allOK = false;
    }
    if (info && info->resultCode != 0) {
      ServerCommMessage result;
      if (!waitForMessage(info->resultCode, timeout, &result)) {
        printf("no-result %s\n", CodeToString(info->resultCode).c_str());
        allOK = false;
        linkBroken = true;
        break;
      }
      int32_t status = 0;
      if (!StatusOf(result.code, result.data, &status) || status != 0) allOK = false;
    }
  }

  int exitStatus = -1;
  if (!ServerCommWaitForServerExit(&link, linkBroken ? 5 : 60, &exitStatus)) {
    printf("server-still-running %d\n", static_cast<int>(link.serverPid.load()));
    return 1;
  }
  printf("server-exited %d\n", exitStatus);
  for (const auto& [code, path] : saves) {
    const ServerCommMessage* last = nullptr;
    for (const auto& m : messages)
      if (m.code == code) last = &m;
    FILE* f = last ? fopen(path.c_str(), "wb") : nullptr;
    if (!f || fwrite(last->data.data(), 1, last->data.size(), f) != last->data.size()) {
      fprintf(stderr, "bwclient: cannot save %s into %s\n", CodeToString(code).c_str(), path.c_str());
      allOK = false;
    }
    if (f) fclose(f);
  }
  return allOK && exitStatus == 0 ? 0 : 1;
}
