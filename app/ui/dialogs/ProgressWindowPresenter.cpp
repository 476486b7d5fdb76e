// The progress window's state and its modal session.
#include "ProgressWindowPresenter.h"

#include <algorithm>

// Holds the progress window's text, bar, buttons and session answer, and works with or without a
// view. Setters store the new state and then have the view refresh. A caller begins a session,
// turns it until the answer is no longer kModalResponseContinue, and then ends it.
ProgressWindowPresenter::ProgressWindowPresenter(const QString& label) : mLabel(label) {}

void ProgressWindowPresenter::SetView(ProgressWindowView* view) {
  mView = view;
  Changed();
}

void ProgressWindowPresenter::SetLabelText(const QString& label) {
  mLabel = label;
  Changed();
}

void ProgressWindowPresenter::AddButton(const QString& title, std::function<void()> action) {
  mSize.setHeight(mSize.height() + kButtonRoom);
  // Buttons keep their distance from the window's bottom edge as it grows.
  for (Button& button : mButtons) button.frame.translate(0, kButtonRoom);
  // The first button grows the height from 90 to 142 and lands at x 160, y 90. The second makes it
  // 194, moves the first to y 142 and lands there too.
  const QRect frame(mSize.width() / 2 - kButtonWidth / 2, mSize.height() - kButtonBottomInset - kButtonHeight,
                    kButtonWidth, kButtonHeight);
  mButtons.push_back(Button{title, frame, std::move(action)});
  Changed();
}

void ProgressWindowPresenter::Press(size_t i) {
  if (i >= mButtons.size() || !mButtons[i].action) return;
  // The action may add buttons: call a copy.
  const std::function<void()> action = mButtons[i].action;
  action();
}

void ProgressWindowPresenter::SetIndeterminate(bool indeterminate) {
  mIndeterminate = indeterminate;
  Changed();
}

void ProgressWindowPresenter::SetRange(double minimum, double maximum) {
  mMinimum = minimum;
  // A maximum below the minimum is raised to it, since clamp needs ordered bounds: 10 and 5 become
  // 10 and 10.
  mMaximum = std::max(minimum, maximum);
  mValue = std::clamp(mValue, mMinimum, mMaximum);
  Changed();
}

void ProgressWindowPresenter::SetValue(double value) {
  mValue = std::clamp(value, mMinimum, mMaximum);
  Changed();
}

void ProgressWindowPresenter::Increment(double delta) { SetValue(mValue + delta); }

void ProgressWindowPresenter::BeginModalSession() {
  mInSession = true;
  mResponse = kModalResponseContinue;
  if (mView) mView->BeginModalSession();
}

int ProgressWindowPresenter::RunModalSession() {
  if (!mInSession) return mResponse;
  if (mView) mView->RunModalSession();
  return mResponse;
}

void ProgressWindowPresenter::StopModal(int response) {
  // Only records the answer; the session stays open until EndModalSession.
  if (mInSession) mResponse = response;
}

void ProgressWindowPresenter::EndModalSession() {
  if (!mInSession) return;
  mInSession = false;
  if (mView) mView->EndModalSession();
}

void ProgressWindowPresenter::Changed() {
  if (mView) mView->Refresh();
}
