// The report layout's progress window.
#include "ReportLayoutProgressPresenter.h"

void ReportLayoutProgressPresenter::Begin(size_t rowCount) {
  // A presenter can serve several layouts, so an earlier cancel must not end this one.
  mCancelled = false;
  mShown = true;
  mWindow->SetLabelText(QStringLiteral("Computing page layout\u2026"));
  mWindow->SetIndeterminate(false);
  mWindow->SetRange(0, double(rowCount));
  mWindow->SetValue(0);
  mWindow->AddButton(QStringLiteral("Cancel"), [this] { CancelReport(); });
  mWindow->BeginModalSession();
}

bool ReportLayoutProgressPresenter::Proceed() {
  // Any response but continue counts as a cancel. Once cancelled, the session is not run again,
  // and the answer stays false until the next Begin.
  if (!mCancelled && mWindow->RunModalSession() != kModalResponseContinue) mCancelled = true;
  return !mCancelled;
}

void ReportLayoutProgressPresenter::Advance() { mWindow->Increment(1); }

void ReportLayoutProgressPresenter::End() { mWindow->EndModalSession(); }

void ReportLayoutProgressPresenter::CancelReport() {
  mWindow->StopModal(kModalResponseStop);
  mCancelled = true;
}
