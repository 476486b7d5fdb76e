// The copy task's host over main-thread calls, a QTimer and the application's alert.
#include "FileCopyTaskWindowsHost.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QTimer>

#include "CopyTexts.h"
#include "common/MainThread.h"
#include "common/NotificationCenter.h"
#include "common/QFAlert.h"

uint64_t CopyModifierFlags(Qt::KeyboardModifiers modifiers) {
  // The bits are combined, so Shift with Alt gives kModifierShift | kModifierOption, and no key
  // gives 0.
  uint64_t flags = 0;
  if (modifiers & Qt::ShiftModifier) flags |= kModifierShift;
  if (modifiers & Qt::ControlModifier) flags |= kModifierControl;
  if (modifiers & Qt::AltModifier) flags |= kModifierOption;
  return flags;
}

FileCopyTaskWindowsHost::FileCopyTaskWindowsHost(FileCopyWindowController* copyWindow, LogWindowController* logWindow)
    : mCopyWindow(copyWindow), mLogWindow(logWindow) {}

FileCopyTaskWindowsHost::~FileCopyTaskWindowsHost() = default;

template <class Work>
void FileCopyTaskWindowsHost::queued(Work work) {
  // Returns at once; the work runs later in the thread this object lives in. With this as context,
  // Qt drops calls still pending when the host is destroyed, so the captured this stays valid. The
  // caller's frame is gone by then, which is why the callers capture their arguments by value.
  QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void FileCopyTaskWindowsHost::showCopyWindow() {
  PerformOnMainThreadAndWait([this] {
    if (mCopyWindow) {
      mCopyWindow->show();
      mCopyWindow->raise();
    }
  });
}

void FileCopyTaskWindowsHost::initWindowForPreflight() {
  queued([this] {
    if (mCopyWindow) mCopyWindow->initWindowForPreflight();
  });
}

void FileCopyTaskWindowsHost::incrementPreflightCount(const std::string& name) {
  queued([this, name] {
    if (mCopyWindow) mCopyWindow->incrementPreflightCountWithUTF8Name(name.c_str());
  });
}

bool FileCopyTaskWindowsHost::copyWindowStopped() { return mCopyWindow && mCopyWindow->stopFlag(); }

void FileCopyTaskWindowsHost::initCopyProgress(uint64_t totalBytes) {
  queued([this, totalBytes] {
    if (mCopyWindow) mCopyWindow->initCopyProgressWithTotalByteCount(totalBytes);
  });
}

void FileCopyTaskWindowsHost::startCopyFeedbackTimer() {
  PerformOnMainThreadAndWait([this] {
    // A second start leaves the running timer alone. The timer is made inside the main-thread call
    // because a QTimer fires in the event loop of the thread it belongs to.
    if (mTimer) return;
    mTimer = new QTimer(this);
    mTimer->setInterval(mIntervalMs);
    connect(mTimer, &QTimer::timeout, this, [this] {
      // The timer ends itself when there is no task or the task's action returns false. It is
      // released with deleteLater because this code runs inside the timer's own signal; clearing
      // the pointer lets a later start make a new one.
      if (!mTask || !mTask->copyFeedbackTimerAction()) {
        mTimer->stop();
        mTimer->deleteLater();
        mTimer = nullptr;
      }
    });
    mTimer->start();
  });
}

void FileCopyTaskWindowsHost::stopCopyFeedbackTimer() {
  // The caller waits, so the timer is already gone when this returns.
  PerformOnMainThreadAndWait([this] {
    if (!mTimer) return;
    mTimer->stop();
    delete mTimer;
    mTimer = nullptr;
  });
}

void FileCopyTaskWindowsHost::updateCopyProgress(CopyFeedbackParams* params) {
  // Called by the timer on the main thread already.
  if (mCopyWindow) mCopyWindow->updateCopyProgress(params);
}

void FileCopyTaskWindowsHost::closeCopyWindow() {
  queued([this] {
    if (mCopyWindow) mCopyWindow->closeWindow();
  });
}

int FileCopyTaskWindowsHost::showPrivilegeAlert() {
  int answer = kAlertAlternateReturn;
  // Capturing answer by reference works only because this call waits until the alert has been
  // answered.
  PerformOnMainThreadAndWait([&answer] {
    answer = QFAlert::DisplayQFAlertMessage(QCoreApplication::translate("FileCopyTask", CopyTexts::kPrivilegeQuestion),
                                            QString(), QCoreApplication::translate("FileCopyTask", CopyTexts::kContinue),
                                            QCoreApplication::translate("FileCopyTask", CopyTexts::kStop), QString());
  });
  return answer;
}

void FileCopyTaskWindowsHost::displayAlert(const std::string& message, int osError) {
  PerformOnMainThreadAndWait([&] {
    // Error 0 means there is no system code to tell, so the alert carries the message alone.
    const QString info =
        osError != 0 ? QCoreApplication::translate("FileCopyTask", "The system reported error %1.").arg(osError)
                     : QString();
    QFAlert::DisplayQFAlertMessage(QCoreApplication::translate("FileCopyTask", message.c_str()), info, QString(),
                                   QString(), QString());
  });
}

void FileCopyTaskWindowsHost::addLogMessage(const LogMessage& message) {
  queued([this, message] {
    if (!mLogWindow) return;
    mLogWindow->showWindow();
    mLogWindow->addMessage(message);
  });
}

uint64_t FileCopyTaskWindowsHost::currentModifierFlags() {
  Qt::KeyboardModifiers modifiers;
  // This asks the window system for the keys held right now; keyboardModifiers() would give the
  // state as of the last event Qt handled.
  PerformOnMainThreadAndWait([&] { modifiers = QGuiApplication::queryKeyboardModifiers(); });
  return CopyModifierFlags(modifiers);
}

void FileCopyTaskWindowsHost::copyCompletedItem(const FilePath& item) {
  // The path travels as raw bytes, so a name that is not valid UTF-8 arrives unchanged. An item
  // without a path string posts an empty one.
  NotificationCenter::Default().PostNotification(
      {QString("FileCopyCompletedItemNotification"), this,
       {{"path", QByteArray::fromStdString(item.string().value_or(""))}}});
}
