#include "BuildSequence.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "DiskArbitration.h"
#include "DiskInterconnect.h"
#include "ExecutablePath.h"
#include "FlashToolPrograms.h"
#include "KernelFileSystems.h"
#include "MediaProbe.h"
#include "OutputLines.h"
#include "RawDevice.h"
#include "RecoverySignature.h"
#include "RunLoop.h"
#include "VolumeCustomisation.h"
#include "VolumeRename.h"
#include "core/Log.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"

namespace {

constexpr uint32_t kMountSeconds = 30;
constexpr uint32_t kFinalMountSeconds = 360;
// Tries for the mount that follows the copy; the other mounts of the destination get a single try.
constexpr int kDestinationMountTries = 5;
constexpr uint64_t kCapacityReserve = 0x200000;
constexpr size_t kMountPointBytes = 2048;

// Mount points of the running system's own folders: a device mounted at one is never erased.
constexpr const char* kSystemMountPoints[] = {"/", "/boot", "/boot/efi", "/efi", "/usr", "/var", "/home", "/opt", "/srv"};

void TurnRunLoop(double seconds) { RunLoop::Current().RunInMode(kRunLoopDefaultMode, seconds, false); }
void TurnRunLoopSlice(double seconds) { RunLoop::Current().RunInMode(kRunLoopDefaultMode, seconds, true); }

// Leaves *mountPoint untouched on failure, so a caller that reuses a string must check the code
// before it trusts the path.
int32_t MountPointOf(const char* bsdName, std::string* mountPoint) {
  char buffer[kMountPointBytes] = {};
  const StatusCode status = GetMountPoint(bsdName, buffer, sizeof buffer);
  if (status == 0) *mountPoint = buffer;
  return status;
}

// The comparison is exact: a device mounted at "/home" is held by the system, one mounted at
// "/home/disk" is not. One matching mount among several is enough.
bool HeldBySystem(const char* name) {
  std::vector<MountTableEntry> mounts;
  if (FindDeviceMounts(name, &mounts) != 0) return true;  // a device that cannot be looked at is not erased
  for (const MountTableEntry& mount : mounts) {
    for (const char* system : kSystemMountPoints) {
      if (mount.target == system) return true;
    }
  }
  return false;
}

bool OnRemovableDisk(const char* name) {
  DiskHardwareFacts facts;
  // A disk whose facts cannot be read counts as not removable, and a RAM disk is turned down here
  // before its other facts are considered.
  if (ReadDiskHardwareFacts(name, &facts) != 0 || facts.isRAMDisk) return false;
  return facts.removable || facts.isLoop || facts.interconnect == "USB" || facts.interconnect == "FireWire";
}

bool ProgramPresent(const char* name) {
  const std::string path = FlashToolProgram(name);
  return !path.empty() && access(path.c_str(), X_OK) == 0;
}

// Failures are only logged: a missing signature neither stops a build nor changes its result.
void WriteSignature(const char* bsdName, const char* description) {
  std::string mountPoint;
  const int32_t status = MountPointOf(bsdName, &mountPoint);
  if (status == 0) {
    if (int failed = WriteSignatureFile(mountPoint.c_str(), description, time(nullptr)))
      WriteLogMessage("Error %d adding signature file.\n", failed);
  } else {
    WriteLogMessage("Error %d adding signature file.\n", status);
  }
}

// Switches the destination's journal off (once: the record remembers it) so that the kernel
// mounts the volume for writing. Not for the stand-in, whose volume is of another kind.
int32_t SwitchDestinationJournalOff(ToolContext* context) {
  if (context->standIn || context->journal.switchedOff) return 0;
  const int32_t status = SwitchJournalOff(context->arguments.destination, &context->journal);
  if (status != 0) WriteLogMessage("Error %d switching the destination's journal off.\n", status);
  return status;
}

// Switches a journal switched off back on, on the unmounted destination.
int32_t SwitchDestinationJournalOn(ToolContext* context) {
  if (context->standIn || !context->journal.switchedOff) return 0;
  const char* destination = context->arguments.destination;
  if (IsDeviceMounted(destination)) {
    if (StatusCode status = UnmountDisk(destination, kMountSeconds, false, false)) return status;
  }
  // The lend starts after the unmount and lasts to the return, where its destructor tries to take
  // the exclusive open again on the now unmounted device.
  LentDestination lent(context->hold);
  const int32_t status = SwitchJournalOn(destination, &context->journal);
  if (status != 0) WriteLogMessage("Error %d switching the destination's journal on again.\n", status);
  return status;
}

enum class JournalStep { SwitchOff, Leave };

// Mounts the destination when it is not, up to tries times, its journal switched off first
// unless asked to leave it; 0, the journal switch's code, the last mount error, or 4902.
int32_t MountDestination(ToolContext* context, uint32_t seconds, int tries,
                         JournalStep journal = JournalStep::SwitchOff) {
  const char* bsdName = context->arguments.destination;
  // A destination that is already mounted is left as it is, journal included, whatever step the
  // caller asked for.
  if (IsDeviceMounted(bsdName)) return 0;
  // One lend covers both the journal switch and the mount. When it ends with the device mounted,
  // Reclaim takes nothing, since the mount then holds the device.
  LentDestination lent(context->hold);
  if (journal == JournalStep::SwitchOff) {
    if (int32_t status = SwitchDestinationJournalOff(context)) return status;
  }
  int32_t status = 0;
  // The mount table decides, not MountDisk's code: the loop ends as soon as the device shows up as
  // mounted, and status keeps the code of the last attempt only.
  for (int attempt = 0; attempt < tries && !IsDeviceMounted(bsdName); ++attempt) status = MountDisk(bsdName, seconds);
  if (IsDeviceMounted(bsdName)) return 0;
  // Reached with status 0 when MountDisk reported success but the device is still not mounted; the
  // caller must not see that as success.
  return status != 0 ? status : kDiskArbNotMounted;
}

// Header words are written on the unmounted volume (the kernel would write its own copy of the
// header back over them), which is mounted again afterwards.
int32_t WithDestinationUnmounted(ToolContext* context, int32_t (*step)(const char*)) {
  const char* bsdName = context->arguments.destination;
  if (IsDeviceMounted(bsdName)) {
    if (StatusCode status = UnmountDisk(bsdName, kMountSeconds, false, false)) return status;
  }
  int32_t status = 0;
  {
    // The inner block ends this lend before MountDestination starts its own.
    LentDestination lent(context->hold);
    status = step(bsdName);
  }
  // The mount is tried even after a failed step, so that the volume is not left unmounted. The
  // step's code wins over the mount's: a step that fails with 5 followed by a good mount returns
  // 5.
  const int32_t mounted = MountDestination(context, kMountSeconds, 1);
  return status != 0 ? status : mounted;
}

// Gives BlessRecoveryVolume the exact signature that WithDestinationUnmounted takes as its step.
int32_t Bless(const char* bsdName) { return BlessRecoveryVolume(bsdName); }

// Tries three methods in turn, the next one only when the one before failed, and returns the code
// of the last one tried. If the restore fails and CJRCR returns 0, the result is 0 and ditto is
// not run; if all three fail, the caller sees ditto's code.
int32_t CopySystem(ToolContext* context, const BuildSettings& settings) {
  const ToolArguments& args = context->arguments;
  std::string sourceMount;
  // Without the source's mount point the image path would name a file of the running system.
  if (int32_t status = MountPointOf(args.recoverySource, &sourceMount)) return status;
  const std::string image = sourceMount + args.imagePath;
  int32_t status = RunAsrRestore(settings.imageCopy, args.destination, image.c_str());
  if (status == 0) WriteLogMessage("Restore Verify run successfully.\n");
  if (status != 0) {
    status = RunCJRCRMethod(settings.imageCopy, image.c_str());
    if (status == 0) WriteLogMessage("CJRCR run successfully.\n");
  }
  if (status != 0) {
    status = RunDittoMethod(settings.ditto, args.destination, sourceMount, args.imagePath);
    if (status == 0) WriteLogMessage("ditto run successfully.\n");
  }
  return status;
}

// Steps from the rename to the lock on the installed application; 0 or the first failure.
int32_t Customise(ToolContext* context, const BuildSettings& settings) {
  const ToolArguments& args = context->arguments;
  const char* destination = args.destination;
  std::string mountPoint;
  if (int32_t status = MountPointOf(destination, &mountPoint)) return status;

  MediaProbeResult probe;
  ProbeMedia(destination, &probe);
  // A volume that already bears the label skips the rename, the read-back and the remount. This is
  // the case after RunDittoMethod, which erases the destination under this same name.
  if (probe.label != kRecoveryVolumeName) {
    WriteProgressLine(flashline::kChangingName);
    int32_t status = 0;
    {
      LentDestination lent(context->hold);
      status = RenameDisk(destination, kRecoveryVolumeName);
    }
    TurnRunLoop(0.5);
    // A rename that reports an error is logged and the build goes on under the old label. A rename
    // that reports success but cannot be confirmed by the read-back ends the build.
    if (status != 0) {
      WriteLogMessage("Error %d renaming the volume.\n", status);
    } else {
      // The label is read back: mount points do not follow labels here.
      MediaProbeResult renamed;
      if (ProbeMedia(destination, &renamed) != 0 || renamed.label != kRecoveryVolumeName) {
        WriteLogMessage("Error %d renaming the destination volume.\n", kFlashRenameOrRemountFailed);
        return kFlashRenameOrRemountFailed;
      }
    }
    // Mounts only when the rename left the volume unmounted; otherwise it returns 0 at once.
    if (int32_t remounted = MountDestination(context, kMountSeconds, 1)) return remounted;
  }

  if (int32_t status = MountPointOf(destination, &mountPoint)) return status;
  WriteSignature(destination, args.description);

  // The early returns below leave this flag set; BuildRecoveryVolume clears it once Customise is
  // back, whatever the result.
  context->protectDestination = true;
  if (int32_t status = MountPointOf(destination, &mountPoint)) return status;
  WriteProgressLine(flashline::kAdopting);  // ownership is always honoured here

  WriteProgressLine(flashline::kCopyingIcon);
  InstallVolumeIcons(mountPoint, context->maker);
  // A stand-in volume of another kind has no HFS Plus header to write words into.
  const bool standIn = context->standIn;
  WriteProgressLine(flashline::kBlessing);
  if (standIn) {
    WriteLogMessage("Stand-in destination %s: header words left out.\n", destination);
  } else if (int32_t status = WithDestinationUnmounted(context, Bless)) {
    return status;
  }
  // Blessing unmounts and remounts the volume, so the paths below are built from a fresh mount
  // point.
  if (int32_t status = MountPointOf(destination, &mountPoint)) return status;

  const std::string applications = mountPoint + "/Applications";
  const std::string application = mountPoint + kInstalledApplicationPath;
  const std::string utilities = applications + "/Utilities";
  WriteProgressLine(flashline::kCopyingApp);
  int32_t status = CopyPath(settings.deadlines, args.applicationPath, application.c_str(), true);
  if (status != 0) return status;
  WriteProgressLine(flashline::kComparingApp);
  // The copy is compared with its source before FixPreviewKextPermissions runs on the volume, so
  // the comparison sees what CopyPath wrote and not later changes.
  status = ComparePaths(settings.deadlines, args.applicationPath, application.c_str(), true);
  if (status != 0) return status;
  WriteProgressLine(flashline::kUpdatingApp);
  status = FixPreviewKextPermissions(mountPoint);
  if (status != 0) return status;

  // From here on a failure no longer returns at once: it is carried in status, which skips the
  // remaining steps but still reaches the final mount below.
  status = AddToUtilitiesList(mountPoint, context->maker);
  if (status == 0) status = AddUtilitiesLocalizedStrings(mountPoint, context->maker, "Japanese");
  if (status == 0) {
    CopyGlobalPreferences(mountPoint, context->maker);
    WriteProgressLine(flashline::kCopyingPowerManagement);
    status = MountPointOf(destination, &mountPoint);
    if (status == 0) {
      const std::string settingsFile = std::string(args.resourcesFolder) + "/com.apple.PowerManagement.plist";
      status = CopyPath(settings.deadlines, settingsFile.c_str(),
                        (mountPoint + "/Library/Preferences/SystemConfiguration/").c_str(), false);
    }
  }
  context->protectDestination = false;
  // With its journal back the volume is mounted read-only by the kernel's driver: the installed
  // application is locked while the volume is still writable.
  const bool lockedEarly = status == 0 && !standIn && context->journal.switchedOff;
  if (lockedEarly)
    LockInstalledApplication(mountPoint + kInstalledApplicationPath, applications, utilities);
  if (status == 0 && !standIn) {
    if (IsDeviceMounted(destination)) status = UnmountDisk(destination, kMountSeconds, false, false);
    // The journal comes back before the final header words, which then go to a journaled volume.
    if (status == 0) status = SwitchDestinationJournalOn(context);
    // Declared after SwitchDestinationJournalOn, which lends the hold itself and takes it back on
    // return; a lend opened before that call would already have been ended by it when the header
    // words are written.
    LentDestination lent(context->hold);
    if (status == 0) status = WriteOpenFolderToApplications(destination, &context->applicationsFolderID);
  }

  // Runs after a failed step too, and waits up to 360 seconds in its single try instead of the
  // usual 30. Leave keeps MountDestination from switching the journal off for this mount.
  const int32_t mounted = MountDestination(context, kFinalMountSeconds, 1, JournalStep::Leave);
  TurnRunLoop(1);
  // The earlier failure is reported before a failed mount, since it came first.
  if (status != 0) return status;
  if (mounted != 0) {
    WriteLogMessage("Failed to mount %s (%s)\n", EscapeLogText(mountPoint.c_str()).c_str(), destination);
    return kFlashRenameOrRemountFailed;
  }
  if ((status = MountPointOf(destination, &mountPoint))) return status;
  TurnRunLoop(1);
  if (!lockedEarly)
    LockInstalledApplication(mountPoint + kInstalledApplicationPath, mountPoint + "/Applications",
                             mountPoint + "/Applications/Utilities");
  return 0;
}

}  // namespace

