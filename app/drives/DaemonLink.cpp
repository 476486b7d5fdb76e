// The daemon link: finding the daemon by its executable, launching it with a short list of
// environment variables, requests over its port, and its end at quit.
#include "DaemonLink.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "DetachedLaunch.h"
#include "common/MainBundle.h"
#include "PreferenceDomain.h"
#include "ProcessIdentity.h"
#include "ProcessSelf.h"
#include "ProcessTable.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "SignalEvents.h"
#include "SmartDeviceList.h"
#include "common/TextUtils.h"
#include "UserFolders.h"
#include "core/Log.h"
#include "host/DaemonWire.h"
#include "host/PreferenceKeys.h"

namespace {

// Not owned. It is the link constructed last, or null once that link has shut down or been
// destroyed.
PlixDaemonComm* gRegisteredLink = nullptr;

// All of these are seconds. The device test and the test mail get far longer reply times, as their
// answer carries the result of the work.
constexpr double kConnectSeconds = 5;
constexpr double kShortSend = 5;
constexpr double kShortReply = 5;
constexpr double kTestSend = 1;
constexpr double kTestReply = 120;
constexpr double kMailReply = 240;
constexpr char kApplicationDomain[] = "com.zarvex.Brindlewick";

// A receive timeout is not in this list, so callers get it back under its own code and not as an
// unreachable port.
bool IsPortFailure(int32_t status) {
  return status == kMessagePortSendTimeout || status == kMessagePortIsInvalid || status == kMessagePortTransportError ||
         status == kMessagePortBecameInvalidError || status == kMessagePortSendAbandoned;
}

// Waits on the main run loop for the time, in the default mode.
void Turn(double seconds) { RunLoop::Current().RunInMode(kRunLoopDefaultMode, seconds, false); }

// UTF-8 text as UTF-16 units, at most `limit` of them; bytes that are no UTF-8 become U+FFFD.
std::vector<uint16_t> UTF16Units(const std::string& text, size_t limit) {
  std::vector<uint16_t> units;
  size_t i = 0;
  while (i < text.size() && units.size() < limit) {
    const uint8_t lead = uint8_t(text[i]);
    // The replacement character and a length of one are the defaults, so a stray continuation byte
    // or an impossible lead byte uses up one byte and yields one U+FFFD.
    uint32_t code = 0xFFFD;
    size_t length = 1;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
    }
    if (length > 1) {
      // A sequence cut off by the end of the text: the lead byte alone is replaced and the rest is
      // looked at again.
      if (i + length > text.size()) {
        length = 1;
      } else {
        // The mask keeps the payload bits of the lead byte. For C3 A9 the length is 2 and the mask
        // 0x1F, leaving 3; the loop then makes (3 << 6) | 0x29, which is U+00E9.
        code = lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
          const uint8_t next = uint8_t(text[i + k]);
          // Not a continuation byte, so just the lead is consumed and this byte is decoded afresh
          // as a possible start of the next character.
          if ((next & 0xC0) != 0x80) {
            code = 0xFFFD;
            length = 1;
            break;
          }
          code = (code << 6) | (next & 0x3F);
        }
      }
    }
    i += length;
    // Characters beyond 16 bits become a surrogate pair: U+1F600 less 0x10000 is 0xF600, which
    // splits into D83D and DE00.
    if (code >= 0x10000 && code <= 0x10FFFF) {
      // A pair is never split; if one unit of room is left, the text ends before it.
      if (units.size() + 2 > limit) break;
      code -= 0x10000;
      units.push_back(uint16_t(0xD800 | (code >> 10)));
      units.push_back(uint16_t(0xDC00 | (code & 0x3FF)));
    } else {
      units.push_back(code > 0xFFFF ? uint16_t(0xFFFD) : uint16_t(code));
    }
  }
  return units;
}

// Written in the host's byte order. The caller must see to it that four bytes fit at the offset.
void PutWord(MessageBytes* bytes, size_t offset, uint32_t value) { std::memcpy(bytes->data() + offset, &value, 4); }

