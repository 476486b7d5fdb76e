// The preview controller: start (driver, trees, map, 'STRP', media, mounts), stop (unmounts,
// 'STOP', then the map and the trees), clearing media left standing, and the driver's test
// load for 'TLKx'.
#include "PreviewController.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "DiskArbitration.h"
#include "PreviewDriverLink.h"
#include "RunLoopClock.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "hfs/HFSFormat.h"
#include "host/MediaRegistry.h"
#include "host/PreviewMediaNames.h"
#include "host/PreviewMediaRegistry.h"
#include "protocol/PreviewCommands.h"
#include "protocol/ServerStatusCodes.h"

// Brings the preview of a rebuilt volume up and down through a separate driver process.
// StartPreviewDisk checks and keeps its input, then PerformPreview loads the driver, lays out
// trees and map, sends the start command and mounts what appears; a failure in PerformPreview
// leads to StopPreview. Stopping runs the other way: unmount, stop command, then release of the
// map and restoring of the trees. mMapSent ties the two together, since map and trees have to stay
// as they are while the driver may read them. The name list lies outside the controller, so
// ResolveAbandonedPreviews can tell originals previewed by this process from others.
extern bool gSpecialBootMedia;

namespace {

PreviewControllerClass* gCurrentController = nullptr;
std::vector<std::string> gPreviewNameList;

constexpr double kDriverWaitSeconds = 30;          // 1800 ticks
constexpr double kSpecialBootDriverWaitSeconds = 240;  // 14400 ticks
constexpr double kUnmountRoundSeconds = 15;        // 900 ticks
constexpr double kTerminateWaitSeconds = 5;
constexpr double kHeldMediaWaitSeconds = 5;     // for a stopped medium's device to be let go
// Eight writes with a pause of 5 run loop seconds before each but the first: up to 35 seconds of
// pauses, besides the time the writes themselves take.
constexpr int kStartWrites = 8;
// Bounds the waiting loops by count as well as by deadline, so they end even if the clock they
// read stands still.
constexpr int kMaxPolls = 100000;

// The first mounts of the device, or none.
std::vector<std::string> MountFoldersOf(const std::string& name) {
  std::vector<MountTableEntry> mounts;
  std::vector<std::string> folders;
  // A lookup that returns nonzero gives an empty list, which the callers read as not mounted.
  if (FindDeviceMounts(name.c_str(), &mounts) == 0)
    for (const auto& m : mounts) folders.push_back(m.target);
  return folders;
}

bool IsMounted(const std::string& name) { return !MountFoldersOf(name).empty(); }

}  // namespace

PreviewControllerClass* CurrentPreviewController() { return gCurrentController; }

void AddPreviewName(const std::string& name) {
  if (!FindPreviewName(name)) gPreviewNameList.insert(gPreviewNameList.begin(), name.substr(0, 127));
}

bool FindPreviewName(const std::string& name) {
  return std::find(gPreviewNameList.begin(), gPreviewNameList.end(), name) != gPreviewNameList.end();
}

void ReleasePreviewName(const std::string& name) {
  gPreviewNameList.erase(std::remove(gPreviewNameList.begin(), gPreviewNameList.end(), name), gPreviewNameList.end());
}

PreviewControllerClass::PreviewControllerClass(bool forceUnmount) : mForceUnmount(forceUnmount) {
  gCurrentController = this;
}

PreviewControllerClass::~PreviewControllerClass() {
  // Success clears mMapSent, so the test below tells whether the driver may still hold the map.
  StopPreview();
  if (mMapSent) {
    // The driver may still read the header buffers: they stay allocated for good.
    WriteLogMessage("Preview still standing at the controller's end; its memory is kept.\n");
    (void)mMap.headerBuffer.release();
    (void)mMap.wrapperBuffer.release();
  }
  if (!mOriginalName.empty()) ReleasePreviewName(mOriginalName);
  // A controller built later has already put itself here; the end of an older one must not clear
  // that pointer.
  if (gCurrentController == this) gCurrentController = nullptr;
}

// A patch offset of 0 means no patch. With lockOriginal, no root patch mode, a preview offset of
// 4096 and an original offset of 0, the result is the two base flags, the locked original flag and
// kPreviewPatchOrPreview. In root patch mode the original's offset has no influence on the flags.
uint32_t PreviewControllerClass::StartFlags(bool lockOriginal, bool rootPatchMode, uint64_t previewPatchOffset,
                                            uint64_t originalPatchOffset) {
  uint32_t flags = kPreviewPublishPreview | kPreviewIcon2;
  if (lockOriginal) flags |= kPreviewPublishLockedOriginal;
  if (!rootPatchMode) {
    if (previewPatchOffset != 0) flags |= kPreviewPatchOrPreview;
    if (lockOriginal && originalPatchOffset != 0) flags |= kPreviewPatchOrOriginal;
  } else if (previewPatchOffset != 0) {
    flags |= kPreviewPatchAndPreview;
  }
  return flags;
}

