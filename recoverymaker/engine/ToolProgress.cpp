// The line reader, the stage machine and the parsers of the tool's output.
#include "ToolProgress.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/Log.h"
#include "host/MountTable.h"
#include "VolumeFileNodes.h"

namespace {

// Turns the tool's raw output into movements of a progress bar and its text. Feed gathers bytes
// into lines, LineComplete passes each line to parseToolOutputLine, and that offers its tokens to
// the restore, image and copy parsers in turn. The parsers share context->stage, which decides how
// a later number is placed on the bar and whether lines are still parsed at all. The window may be
// null: stages and statuses then still advance, and only the display calls are left out.
constexpr double kShortPump = 0.1;
// Numbers in the tool's lines are taken up to this value.
constexpr double kNumberMax = 1e12;

ProgressView* View(RecoveryContext* context) { return context ? context->mainWindow : nullptr; }

// Takes the token after *position as a number. Without a next token the answer is 0 and the
// position stays; a token that does not begin with a digit also gives 0 but is used up. Trailing
// characters are ignored, so "42%" gives 42.
double Number(const std::vector<std::string>& tokens, size_t* position) {
  if (*position + 1 >= tokens.size()) return 0;
  ++*position;
  const std::string& token = tokens[*position];
  if (token.empty() || token[0] < '0' || token[0] > '9') return 0;
  // strtoull reports overflow only through errno and never clears it, so an old ERANGE would
  // otherwise be taken for this token's.
  errno = 0;
  const double value = static_cast<double>(strtoull(token.c_str(), nullptr, 10));
  if (errno == ERANGE || value > kNumberMax) return kNumberMax;
  return value;
}

// Moves on to the next token and answers it, or null with the position unchanged at the end of the
// line.
const std::string* Next(const std::vector<std::string>& tokens, size_t* position) {
  if (*position + 1 >= tokens.size()) return nullptr;
  ++*position;
  return &tokens[*position];
}

void Pump(RecoveryContext* context, double seconds = kShortPump) {
  if (ProgressView* view = View(context)) view->Pump(seconds);
}

void SetText(RecoveryContext* context, const char* text) {
  if (ProgressView* view = View(context)) view->SetProgressText(text);
}

void MakeDeterminate(ProgressView* view) {
  view->StopAnimation();
  view->SetIndeterminate(false);
}

void MakeIndeterminate(ProgressView* view) {
  view->SetIndeterminate(true);
  view->StartAnimation();
  view->Redraw();
}

// Raises the bar to value when it is lower.
void RaiseTo(ProgressView* view, double value) {
  if (view->Value() < value) view->SetValue(value);
}

// A line shorter than the prefix compares unequal, so no length test is needed.
bool BeginsWith(const std::string& line, const char* prefix) { return line.compare(0, strlen(prefix), prefix) == 0; }

}  // namespace

void showEraseNotice(RecoveryContext* context) {
  SetText(context, kTextErasingDrive);
  if (ProgressView* view = View(context)) MakeIndeterminate(view);
}

// A line may be spread over several calls: mLine and mDropping keep its state between them. Only a
// newline hands a line on; bytes after the last one wait for the next call.
StatusCode ToolOutputReader::Feed(const char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const char c = bytes[i];
    if (c == '\n') {
      LineComplete();
      mLine.clear();
      mDropping = false;
      continue;
    }
    if (mDropping) continue;
    // The 2,048th byte of a line starts the dropping; the 2,047 already kept are still parsed when
    // the newline comes.
    if (mLine.size() >= kToolLineMax) {
      mDropping = true;
      continue;
    }
    mLine.push_back(c);
  }
  return mStatus;
}

void ToolOutputReader::LineComplete() {
  const bool eraseNotice = BeginsWith(mLine, kEraseNotice);
  // The first failure is kept, since no line is parsed after it. Lines that arrive in the
  // finishing or end stage cannot pull the bar or the stage back either.
  if (mStatus == 0 && mContext->stage < kStageFinishing) {
    mStatus = parseToolOutputLine(mContext, mLine);
  }
  // Handled after the parsers, so that the erase text and the moving bar are what remains on
  // display.
  if (eraseNotice) {
    mSawEraseNotice = true;
    showEraseNotice(mContext);
  }
  Pump(mContext);
}

