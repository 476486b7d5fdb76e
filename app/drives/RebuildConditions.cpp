// Rebuild conditions: the tests run in a fixed order and the first refusal ends them.
#include "RebuildConditions.h"

#include <cinttypes>
#include <cstdio>

#include "DriveList.h"
#include "host/SystemVersion.h"

namespace {

// The one is widened before the shift because bits up to 44 are tested; shifting a 32-bit int that
// far is undefined.
constexpr uint64_t Bit(unsigned n) { return uint64_t{1} << n; }

void Add(std::vector<RebuildStatus>* lines, bool can, RebuildStatusColor color, std::string text) {
  lines->push_back(RebuildStatus{can, color, std::move(text)});
}

std::string HardwareFailureText(long status, long line) {
  char text[256];
  std::snprintf(text, sizeof text, "Directory cannot be rebuilt due to disk hardware failure (%ld, %ld).", status, line);
  return text;
}

std::string StoppedByErrorText(long code) {
  char text[256];
  std::snprintf(text, sizeof text, "Rebuilding was stopped because of an error (%ld).", code);
  return text;
}

// The test of a drive when the record is there; lines is never null here.
bool DriveConditions(const RebuildConditionsHost& host, const DriveInfoClass& drive,
                     std::vector<RebuildStatus>* lines) {
  const uint64_t flags = drive.mFlags;
  // Records one red line and yields false, so "return refuse(...)" both gives the reason and ends
  // the tests.
  const auto refuse = [&](std::string text) {
    Add(lines, false, RebuildStatusColor::kRed, std::move(text));
    return false;
  };
  // Tested ahead of the file system bits, so a record with bits 18 and 12 reports the partition
  // map and not the system version.
  if (flags & Bit(18)) return refuse("Directory cannot be rebuilt, the partition map may be corrupt.");
  const uint64_t unsupported = Bit(11) | Bit(12) | Bit(13) | Bit(14) | Bit(20) | Bit(21) | Bit(22) | Bit(23);
  // Several of these bits can be set together, and the order inside picks the single message: bits
  // 11 and 22 give the offline Apple File System text, since 22 is tested first. Bit 14 alone
  // falls through to the last refusal.
  if (flags & unsupported) {
    if (flags & (Bit(20) | Bit(21)))
      return refuse("Directory cannot be rebuilt because the file system is a newer version.");
    if (flags & Bit(23)) return refuse("Directory cannot be rebuilt, a newer version of OS X is required.");
    if (flags & Bit(22)) return refuse("This is offline, unavailable Apple File System storage.");
    if (flags & Bit(12)) return refuse("Directory cannot be rebuilt, a newer version of OS X is required.");
    if (flags & Bit(11))
      return refuse("Directory cannot be rebuilt because the file system is a newer version.");
    if (flags & Bit(13)) return refuse("This is an offline, unavailable Core Storage disk.");
    return refuse("Directory cannot be rebuilt, the file system is unsupported.");
  }
  if (flags & Bit(32)) return refuse("Directory cannot be rebuilt because this is the startup disk.");
  if (flags & Bit(36))
    Add(lines, false, RebuildStatusColor::kRed, "Directory cannot be rebuilt, this disk contains virtual memory.");
  // Refuses on 10.0 to 10.5 only: 10.5 is refused, while 10.6 and 11.0 go on. When the version
  // cannot be read the drive is not refused here either.
  if (flags & Bit(38)) {
    uint16_t major = 0, minor = 0, patch = 0;
    if (GetOSVersion(&major, &minor, &patch) == kNoErr && major == 10 && minor <= 5)
      return refuse("Directory cannot be rebuilt because the file system is a newer version.");
  }
  if (flags & Bit(33)) {
    char text[512];
    std::snprintf(text, sizeof text, "Directory cannot be rebuilt, %s resides on this disk.", host.appName().c_str());
    return refuse(text);
  }
  if (flags & Bit(44))
    return refuse("Directory must be rebuilt from a Recovery disk because of macOS access security restrictions.");
  if (flags & (Bit(1) | Bit(35)))
    return refuse(HardwareFailureText(long(drive.mErrorCode), long(drive.mErrorLine)));
  int32_t code = 0;
  // An earlier result is shown only while the host is idle. Whatever its code, the answer is true,
  // because a cancelled or failed rebuild may be started again; the size and lock tests below are
  // then not reached.
  if (!host.isBusy() && host.resultCodeOfDrive(drive, &code)) {
    std::string text;
    if (code == -128 || code == 2151 || code == 2192)
      text = "Rebuilding was canceled.";
    else if (code == 0)
      text = "Directory has been successfully rebuilt and replaced.";
    else
      text = StoppedByErrorText(long(code));
    Add(lines, true, RebuildStatusColor::kReady, std::move(text));
    return true;
  }
  // Bits 11, 14, 20 and 21 were already refused above, so at this point bits 8, 9 and 10 are the
  // ones that exempt a drive from the size limit.
  const uint64_t hfsPlusSeen = Bit(8) | Bit(9) | Bit(10) | Bit(11) | Bit(14) | Bit(20) | Bit(21);
  if (!(flags & hfsPlusSeen)) {
    // 2^40 bytes or more, without overflowing the product.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(drive.mBlockSize) * drive.mBlockCount;
    // With 512-byte blocks the limit is 2^31 = 2147483648 blocks: that count is refused, one block
    // fewer passes.
    if (bytes >= (static_cast<unsigned __int128>(1) << 40))
      return refuse("Directory cannot be rebuilt, the size of this Standard Disk is unsupported.");
  }
  const bool ready = (flags & kDriveNotReadyMask) == 0;
  // Either source is enough to make the drive locked: the attribute bit or flag bit 2.
  const bool locked = (drive.mAttributes & kDriveAttributeNotWritable) != 0 || (flags & Bit(2)) != 0;
  bool result = false;
  if (ready && !locked) {
    Add(lines, true, RebuildStatusColor::kReady,
        host.isRebuilding() ? "Directory is currently being rebuilt." : "Directory is ready to be rebuilt.");
    result = true;
  }
  if (locked && ready) {
    Add(lines, true, RebuildStatusColor::kReady,
        host.isRebuilding() ? "Directory is currently being rebuilt." : "Directory is ready to be rebuilt and previewed.");
    result = true;
  }
  // An idle host adds this line after the preview line. Locked and ready gives two lines and true;
  // locked but not ready gives this one in red and false. A drive that is neither ready nor locked
  // gets no line and false.
  if (locked && !host.isBusy()) {
    Add(lines, ready, ready ? RebuildStatusColor::kReady : RebuildStatusColor::kRed,
        "Directory cannot be replaced because this disk is locked.");
    result = ready;
  }
  return result;
}

}  // namespace

