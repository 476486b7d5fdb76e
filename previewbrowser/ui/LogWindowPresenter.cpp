// The copy log window's cells.
#include "LogWindowPresenter.h"

#include <QDateTime>
#include <QLocale>

// The text is stored as UTF-8, which is what DisplayText decodes when the cell is shown.
void LogWindowPresenter::addNoteMessage(const QString& text) {
  addMessage(LogMessage::WithType(kLogMessageNote, text.toStdString()));
}

LogIcon LogWindowPresenter::iconFor(int32_t messageType) {
  switch (messageType) {
    case kLogMessageNote: return LogIcon::kNote;
    case kLogMessageWarning: return LogIcon::kWarning;
    case kLogMessageError: return LogIcon::kStop;
    default: return LogIcon::kNone;
  }
}

QString LogWindowPresenter::DisplayText(const std::string& bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString LogWindowPresenter::cellText(int row, Column column) const {
  // A row outside the entries gives an empty string, so callers need no check of their own.
  if (row < 0 || row >= numberOfRows()) return {};
  const LogMessage& m = mMessages[static_cast<size_t>(row)];
  switch (column) {
    case Column::kIcon:
      return {};
    case Column::kDateTime: {
      if (!m.dateTime) return QString("");
      // The count is read as milliseconds since 1970 UTC, and QDateTime turns it into local time
      // for display.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(m.dateTime->time_since_epoch()).count();
      return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms), QLocale::ShortFormat);
    }
    case Column::kCode:
      // Code 0 stands for no code and leaves the cell empty, while 28 shows as "28".
      return m.code == 0 ? QString("") : QString::number(static_cast<long>(m.code));
    case Column::kFile:
      return m.filePath ? DisplayText(m.filePath->string().value_or("")) : QString("");
    case Column::kMessage:
      return m.message ? DisplayText(*m.message) : QString("");
  }
  return {};
}

std::optional<FilePath> LogWindowPresenter::fileToReveal(int row) const {
  if (row < 0 || row >= numberOfRows()) return std::nullopt;
  // Returns a copy of the entry's optional path, so an entry without a file gives nothing, just as
  // a bad row does.
  return mMessages[static_cast<size_t>(row)].filePath;
}
