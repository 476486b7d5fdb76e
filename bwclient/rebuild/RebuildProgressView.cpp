// Progress and report lines of the rebuild command.
#include "RebuildProgressView.h"

#include <algorithm>
#include <cinttypes>

#include "TerminalStream.h"
#include "protocol/ProgressMessages.h"
#include "protocol/ServerProtocol.h"

namespace {

// A text payload up to its terminator, control characters shown as '?'.
std::string TextOf(const MessageBytes& data) {
  std::string text;
  for (uint8_t c : data) {
    if (c == 0) break;
    // Bytes from 0x80 up pass through unchanged, so multibyte UTF-8 names stay readable.
    text += c < 0x20 || c == 0x7F ? '?' : char(c);
  }
  return text;
}

void AddSubject(std::string* subject, const std::string& part) {
  if (!subject->empty()) *subject += ", ";
  *subject += part;
}

}  // namespace

RebuildProgressView::RebuildProgressView(FILE* out) : mOut(out), mTerminal(IsTerminalStream(out)) {}

// The bar is redrawn in place with a carriage return and has no newline of its own; without this
// one the next text would land on the bar's line.
void RebuildProgressView::EndProgressLine() {
  if (mProgressLineOpen) fputc('\n', mOut);
  mProgressLineOpen = false;
}

void RebuildProgressView::Line(const std::string& text) {
  EndProgressLine();
  fprintf(mOut, "%s\n", text.c_str());
  fflush(mOut);
}

// A total of 0 keeps ShowProgress silent until a message announces one, and the bar counts as
// determinate again whatever the previous step said.
void RebuildProgressView::BeginStep(const std::string& title) {
  mStep = title;
  mTotal = 0;
  mDone = 0;
  mShownPercent = -1;
  mDeterminate = true;
  Line(title + "…");
}

// The zero test also guards the division. More units than announced stay at 100%, and an unchanged
// percentage draws nothing.
void RebuildProgressView::ShowProgress() {
  if (mTotal == 0 || !mDeterminate) return;
  const int percent = int(std::min<uint64_t>(100, mDone * 100 / mTotal));
  if (percent == mShownPercent) return;
  if (mTerminal) {
    const int width = 30, filled = percent * width / 100;
    fprintf(mOut, "\r  [%s%s] %3d%%", std::string(size_t(filled), '#').c_str(),
            std::string(size_t(width - filled), ' ').c_str(), percent);
    mProgressLineOpen = true;
    fflush(mOut);
  } else if (percent / 25 != mShownPercent / 25 || mShownPercent < 0) {
    // Output that is no terminal gets a line only when a new quarter is reached: 24 to 26 prints
    // 26%, 26 to 49 prints nothing. The test for a negative value is needed because -1 / 25 is 0,
    // which would hide the first 0%.
    fprintf(mOut, "  %s: %d%%\n", mStep.c_str(), percent);
    fflush(mOut);
  }
  mShownPercent = percent;
}

// Closes the entry before printing it, so a later detail message cannot alter it. An entry that
// named no subject is taken to concern the volume.
void RebuildProgressView::FinishReport() {
  mEntryOpen = false;
  if (mEntry.subject.empty()) mEntry.subject = "volume";
  mReports.push_back(mEntry);
  Line("  report: " + FormatReportLine(mEntry));
}

// Report entries arrive in pieces: one message opens mEntry, the following ones add subjects or a
// sub code, and the last one files it. Pieces outside an open entry are ignored.
void RebuildProgressView::OnMessage(uint32_t code, const MessageBytes& data) {
  uint32_t a = 0, b = 0;
  switch (code) {
    case kMsgPrSC:
    case kMsgRsPg:
    case kMsgPhas:
      if (DecodeU32Value(data, 0, &a)) {
        mTotal = a;
        mDone = 0;
        mShownPercent = -1;
        ShowProgress();
      }
      break;
    case kMsgProg:
      if (DecodeU32Value(data, 0, &a)) {
        // The value is an increment, not a position.
        mDone += a;
        ShowProgress();
      }
      break;
    case kMsgPhsC:
      // Fills the bar even when the increments fell short of the total.
      mDone = mTotal;
      ShowProgress();
      break;
    case kMsgPrBT:
      // Anything but a single nonzero byte stops the drawing, while increments are still counted.
      mDeterminate = data.size() == 1 && data[0] != 0;
      break;
    case kMsgIOPg:
      if (DecodeU32Value(data, 0, &a) && a != 0) Line("  read errors so far: " + std::to_string(a));
      break;
    case kMsgTLoC:
      Line("  the rebuilt directory is in place; finishing the write");
      break;
    case kMsgLgSt:
      if (mEntryOpen) FinishReport();  // an entry the server never closed
      mEntryOpen = true;
      mEntry = {};
      if (DecodeU32Value(data, 0, &a) && DecodeU32Value(data, 1, &b)) {
        mEntry.message = a;
        mEntry.subCode = b;
      }
      break;
    case kMsgLgES:
      if (mEntryOpen && DecodeU32Value(data, 0, &a)) mEntry.subCode = a;
      break;
    case kMsgLgDK:
      if (mEntryOpen) AddSubject(&mEntry.subject, "volume");
      break;
    case kMsgLgFD:
      if (mEntryOpen && DecodeU32Value(data, 0, &a)) AddSubject(&mEntry.subject, "folder " + std::to_string(a));
      break;
    case kMsgLgFL:
      if (mEntryOpen && DecodeU32Value(data, 0, &a)) AddSubject(&mEntry.subject, "file " + std::to_string(a));
      break;
    case kMsgLgP8:
      if (mEntryOpen) AddSubject(&mEntry.subject, "path \"" + TextOf(data) + "\"");
      break;
    case kMsgLgD8:
      if (mEntryOpen) AddSubject(&mEntry.subject, "folder name \"" + TextOf(data) + "\"");
      break;
    case kMsgLgL8:
      if (mEntryOpen) AddSubject(&mEntry.subject, "link name \"" + TextOf(data) + "\"");
      break;
    case kMsgLgF8:
      if (mEntryOpen) AddSubject(&mEntry.subject, "file name \"" + TextOf(data) + "\"");
      break;
    case kMsgLgEn:
      if (mEntryOpen) FinishReport();
      break;
    default:
      break;
  }
}

std::string FormatReportLine(const ReportLine& line) {
  char head[96];
  // The message number is shown as its two 16-bit halves: 0x00020005 with sub code 7 gives "item
  // 2/5 sub 7: ".
  snprintf(head, sizeof head, "item %" PRIu32 "/%" PRIu32 " sub %" PRIu32 ": ", line.message >> 16,
           line.message & 0xFFFF, line.subCode);
  return head + line.subject;
}
