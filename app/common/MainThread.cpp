// Main-thread calls through Qt's blocking queued connection.
#include "common/MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

bool IsMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

bool PerformOnMainThreadAndWait(const std::function<void()>& work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  // A blocking queued call made from the receiver's own thread would deadlock, so the main thread
  // runs work directly. Other threads can lend work by reference because they wait until it has
  // returned.
  if (QThread::currentThread() == app->thread()) {
    work();
    return true;
  }
  return QMetaObject::invokeMethod(app, [&work] { work(); }, Qt::BlockingQueuedConnection);
}
