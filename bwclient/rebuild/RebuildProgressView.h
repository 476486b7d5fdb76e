// What `bwclient rebuild` shows while the server works: the progress of the running step (a
// percentage redrawn in place on a terminal, a plain line at each phase and quarter
// otherwise) from the server's progress messages, and every report entry the server sends
// ('LgSt' … 'LgEn') as one readable line: its item, sub code and subject.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "MessagePort.h"

struct ReportLine {
  uint32_t message = 0;  // report item in the high half, its detail item in the low half
  uint32_t subCode = 0;
  std::string subject;   // "volume", "folder 23 \"Docs\"", ...
};

class RebuildProgressView {
 public:
  explicit RebuildProgressView(FILE* out);

  // The step the coming progress belongs to ("Checking the volume header").
  void BeginStep(const std::string& title);
  // A line of its own (ends a progress line on a terminal first).
  void Line(const std::string& text);
  // Every message of the server goes through here.
  void OnMessage(uint32_t code, const MessageBytes& data);

  const std::vector<ReportLine>& Reports() const { return mReports; }

 private:
  void ShowProgress();
  void EndProgressLine();
  void FinishReport();

  FILE* mOut;
  bool mTerminal;
  std::string mStep;
  uint32_t mTotal = 0;
  uint64_t mDone = 0;
  int mShownPercent = -1;
  bool mProgressLineOpen = false;
  bool mDeterminate = true;
  // The report entry being received.
  bool mEntryOpen = false;
  ReportLine mEntry;
  std::vector<ReportLine> mReports;
};

// The one line of a report entry.
std::string FormatReportLine(const ReportLine& line);