StatusCode PreviewControllerClass::StartPreviewDisk(const StartArgs& args) {
  const PreviewMapInput& in = args.map;
  // The wrapper block and a nonzero embedded block count are demanded only for a wrapped HFS Plus
  // volume. The attributes tree is not demanded at all, as a volume can do without one.
  if (args.originalName.empty() || !in.header || !in.extentsTree || !in.catalogTree || !in.bitmap ||
      (in.wrapped && PreviewHeaderIsHFSPlus(in.header) && (!in.wrapperMDB || in.embedBlockCount == 0)))
    return kParamErr;
  mOriginalName = args.originalName;
  mInput = in;
  memcpy(mHeader, in.header, sizeof mHeader);
  // The assignment above brought over the caller's header address; from here on the later steps
  // read the controller's copy instead.
  mInput.header = mHeader;
  if (in.wrapperMDB) {
    memcpy(mWrapperMDB, in.wrapperMDB, sizeof mWrapperMDB);
    mInput.wrapperMDB = mWrapperMDB;
  }
  mLockOriginal = args.lockOriginal;
  mRootPatchMode = args.rootPatchMode;
  mOriginalPatchOffset = args.originalPatchOffset;
  uint64_t blockCount = 0, blockSize = 0;
  if (!FindMediaForBSDName(mOriginalName.c_str()) ||
      GetDeviceGeometry(mOriginalName.c_str(), &blockCount, &blockSize) != 0 || blockSize == 0)
    return kPreviewNoOriginalErr;
  // Converts device blocks to 512-byte sectors: 1000 blocks of 4096 bytes give 8000 sectors.
  mInput.deviceSectors = blockCount * blockSize / 512;
  // The journal is kept only when the original is locked and its journal lies inside the volume.
  mInput.keepJournal = args.lockOriginal && !args.externalJournal;
  // A volume whose header has no attributes file shows none, whatever tree was built.
  if (PreviewHeaderIsHFSPlus(in.header) && LoadU32(in.header + vhdr::kAttributesFile + hfsplusfork::kTotalBlocks) == 0)
    mInput.attributesTree = nullptr;
  mMediaWaitSeconds = args.mediaWaitSeconds;
  // From here on trees may be changed and the map sent, so a failure has to go through
  // StopPreview. The first error is the one reported; the status of that stop is dropped here.
  const StatusCode status = PerformPreview(args);
  if (status == 0) return 0;
  StopPreview();
  WriteLogMessage("Error performing preview, error code: %ld\n", static_cast<long>(status));
  // These three reach the caller unchanged. Other failures become kPreviewStartErr, so the line
  // logged above is where the precise code can be found.
  if (status == kPreviewLockedOriginalErr || status == 2314 || status == kUserCanceledErr) return status;
  return kPreviewStartErr;
}

