// The progress window of one copy: an animated bar and a running count while the preflight
// counts, then a determinate bar, the file being copied, bytes copied of the total and the
// errors once there are any. Stop closes it; the copy learns of it at its next refresh.
#pragma once

#include <QWidget>
#include <atomic>
#include <functional>

#include "CopyWindowPresenter.h"

class QLabel;
class QProgressBar;
class QPushButton;

class FileCopyWindowController : public QWidget {
  Q_OBJECT
 public:
  // The bar's range: hundredths of a percent.
  static constexpr int kBarScale = 100;

  FileCopyWindowController();

  void initWindowForPreflight();
  void incrementPreflightCountWithName(const QString& name);
  void incrementPreflightCountWithUTF8Name(const char* name);
  void initCopyProgressWithTotalByteCount(uint64_t total);
  void updateCopyProgress(CopyFeedbackParams* params);
  void showCopyLabels();
  void hideCopyLabels();
  void showErrorLabels();
  void hideErrorLabels();
  void stop();
  void closeWindow();

  // Read from the copy thread too.
  bool stopFlag() const { return mStopFlag.load(); }
  uint64_t totalFileCount() const { return mPresenter.totalFileCount(); }
  uint64_t totalByteCount() const { return mPresenter.totalByteCount(); }
  // The clock the preflight count's redraws go by (tests set their own).
  void setClock(std::function<CopyWindowPresenter::Clock::time_point()> clock) { mClock = std::move(clock); }

  QLabel* descriptionText() const { return mDescriptionText; }
  QProgressBar* progressBar() const { return mProgressBar; }
  QLabel* itemText() const { return mItemText; }
  QLabel* copiedLabel() const { return mCopiedLabel; }
  QLabel* copiedText() const { return mCopiedText; }
  QLabel* errorsLabel() const { return mErrorsLabel; }
  QLabel* errorsText() const { return mErrorsText; }
  QPushButton* stopButton() const { return mStopButton; }

 private:
  CopyWindowPresenter mPresenter;
  std::atomic<bool> mStopFlag{false};
  std::function<CopyWindowPresenter::Clock::time_point()> mClock = [] { return CopyWindowPresenter::Clock::now(); };
  QLabel* mDescriptionText;
  QProgressBar* mProgressBar;
  QLabel* mItemText;
  QLabel* mCopiedLabel;
  QLabel* mCopiedText;
  QLabel* mErrorsLabel;
  QLabel* mErrorsText;
  QPushButton* mStopButton;
};
