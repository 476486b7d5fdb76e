// Reading Flashwright's standard output: lines assembled from any bytes (cut at 2,047 bytes),
// the stage machine of a creation, and the parsers of the tool's own lines and of the
// restore, image and copy routes, which move the main window's progress bar and text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "RecoveryContext.h"

// The reader's stage.
enum CreationStage : uint8_t {
  kStageSetup = 0,
  kStageRestore = 1,
  kStageImagePreparation = 2,
  kStageCompression = 4,
  kStageScan = 5,
  kStageFileCopy = 6,
  kStageVerification = 7,
  kStageFinishing = 8,
  kStageEnd = 9,
};

// Statuses of a creation's run beside the tool's own exit codes.
constexpr StatusCode kToolLaunchArgumentMissing = 6000;
constexpr StatusCode kToolChecksumFailed = 6003;
constexpr StatusCode kToolApplicationPathUnusable = 6004;
constexpr StatusCode kToolPathMissing = 6006;
constexpr StatusCode kToolDittoError = 6009;
constexpr StatusCode kToolVerificationError = 6010;
// The tool ended with status 0 after announcing that it erased the destination: no success.
constexpr StatusCode kToolErasedAfterFailure = 6011;

// The progress texts (keys of the string table, which are their English texts).
inline constexpr const char kTextErasing[] = "Erasing…";
inline constexpr const char kTextCopying[] = "Copying system files…";
inline constexpr const char kTextVerifying[] = "Verifying system files…";
inline constexpr const char kTextFinishing[] = "Finishing…";
inline constexpr const char kTextPreparing[] = "Preparing system files…";
inline constexpr const char kTextErasingDrive[] = "Erasing drive…";

// The tool's announcement that it failed and erases the destination.
inline constexpr const char kEraseNotice[] = "Error So Erasing";

// What the reader drives: the main window's progress text and bar. Values are on the bar's
// current range; Pump lets the window redraw and the run loop turn for up to seconds.
class ProgressView {
 public:
  virtual ~ProgressView() = default;
  virtual void SetProgressText(const std::string& key) = 0;
  virtual void SetIndeterminate(bool indeterminate) = 0;
  virtual void StartAnimation() = 0;
  virtual void StopAnimation() = 0;
  virtual void SetRange(double minimum, double maximum) = 0;
  virtual void SetValue(double value) = 0;
  virtual double Value() const = 0;
  virtual void Redraw() = 0;
  virtual void Pump(double seconds) = 0;
};

// Longest line kept, in bytes; the rest of a longer line is dropped up to its newline.
constexpr size_t kToolLineMax = 2047;

// Assembles lines from the tool's bytes and hands each complete one to the stage machine.
class ToolOutputReader {
 public:
  explicit ToolOutputReader(RecoveryContext* context) : mContext(context) {}
  // Feeds bytes in the order read. Lines go to the parsers in the stages before finishing
  // while the status is 0; every line, in any stage, is looked at for the erase notice (the
  // tool may fail after its copy ended). Answers the run's status (0 while nothing failed).
  StatusCode Feed(const char* bytes, size_t length);
  StatusCode Status() const { return mStatus; }
  // Whether the tool announced "Error So Erasing".
  bool SawEraseNotice() const { return mSawEraseNotice; }

 private:
  void LineComplete();

  RecoveryContext* mContext;
  std::string mLine;
  bool mDropping = false;
  bool mSawEraseNotice = false;
  StatusCode mStatus = 0;
};

// Splits a line at blank, ".", ":", ",", "-", newline and tab and runs the parsers over its
// tokens; the line's status.
StatusCode parseToolOutputLine(RecoveryContext* context, const std::string& line);

// The parsers, each given the tokens and the position of the one to look at; they take the
// tokens after their keyword themselves (the position moves past them).
bool parseRestoreProgress(RecoveryContext* context, const std::vector<std::string>& tokens, size_t* position,
                          StatusCode* status);
bool parseImageProgress(RecoveryContext* context, const std::vector<std::string>& tokens, size_t* position,
                        StatusCode* status);
void parseCopyProgress(RecoveryContext* context, const std::vector<std::string>& tokens, size_t* position,
                       StatusCode* status);

// In the file-copy stage, the bar follows the number of files on the destination.
void updateCopyProgressFromVolume(RecoveryContext* context);
// The erase notice: text "Erasing drive…", the bar indeterminate and animated.
void showEraseNotice(RecoveryContext* context);
