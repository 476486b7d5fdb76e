// The copy task's host on the GUI: its calls go to the copy window, the log window and the
// alerts on the main thread (waiting where the task waits, queued where it does not), and a
// half-second timer refreshes the copy window from the task's progress record. The main thread
// keeps turning its event loop while the copy runs (it never waits for the copy thread).
#pragma once

#include <QObject>
#include <QPointer>

#include "FileCopyTask.h"
#include "FileCopyWindowController.h"
#include "LogWindowController.h"

class QTimer;

// Qt's modifier flags in the numbering the copy keeps (Caps Lock is not reported by Qt).
uint64_t CopyModifierFlags(Qt::KeyboardModifiers modifiers);

class FileCopyTaskWindowsHost : public QObject, public FileCopyTaskHost {
  Q_OBJECT
 public:
  // Made on the main thread; the windows outlive the copy.
  FileCopyTaskWindowsHost(FileCopyWindowController* copyWindow, LogWindowController* logWindow);
  ~FileCopyTaskWindowsHost() override;
  // The task whose record the timer shows; set before the task starts.
  void setTask(FileCopyTask* task) { mTask = task; }
  // The interval of the refresh timer (tests shorten it).
  void setRefreshInterval(int milliseconds) { mIntervalMs = milliseconds; }

  void showCopyWindow() override;
  void initWindowForPreflight() override;
  void incrementPreflightCount(const std::string& name) override;
  bool copyWindowStopped() override;
  void initCopyProgress(uint64_t totalBytes) override;
  void startCopyFeedbackTimer() override;
  void stopCopyFeedbackTimer() override;
  void updateCopyProgress(CopyFeedbackParams* params) override;
  void closeCopyWindow() override;
  int showPrivilegeAlert() override;
  void displayAlert(const std::string& message, int osError) override;
  void addLogMessage(const LogMessage& message) override;
  uint64_t currentModifierFlags() override;
  void copyCompletedItem(const FilePath& item) override;

 private:
  template <class Work>
  void queued(Work work);

  QPointer<FileCopyWindowController> mCopyWindow;
  QPointer<LogWindowController> mLogWindow;
  FileCopyTask* mTask = nullptr;
  QTimer* mTimer = nullptr;
  int mIntervalMs = 500;
};