void PutText(MessageBytes* bytes, size_t offset, const std::string& text) {
  // Copies at most one byte less than the field and writes no terminator itself, so it depends on
  // the request having been filled with zeros.
  std::memcpy(bytes->data() + offset, text.data(), std::min<size_t>(text.size(), daemonwire::kRequestTextField - 1));
}

// The length counts units, not bytes: three units give the value 3 followed by six bytes. The
// caller limits the units to what the field can hold.
void PutUnits(MessageBytes* bytes, size_t lengthOffset, const std::vector<uint16_t>& units) {
  PutWord(bytes, lengthOffset, uint32_t(units.size()));
  if (!units.empty()) std::memcpy(bytes->data() + lengthOffset + 4, units.data(), units.size() * 2);
}

// The manual test request of a record.
MessageBytes DeviceTestRequest(const SmartDeviceRecord& record, bool statusOnly) {
  // Filled with zeros, which ends the text fields and leaves unused space defined.
  MessageBytes request(daemonwire::kDeviceTestRequestSize, 0);
  request[daemonwire::kRequestStatusOnly] = statusOnly ? 1 : 0;
  request[daemonwire::kRequestDeviceKind] = record.deviceClass;
  std::memcpy(request.data() + 2, &record.kind, 2);
  // The serial number is tidied in a zeroed local buffer. strncpy stops one byte short of its end,
  // so the text stays terminated however long the record's value is.
  char serial[daemonwire::kRequestTextField] = {};
  std::strncpy(serial, record.serialNumber.c_str(), sizeof serial - 1);
  TrimTrailingSpaces(serial);
  CollapseSpaces(serial);
  PutText(&request, daemonwire::kRequestSerial, serial);
  PutText(&request, daemonwire::kRequestModel, record.modelName);
  PutUnits(&request, daemonwire::kRequestTypeLength, UTF16Units(record.typeText, daemonwire::kRequestTypeUnits));
  // The length word sits at byte 522, the text starts at 526, and 256 units take it no further
  // than byte 1038.
  constexpr size_t kVolumeLength = 522;
  constexpr size_t kVolumeUnits = 256;
  PutUnits(&request, kVolumeLength, UTF16Units(record.volumeNames, kVolumeUnits));
  return request;
}

}  // namespace

PlixDaemonComm* RegisteredDaemonLink() { return gRegisteredLink; }

PlixDaemonComm::PlixDaemonComm(DaemonLinkSettings settings) : mSettings(std::move(settings)) { gRegisteredLink = this; }

PlixDaemonComm::~PlixDaemonComm() {
  // A link constructed later may have taken over the registration, and then it must stay.
  if (gRegisteredLink == this) gRegisteredLink = nullptr;
  if (mPort) MessagePortInvalidate(mPort);
}

std::string PlixDaemonComm::DaemonPath() const {
  std::string path;
  return LocateExecutable(&path) == 0 ? path : std::string();
}

// A path from the settings wins over the helper inside the bundle. The result must be absolute and
// name a regular file; on failure the path is left empty.
StatusCode PlixDaemonComm::LocateExecutable(std::string* path) const {
  path->clear();
  std::string candidate = mSettings.executable;
  if (candidate.empty()) {
    const std::string bundle = MainBundlePath();
    if (bundle.empty()) return -43;
    candidate = bundle + "/Contents/Helpers/BrindlewickDaemon";
  }
  ItemFacts facts;
  if (candidate[0] != '/' || ItemFactsAt(-1, candidate.c_str(), true, &facts) != 0 || !facts.isRegular) return -43;
  // The system names a running program by its path with every link resolved.
  std::error_code error;
  // The overload with an error code does not throw; if resolving fails, the path is used as given.
  // FindDaemon and KillDaemon compare this string exactly.
  std::filesystem::path resolved = std::filesystem::canonical(candidate, error);
  *path = error ? candidate : resolved.string();
  return 0;
}