// The tests run from the device's identity to its contents and then to the machine's own means,
// and the first one that fails decides the code. Besides the device tests, the required programs
// and the kernel driver are looked for here, because a lack found later would come to light with
// the destination already changed.
int32_t CheckBuildTargets(const ToolArguments& arguments, const BuildSettings& settings) {
  dev_t destination = 0;
  dev_t source = 0;
  // The device numbers are compared, not the names, so two names for one device are caught as
  // well.
  if (CheckKernelDeviceName(arguments.destination, &destination) != 0 ||
      CheckKernelDeviceName(arguments.recoverySource, &source) != 0 || destination == source) {
    WriteLogMessage("Refusing destination %s: it is not a disk apart from the recovery source %s.\n",
                    arguments.destination, arguments.recoverySource);
    return kFlashBadArguments;
  }
  if (HeldBySystem(arguments.destination) || !OnRemovableDisk(arguments.destination)) {
    WriteLogMessage("Refusing destination %s: it holds a volume of the running system or is not on a removable disk.\n",
                    arguments.destination);
    return kFlashBadArguments;
  }
  const bool standIn = !settings.standInDestination.empty() && settings.standInDestination == arguments.destination;
  MediaProbeResult probe;
  const int probed = ProbeMedia(arguments.destination, &probe);
  const bool fitting = probe.fileSystemType == "hfsplus" || (standIn && probe.fileSystemType == "ext4");
  if (probed != 0 || !fitting) {
    WriteLogMessage("Refusing destination %s: it holds no HFS Plus volume (%s).\n", arguments.destination,
                    EscapeLogText(probe.fileSystemType.c_str()).c_str());
    return kFlashBadArguments;
  }
  for (const char* program : {flashprogram::kEraser, flashprogram::kCopier, flashprogram::kComparer}) {
    if (!ProgramPresent(program)) {
      WriteLogMessage("The program %s is missing.\n", program);
      return kFlashProgramMissing;
    }
  }
  if (!standIn && !KernelHasFileSystem("hfsplus")) {
    WriteLogMessage("The kernel has no hfsplus driver: an HFS Plus volume cannot be written here.\n");
    return kFlashProgramMissing;
  }
  return 0;
}

