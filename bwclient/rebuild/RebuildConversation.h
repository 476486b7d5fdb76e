// The whole conversation of a rebuild with the real server, as the application holds it:
// 'ApBy', 'RebS', 'VIB1' (and for an HFS Plus volume inside an HFS wrapper 'Wrp1', 'Wrp3' when
// the wrapper must be rebuilt, and 'VIB1' again on the embedded volume), 'BtrR', then the
// verification: 'PrvD', 'DrVy' on the preview disk (with --preview the disk is shown until
// Enter is pressed), 'PrvS'; when the volume was mounted before the rebuild the comparison:
// 'PrvD' locking the original, 'DrCm', 'PrvS'; then unless only examining 'CpyD' (with 'TLoC'
// on the way to 'CpDD'), 'FxDA' when the rebuild found directory hard links, 'FxOv' when it
// found overlapped files; 'RebC' → 'ROpF', and at the end 'RebF', 'ApNo' and 'QUIT'. A
// preview that cannot be made only costs the verification or the comparison (unless the
// preview was asked for); the directory is not written when the verification says it cannot
// replace the old one, nor while a preview stands. Every step's two codes are kept for the
// summary; the run succeeds only when every step carried 0 (or failed in a way the rebuild
// goes on after) and the server ended with status 0.
#pragma once
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AppSideLink.h"
#include "RebuildProgressView.h"
#include "RebuildTarget.h"
#include "protocol/ServerProtocol.h"

struct RebuildOptions {
  bool examine = false;  // stop after 'BtrR': nothing is written
  // After 'BtrR': 'PrvD', show the preview disk until Enter is pressed, then 'PrvS'.
  bool preview = false;
  bool force = false;    // the forced-scavenge option
  std::string serverPath;
  std::string bundlePath;
  // Set from a signal handler: the running step is cancelled and the run ends.
  const volatile sig_atomic_t* interrupted = nullptr;
};

struct StepStatus {
  std::string code;      // "BtrR"
  int32_t privateErr = 0;
  int32_t osErr = 0;
  std::string note;      // why it failed when no record says it ("no answer", "not sent")
  double seconds = 0;    // from the request to its result
  // A failure the rebuild went on after (a preview that could not be made): shown, but the
  // run does not fail for it.
  bool tolerated = false;
  bool Ok() const { return privateErr == 0 && osErr == 0 && note.empty(); }
};

// How the conversation reaches the server and learns of its end. By default the server
// program (RebuildOptions::serverPath) is started as a child; tests hand a server that runs
// in their own process.
class RebuildServerSide {
 public:
  virtual ~RebuildServerSide() = default;
  // Starts the server if it needs starting and connects the link (whose receiving port
  // exists); false with the line that says why. *started: there is a server whose end is to
  // be waited for (also when the link failed).
  virtual bool Connect(AppSideLink& link, bool* started, std::string* why) = 0;
  // Waits up to that many seconds (0: only looks) for the server to end; its exit status.
  virtual bool WaitForEnd(AppSideLink& link, double seconds, int* exitStatus) = 0;
};

class RebuildConversation {
 public:
  // server: null for the server program of the options.
  RebuildConversation(const RebuildOptions& options, RebuildVolume& target, RebuildProgressView& view,
                      RebuildServerSide* server = nullptr);
  ~RebuildConversation();

  // Runs the conversation; the process's exit status (0 only when every step carried 0).
  int Run();

  const std::vector<StepStatus>& Steps() const { return mSteps; }

 private:
  bool Start();
  // Sends a step request and waits for its result; false when the step failed or the run
  // must end. *result gets the result's bytes.
  bool Step(uint32_t code, const MessageBytes& payload, uint32_t resultCode, double timeoutSeconds,
            MessageBytes* result);
  bool CheckVolume(bool embedded, uint64_t start, uint64_t count, VolumeInfoBlockResponse* out);
  bool CheckWrapper(const VolumeInfoBlockResponse& outer);
  bool RebuildDirectory(const VolumeInfoBlockResponse& checked, uint64_t volumeStart, bool embedded);
  // Unmounts a volume mounted before the rebuild (remembered: the finish mounts it again);
  // false when it stays mounted.
  bool EnsureUnmounted();
  // 'PrvD' and 'DrVy' on the preview disk (shown until Enter with --preview), then 'PrvS';
  // false when the run must end.
  bool Verify();
  // 'PrvD' locking the original, 'DrCm', 'PrvS'; false when the run must end.
  bool Compare();
  // Whether the comparison runs, and why not (empty: silently).
  bool ComparisonWanted(std::string* why) const;
  // 'PrvD'; the preview disk's name (and the locked original's), or false with the step kept.
  // The file and folder counts of the rebuilt volume's header.
  void BuiltCounts(uint32_t* files, uint32_t* folders) const;
  bool StartPreview(bool lockOriginal, bool forTheUser, std::string* previewName, std::string* lockedName);
  // 'PrvS'; false when a preview may still stand.
  bool StopPreview();
  // The counts, the fit answers and the comparison's verdict; false when the directory must
  // not be written.
  bool ShowVerdictBeforeWriting();
  // The blessed System folder's ID on the mounted preview, 0 when there is none.
  int32_t BlessedFolderID(const std::string& previewName) const;
  // A request answered with a status or a record carrying an RSError first, kept as a step.
  bool RequestStep(uint32_t code, const MessageBytes& payload, double timeoutSeconds, MessageBytes* result);
  bool WriteBack();
  // 'RebC' → 'ROpF': the server mounts a changed volume again; its mount state is printed.
  void FinishRebuild();
  void Finish();
  void PrintSummary(int serverExit);
  bool Interrupted() const { return mOptions.interrupted && *mOptions.interrupted; }

  RebuildOptions mOptions;
  RebuildVolume& mTarget;
  RebuildProgressView& mView;
  AppSideLink mLink;
  std::unique_ptr<RebuildServerSide> mOwnServer;
  RebuildServerSide* mServer;
  bool mServerStarted = false;
  bool mLinkBroken = false;
  bool mCancelSent = false;
  std::vector<StepStatus> mSteps;
  RebuildBTreesResponse mBuilt{};
  bool mHaveBuilt = false;
  bool mVolumeWasMounted = false;
  // The preview failed in a way that ends verification or comparison, the rebuild going on:
  // bit 1 any failure, bit 2 the preview service itself is missing or broken.
  uint32_t mPreviewTrouble = 0;
  VerifyDirResponse mVerify{};
  bool mVerified = false;
  CompareDirsResponse mCompare{};
  bool mCompared = false;
  size_t mCompareFindings = 0;
  RebuildFinishedMessage mFinished{};
  bool mHaveFinished = false;
  bool mWrapperNeedsRebuild = false;
};