// Gives the first process of the current user that runs exactly the daemon's executable, or 0 when
// there is none or the process list cannot be read.
int32_t PlixDaemonComm::FindDaemon() const {
  const std::string path = DaemonPath();
  if (path.empty()) return 0;
  std::vector<int32_t> pids;
  if (ListProcessIDs(&pids) != 0) return 0;
  const uint32_t self = CurrentUserID();
  const int32_t own = CurrentProcessID();
  for (int32_t candidate : pids) {
    if (candidate == own) continue;
    uint32_t user = 0;
    std::string executable;
    // A process can end between the listing and these reads. A failed read just passes over it.
    if (ReadProcessUser(candidate, &user) != 0 || user != self) continue;
    if (ReadProcessExecutable(candidate, &executable) != 0 || executable != path) continue;
    return candidate;
  }
  return 0;
}

void PlixDaemonComm::KillDaemon(int32_t pid, int signal) const {
  const std::string path = DaemonPath();
  // Zero and negative process numbers address whole groups in the system's kill call, so they are
  // refused here.
  if (pid <= 0 || path.empty() || signal == 0) return;
  const uint32_t self = CurrentUserID();
  // User and executable are judged again for the signal itself, since the number found earlier may
  // by now belong to another process.
  SignalProcessIf(pid, signal, [&](int32_t, uint32_t user, const std::string& executable) {
    return user == self && executable == path;
  });
}

// Variables that are not set are left out, not passed as empty. The extra ones from the settings
// follow at the end.
std::vector<std::string> PlixDaemonComm::DaemonEnvironment() const {
  static const char* const kPassed[] = {"HOME",        "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                                        "LANG",        "LANGUAGE",        "LC_ALL",          "LC_CTYPE",
                                        "LC_MESSAGES", "LC_COLLATE",      "LC_NUMERIC",      "LC_TIME",
                                        "LC_MONETARY"};
  std::vector<std::string> environment;
  for (const char* name : kPassed)
    if (const char* value = getenv(name)) environment.push_back(std::string(name) + "=" + value);
  environment.insert(environment.end(), mSettings.extraEnvironment.begin(), mSettings.extraEnvironment.end());
  return environment;
}

bool PlixDaemonComm::AutomaticChecks() const {
  if (mSettings.automaticChecks) return mSettings.automaticChecks();
  PreferenceDomain domain(kApplicationDomain);
  domain.Load();
  bool on = false;
  // A preference that is missing or cannot be read as a boolean counts as off.
  return domain.GetBoolean(prefkeys::kHWCheckAutomatically, &on) && on;
}

void PlixDaemonComm::UpdateKeepRunning() {
  const bool fromDisc = mSettings.bootedFromDiscOrRHD && mSettings.bootedFromDiscOrRHD();
  mKeepRunning = !fromDisc && AutomaticChecks();
}

void PlixDaemonComm::Disconnect() {
  if (mPort) MessagePortInvalidate(mPort);
  mPort.reset();
  mConnected = false;
  mPid = 0;
}

// Returns at once when already connected. Without retry there is a single attempt; with it,
// attempts follow about every tenth of a second until five seconds have passed.
StatusCode PlixDaemonComm::Connect(bool retry) {
  const double start = CurrentRunLoopClock().Now();
  while (!mConnected) {
    const std::string folder = UserRuntimeFolderPath();
    Descriptor opened;
    if (OpenFolderFollowing(folder.c_str(), &opened) == 0) {
      MessagePortFolder place;
      place.fd = opened.Get();
      // Only a port of this user's own process is the daemon's.
      MessagePortRef port = MessagePortCreateRemoteIn(place, daemonwire::kPortName, PeerIsSameUser);
      if (port && MessagePortIsValid(port)) {
        // The port was made from this descriptor's number, so the link takes ownership and keeps
        // the folder open beyond this block.
        mFolder = std::move(opened);
        mPort = port;
        mConnected = true;
        return 0;
      }
    }
    WriteLogMessage("Error connecting with BrindlewickDaemon, %ld\n", long(kDaemonPortUnreachable));
    if (!retry) return kDaemonPortUnreachable;
    // The run loop turns instead of the thread sleeping, so other handlers can run in the middle
    // of a connect.
    Turn(0.1);
    if (CurrentRunLoopClock().Now() - start >= kConnectSeconds) return kDaemonPortUnreachable;
  }
  return 0;
}

