// Attaching and detaching disk images through the rebuild server.
#include "DiskImageAttach.h"

#include <cstring>

#include "DiskImageFiles.h"
#include "PlixServerComm.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "core/Log.h"
#include "host/DiskArbClass.h"
#include "host/MediaRegistry.h"
#include "host/MountTable.h"
#include "volume/PartitionContent.h"

namespace {

// Attaches and detaches disk images by sending requests to the rebuild server and then looking up
// the image's device to see the outcome. An attach asks the user for a password at most once,
// through the installed prompt, and then turns the run loop until the device appears. A detach
// finds the device, unmounts it if needed, has the server run the tool and looks for the device
// again. The prompt and the boot-disc mark are process-wide and must be set before an attach that
// depends on them.
constexpr char kDiskImageTool[] = "/usr/bin/hdiutil";
constexpr int64_t kAppearSeconds = 30;
constexpr uint32_t kUnmountSeconds = 60;
constexpr size_t kPasswordMax = 511;

// Built on first use, so it exists even for a prompt installed during another file's static
// initialisation.
DiskImagePasswordPrompt& Prompt() {
  static DiskImagePasswordPrompt prompt;
  return prompt;
}
bool gBootedFromDisc = false;

// Wipes a password's bytes before the text lets them go.
void Forget(std::string* password) {
  if (!password->empty()) {
    // Writing through a volatile pointer keeps the zeroing from being dropped as dead stores ahead
    // of the clear.
    volatile char* p = password->data();
    for (size_t i = 0; i < password->size(); ++i) p[i] = 0;
  }
  password->clear();
}

// Asks for the password: false when cancelled (or no prompt is installed). A password longer
// than the request's field is cut on a character boundary.
bool AskPassword(const char* imagePath, std::string* password) {
  if (!Prompt() || !Prompt()(imagePath, password)) {
    Forget(password);
    return false;
  }
  if (password->size() > kPasswordMax) {
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte. A three-byte
    // character in bytes 510 to 512 has a continuation byte at 511, so the cut moves to 510 and
    // the whole character goes.
    size_t cut = kPasswordMax;
    while (cut > 0 && (static_cast<unsigned char>((*password)[cut]) & 0xC0) == 0x80) --cut;
    for (size_t i = cut; i < password->size(); ++i) (*password)[i] = 0;
    password->resize(cut);
  }
  return true;
}

}  // namespace

void SetDiskImagePasswordPrompt(DiskImagePasswordPrompt prompt) { Prompt() = std::move(prompt); }
void SetBootedFromDiscOrRecovery(bool booted) { gBootedFromDisc = booted; }

StatusCode IsDiskImageEncrypted(const char* imagePath, uint8_t* encrypted) {
  if (!imagePath || !encrypted) return kParamErr;
  uint64_t device = 0, inode = 0;
  *encrypted = ClassifyDiskImage(imagePath, &device, &inode) == DiskImageKind::kEncrypted ? 1 : 0;
  return 0;
}

StatusCode AttachDiskImage(const char* imagePath, uint8_t option, char* bsdName) {
  if (bsdName) bsdName[0] = '\0';
  if (!imagePath || imagePath[0] == '\0') return kInvalidArgumentErr;
  PlixServerComm* link = GlobalServerComm();
  const std::string logPath = EscapeLogText(imagePath);

  std::string password;
  StatusCode status = 0;
  bool asked = false;
  if (gBootedFromDisc) {
    uint8_t encrypted = 0;
    const StatusCode question = IsDiskImageEncrypted(imagePath, &encrypted);
    if (question != 0)
      WriteLogMessage("Error %ld determing if '%s' requires a password for attaching.\n", static_cast<long>(question),
                      logPath.c_str());
    if (question == 0 && encrypted) {
      if (!AskPassword(imagePath, &password)) return kUserCanceledErr;
      // Stops a second prompt: if the server refuses this password, its 12166 goes back to the
      // caller.
      asked = true;
    }
  }
  if (!link) return kSCNotConnected;
  status = ServerCommMountDiskImage(link, imagePath, password.c_str(), option != 0);
  if (status == kDiskImageNeedsPassword && !asked) {
    // Tried without a password first; the user is asked only now.
    if (!AskPassword(imagePath, &password)) return kUserCanceledErr;
    status = ServerCommMountDiskImage(link, imagePath, password.c_str(), option != 0);
  }
  // Nothing below needs the password, so it does not stay in memory during the wait for the
  // device.
  Forget(&password);
  if (status != 0 && status != kUserCanceledErr) {
    WriteLogMessage("AttachDiskImageFile failed with error %ld\n", static_cast<long>(status));
    WriteLogMessage("hdiutil attach returned %ld\n", static_cast<long>(status));
    return status;
  }
  if (status != 0 || !bsdName) return status;

  // A wait in wall seconds, one run-loop turn of a second at a time.
  RunLoopClock& clock = CurrentRunLoopClock();
  const int64_t deadline = clock.WallSeconds() + kAppearSeconds;
  for (;;) {
    // The look comes before the deadline test, so a device that appears during the last turn is
    // still found.
    char found[kBSDNameSize] = {};
    if (FindBSDNameForDiskImage(imagePath, found) == 0 && found[0] != '\0') {
      memcpy(bsdName, found, strnlen(found, kBSDNameSize - 1) + 1);
      return 0;
    }
    if (clock.WallSeconds() >= deadline) return kNoSuchEntryErr;
    RunLoopRunInMode(kRunLoopDefaultMode, clock.WallTurnSeconds(1.0), false);
  }
}

StatusCode DetachDiskImage(const char* imagePath) {
  if (!imagePath || imagePath[0] == '\0') return kInvalidArgumentErr;
  char name[kBSDNameSize] = {};
  StatusCode status = FindBSDNameForDiskImage(imagePath, name);
  if (status == kNoSuchEntryErr) return 0;
  if (status != 0) return status;
  if (IsDeviceMounted(name)) {
    // The unmount's own status is not used; the mount table decides whether the detach may go on.
    UnmountDisk(name, kUnmountSeconds, false, false);
    if (IsDeviceMounted(name)) return kBusyErr;
  }
  PlixServerComm* link = GlobalServerComm();
  if (!link) return kSCNotConnected;
  status = ServerCommRunTool(link, kDiskImageTool, {"detach", name});
  if (status != 0) {
    WriteLogMessage("hdiutil detach returned %ld\n", static_cast<long>(status));
    return status;
  }
  // A detach that reported success still counts as busy while the image's device can be found.
  char still[kBSDNameSize] = {};
  return FindBSDNameForDiskImage(imagePath, still) == 0 ? kBusyErr : 0;
}
