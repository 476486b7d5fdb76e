// The maker's application object.
#include "BKStartupMakerApplication.h"

#include <QDesktopServices>
#include <QMetaObject>
#include <exception>

#include "MakerAboutWindow.h"
#include "app/core/Alert.h"
#include "common/MainBundle.h"
#include "core/Log.h"

// Turns exceptions into alerts and decides whether the program goes on. An exception thrown while
// an event is delivered is caught in notify and sorted by type in ReportCurrentException;
// DisplayException starts from bare codes instead. Both end in ReportException, which logs, shows
// the alert and, if the alert calls for it, has RequestQuit set the flag and queue the quit.
BKStartupMakerApplication::BKStartupMakerApplication(int& argc, char** argv) : QApplication(argc, argv) {
  mHelpOpener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

BKStartupMakerApplication* BKStartupMakerApplication::Instance() {
  // The cast gives null when there is no application object or it is of another class.
  return qobject_cast<BKStartupMakerApplication*>(QCoreApplication::instance());
}

bool BKStartupMakerApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ReportCurrentException(__LINE__);
    // Tells Qt the event was handled; the exception must not travel on through the event loop.
    return true;
  }
}

QString BKStartupMakerApplication::ApplicationName() {
  return QString::fromStdString(MainBundleInfoString("CFBundleName"));
}

bool BKStartupMakerApplication::ReportException(const AppException& exception) {
  // The parameter holds a volume's name, which came from the disk.
  WriteLogMessage("Exception %s", EscapeLogText(exception.Description().c_str()).c_str());
  const MakerAlert alert = MakerAlertForException(exception, ApplicationName());
  Alert::DisplayAlertMessage(alert.message, alert.info, alert.style, alert.button, QString(), QString());
  if (alert.quits) RequestQuit();
  return alert.quits;
}

void BKStartupMakerApplication::RequestQuit() {
  mQuitRequested = true;
  // Queued, so that it also ends a program whose event loop has not started yet.
  QMetaObject::invokeMethod(this, &QCoreApplication::quit, Qt::QueuedConnection);
}

bool BKStartupMakerApplication::DisplayException(int32_t appCode, int32_t osCode,
                                                 const std::optional<std::string>& param) {
  try {
    // Raising and catching at once builds the same exception object a failing step would throw, so
    // both take one path.
    RaiseAppError(appCode, osCode, 0, param ? param->c_str() : nullptr);
  } catch (const AppException& exception) {
    return ReportException(exception);
  }
}

void BKStartupMakerApplication::ReportCurrentException(int32_t line) {
  try {
    // Throws the exception being handled again so that its type can be told apart; with none
    // active this would terminate the program.
    throw;
  } catch (const AppException& exception) {
    ReportException(exception);
  } catch (const std::exception& exception) {
    AppException foreign;
    // An exception of another kind is wrapped in an AppException, so that ReportException can
    // treat it like the program's own.
    foreign.name = "Exception";
    foreign.reason = exception.what();
    (void)line;
    ReportException(foreign);
  } catch (...) {
    AppException foreign;
    foreign.name = "Exception";
    ReportException(foreign);
  }
}

void BKStartupMakerApplication::ShowHelp() {
  const std::string manual = MainBundleResourcePath(kMakerHelpResourceName, "pdf");
  if (manual.empty()) RaiseAppError(kMakerHelpMissing, 0, __LINE__);
  mHelpOpener(QUrl::fromLocalFile(QString::fromStdString(manual)));
}

void BKStartupMakerApplication::ShowAboutWindow() { MakerAboutWindow::ShowAboutWindow(); }