// True means that the daemon runs and answers. The process number is handed out even when the
// result is false, while status is written just for a wrong answer, so callers must set it to 0
// beforehand.
bool PlixDaemonComm::Ping(int32_t* pidHolder, StatusCode* status) {
  const int32_t found = FindDaemon();
  if (pidHolder) *pidHolder = found;
  if (found == 0) return false;
  if (!mConnected && Connect(true) != 0) return false;
  // A request is already under way and this call came in through its run loop. The daemon counts
  // as alive, and no second message is sent.
  if (mBusy) return true;
  MessageBytes reply;
  MessageBytes none;
  const int32_t sent =
      MessagePortSendRequest(mPort, daemonwire::kAck4, &none, kShortSend, kShortReply, kRunLoopDefaultMode, &reply);
  // The dead port is dropped, so that the next Ping connects afresh.
  if (sent == kMessagePortIsInvalid || sent == kMessagePortBecameInvalidError) {
    Disconnect();
    return false;
  }
  // A receive timeout goes on to the wrong answer below: the message was sent but nothing usable
  // came back. Restart treats that case differently from an unreachable port.
  if (sent != 0 && sent != kMessagePortReceiveTimeout) return false;
  uint32_t answer = 0;
  if (sent == 0 && reply.size() >= 4) std::memcpy(&answer, reply.data(), 4);
  if (sent == 0 && reply.size() >= 4 && answer == daemonwire::kKeepAliveAnswer) {
    mAcknowledged = true;
    return true;
  }
  if (status) *status = kDaemonWrongAnswer;
  return false;
}

StatusCode PlixDaemonComm::Launch() {
  std::string path, folderError;
  StatusCode status = 0;
  if (LocateExecutable(&path) != 0) {
    status = kDaemonNotFound;
  } else if (!PrepareUserRuntimeFolder(UserRuntimeFolderPath(), &folderError)) {
    // The daemon opens its port in the user's runtime folder: without one it could never be
    // reached, so it is not started and not waited for.
    WriteLogMessage("The hardware monitor cannot be started: %s (%ld)\n", EscapeLogText(folderError.c_str()).c_str(),
                    long(kDaemonNoRuntimeFolder));
    status = kDaemonNoRuntimeFolder;
  } else {
    int32_t launched = 0;
    // The daemon's one argument is the process number of this application.
    const std::vector<std::string> arguments{std::to_string(CurrentProcessID())};
    if (LaunchDetachedProgram(path.c_str(), arguments, DaemonEnvironment(), &launched) != 0) {
      status = kDaemonNoAnswerAfterLaunch;
    } else {
      // A started process is not yet a success; the status changes once a Ping is answered. The
      // deadline is tested between attempts, so a Ping that is slow to connect can run past it.
      status = kDaemonNoAnswerAfterLaunch;
      const double deadline = CurrentRunLoopClock().Now() + mSettings.launchSeconds;
      while (CurrentRunLoopClock().Now() < deadline) {
        Turn(0.5);
        int32_t holder = 0;
        StatusCode ignored = 0;
        if (Ping(&holder, &ignored)) {
          status = 0;
          break;
        }
      }
    }
  }
  mBusy = false;
  return status;
}

