// The System Information window: the heading with the system's version, the model and its
// serial number, then the system information block, read once when the window opens. The
// window deletes itself when it closes.
#pragma once
#include <QDialog>

#include "SystemFacts.h"

class QTextBrowser;

class SystemInfoWindow : public QDialog {
  Q_OBJECT
 public:
  explicit SystemInfoWindow(const SystemFacts& facts, bool bootedFromDiscOrRecovery, QWidget* parent = nullptr);
  QTextBrowser* TextView() const { return mText; }

 private:
  QTextBrowser* mText;
};
