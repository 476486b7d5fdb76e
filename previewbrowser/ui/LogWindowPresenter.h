// What the copy log window shows, decided without widgets: the entries, oldest first, and the
// value of each cell by its column.
#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "CopyLog.h"

enum class LogIcon { kNone, kNote, kWarning, kStop };

class LogWindowPresenter {
 public:
  // The columns by their identifiers.
  enum class Column { kIcon, kDateTime, kCode, kFile, kMessage };

  void addMessage(const LogMessage& message) { mMessages.push_back(message); }
  void addNoteMessage(const QString& text);
  const std::vector<LogMessage>& messages() const { return mMessages; }
  int numberOfRows() const { return static_cast<int>(mMessages.size()); }

  static LogIcon iconFor(int32_t messageType);
  // The text of a cell; the Icon column has none (iconFor tells its image).
  QString cellText(int row, Column column) const;
  // The file a selected row names, for the main window to reveal; nothing for none.
  std::optional<FilePath> fileToReveal(int row) const;

  // A name's bytes as shown: invalid UTF-8 becomes U+FFFD (the entry keeps its bytes).
  static QString DisplayText(const std::string& bytes);

 private:
  std::vector<LogMessage> mMessages;
};
