// The clients of the three rebuild stages whose result comes back later as a message of its
// own: the volume information block check ('VIB1' -> 'VIB2'), the HFS wrapper validation and
// rebuild ('Wrp1' -> 'Wrp2', 'Wrp3' -> 'Wrp4') and the B-tree rebuild ('BtrR' -> 'BtrD').
// A client registers itself in the slot of its kind, sends the request and waits on the
// rebuild thread, turning that thread's run loop, until the link's callback (on the thread
// of the receiving port) has copied the result into it. While it waits it watches for the
// user's cancel, for the server's end and for the operation's finished flag (a result of the
// wrong size is handed to the operation's error path, which then finishes the operation).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "protocol/ServerProtocol.h"

struct PlixServerComm;

// Client statuses.
constexpr int32_t kStageCancelled = 2151;
constexpr int32_t kStageVIBError = 12168;      // 'VIB2' missing or of the wrong size (OS code 3500)
constexpr int32_t kStageWrapperError = 12169;  // 'Wrp2'/'Wrp4' missing or of the wrong size (3550)
constexpr int32_t kStageBTreesError = 12170;   // 'BtrD' missing or of the wrong size (3575)
constexpr int32_t kStageBTreesNoResult = 3575;
constexpr int32_t kStageWrapperNoResult = 3550;
constexpr int32_t kStageVIBOSError = 3500;

// The waits' slices and grace times, in seconds, and how often the server's life is checked.
struct StageWaitTiming {
  double normalSlice;
  double firstCancelSlice;
  double laterSlice;
  double grace;
};
inline constexpr StageWaitTiming kBTreesWait{4, 1, 1, 360};
inline constexpr StageWaitTiming kVolumeInfoWait{4, 0.5, 1, 300};
inline constexpr StageWaitTiming kWrapperValidateWait{4, 0, 1, 15};
inline constexpr StageWaitTiming kWrapperRebuildWait{0, 0, 0, 15};
inline constexpr double kStageServerCheckSeconds = 20;

class RebuildBTreesOpClass {
 public:
  // Clears flags, result, device and request; registers the client. `finished` (may be null)
  // is the operation's finished flag: once set, the wait ends.
  void Init(const std::atomic<bool>* finished = nullptr);
  // 22 without a device or request; else sends 'BtrR', waits and selects the result.
  int32_t Run(const char* device, const RebuildBTreesRequest* request);
  // The callback's 'BtrD' (any length: checked here).
  void HandleReply(const uint8_t* data, size_t length);
  void Unregister();

  char mDevice[128] = {};
  RebuildBTreesRequest mRequest{};
  std::atomic<bool> mReplyArrived{false};
  RebuildBTreesResponse mResponse{};
  uint8_t mIOErrors = 0;
  int32_t mResult = 0;

 private:
  const std::atomic<bool>* mFinished = nullptr;
};

class VolumeInfoBlockOpClass {
 public:
  // Stores the option (the volume was mounted when the rebuild began), clears the flag and
  // the result, registers the client.
  void Init(uint8_t option, const std::atomic<bool>* finished = nullptr);
  // Builds and sends 'VIB1', waits, applies the result: the repaired header (512 bytes) to
  // *header, *changed (may be null) set when the server changed anything. geometry: embedded
  // {start, count}, may be null.
  int32_t Run(uint8_t* header, const char* device, bool embedded, uint8_t* changed, bool ignoreMainVIB,
              bool ignoreAltVIB, const uint64_t* geometry, bool forcedScavenge, bool forcedScavengeAgain,
              bool clearJunkedVHs, bool clearJournalingBit, bool rebuildingDiskImage, bool vibGetFromJournal);
  void HandleReply(const uint8_t* data, size_t length);
  void Unregister();

  // The result's accessors.
  int32_t PrivateError() const { return mResponse.mResult.mPrivateErr; }
  bool HasError() const { return PrivateError() != 0; }
  bool ValidatorFlag1164() const { return mResponse.mIOErrorSeen != 0; }
  bool ValidatorFlag1165() const { return mResponse.mFieldFromAlternate != 0; }
  bool ValidatorFlag1166Or1167() const { return mResponse.mFieldDefaulted != 0 || mResponse.mForce != 0; }

  uint8_t mOption = 0;
  VolumeInfoBlockResponse mResponse{};
  std::atomic<bool> mReplyArrived{false};
  int32_t mResult = 0;

 private:
  const std::atomic<bool>* mFinished = nullptr;
};

class WrapperValidatorOpClass {
 public:
  void Init(const std::atomic<bool>* finished = nullptr);
  // 22 without device or master directory block (162 bytes, the caller's); unmounts the
  // device, sends 'Wrp1', waits, selects the result.
  int32_t Validate(const uint8_t* masterDirectoryBlock, const char* device, uint8_t option);
  // Sends 'Wrp3' for the device Validate stored, waits, selects the result.
  int32_t Rebuild();
  void HandleValidateReply(const uint8_t* data, size_t length);
  void HandleRebuildReply(const uint8_t* data, size_t length);
  void Unregister();

  char mDevice[128] = {};
  const uint8_t* mMasterDirectoryBlock = nullptr;
  WrapperResponse mValidateResponse{};
  std::atomic<bool> mValidateArrived{false};
  WrapperResponse mRebuildResponse{};
  std::atomic<bool> mRebuildArrived{false};
  uint8_t mIOErrors = 0;
  int32_t mResult = 0;

 private:
  const std::atomic<bool>* mFinished = nullptr;
};

// The registered clients (null: none), for the link's callback.
RebuildBTreesOpClass* RegisteredBTreesClient();
VolumeInfoBlockOpClass* RegisteredVolumeInfoClient();
WrapperValidatorOpClass* RegisteredWrapperClient();

// How a wrapper validation unmounts the device first (and restores a converted wrapper's
// signature): 0 or a status. Unset: nothing to do (tests, disk images the link does not mount).
using StageUnmountFunction = std::function<int32_t(const char* device, uint32_t limitTicks, bool force)>;
void SetStageUnmountFunction(StageUnmountFunction unmount);