int32_t PrepareDestination(ToolContext* context) {
  const char* destination = context->arguments.destination;
  std::string mountPoint;
  int32_t status = MountPointOf(destination, &mountPoint);
  // A failed lookup is taken to mean that the volume is not mounted, so one mount is tried before
  // giving up.
  if (status != 0) {
    status = MountDestination(context, kMountSeconds, 1);
    if (status == 0) status = MountPointOf(destination, &mountPoint);
  }
  if (status != 0) {
    // Nothing else was done to the destination: its journal comes back as it was.
    SwitchDestinationJournalOn(context);
    return status;
  }
  struct statvfs info {};
  if (statvfs(mountPoint.c_str(), &info) == 0) {
    // The cast makes the product 64 bits wide. With 4096-byte fragments and 1,000,000 blocks the
    // volume has 4,096,000,000 bytes, and 4,093,902,848 remain after the reserve of 2,097,152. A
    // volume no larger than the reserve yields 0, where a plain subtraction would wrap to a huge
    // number.
    const uint64_t bytes = static_cast<uint64_t>(info.f_frsize) * info.f_blocks;
    context->destinationCapacity = bytes > kCapacityReserve ? bytes - kCapacityReserve : 0;
  } else {
    context->destinationCapacity = kDefaultDestinationCapacity;
  }
  return 0;
}

