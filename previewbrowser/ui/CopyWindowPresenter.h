// What the copy window shows, decided without widgets: the running preflight count (redrawn
// for every item below 10,000, then at most every 0.2 s) and the progress figures.
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>

#include "CopyFeedback.h"

class CopyWindowPresenter {
 public:
  using Clock = std::chrono::steady_clock;

  // One more item counted at now: the item text to show, or nothing when the label keeps its
  // text this time.
  std::optional<QString> incrementPreflightCount(const QString& name, Clock::time_point now);
  uint64_t totalFileCount() const { return mTotalFileCount; }

  void setTotalByteCount(uint64_t total) { mTotalByteCount = total; }
  uint64_t totalByteCount() const { return mTotalByteCount; }

  struct Progress {
    double bar = 0;          // percent, plus the half that rounds it
    QString itemText;
    QString copiedText;      // "<copied> of <total>" in decimal units
    std::optional<QString> errorsText;  // only once an error has been counted
  };
  Progress progress(const CopyFeedbackParams& params) const;
  // The copied figure alone.
  QString copiedText(uint64_t copied) const;

 private:
  uint64_t mTotalFileCount = 0;
  uint64_t mTotalByteCount = 0;
  std::optional<Clock::time_point> mLastRedraw;
};
