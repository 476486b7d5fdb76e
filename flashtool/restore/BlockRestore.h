// bwrestore's work: the HFS Plus volume of an image file written block by block onto a block
// device, read back and compared, with its progress in the machine-readable lines the maker
// reads ("XSTA\tsetup", "XSTA\trestore", "XSTA\tverify", "XSTA\tfinish", "PINF\t<percent>",
// "Checksum failed").
#pragma once
#include <cstdint>
#include <string>

// Exit codes of bwrestore beside 0.
constexpr int kRestoreUsage = 64;            // the command line is not one it takes
constexpr int kRestoreNoVolume = 19;         // the image holds no HFS Plus volume at its start
constexpr int kRestoreTargetTooSmall = 27;   // the volume does not fit on the target
constexpr int kRestoreChecksumFailed = 5;    // the read-back differs from the image

struct RestoreRequest {
  std::string source;      // an image file whose first bytes are an HFS Plus or HFSX volume
  std::string targetName;  // the target's kernel block-device name
  bool puppetStrings = false;
};

// Takes "restore --source IMAGE --target /dev/NAME [--erase] [--format HFS+] [--noprompt]
// [--puppetstrings]". False (with the reason in *why) for anything else.
bool ParseRestoreArguments(int argc, const char* const* argv, RestoreRequest* request, std::string* why);

// Writes, reads back and compares; progress lines go to standard output, reasons for a
// failure to standard error. 0 or one of the codes above (or an errno value of the devices).
int RunBlockRestore(const RestoreRequest& request);
