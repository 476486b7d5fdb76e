// The application object and exception reports.
#include "app/core/BKApplication.h"

#include <cstdio>

#include "app/core/Alert.h"
#include "app/core/AlertNumbers.h"
#include "core/Log.h"
#include "app/core/PlixAppController.h"

// Catches exceptions that escape event handlers and turns them into numbered alerts.
// ReportCurrentException sorts the exception by type, the Validate functions make sure that it
// carries a code, and ReportException logs it, picks the alert and shows it through
// Alert::PlixAlert. Exceptions of type CExceptionCodes take a shorter path through
// DisplayException, which converts them without validation. The conversions are static and keep no
// state.
BKApplication::BKApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool BKApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    // This line number is used only for an exception without codes, so it tells where that one was
    // caught, not where it was thrown.
    ReportCurrentException(__LINE__);
    return false;
  }
}

void BKApplication::ReportCurrentException(uint32_t line) {
  try {
    // Rethrowing lets the handlers below sort the exception by type. AppException must come before
    // std::exception, its base class, or its codes would be lost.
    throw;
  } catch (const AppException& e) {
    ReportException(ValidateException(e, line));
  } catch (const CExceptionCodes& e) {
    DisplayException(e);
  } catch (const std::exception& e) {
    ReportException(ValidateForeignException(e.what(), line));
  } catch (...) {
    ReportException(ValidateForeignException("unknown exception", line));
  }
}

AppException BKApplication::ValidateException(const AppException& exception, uint32_t line) {
  int32_t appCode = exception.appError ? exception.appError->code : 0;
  int32_t osCode = exception.osError ? exception.osError->code : 0;
  // An exception without a non-zero code is rebuilt with 2033, and its param is dropped.
  if (exception.hasUserInfo && (appCode != 0 || osCode != 0)) return exception;
  AppException validated;
  validated.name = exception.name;
  validated.reason = exception.reason;
  validated.hasUserInfo = true;
  validated.appError = ErrorObject::AppError(2033, ".", static_cast<int32_t>(line));
  return validated;
}

AppException BKApplication::ValidateForeignException(const char* what, uint32_t line) {
  AppException foreign;
  foreign.name = "Exception";
  foreign.reason = what ? what : "";
  return ValidateException(foreign, line);
}

QString BKApplication::CodesText(int32_t appCode, int32_t osCode, std::optional<int32_t> line) {
  QString text;
  if (appCode != 0 && osCode != 0) {
    text = QStringLiteral("%1, %2").arg(appCode).arg(osCode);
  } else {
    text = QString::number(appCode != 0 ? appCode : osCode);
  }
  if (line && *line != 0) text += QStringLiteral(" : %1").arg(*line);
  return text;
}

int32_t BKApplication::TranslateErrorCodeToAlertDictID(int32_t code) { return TranslateErrorCodeToAlertNumber(code); }

int BKApplication::ReportException(const AppException& exception) {
  // The description holds the disk's name, which came from the disk.
  WriteLogMessage("Exception %s", EscapeLogText(exception.Description().c_str()).c_str());
  int32_t appCode = exception.appError ? exception.appError->code : 0;
  int32_t osCode = exception.osError ? exception.osError->code : 0;
  std::optional<int32_t> line;
  if (exception.appError && exception.appError->line) {
    line = exception.appError->line;
  } else if (exception.osError && exception.osError->line) {
    line = exception.osError->line;
  }
  QString codes = CodesText(appCode, osCode, line);
  // The application code decides when both are set: 2001 with -36 shows alert 2000, not the 2006
  // that -36 alone would give.
  int32_t alert = TranslateErrorCodeToAlertDictID(appCode != 0 ? appCode : osCode);
  QString param = exception.param ? QString::fromStdString(*exception.param) : QString("");
  // The position gives the placeholder: the empty first element keeps the disk at "::2", the codes
  // at "::3" and the name at "::4".
  return Alert::PlixAlert(alert, {QString(""), param, codes, PlixAppController::AppName()});
}

int BKApplication::DisplayException(const CExceptionCodes& exception) {
  int32_t appCode = exception.mPrivateErrCode;
  int32_t osCode = exception.mOSErrCode;
  auto line = static_cast<int32_t>(exception.mLineNumber);
  AppException converted;
  converted.name = kAppErrorName;
  char reason[128];
  std::snprintf(reason, sizeof reason, "E%ld,%ld, L%d, F%s", static_cast<long>(appCode), static_cast<long>(osCode),
                line, "");
  converted.reason = reason;
  converted.hasUserInfo = true;
  // Both error objects are set even when a code is 0; CodesText leaves out a zero beside a
  // non-zero code.
  converted.appError = ErrorObject::AppError(appCode, "", line);
  converted.osError = ErrorObject::OSError(osCode, "", line);
  if (exception.mParamString) converted.param = *exception.mParamString;
  return ReportException(converted);
}
