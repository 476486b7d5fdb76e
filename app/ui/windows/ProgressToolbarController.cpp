// The progress toolbar.
#include "ProgressToolbarController.h"

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QSizePolicy>
#include <QToolBar>
#include <QWidgetAction>
#include <algorithm>
#include <climits>
#include <cmath>

#include "ProgressHolds.h"
#include "common/MainThread.h"
#include "core/TickCount.h"
#include "ui_ProgressToolbar.h"

namespace {

// A step count as the bar's whole units, clamped into its range (NaN counts as 0).
int BarUnits(double value) {
  if (!(value > 0)) return 0;
  // The limit is tested before the cast because converting a double beyond int's range is
  // undefined. The cast drops the fraction, so 2.9 steps show as 2.
  return value >= double(INT_MAX) ? INT_MAX : int(value);
}

// The identifier becomes the object name, which is what OwnTool and IndexOfToolWithIdentifier
// compare against. The owner is the action's parent and deletes it, so the raw tool pointers in
// the controller own nothing.
QAction* NewTool(QObject* owner, const char* identifier, const QString& label) {
  auto* tool = new QAction(label, owner);
  tool->setObjectName(QString::fromLatin1(identifier));
  return tool;
}

}  // namespace

ProgressToolbarController::ProgressToolbarController()
    : mToolbar(std::make_unique<QToolBar>()), mUi(std::make_unique<Ui::ProgressToolbar>()) {
  // Gives CompleteMajorStep a valid starting point even if it is called before the first
  // BeginNextMajorStep.
  mMajorStepStartingTickCount = TickCount();
  mToolbar->setObjectName("ProgressToolbar");
  mToolbar->setMovable(false);
  mToolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);

  mProgressView = new QWidget;
  mUi->setupUi(mProgressView);
  auto* progress = new QWidgetAction(mToolbar.get());
  progress->setObjectName(kToolbarProgressItem);
  // The action takes ownership of the widget here, so mProgressView stays valid only as long as
  // the toolbar that owns the action.
  progress->setDefaultWidget(mProgressView);
  mProgressItem = progress;

  auto* spacer = new QWidget;
  // The expanding width takes up the free room and so pushes the tools added after it to the far
  // end.
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* space = new QWidgetAction(mToolbar.get());
  space->setObjectName(kToolbarFlexibleSpaceItem);
  space->setDefaultWidget(spacer);
  mSpaceItem = space;

  mSkipItem = NewTool(mToolbar.get(), kToolbarSkipItem, QCoreApplication::translate("ProgressLocalizable", "Skip"));
  mCancelItem =
      NewTool(mToolbar.get(), kToolbarCancelItem, QCoreApplication::translate("ProgressLocalizable", "Cancel"));
  // The callback is looked up when the tool is triggered, not when it is connected, so
  // SetActionForTool can replace it later without reconnecting. An empty callback makes the click
  // do nothing.
  connect(mSkipItem, &QAction::triggered, this, [this] {
    if (mSkipAction) mSkipAction();
  });
  connect(mCancelItem, &QAction::triggered, this, [this] {
    if (mCancelAction) mCancelAction();
  });
  // This order gives the items the indexes 0 to 3. ShowSkipTool and ShowCancelTool rely on it with
  // their fixed positions 2 and 3.
  mToolbar->addAction(mProgressItem);
  mToolbar->addAction(mSpaceItem);
  mToolbar->addAction(mSkipItem);
  mToolbar->addAction(mCancelItem);
}

ProgressToolbarController::~ProgressToolbarController() = default;

std::unique_ptr<ProgressToolbarController> ProgressToolbarController::CreateProgressToolbarController(
    std::function<void()> skip, std::function<void()> cancel) {
  auto controller = std::make_unique<ProgressToolbarController>();
  controller->SetActionForTool(kToolbarSkipItem, std::move(skip));
  controller->SetActionForTool(kToolbarCancelItem, std::move(cancel));
  controller->SetToolLabel(kToolbarCancelItem, QCoreApplication::translate("ProgressLocalizable", "Cancel"));
  controller->SetPrimaryDescription(QCoreApplication::translate("ProgressLocalizable", "Preparing for rebuild\u2026"));
  controller->SetSecondaryDescription(QString(""));
  controller->DisableSkipTool();
  controller->SetIndeterminate(true);
  controller->SetTotalMajorSteps(10);
  return controller;
}

QString ProgressToolbarController::PrimaryDescription() const {
  std::lock_guard<std::mutex> lock(mTextLock);
  return mPrimaryDescription;
}

QString ProgressToolbarController::SecondaryDescription() const {
  std::lock_guard<std::mutex> lock(mTextLock);
  return mSecondaryDescription;
}