StatusCode PreviewControllerClass::PerformPreview(const StartArgs& args) {
  TurnPreviewRunLoop(0);
  StatusCode status = LoadPreviewDriver(gSpecialBootMedia ? kSpecialBootDriverWaitSeconds : kDriverWaitSeconds);
  if (status != 0) {
    WriteLogMessage("Error loading Preview Controller. %d\n", status);
    return status;
  }
  bool found = false, badVersion = false;
  uint32_t addressSpace = 0;
  status = FindPreviewDriver(&found, &badVersion, &addressSpace);
  // The decision rests on found and the address space, not on the returned status, because
  // FindPreviewDriver returns 0 also when no driver answers.
  if (!found || (addressSpace != 32 && addressSpace != 64)) {
    WriteLogMessage("Controller address space error. %d\n", kPreviewAddressSpaceErr);
    return kPreviewAddressSpaceErr;
  }
  mPreviewName = "unknown1";
  mLockedOriginalName = "unknown2";
  // Set before the first change, so that StopPreview restores the trees even when sizing them
  // fails partway.
  mTreesTouched = true;
  status = SizePreviewTrees(mInput);
  if (status != 0) {
    WriteLogMessage("Controller data preparation error. %d\n", status);
    return status;
  }
  status = BuildPreviewMap(mInput, &mMap);
  if (status != 0) {
    WriteLogMessage("Controller data mapping error. %d\n", status);
    WriteLogMessage("Error before Controller Start Message. %d\n", kPreviewMapErr);
    return kPreviewMapErr;
  }
  status = PreparePreviewTrees(mInput);
  if (status != 0) {
    WriteLogMessage("Error before Controller Start Message. %d\n", status);
    return status;
  }
  status = SendStart(StartFlags(mLockOriginal, mRootPatchMode, mMap.previewPatchOffset, args.originalPatchOffset));
  if (status != 0) {
    WriteLogMessage("Controller Start Message error. %d\n", status);
    return status;
  }
  status = WaitForPreviewMedia(mLockOriginal, mMediaWaitSeconds);
  if (status != 0) {
    WriteLogMessage("Controller Start Message waiting error. %d\n", status);
    return status;
  }
  StatusCode lockedStatus = 0, previewStatus = 0;
  if (mLockedKnown) {
    // A locked original that appeared unasked is taken down with the rest.
    const bool asked = mLockOriginal;
    mLockOriginal = true;
    if (asked && !IsMounted(mLockedOriginalName) &&
        MountDeviceVolume(mLockedOriginalName.c_str(), &mLockedOriginalMountFolder, true) != 0) {
      lockedStatus = kPreviewLockedOriginalErr;
    } else if (mLockedOriginalMountFolder.empty()) {
      const auto folders = MountFoldersOf(mLockedOriginalName);
      if (!folders.empty()) mLockedOriginalMountFolder = folders.front();
    }
  } else if (mLockOriginal) {
    mLockOriginal = false;
    lockedStatus = kPreviewLockedOriginalErr;
  }
  if (mPreviewKnown) {
    // A medium that something else has already mounted counts as success; its folder is then read
    // from the mount table below, since no mount call filled it in.
    const int mounted = IsMounted(mPreviewName)
                            ? 0
                            : MountDeviceVolume(mPreviewName.c_str(), &mPreviewMountFolder, true);
    if (mounted != 0) {
      WriteLogMessage("Could not mount the preview disk %s: %d\n", mPreviewName.c_str(), mounted);
      previewStatus = kPreviewStartErr;
    } else if (mPreviewMountFolder.empty()) {
      const auto folders = MountFoldersOf(mPreviewName);
      if (!folders.empty()) mPreviewMountFolder = folders.front();
    }
  } else {
    WriteLogMessage("Controller entry creation error. %d\n", kPreviewNoMediaErr);
    previewStatus = kPreviewNoMediaErr;
  }
  // When both media fail, the locked original's status wins, and StartPreviewDisk passes that one
  // on unchanged.
  return lockedStatus != 0 ? lockedStatus : previewStatus;
}

// The command is encoded once and the same bytes are sent on each try, so the map records must be
// final before this call.
StatusCode PreviewControllerClass::SendStart(uint32_t flags) {
  PreviewStartCommand command;
  command.flags = flags;
  command.previewPatchOffset = mMap.previewPatchOffset;
  command.originalPatchOffset = mOriginalPatchOffset;
  command.bsdName = mOriginalName;
  command.map = mMap.records;
  const std::vector<uint8_t> bytes = EncodePreviewStart(command, HostPreviewByteOrder());
  StatusCode status = 0;
  for (int write = 0; write < kStartWrites; ++write) {
    if (write > 0) TurnPreviewRunLoop(5);
    uint32_t result = 0;
    // From the first write on the driver may hold the map.
    mMapSent = true;
    status = SendPreviewCommand(kPreviewStartCode, bytes, &result);
    // Delivery and outcome are separate: a status of 0 only says that a reply came, and the
    // driver's own result may still be a failure. Either one leads to another write.
    if (status == 0 && result != kIOReturnSuccess) status = StatusCode(result);
    if (status == 0) break;
    WriteLogMessage("Controller start write %d failed: %d\n", write + 1, status);
  }
  TurnPreviewRunLoop(0.5);
  TurnPreviewRunLoop(0.5);
  return status;
}