StatusCode parseToolOutputLine(RecoveryContext* context, const std::string& line) {
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start < line.size()) {
    // Runs of separators give no empty tokens. "ConvertProgress: 42.7" becomes "ConvertProgress",
    // "42" and "7", so only the whole part of a fraction reaches Number.
    const size_t end = line.find_first_of(" .:,-\n\t", start);
    const size_t stop = end == std::string::npos ? line.size() : end;
    if (stop > start) tokens.push_back(line.substr(start, stop - start));
    start = stop + 1;
  }
  StatusCode status = 0;
  // A keyword may stand anywhere in the line. One belonging to the restore or image parser ends
  // the line, while the copy parser answers nothing and the loop goes on with the tokens it left.
  for (size_t position = 0; position < tokens.size() && status == 0; ++position) {
    if (parseRestoreProgress(context, tokens, &position, &status)) break;
    if (parseImageProgress(context, tokens, &position, &status)) break;
    parseCopyProgress(context, tokens, &position, &status);
  }
  return status;
}

bool parseRestoreProgress(RecoveryContext* context, const std::vector<std::string>& tokens, size_t* position,
                          StatusCode* status) {
  const std::string& token = tokens[*position];
  ProgressView* view = View(context);
  if (token == "XSTA" || token == "PSTT") {
    // Words that name no phase are skipped until one does. The three failure words end the search
    // without touching stage or status.
    while (const std::string* word = Next(tokens, position)) {
      if (*word == "setup") {
        SetText(context, kTextErasing);
        context->stage = kStageSetup;
        Pump(context);
      } else if (*word == "restore") {
        // A repeated announcement must not reset the bar or take a new offset in the middle of the
        // phase.
        if (context->stage != kStageRestore) {
          if (view) {
            MakeDeterminate(view);
            // Below 200 the restore gets a bar of its own, 0 to 200: the first half for copying,
            // the second for verifying. From 200 on it continues on the present range. With the
            // bar at 300, PINF 40 shows 340 while restoring and 440 while verifying.
            if (view->Value() < 200) {
              context->restoreOffset = 0;
              view->SetRange(0, 200);
              view->SetValue(0);
            } else {
              context->restoreOffset = view->Value();
            }
            view->Redraw();
          }
          SetText(context, kTextCopying);
          context->stage = kStageRestore;
          Pump(context);
        }
      } else if (*word == "verify") {
        if (context->stage != kStageVerification) {
          SetText(context, kTextVerifying);
          context->stage = kStageVerification;
          Pump(context);
        }
      } else if (*word == "finish") {
        if (context->stage != kStageFinishing) {
          context->stage = kStageFinishing;
          SetText(context, kTextFinishing);
          if (view) MakeIndeterminate(view);
          Pump(context);
        }
      } else if (*word != "fail" && *word != "failure" && *word != "error") {
        continue;
      }
      break;
    }
    return true;
  }
  if (token == "PINF") {
    // The number is taken in any stage, but it moves the bar only while restoring or verifying.
    const double n = Number(tokens, position);
    if (view && context->stage == kStageRestore) view->SetValue(context->restoreOffset + n);
    if (view && context->stage == kStageVerification) view->SetValue(context->restoreOffset + 100 + n);
    return true;
  }
  if (token == "Checksum") {
    const std::string* word = Next(tokens, position);
    if (word && *word == "failed") *status = kToolChecksumFailed;
    return true;
  }
  return false;
}

// The image route shares one bar from 0 to 500, whose steps begin at 100, 200 and 300. RaiseTo
// lifts the bar to a step's start but never lowers it when progress is already beyond.
bool parseImageProgress(RecoveryContext* context, const std::vector<std::string>& tokens, size_t* position,
                        StatusCode* status) {
  (void)status;
  const std::string& token = tokens[*position];
  ProgressView* view = View(context);
  if (token == "CJRCR") {
    const std::string* word = Next(tokens, position);
    if (!word) return true;
    if (*word == "start") {
      if (view) {
        MakeDeterminate(view);
        view->SetRange(0, 500);
        view->SetValue(0);
        view->Redraw();
      }
      SetText(context, kTextPreparing);
      context->stage = kStageImagePreparation;
      Pump(context);
    } else if (*word == "JANDR") {
      if (view) {
        RaiseTo(view, 100);
        view->StartAnimation();
        view->Redraw();
      }
      Pump(context);
    } else if (*word == "COMPRESS") {
      if (view) {
        MakeDeterminate(view);
        view->Redraw();
      }
      context->stage = kStageCompression;
      Pump(context);
    } else if (*word == "SCAN") {
      if (view) {
        RaiseTo(view, 200);
        MakeDeterminate(view);
        view->Redraw();
      }
      context->stage = kStageScan;
      Pump(context);
    } else if (*word == "RESTORE") {
      if (view) {
        RaiseTo(view, 300);
        MakeDeterminate(view);
        view->Redraw();
      }
      Pump(context);
    } else if (*word == "EXIT") {
      const std::string* code = Next(tokens, position);
      if (view) {
        RaiseTo(view, 500);
        MakeDeterminate(view);
        view->Redraw();
      }
      // Any other code: the tool goes on with its file route, whose lines follow.
      if (code && *code == "0") context->stage = kStageEnd;
      Pump(context);
    } else if (*word == "COMPLETE") {
      Pump(context);
    }
    return true;
  }
  if (token == "ConvertProgress") {
    double value = Number(tokens, position);
    // Converting runs twice over the bar: 40 shows as 40 during preparation and as 140 once
    // COMPRESS has set the stage.
    if (context->stage == kStageCompression) value += 100;
    if (view && value > view->Value()) {
      view->SetValue(value);
      view->Redraw();
    }
    return true;
  }
  if (token == "ScanProgress") {
    // Scanning begins at 200, so 30 shows as 230; a value not above the present one is ignored.
    const double value = 200 + Number(tokens, position);
    if (view && value > view->Value()) {
      view->SetValue(value);
      view->Redraw();
      WriteLogMessage("PROGRESS TYPE: %d, New progress value: %d\n", static_cast<int>(context->stage),
                      static_cast<int>(value));
    }
    return true;
  }
  return false;
}