// Does nothing and returns 0 when not connected. Otherwise the link is disconnected afterwards,
// whether or not the message got through.
StatusCode PlixDaemonComm::SendQuit() {
  StatusCode status = 0;
  if (mConnected) {
    const bool locked = mSettings.appDiskIsLocked && mSettings.appDiskIsLocked();
    MessageBytes none;
    int32_t sent;
    // A daemon that may stay is told that the application quits, and its reply is awaited. One
    // that must end gets the quit message without waiting for an answer.
    if (mKeepRunning && !locked) {
      MessageBytes reply;
      sent = MessagePortSendRequest(mPort, daemonwire::kAppQuitting, &none, kShortSend, kShortReply,
                                    kRunLoopDefaultMode, &reply);
    } else {
      sent = MessagePortSendRequest(mPort, daemonwire::kQuit, &none, kShortSend, 0, nullptr, nullptr);
      if (sent != 0) WriteLogMessage("Told BrindlewickDaemon to quit, returned error code: %ld.\n", long(sent));
    }
    status = IsPortFailure(sent) ? kDaemonPortUnreachable : sent;
    Disconnect();
  }
  mBusy = false;
  return status;
}

void PlixDaemonComm::Shutdown() {
  // The choice is worked out anew if the daemon has answered a Ping; otherwise the earlier value
  // holds. It has to come before SendQuit, which picks its message by it.
  if (mAcknowledged) {
    UpdateKeepRunning();
    mAcknowledged = false;
  }
  SendQuit();
  if (gRegisteredLink == this) gRegisteredLink = nullptr;
  Disconnect();
  const bool locked = mSettings.appDiskIsLocked && mSettings.appDiskIsLocked();
  if (mKeepRunning && !locked) return;
  // A short time for the daemon to end by itself before it is looked up and killed.
  Turn(0.1);
  // Only this user's daemon, judged by its executable, is ever ended.
  if (int32_t lingering = FindDaemon()) KillDaemon(lingering, SignalNumberForName("SIGKILL"));
}

void PlixDaemonComm::Stop() { Shutdown(); }

// Without force this merely reports whether the daemon runs. With force it asks the daemon to
// quit, then kills it if needed, and returns true if it is still there after that.
bool PlixDaemonComm::QuitRunning(StatusCode* status, bool force) {
  if (status) *status = 0;
  mPid = FindDaemon();
  if (mPid == 0 || !force) return mPid != 0;
  // One attempt is enough here, because a daemon that cannot be reached is killed below anyway.
  if (Connect(false) == 0) {
    StatusCode quit = SendQuit();
    if (status) *status = quit;
  }
  Turn(0.1);
  int32_t running = FindDaemon();
  if (running != 0) {
    KillDaemon(running, SignalNumberForName("SIGKILL"));
    Turn(0.1);
    running = FindDaemon();
  }
  mPid = running;
  return running != 0;
}

// Ends the running daemon and launches a new one. If the old one outlived that and still answers
// properly, it is kept, and kept is set to true.
StatusCode PlixDaemonComm::Restart(bool* kept) {
  if (kept) *kept = false;
  StatusCode status = 0;
  bool running = QuitRunning(&status, true);
  StatusCode pingStatus = 0;
  bool alive = false;
  if (running && status == 0) {
    alive = Ping(&mPid, &pingStatus);
    if (pingStatus == 0 && alive && mPid != 0) {
      if (kept) *kept = true;
      mBusy = false;
      return 0;
    }
  }
  // The process is there but does not answer as expected, so it gets a signal in place of a quit
  // message.
  if (pingStatus == kDaemonWrongAnswer && mPid != 0) {
    KillDaemon(mPid, SignalNumberForName("SIGHUP"));
    Disconnect();
  } else if (mPort) {
    MessageBytes none;
    MessagePortSendRequest(mPort, daemonwire::kQuit, &none, kShortSend, 0, nullptr, nullptr);
    Disconnect();
  } else if (int32_t lingering = FindDaemon()) {
    KillDaemon(lingering, SignalNumberForName("SIGKILL"));
  }
  mPid = 0;
  status = Launch();
  mBusy = false;
  return status;
}