// Succeeds as soon as one medium is known, even if two were wanted; PerformPreview then finds out
// which is absent. With wantLocked and just the preview listed, the loop runs to the deadline
// before it settles for one. A wait of 0 seconds still lists the media once.
StatusCode PreviewControllerClass::WaitForPreviewMedia(bool wantLocked, double waitSeconds) {
  const size_t wanted = wantLocked ? 2 : 1;
  RunLoopClock& clock = CurrentRunLoopClock();
  const double deadline = clock.Now() + waitSeconds;
  for (int polls = 0; polls < kMaxPolls; ++polls) {
    std::vector<PreviewMediumEntry> media;
    const int status = ListPreviewMedia(&media);
    if (status != 0) return kPreviewNoOriginalErr;
    // Counted afresh in each poll, so one medium seen in two polls does not pass for two.
    size_t found = 0;
    for (const auto& m : media) {
      if (m.originalName != mOriginalName) continue;
      if (m.kind == kPreviewDiskMediumName) {
        mPreviewName = m.bsdName;
        // The known flags stay set across polls, and any kind other than the preview disk is taken
        // as the locked original.
        mPreviewKnown = true;
      } else {
        mLockedOriginalName = m.bsdName;
        mLockedKnown = true;
      }
      ++found;
    }
    if (found >= wanted || clock.Now() >= deadline) break;
    TurnPreviewRunLoop(0.1);
  }
  return mPreviewKnown || mLockedKnown ? 0 : kPreviewNoMediaErr;
}

StatusCode PreviewControllerClass::UnmountMedium(const std::string& name, std::string* folder, bool force) {
  RunLoopClock& clock = CurrentRunLoopClock();
  StatusCode status = 0;
  // Without force there is one round of ordinary unmounts, up to about 15 seconds; with force a
  // second round of the same length follows, in which UnmountMountPoint is told to force.
  for (int round = 0; round < (force ? 2 : 1); ++round) {
    const double deadline = clock.Now() + kUnmountRoundSeconds;
    for (int polls = 0; polls < kMaxPolls; ++polls) {
      // Read again in each poll, because a device can have several mounts and new ones can appear
      // meanwhile. A device with no mounts returns 0 at once, which lets a stop be repeated.
      const auto folders = MountFoldersOf(name);
      if (folders.empty()) {
        folder->clear();
        return 0;
      }
      for (const auto& f : folders) status = UnmountMountPoint(f, round > 0);
      if (MountFoldersOf(name).empty()) {
        folder->clear();
        return 0;
      }
      if (clock.Now() >= deadline) break;
      TurnPreviewRunLoop(0.5);
    }
  }
  WriteLogMessage("Could not unmount %s: %d\n", name.c_str(), status);
  // status holds the result of the last unmount call only. It can be 0 while a mount remains,
  // hence the fallback code.
  return status != 0 ? status : kPreviewUnmountErr;
}

StatusCode PreviewControllerClass::StopPreviewMedia(bool force) {
  // With nothing sent and no medium known there is nothing to stop. Only while resolving do
  // existing media turn this into an error.
  if (!mMapSent && !mPreviewKnown && !mLockedKnown) return AnyPreviewMediaExist() && mResolving ? kInvalidArgumentErr : 0;
  StatusCode status = 0;
  if (mPreviewKnown) status = UnmountMedium(mPreviewName, &mPreviewMountFolder, force);
  if (status == 0 && mLockOriginal && mLockedKnown)
    status = UnmountMedium(mLockedOriginalName, &mLockedOriginalMountFolder, force);
  // A medium still mounted ends the stop before the stop command is sent, so the driver goes on
  // serving the mounted device.
  if (status != 0) return status;
  // While resolving, the stop command goes out only for an original on this process's name list.
  if (mOriginalName.empty() || (mResolving && !FindPreviewName(mOriginalName))) return kPreviewUnmountErr;
  uint32_t result = 0;
  status = SendPreviewCommand(kPreviewStopCode, EncodePreviewStop({mOriginalName}, HostPreviewByteOrder()), &result);
  if (status == kPreviewNoDriverErr) {
    // Without a driver no medium of this original is served any more once none is listed.
    std::vector<PreviewMediumEntry> media;
    // A listing that fails counts as media left, so kPreviewNoDriverErr then stands.
    bool left = ListPreviewMedia(&media) != 0;
    for (const auto& m : media) left = left || m.originalName == mOriginalName;
    if (!left) status = 0;
  } else if (status == 0 && result != kIOReturnSuccess) {
    status = StatusCode(result);
  }
  TurnPreviewRunLoop(1.5);
  if (status != 0) {
    WriteLogMessage("Stop preview returned an error: %ld.\n", static_cast<long>(status));
    return status;
  }
  // The driver stops serving a medium whose device another process holds, but the medium
  // stays until it is let go: the preview is not down yet. A device only looked at for a
  // moment (udev) is let go within the wait. A forced stop (abandoned previews, 'QUIT')
  // does not wait: its callers look at the media that remain themselves.
  RunLoopClock& clock = CurrentRunLoopClock();
  const double deadline = clock.Now() + kHeldMediaWaitSeconds;
  for (int polls = 0; !force && polls < kMaxPolls; ++polls) {
    std::vector<PreviewMediumEntry> remaining;
    bool held = false;
    if (ListPreviewMedia(&remaining) == 0)
      for (const auto& m : remaining) held = held || m.originalName == mOriginalName;
    if (!held) break;
    if (clock.Now() >= deadline) {
      WriteLogMessage("A device of the preview of %s is still held; the preview is not down.\n",
                      mOriginalName.c_str());
      // Returns with mMapSent and the media names untouched, so the map stays allocated and a
      // later stop goes through the whole sequence again.
      return kPreviewUnmountErr;
    }
    TurnPreviewRunLoop(0.25);
  }
  // MapInUse turns false here, which allows StopPreview to free the map and change the trees.
  mMapSent = false;
  mPreviewKnown = mLockedKnown = false;
  mPreviewName = "unknown1";
  mLockedOriginalName = "unknown2";
  return 0;
}