// Every failure goes on to the erase at the end, including a source that cannot be mounted or a
// missing maker bundle, where nothing has been copied yet. A caller must therefore not start this
// on a destination whose contents should survive an error.
int32_t BuildRecoveryVolume(ToolContext* context, const BuildSettings& settings) {
  const ToolArguments& args = context->arguments;
  context->copying = true;

  int32_t status = 0;
  if (!IsDeviceMounted(args.recoverySource)) MountDisk(args.recoverySource, kMountSeconds);
  // The mount's own code is dropped; whether the source is mounted now is what counts.
  if (!IsDeviceMounted(args.recoverySource)) status = kFlashProgramMissing;
  context->maker = GetMakerBundle(settings.executablePath);
  // Overwrites a source failure noted just above, so this code is the one returned when both go
  // wrong.
  if (!context->maker) status = kFlashNoMakerBundle;
  if (status == 0) {
    // Covers all the copy methods: RunDittoMethod unmounts, erases and mounts the destination
    // without knowing about the hold, and would meet the tool's own exclusive open otherwise.
    LentDestination lent(context->hold);
    status = CopySystem(context, settings);
  }
  // The copy put a volume of its own on the destination, or the destination is erased below:
  // a journal switched off before is gone either way.
  context->journal = JournalSwitchRecord{};

  context->copying = false;
  // The source is needed for the copy alone. A failed unmount is ignored, as the result of the
  // build does not depend on it.
  if (IsDeviceMounted(args.recoverySource)) UnmountDisk(args.recoverySource, kMountSeconds, false, false);

  if (status == 0) {
    WriteLogMessage("System files copied and verified.\n");
    status = MountDestination(context, kMountSeconds, kDestinationMountTries);
  }
  if (status == 0) {
    std::string mountPoint;
    status = MountPointOf(args.destination, &mountPoint);
    if (status == 0) {
      if (int32_t failed = SuppressVolumeMetadata(mountPoint)) WriteLogMessage("Metadata problem %d.\n", failed);
      status = Customise(context, settings);
    }
  }
  context->protectDestination = false;
  if (status == 0) {
    WriteLogMessage("Customization complete.\n");
    return 0;
  }

  // Read before the unmount, after which there is no mount point left to name in the log; it stays
  // empty if the volume was not mounted.
  std::string lastMount;
  MountPointOf(args.destination, &lastMount);
  WriteProgressLine(flashline::kErrorSoErasing);
  TurnRunLoop(1);
  if (IsDeviceMounted(args.destination)) UnmountDisk(args.destination, kMountSeconds, true, false);
  int32_t erased = 0;
  {
    LentDestination lent(context->hold);
    erased = EraseVolume(settings.deadlines, args.destination, kEmptyVolumeName);
  }
  // The record described the volume that was there before the erase. With a fresh one, the mount
  // below treats the new volume's journal on its own terms.
  context->journal = JournalSwitchRecord{};
  if (erased != 0)
    WriteLogMessage("Error %d erasing volume after error %d for disk %s.\n", erased, status,
                    EscapeLogText(lastMount.c_str()).c_str());
  if (MountDestination(context, kMountSeconds, 1) == 0) WriteSignature(args.destination, args.description);
  // The build's failure is returned even when the erase went well, so an emptied disk is never
  // reported as a success.
  return status;
}

