// Flashwright's one long operation: the checks that come before any disk is touched, the copy
// of the recovery system by the first method that works, the customisation of the copy, and
// the erase as "Empty Disk" after any failure.
#pragma once
#include <cstdint>
#include <string>

#include "Bundle.h"
#include "DestinationHold.h"
#include "DittoMethod.h"
#include "ImageCopyMethods.h"
#include "SimpleRunners.h"
#include "ToolArguments.h"
#include "volume/JournalSwitch.h"

// What a run may be given besides its arguments.
struct BuildSettings {
  RunnerDeadlines deadlines;
  ImageCopySettings imageCopy;
  DittoSettings ditto;
  // The tool's own executable, three levels below the maker's bundle.
  std::string executablePath;
  // The device whose volume of another kind (ext4) stands in for the HFS Plus destination, which
  // this system cannot write without the kernel's driver; the steps that write HFS Plus header
  // words (blessing, the folder opened on mounting) are left out for it. Empty in the delivered
  // tool.
  std::string standInDestination;
};

// One run's state.
struct ToolContext {
  ToolArguments arguments;
  bool copying = false;             // the recovery system is being copied
  bool protectDestination = false;  // from the signature step to the end of the customisation
  uint32_t applicationsFolderID = 0;
  uint64_t destinationCapacity = 0;  // bytes the destination can hold
  BundleRef maker;
  bool standIn = false;  // the destination is the settings' stand-in volume
  // The destination's journal, switched off while the kernel mounts the volume for writing
  // (its hfsplus driver mounts journaled volumes read-only) and on again before the final
  // header words are written.
  JournalSwitchRecord journal;
  DestinationHold* hold = nullptr;  // the destination held while the tool works
};

// Bytes counted for a destination whose file system cannot be asked.
constexpr uint64_t kDefaultDestinationCapacity = 0x69000000;

// The checks made before any disk is touched, on parsed arguments: 22 when the destination is
// the recovery source, holds "/" or another system folder of the running system, is not on a
// removable, USB, FireWire or loop disk, or does not hold an HFS Plus or HFSX volume (the
// stand-in's ext4 volume aside); 19 when the eraser, the copier or the comparer is missing from
// the program table, or when the kernel cannot mount HFS Plus for writing (not asked for the
// stand-in).
int32_t CheckBuildTargets(const ToolArguments& arguments, const BuildSettings& settings);

// Mounts the destination when it is not (30 s), its journal switched off first, and notes its
// capacity. 0 or the mount's code (the journal then switched on again).
int32_t PrepareDestination(ToolContext* context);

// Copies the recovery system onto the destination and customises it; after a failure writes
// "Error So Erasing", erases the destination as "Empty Disk" and signs it. 0 or the first
// failure's code.
int32_t BuildRecoveryVolume(ToolContext* context, const BuildSettings& settings);

// The program: arguments, checks, build. Returns the exit code.
int FlashwrightMain(int argc, const char* const* argv, BuildSettings settings);
