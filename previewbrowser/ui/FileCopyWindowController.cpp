// The copy window on Qt Widgets.
#include "FileCopyWindowController.h"

#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "CopyTexts.h"
#include "LogWindowPresenter.h"

FileCopyWindowController::FileCopyWindowController() {
  setWindowTitle(tr("Copy"));
  mDescriptionText = new QLabel(this);
  mProgressBar = new QProgressBar(this);
  mProgressBar->setTextVisible(false);
  mItemText = new QLabel(this);
  // File names are shown literally; under the default automatic format a name containing markup
  // such as "<b>" could be rendered as rich text.
  mItemText->setTextFormat(Qt::PlainText);
  mCopiedLabel = new QLabel(tr("Copied:"), this);
  mCopiedText = new QLabel(this);
  mErrorsLabel = new QLabel(tr("Errors:"), this);
  mErrorsText = new QLabel(this);
  mStopButton = new QPushButton(tr("Stop"), this);
  auto* layout = new QGridLayout(this);
  layout->addWidget(mDescriptionText, 0, 0, 1, 3);
  layout->addWidget(mProgressBar, 1, 0, 1, 2);
  layout->addWidget(mStopButton, 1, 2);
  layout->addWidget(mItemText, 2, 0, 1, 3);
  layout->addWidget(mCopiedLabel, 3, 0);
  layout->addWidget(mCopiedText, 3, 1, 1, 2);
  layout->addWidget(mErrorsLabel, 4, 0);
  layout->addWidget(mErrorsText, 4, 1, 1, 2);
  hideCopyLabels();
  hideErrorLabels();
  resize(480, 160);
  connect(mStopButton, &QPushButton::clicked, this, &FileCopyWindowController::stop);
}

void FileCopyWindowController::initWindowForPreflight() {
  mDescriptionText->setText(tr(CopyTexts::kPreparing));
  mProgressBar->setRange(0, 0);  // indeterminate, animated by the style
  hideCopyLabels();
  hideErrorLabels();
  mItemText->clear();
  mCopiedText->clear();
  mErrorsText->clear();
}

void FileCopyWindowController::incrementPreflightCountWithName(const QString& name) {
  // No text means the redraw is skipped this time, and the label keeps the earlier count and name.
  if (auto text = mPresenter.incrementPreflightCount(name, mClock())) mItemText->setText(*text);
}

void FileCopyWindowController::incrementPreflightCountWithUTF8Name(const char* name) {
  incrementPreflightCountWithName(LogWindowPresenter::DisplayText(name ? name : ""));
}

void FileCopyWindowController::initCopyProgressWithTotalByteCount(uint64_t total) {
  mPresenter.setTotalByteCount(total);
  mDescriptionText->setText(tr(CopyTexts::kCopying));
  // A real range ends the indeterminate state that the range 0 to 0 set for the preflight. The
  // maximum is 10,000, so the bar moves in hundredths of a percent.
  mProgressBar->setRange(0, 100 * kBarScale);
  mProgressBar->setValue(0);
  mItemText->clear();
  mCopiedText->clear();
  mErrorsText->clear();
  showCopyLabels();
}

void FileCopyWindowController::updateCopyProgress(CopyFeedbackParams* params) {
  if (!params) return;
  // This is how a stop reaches the copy's record: the next refresh after Stop sets userCanceled
  // and leaves the widgets of the closed window alone.
  if (mStopFlag.load()) {
    params->userCanceled = true;
    return;
  }
  const CopyWindowPresenter::Progress p = mPresenter.progress(*params);
  // A bar of 25.5 becomes 2,550. The finished copy's 100.5 is cut to 100 and becomes 10,000;
  // QProgressBar ignores values beyond its maximum, so without the cap the bar would stay at its
  // previous position.
  mProgressBar->setValue(static_cast<int>(std::min(p.bar, 100.0) * kBarScale));
  mItemText->setText(p.itemText);
  mCopiedText->setText(p.copiedText);
  // The error labels stay hidden until the first error is counted; from then on each refresh
  // renews the number.
  if (p.errorsText) {
    mErrorsText->setText(*p.errorsText);
    showErrorLabels();
  }
}

void FileCopyWindowController::showCopyLabels() {
  mCopiedLabel->show();
  mCopiedText->show();
}

void FileCopyWindowController::hideCopyLabels() {
  mCopiedLabel->hide();
  mCopiedText->hide();
}

void FileCopyWindowController::showErrorLabels() {
  mErrorsLabel->show();
  mErrorsText->show();
}

void FileCopyWindowController::hideErrorLabels() {
  mErrorsLabel->hide();
  mErrorsText->hide();
}

void FileCopyWindowController::stop() {
  // The flag is set before the window closes, so the copy thread can see the stop without waiting
  // for a refresh.
  mStopFlag = true;
  closeWindow();
}

void FileCopyWindowController::closeWindow() {
  // A close event can be refused, in which case close() leaves the window open; hide() takes it
  // off the screen either way.
  close();
  hide();
}