void ProgressToolbarController::SetPrimaryDescription(const QString& text) {
  // The hold runs first, against the time the previous text was set, and only then is the time
  // renewed for the new text. Swapping the two would measure the hold from now. The caller's
  // thread may sleep here.
  ProgressHolds::HoldSince(mPrimaryDescSetTickCount, kProgressHoldTicks);
  mPrimaryDescSetTickCount = TickCount();
  {
    // The lock covers the assignment alone. UpdatePrimaryLabel reads the text back through
    // PrimaryDescription, which takes the same non-recursive mutex, so calling it with the lock
    // held would deadlock.
    std::lock_guard<std::mutex> lock(mTextLock);
    mPrimaryDescription = text;
  }
  UpdatePrimaryLabel();
}

void ProgressToolbarController::SetSecondaryDescription(const QString& text) {
  // The second line has its own time stamp, so changing one line does not affect the hold of the
  // other.
  ProgressHolds::HoldSince(mSecondaryDescSetTickCount, kProgressHoldTicks);
  mSecondaryDescSetTickCount = TickCount();
  {
    std::lock_guard<std::mutex> lock(mTextLock);
    mSecondaryDescription = text;
  }
  // Cleared before the label is rebuilt, so that the new text is not combined with the count that
  // belonged to the old one.
  mOperationCount = 0;
  UpdateSecondaryLabel();
}

void ProgressToolbarController::SetOperationCount(uint64_t count) {
  // Unlike a new description, a new count is shown without a hold, though the caller still waits
  // for the main thread.
  mOperationCount = count;
  UpdateSecondaryLabel();
}

void ProgressToolbarController::SetShowMajorStepNumbers(bool show) {
  mShowMajorStepNumbers = show;
  UpdatePrimaryLabel();
}

void ProgressToolbarController::UpdatePrimaryLabel() {
  // The label is composed on the calling thread from a copy of the text. The lambda may capture it
  // by reference because the call returns only after the lambda has run.
  const QString label =
      ProgressHolds::PrimaryLabel(PrimaryDescription(), mShowMajorStepNumbers, mMajorStepNumber, mTotalMajorSteps);
  PerformOnMainThreadAndWait([&] {
    mUi->primaryLabel->setText(label);
    if (mShowMajorStepNumbers) mProgressView->repaint();
  });
}

void ProgressToolbarController::UpdateSecondaryLabel() {
  const QString label = ProgressHolds::SecondaryLabel(SecondaryDescription(), mOperationCount);
  PerformOnMainThreadAndWait([&] { mUi->secondaryLabel->setText(label); });
}

void ProgressToolbarController::SetMinorStepNumber(double value) {
  // Stored before the bar is touched, so the value is kept even while the bar is indeterminate and
  // ShowDeterminateBar can apply it later.
  mMinorStepNumber = value;
  PerformOnMainThreadAndWait([&] {
    if (mIndeterminate) return;  // the value waits for the switch back
    // QProgressBar ignores a value outside its range, so an overshoot is cut to the maximum: 120
    // of 100 steps shows a full bar instead of leaving the old value.
    mUi->progressBar->setValue(std::min(BarUnits(value), mBarMaximum));
  });
}

void ProgressToolbarController::SetTotalMinorSteps(double value) {
  mTotalMinorSteps = value;
  PerformOnMainThreadAndWait([&] {
    mBarMaximum = BarUnits(value);
    if (!mIndeterminate) ShowDeterminateBar();  // else the range waits for the switch back
  });
}

void ProgressToolbarController::ShowDeterminateBar() {
  // A range of 0 to 0 is Qt's busy bar: without steps the bar shows empty instead.
  mUi->progressBar->setRange(0, std::max(mBarMaximum, 1));
  // Set after the range, since the value must fit the new one. With no steps the maximum is 0, so
  // a minor step of 5 becomes 0 in a range of 0 to 1, an empty bar.
  mUi->progressBar->setValue(std::min(BarUnits(mMinorStepNumber), mBarMaximum));
}

void ProgressToolbarController::SetMajorStepNumber(double value) {
  mMajorStepNumber = value;
  UpdatePrimaryLabel();
}

void ProgressToolbarController::SetTotalMajorSteps(double value) {
  mTotalMajorSteps = value;
  UpdatePrimaryLabel();
}

void ProgressToolbarController::BeginNextMajorStep(double minorSteps, const QString& primary,
                                                   const QString& secondary) {
  // Taken before the texts are set, so any time their holds sleep counts towards this step's
  // duration.
  mMajorStepStartingTickCount = TickCount();
  IncrementMajorStepNumber();
  SetPrimaryDescription(primary);
  SetSecondaryDescription(secondary);
  SetTotalMinorSteps(minorSteps);
  SetMinorStepNumber(0);
}

void ProgressToolbarController::CompleteMajorStep(bool hold) {
  // BeginNextMajorStep has already counted the current step, so this is what follows it: during
  // step 3 of 10 it is 7, and during the last step 0.
  const double remaining = mTotalMajorSteps - mMajorStepNumber;
  // Fills the bar before the pause, so that the finished step can be seen during it.
  SetMinorStepNumber(mTotalMinorSteps);
  ProgressHolds::Sleep(ProgressHolds::PhaseEndPause(remaining, hold, TickCount() - mMajorStepStartingTickCount));
}