StatusCode PreviewControllerClass::StopPreview() {
  // The waits inside turn the run loop, whose callbacks may call this again. Such a nested call
  // returns 0 while the outer stop is still at work, so that 0 does not mean the preview is down.
  if (mStopping) return 0;
  mStopping = true;
  StatusCode status = StopPreviewMedia(mForceUnmount);
  if (status != 0) {
    WriteLogMessage("Could not unmount and unload Preview. (%ld)\n", static_cast<long>(status));
    mStopping = false;
    return status;
  }
  // Must come after the successful stop and before the trees are restored, as the map points into
  // them.
  mMap = PreviewMap{};
  if (mTreesTouched) {
    status = RestorePreviewTrees(mInput);
    // Cleared whatever the restore returns, so a repeated stop does not restore the same trees
    // twice.
    mTreesTouched = false;
  }
  mStopping = false;
  return status;
}

StatusCode PreviewControllerClass::ResolveAbandonedPreviews() {
  if (mResolving) return 0;
  mResolving = true;
  // Stays set after this call, so later stops of this controller, the destructor's included, also
  // force their unmounts.
  mForceUnmount = true;
  bool found = false, badVersion = false;
  FindPreviewDriver(&found, &badVersion);
  StatusCode status = kPreviewNoControllerErr;
  if (found) {
    std::vector<PreviewMediumEntry> media;
    ListPreviewMedia(&media);
    for (const auto& m : media) {
      if (mOriginalName.empty() && FindPreviewName(m.originalName)) mOriginalName = m.originalName;
      // Device names are taken only from media that share the first entry's original: with entries
      // for sdb, sdb and sdc, the third is passed over.
      if (!media.empty() && m.originalName != media.front().originalName) continue;
      if (m.kind == kPreviewDiskMediumName) {
        mPreviewName = m.bsdName;
        mPreviewKnown = true;
      } else {
        mLockedOriginalName = m.bsdName;
        mLockedKnown = true;
        // Without this flag StopPreviewMedia leaves the locked medium mounted; it is set only for
        // an original this process previewed.
        if (FindPreviewName(m.originalName)) mLockOriginal = true;
      }
    }
    // Media of an original this process previewed get their 'STOP'.
    mMapSent = !mOriginalName.empty();
    status = StopPreviewMedia(true);
  }
  mResolving = false;
  return status;
}

StatusCode TestLoadPreviewDriver(bool requestEmpty) {
  bool found = false, badVersion = false;
  FindPreviewDriver(&found, &badVersion);
  // A driver that already answers is proof enough and is left running; this comes before the test
  // for an empty request.
  if (found) return 0;
  if (requestEmpty) return kInvalidArgumentErr;
  StatusCode status = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    status = LoadPreviewDriver(gSpecialBootMedia ? kSpecialBootDriverWaitSeconds : kDriverWaitSeconds);
    // Only lateness is tried again; any other status returns at once. With the 30-second wait,
    // three late attempts and two pauses of 5 seconds take about 100 seconds.
    if (status == kPreviewDriverLateErr) {
      if (attempt < 2) TurnPreviewRunLoop(5);
      continue;
    }
    if (status == 0) {
      TurnPreviewRunLoop(0.1);
      // Reached only when no usable driver answered at the start, so one found running then is not
      // ended. The outcome of the termination does not change the result.
      TerminatePreviewDriver(kTerminateWaitSeconds);
    }
    return status;
  }
  return status;
}
