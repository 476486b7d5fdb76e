// A helper program for the process tests: posts the initialization-complete notification on
// the session bus, as a started helper does once it is ready, then stays connected until it is
// ended (at most 30 seconds).
#include <QCoreApplication>
#include <QTimer>

#include "common/DistributedNotifications.h"
#include "common/ProcessUtils.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (PostDistributedNotification(kProcessInitializationCompleteNotification, QString(), {}) != 0) return 2;
  QTimer::singleShot(30000, &app, &QCoreApplication::quit);
  return app.exec();
}
