// The maker's application object: every exception that reaches the event loop, or that a step
// hands to it, becomes one alert chosen by its application code, after which the program ends
// unless the alert offers to continue. It also opens the help manual and the About window.
#pragma once
#include <QApplication>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "MakerAlerts.h"

inline constexpr char kMakerHelpResourceName[] = "Brindlewick Recovery Maker Help";

class BKStartupMakerApplication : public QApplication {
  Q_OBJECT
 public:
  BKStartupMakerApplication(int& argc, char** argv);

  static BKStartupMakerApplication* Instance();

  bool notify(QObject* receiver, QEvent* event) override;

  // Shows the exception's alert; ends the program (once the event loop runs) unless the alert
  // lets the user continue. Answers whether the program ends.
  bool ReportException(const AppException& exception);
  // The same for an exception record: both codes and an optional parameter.
  bool DisplayException(int32_t appCode, int32_t osCode, const std::optional<std::string>& param);
  // Reports whatever exception is being handled (call only inside a catch block).
  void ReportCurrentException(int32_t line);

  // Opens the help manual; a missing manual raises "App Error" 5009.
  void ShowHelp();
  void ShowAboutWindow();

  // The bundle's "CFBundleName".
  static QString ApplicationName();
  // Whether an alert or a termination request has asked the program to end.
  bool QuitRequested() const { return mQuitRequested; }
  // Ends the program: at once when its event loop runs, else as soon as it would start.
  void RequestQuit();

  // Where the manual goes: the desktop's opener unless replaced (tests).
  using UrlOpener = std::function<bool(const QUrl&)>;
  void SetHelpOpenerForTesting(UrlOpener opener) { mHelpOpener = std::move(opener); }

 private:
  bool mQuitRequested = false;
  UrlOpener mHelpOpener;
};
