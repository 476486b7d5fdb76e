// The application object: a QApplication that reports every exception reaching the event loop
// as a numbered alert, and the conversions that give an exception its alert.
#pragma once
#include <QApplication>
#include <QString>
#include <cstdint>
#include <optional>

#include "app/core/AppException.h"
#include "core/CExceptionCodes.h"

class BKApplication : public QApplication {
  Q_OBJECT
 public:
  BKApplication(int& argc, char** argv);

  // Delivers the event; an exception that escapes its handler is reported, not passed on.
  bool notify(QObject* receiver, QEvent* event) override;

  // The exception itself when it carries a non-zero code; otherwise one with the same name and
  // reason whose only code is application error 2033 at the given line.
  static AppException ValidateException(const AppException& exception, uint32_t line);
  // A foreign exception (one of the platform or the standard library) as one without codes.
  static AppException ValidateForeignException(const char* what, uint32_t line);
  // Logs the exception and shows its numbered alert; answers the alert's button code.
  static int ReportException(const AppException& exception);
  // Converts an exception of the disk code and reports it.
  static int DisplayException(const CExceptionCodes& exception);
  // The alert number for an error code.
  static int32_t TranslateErrorCodeToAlertDictID(int32_t code);
  // "app, os" when both codes are set, else the one that is; " : line" when a non-zero line
  // is known.
  static QString CodesText(int32_t appCode, int32_t osCode, std::optional<int32_t> line);

  // Reports whatever exception is being handled (call only inside a catch block).
  static void ReportCurrentException(uint32_t line);
};