void parseCopyProgress(RecoveryContext* context, const std::vector<std::string>& tokens, size_t* position,
                       StatusCode* status) {
  const std::string& token = tokens[*position];
  ProgressView* view = View(context);
  if (token == "ditto") {
    const std::string* word = Next(tokens, position);
    if (!word) return;
    if (*word == "start") {
      // The announced maximum becomes the bar's range, on which updateCopyProgressFromVolume later
      // places the used file nodes of the destination.
      context->copyMaximum = Number(tokens, position);
      if (view) {
        MakeDeterminate(view);
        view->SetRange(0, context->copyMaximum);
        view->SetValue(0);
        view->Redraw();
      }
      SetText(context, kTextCopying);
      context->stage = kStageFileCopy;
    } else if (*word == "progress") {
      updateCopyProgressFromVolume(context);
    } else if (*word == "end") {
      if (view) {
        // The count on the volume need not meet the announced maximum exactly, so the end fills
        // the bar.
        view->SetValue(context->copyMaximum);
        view->Redraw();
      }
      // Leaving the file-copy stage also stops updateCopyProgressFromVolume from moving the bar.
      context->stage = kStageVerification;
    } else if (*word == "error") {
      context->stage = kStageEnd;
      *status = kToolDittoError;
    }
    return;
  }
  if (token == "verification") {
    const std::string* word = Next(tokens, position);
    if (!word) return;
    if (*word == "start") {
      context->verificationMaximum = Number(tokens, position);
      context->stage = kStageVerification;
      SetText(context, kTextVerifying);
      if (view) {
        MakeDeterminate(view);
        view->SetRange(0, context->verificationMaximum);
        view->SetValue(0);
        view->Redraw();
      }
    } else if (*word == "progress") {
      const double value = Number(tokens, position);
      if (view) {
        view->SetValue(value);
        view->Redraw();
      }
      Pump(context);
    } else if (*word == "end") {
      if (view) {
        view->SetValue(context->verificationMaximum);
        view->Redraw();
      }
      // After this stage LineComplete parses no more lines; it looks only for the erase notice.
      context->stage = kStageFinishing;
      SetText(context, kTextFinishing);
      if (view) MakeIndeterminate(view);
    } else if (*word == "error") {
      context->stage = kStageEnd;
      *status = kToolVerificationError;
    }
  }
}

void updateCopyProgressFromVolume(RecoveryContext* context) {
  if (!context || context->stage != kStageFileCopy) return;
  // The mount point is looked up once and kept in the context. While the lookup fails the field
  // stays empty, so the next progress line tries again.
  if (context->destinationMountPoint[0] == '\0') {
    if (GetMountPoint(context->destination, context->destinationMountPoint, sizeof context->destinationMountPoint) != 0)
      context->destinationMountPoint[0] = '\0';
  }
  ProgressView* view = View(context);
  if (context->copyMaximum <= 0 || context->destinationMountPoint[0] == '\0' || !view) return;
  uint64_t files = 0;
  // When the count cannot be read the bar keeps its last value.
  if (GetUsedFileNodes(context->destinationMountPoint, &files) != 0) return;
  view->SetValue(static_cast<double>(files));
  view->Redraw();
  Pump(context);
}
