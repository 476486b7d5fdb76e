// The progress of a long report layout in the progress window: "Computing page layout…", a bar
// counting the rows and a Cancel button, in a modal session turned before every row. Cancel
// stops the session, and the layout ends at the next row.
#pragma once
#include "ProgressWindowPresenter.h"
#include "ReportPrintLayout.h"

class ReportLayoutProgressPresenter : public ReportLayoutProgress {
 public:
  explicit ReportLayoutProgressPresenter(ProgressWindowPresenter* window) : mWindow(window) {}

  void Begin(size_t rowCount) override;
  bool Proceed() override;
  void Advance() override;
  void End() override;

  // The Cancel button's action.
  void CancelReport();
  bool Cancelled() const { return mCancelled; }
  // Whether the window was shown for a layout.
  bool Shown() const { return mShown; }

 private:
  ProgressWindowPresenter* mWindow;
  bool mCancelled = false;
  bool mShown = false;
};