StatusCode PlixDaemonComm::Start() {
  bool kept = false;
  StatusCode status = Restart(&kept);
  // A newly launched daemon starts out as not to be kept; Shutdown decides again once a Ping has
  // been answered.
  mKeepRunning = kept;
  // Usually returns at once, since the Ping inside Restart or Launch has connected already.
  if (status == 0) status = Connect(true);
  return status;
}

// Sends one message and waits for its answer. On any result other than 0 the reply comes back
// empty, so callers never read a partial one.
StatusCode PlixDaemonComm::Request(uint32_t id, const MessageBytes& payload, double sendSeconds, double receiveSeconds,
                                   MessageBytes* reply) {
  reply->clear();
  if (!mConnected || !mPort) return kDaemonNotConnected;
  // The send turns the run loop while it waits. The flag tells a Ping arriving in that time not to
  // send as well.
  mBusy = true;
  int32_t sent = MessagePortSendRequest(mPort, id, &payload, sendSeconds, receiveSeconds, kRunLoopDefaultMode, reply);
  mBusy = false;
  if (sent == kMessagePortIsInvalid || sent == kMessagePortBecameInvalidError || !MessagePortIsValid(mPort))
    mConnected = false;
  if (IsPortFailure(sent)) {
    reply->clear();
    return kDaemonPortUnreachable;
  }
  if (sent != 0) reply->clear();
  return sent;
}

StatusCode PlixDaemonComm::PrefsChanged() {
  MessageBytes reply;
  StatusCode status = Request(daemonwire::kPreferencesChanged, MessageBytes(), kShortSend, kShortReply, &reply);
  // The first four bytes of the answer are the daemon's own status and replace the 0 of the
  // delivery. A shorter answer leaves the 0.
  if (status == 0 && reply.size() >= 4) std::memcpy(&status, reply.data(), 4);
  return status;
}

StatusCode PlixDaemonComm::SendTestEmail(const std::vector<uint8_t>& record, std::string* replyText) {
  if (replyText) replyText->clear();
  // Anything but the exact size is refused before a message is sent.
  if (record.size() != daemonwire::kTestMailPayloadSize) return kDaemonNotConnected;
  MessageBytes reply;
  StatusCode status = Request(daemonwire::kSendTestEmail, record, kShortSend, kMailReply, &reply);
  if (status != 0) return status;
  // The length tells the two kinds of reply apart: four bytes are a status, five or more are text
  // to show, with the status staying 0.
  if (reply.size() == 4) {
    std::memcpy(&status, reply.data(), 4);
  } else if (reply.size() >= 5 && replyText) {
    replyText->assign(reply.begin(), reply.end());
  }
  return status;
}

StatusCode PlixDaemonComm::TestDevice(const SmartDeviceRecord& record, bool statusOnly, std::vector<uint16_t>* text,
                                      int32_t* status) {
  // With statusOnly just status is required; a full test needs both text and status.
  if (!mConnected || (statusOnly ? !status : !(text && status))) return kDaemonNotConnected;
  if (text) text->clear();
  if (status) *status = 0;
  MessageBytes reply;
  StatusCode sent = Request(daemonwire::kTestDevice, DeviceTestRequest(record, statusOnly), kTestSend, kTestReply, &reply);
  if (sent != 0) return sent;
  if (statusOnly) {
    // A reply of another size leaves the status at 0, as set above.
    if (reply.size() == 4) std::memcpy(status, reply.data(), 4);
    return 0;
  }
  if (reply.size() == 4) {
    std::memcpy(status, reply.data(), 4);
    // A full test should bring a report. A bare status of 0 brings none, so it is turned into a
    // code of its own and cannot pass for a finished report.
    if (*status == 0) *status = kDaemonEmptyReport;
  } else if (!reply.empty()) {
    // A report of an odd number of bytes loses its last byte: the text is UTF-16.
    text->resize(reply.size() / 2);
    if (!text->empty()) std::memcpy(text->data(), reply.data(), text->size() * 2);
  }
  return 0;
}