int FlashwrightMain(int argc, const char* const* argv, BuildSettings settings) {
  InitLog("Flashwright", kRecoveryLogPath);
  // A path of nine characters or fewer counts as not given: GetExecutablePath is asked first, and
  // argv[0] is the last resort.
  if (settings.executablePath.size() <= 9) settings.executablePath = GetExecutablePath();
  if (settings.executablePath.size() <= 9 && argc > 0 && argv[0]) settings.executablePath = argv[0];
  SetDiskArbRunLoop(TurnRunLoopSlice);

  ToolContext context;
  // argv[0] is left out of the count; with an argc of 0 or 1 the parser gets 0 and a null pointer.
  const int count = argc > 1 ? argc - 1 : 0;
  int32_t status = ParseToolArguments(count, argc > 1 ? argv + 1 : nullptr, &context.arguments);
  if (status == 0) status = CheckBuildTargets(context.arguments, settings);
  // Held from here to the end: another run on the same device, or another program's claim on
  // it, is refused as a destination that is not free.
  DestinationHold hold;
  if (status == 0) {
    if (const int held = hold.Take(context.arguments.destination)) {
      WriteLogMessage("Refusing destination %s: it is in use by another program (%d).\n", context.arguments.destination,
                      held);
      status = kFlashBadArguments;
    } else {
      // Set only when Take succeeded. Otherwise it stays null, which LentDestination accepts.
      context.hold = &hold;
    }
  }
  context.standIn =
      !settings.standInDestination.empty() && settings.standInDestination == context.arguments.destination;
  static DiskArbClass session;
  if (status == 0) status = session.Init();
  if (status == 0) status = PrepareDestination(&context);
  if (status == 0) status = BuildRecoveryVolume(&context, settings);
  session.Dispose();
  fflush(stdout);
  return status;
}
