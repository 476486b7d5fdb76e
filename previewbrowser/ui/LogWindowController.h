// The copy log window: one for the program, made on first use; its entries accumulate for the
// whole run. Selecting an entry that names a file posts "LogWindowRevealFileNotification" with
// the file's path (userInfo "path", its bytes) for the main window to reveal.
#pragma once

#include <QWidget>

#include "LogWindowPresenter.h"

class QTableWidget;

inline constexpr char kLogWindowRevealFileNotification[] = "LogWindowRevealFileNotification";

class LogWindowController : public QWidget {
  Q_OBJECT
 public:
  // The one controller (main thread); made with the note entry on first use.
  static LogWindowController* sharedLogWindowController();
  LogWindowController();
  ~LogWindowController() override;

  void addMessage(const LogMessage& message);
  void addNoteMessage(const QString& text);
  void showWindow();

  const LogWindowPresenter& presenter() const { return mPresenter; }
  QTableWidget* logTableView() const { return mTable; }

 private:
  void appendRow(int row);
  void selectionChanged();

  LogWindowPresenter mPresenter;
  QTableWidget* mTable = nullptr;
};