// The lines are collected locally, so the tests work the same when reasons is null, and a null
// drive gives false with an emptied list.
bool CanRebuildDrive(const RebuildConditionsHost& host, const DriveInfoClass* drive,
                     std::vector<RebuildStatus>* reasons) {
  std::vector<RebuildStatus> lines;
  const bool result = drive != nullptr && DriveConditions(host, *drive, &lines);
  if (reasons) *reasons = std::move(lines);
  return result;
}

bool CanRebuildFileVault(const RebuildConditionsHost& host, const FileVaultInfoClass* fileVault,
                         std::vector<RebuildStatus>* reasons) {
  std::vector<RebuildStatus> lines;
  bool result = false;
  if (fileVault != nullptr) {
    // An image in use is refused in both branches; the host's state only chooses the text and
    // colour. An image not in use gives true even while the host is busy, with the text saying
    // that a rebuild is running.
    if (fileVault->HasFlags(kFileVaultInUse)) {
      if (host.isBusy() || host.isRebuildingDiskImage())
        Add(&lines, false, RebuildStatusColor::kReady, "Directory is currently being rebuilt.");
      else
        Add(&lines, false, RebuildStatusColor::kRed, "FileVault cannot be rebuilt because it is currently in use.");
    } else {
      Add(&lines, true, RebuildStatusColor::kReady,
          host.isBusy() ? "Directory is currently being rebuilt." : "FileVault is ready to be rebuilt.");
      result = true;
    }
  }
  if (reasons) *reasons = std::move(lines);
  return result;
}

bool CanRebuild(const RebuildConditionsHost& host, const char* name, std::vector<RebuildStatus>* reasons) {
  // Cleared here because a null or unknown name returns without reaching the two functions that
  // replace the list.
  if (reasons) reasons->clear();
  if (name == nullptr) return false;
  if (const DriveInfoClass* drive = FindDriveByBSDName(name)) return CanRebuildDrive(host, drive, reasons);
  if (const FileVaultInfoClass* fileVault = FindFileVaultByIdentifier(name))
    return CanRebuildFileVault(host, fileVault, reasons);
  return false;
}

// The first matching bit wins, so the more specific names come first: bits 9 and 37 give "Mac OS
// Extended (Journaled)", and adding bit 10 gives the case sensitive, journaled name. With bit 38
// set, bit 37 no longer matters.
std::string FileSystemString(const DriveInfoClass& drive) {
  const uint64_t flags = drive.mFlags;
  // Zero-filled so that a name left unwritten reads as empty and the fixed texts at the end apply.
  char ownName[64] = {};
  drive.CopyFileSystemName(ownName);
  if (flags & Bit(38))
    return (flags & Bit(10)) ? "Mac OS Extended (Case sensitive, External Journal)"
                             : "Mac OS Extended (External Journal)";
  if (flags & Bit(10))
    return (flags & Bit(37)) ? "Mac OS Extended (Case sensitive, Journaled)" : "Mac OS Extended (Case sensitive)";
  if (flags & Bit(37)) return "Mac OS Extended (Journaled)";
  if (flags & Bit(16)) return "Core Storage";
  if (flags & Bit(11)) return "Mac OS Extended (New format)";
  if (flags & Bit(9)) return "Mac OS Extended";
  if (flags & Bit(8)) return "Mac OS Extended (Embedded)";
  if (flags & Bit(21)) return "Apple File System (Case sensitive)";
  if (flags & Bit(20)) return "Apple File System";
  if (flags & Bit(18)) return ownName[0] ? std::string(ownName) : std::string("Damaged Drive");
  return ownName[0] ? std::string(ownName) : std::string("[unknown]");
}
