// The preview controller: the server's side of the preview disk. It sizes the rebuilt trees,
// builds the sector map, starts the preview driver and sends it 'STRP', waits for the
// "Preview Disk" (and, when asked, the "Locked Original Disk") media, mounts them read-only,
// and takes everything down again: unmount, 'STOP', and only then frees the map and lets the
// trees change. One preview exists at a time; the preview name list remembers the originals
// this process has previewed.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "PreviewSectorMap.h"
#include "core/StatusCodes.h"

class PreviewControllerClass {
 public:
  explicit PreviewControllerClass(bool forceUnmount);
  // Stops the preview; when that fails, the map and everything it points into stay (the
  // owner keeps the trees, bitmap and header for good).
  ~PreviewControllerClass();
  PreviewControllerClass(const PreviewControllerClass&) = delete;
  PreviewControllerClass& operator=(const PreviewControllerClass&) = delete;

  struct StartArgs {
    std::string originalName;
    PreviewMapInput map;  // header, wrapper, trees, bitmap, wrapper geometry (device size found here)
    bool lockOriginal = false;
    bool rootPatchMode = true;
    uint64_t originalPatchOffset = 0;
    bool externalJournal = false;
    uint32_t mediaWaitSeconds = 0;
  };
  // 0, or a failure as the session reports it: -50 for missing arguments, 2301 when the
  // original is not found, 2303, 2314 and -128 as they are, every other failure 2304.
  StatusCode StartPreviewDisk(const StartArgs& args);
  // Unmounts the media, sends 'STOP', then frees the map and trims the trees. A failure
  // leaves the preview standing with all the memory it reads; a later stop tries again.
  StatusCode StopPreview();
  // Unmounts the media and sends 'STOP' (without freeing anything).
  StatusCode StopPreviewMedia(bool force);
  // Clears media left standing (the names come from the registry; the original only when
  // this process previewed it).
  StatusCode ResolveAbandonedPreviews();

  // The flags 'STRP' carries for these settings.
  static uint32_t StartFlags(bool lockOriginal, bool rootPatchMode, uint64_t previewPatchOffset,
                             uint64_t originalPatchOffset);

  const std::string& PreviewName() const { return mPreviewName; }
  const std::string& LockedOriginalName() const { return mLockedOriginalName; }
  const std::string& PreviewMountFolder() const { return mPreviewMountFolder; }
  const std::string& LockedOriginalMountFolder() const { return mLockedOriginalMountFolder; }
  const std::string& OriginalName() const { return mOriginalName; }
  bool LockOriginal() const { return mLockOriginal; }
  // Whether 'STRP' was accepted and no 'STOP' has succeeded since: the driver may read the
  // memory the map points into.
  bool MapInUse() const { return mMapSent; }

 private:
  StatusCode PerformPreview(const StartArgs& args);
  StatusCode SendStart(uint32_t flags);
  StatusCode WaitForPreviewMedia(bool wantLocked, double waitSeconds);
  // Unmounts every mount of the device within the deadline; force after the first round.
  StatusCode UnmountMedium(const std::string& name, std::string* folder, bool force);

  std::string mOriginalName;
  std::string mPreviewName = "unknown1";
  std::string mLockedOriginalName = "unknown2";
  std::string mPreviewMountFolder;
  std::string mLockedOriginalMountFolder;
  bool mPreviewKnown = false;
  bool mLockedKnown = false;
  bool mLockOriginal = false;
  bool mRootPatchMode = true;
  bool mForceUnmount = false;
  bool mStopping = false;
  bool mResolving = false;
  bool mMapSent = false;
  bool mTreesTouched = false;
  uint64_t mOriginalPatchOffset = 0;
  uint32_t mMediaWaitSeconds = 0;
  PreviewMapInput mInput;
  // The controller's own copies of the header and the wrapper's master directory block that
  // mInput points to: the session's may be replaced while the preview stands.
  uint8_t mHeader[512] = {};
  uint8_t mWrapperMDB[162] = {};
  PreviewMap mMap;
};

// The current controller (null when none).
PreviewControllerClass* CurrentPreviewController();

// The preview name list: the originals this process has previewed.
void AddPreviewName(const std::string& name);
bool FindPreviewName(const std::string& name);
void ReleasePreviewName(const std::string& name);

// 'TLKx': whether the driver can be started: starts it, reads its version and ends it again.
// Three attempts while it is late (2306); 22 for an empty request.
StatusCode TestLoadPreviewDriver(bool requestEmpty);