void ProgressToolbarController::CompletedAllMajorSteps() {
  // With a total of 0 the bar would stay empty. A total of 1 makes the next minor step number 1 of
  // 1, a full bar.
  if (mTotalMinorSteps == 0) SetTotalMinorSteps(1);
  const double remaining = mTotalMajorSteps - mMajorStepNumber;
  SetMinorStepNumber(mTotalMinorSteps);
  // Paints at once rather than queueing an update, so the full bar is on screen before the sleep
  // begins.
  PerformOnMainThreadAndWait([&] { mProgressView->repaint(); });
  // Steps still outstanding, such as 8 begun of 10, get the phase-end pause; 10 of 10 or more gets
  // the hold for all steps.
  ProgressHolds::Sleep(remaining > 0 ? kPhaseEndPauseTicks : kAllStepsHoldTicks);
}

void ProgressToolbarController::SetIndeterminate(bool indeterminate) {
  // Measured from the previous call, whichever mode it chose. The time is renewed even when the
  // mode stays the same.
  ProgressHolds::HoldSince(mDeterminateBarTickCount, kProgressHoldTicks);
  mDeterminateBarTickCount = TickCount();
  PerformOnMainThreadAndWait([&] {
    QProgressBar* bar = mUi->progressBar;
    mIndeterminate = indeterminate;
    if (indeterminate) {
      bar->setRange(0, 0);  // Qt's busy indicator
    } else {
      // Applies the total and the minor step number that arrived while the bar was busy.
      ShowDeterminateBar();
    }
  });
}

void ProgressToolbarController::InsertTool(QAction* tool, int index) {
  PerformOnMainThreadAndWait([&] {
    const QList<QAction*> actions = mToolbar->actions();
    // A tool already present keeps its place; inserting it again would move it.
    if (actions.contains(tool)) return;
    // An index past the end gives null, which appends. With both tools hidden, Cancel asks for 3
    // of 2 items and is appended at 2; Skip then asks for 2, finds Cancel there and goes in front
    // of it, so the order holds either way.
    QAction* before = index < actions.size() ? actions[index] : nullptr;
    mToolbar->insertAction(before, tool);
  });
}

void ProgressToolbarController::RemoveTool(QAction* tool) {
  PerformOnMainThreadAndWait([&] {
    // Removing an action from the toolbar does not delete it, so OwnTool still finds it and
    // InsertTool can put it back.
    if (mToolbar->actions().contains(tool)) mToolbar->removeAction(tool);
  });
}

void ProgressToolbarController::ShowSkipTool() { InsertTool(mSkipItem, 2); }
void ProgressToolbarController::HideSkipTool() { RemoveTool(mSkipItem); }
void ProgressToolbarController::ShowCancelTool() { InsertTool(mCancelItem, 3); }
void ProgressToolbarController::HideCancelTool() { RemoveTool(mCancelItem); }

QAction* ProgressToolbarController::OwnTool(const char* identifier) const {
  const QLatin1String name(identifier);
  for (QAction* tool : {mProgressItem, mSpaceItem, mSkipItem, mCancelItem}) {
    if (tool->objectName() == name) return tool;
  }
  return nullptr;
}

void ProgressToolbarController::SetToolLabel(const char* identifier, const QString& label) {
  PerformOnMainThreadAndWait([&] {
    if (QAction* tool = OwnTool(identifier)) tool->setText(label);
  });
}

void ProgressToolbarController::SetToolEnabled(const char* identifier, bool enabled) {
  PerformOnMainThreadAndWait([&] {
    if (QAction* tool = OwnTool(identifier)) tool->setEnabled(enabled);
  });
}

void ProgressToolbarController::SetActionForTool(const char* identifier, std::function<void()> action) {
  // An identifier other than Skip's or Cancel's is ignored. The two differ, so the callback is
  // moved from at most once.
  if (QLatin1String(identifier) == QLatin1String(kToolbarSkipItem)) mSkipAction = std::move(action);
  if (QLatin1String(identifier) == QLatin1String(kToolbarCancelItem)) mCancelAction = std::move(action);
}

int ProgressToolbarController::IndexOfToolWithIdentifier(const char* identifier) const {
  // Counts only what the toolbar holds now: with Skip hidden, Cancel is at 2 instead of 3.
  const QList<QAction*> actions = mToolbar->actions();
  for (int i = 0; i < actions.size(); ++i) {
    if (actions[i]->objectName() == QLatin1String(identifier)) return i;
  }
  return -1;
}

QAction* ProgressToolbarController::ToolWithIdentifier(const char* identifier) const {
  const int index = IndexOfToolWithIdentifier(identifier);
  // Null for a hidden tool, unlike OwnTool, which also finds tools taken off the toolbar.
  return index < 0 ? nullptr : mToolbar->actions()[index];
}
