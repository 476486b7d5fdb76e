// The progress window: a text, a bar and the buttons its presenter added, shown as the
// presenter says; a press of a button goes back to the presenter.
#pragma once
#include <QDialog>
#include <vector>

#include "ProgressWindowPresenter.h"

class QLabel;
class QProgressBar;
class QPushButton;

class ProgressWindow : public QDialog, public ProgressWindowView {
  Q_OBJECT
 public:
  explicit ProgressWindow(ProgressWindowPresenter* presenter, QWidget* parent = nullptr);
  ~ProgressWindow() override;

  void BeginModalSession() override;
  void RunModalSession() override;
  void EndModalSession() override;
  void Refresh() override;

  QLabel* Label() const { return mLabel; }
  QProgressBar* Bar() const { return mBar; }
  const std::vector<QPushButton*>& ButtonWidgets() const { return mButtons; }

 protected:
  // Only a button ends the window's session: Escape and the window's close do nothing.
  void reject() override {}

 private:
  ProgressWindowPresenter* mPresenter;
  QLabel* mLabel;
  QProgressBar* mBar;
  std::vector<QPushButton*> mButtons;
};
