// The progress window's widgets.
#include "ProgressWindow.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

namespace {

// Shows a presenter's state in Qt widgets and sends button clicks back to it by index. The window
// registers itself as the presenter's view, and each change there leads to a Refresh that rereads
// the whole state. Its destructor unregisters it, so the presenter must outlive the window.
constexpr int kSideInset = 20;
constexpr int kBarStep = 1000;  // the bar's resolution between its minimum and maximum

}  // namespace

ProgressWindow::ProgressWindow(ProgressWindowPresenter* presenter, QWidget* parent)
    : QDialog(parent), mPresenter(presenter), mLabel(new QLabel(this)), mBar(new QProgressBar(this)) {
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  mLabel->setGeometry(kSideInset, 16, ProgressWindowPresenter::kInitialSize.width() - 2 * kSideInset, 20);
  mBar->setGeometry(kSideInset, 48, ProgressWindowPresenter::kInitialSize.width() - 2 * kSideInset, 20);
  mBar->setTextVisible(false);
  // Comes last because SetView calls Refresh at once, which needs the label and bar.
  if (mPresenter) mPresenter->SetView(this);
}

ProgressWindow::~ProgressWindow() {
  if (mPresenter) mPresenter->SetView(nullptr);
}

void ProgressWindow::BeginModalSession() {
  setWindowModality(Qt::ApplicationModal);
  Refresh();
  show();
  raise();
}

// Handles the events already waiting and returns, so the caller must keep calling it for clicks
// and repaints to get through.
void ProgressWindow::RunModalSession() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void ProgressWindow::EndModalSession() { hide(); }

void ProgressWindow::Refresh() {
  if (!mPresenter) return;
  setFixedSize(mPresenter->WindowSize());
  mLabel->setText(mPresenter->LabelText());
  if (mPresenter->Indeterminate()) {
    // Qt shows a bar with the range 0 to 0 as busy.
    mBar->setRange(0, 0);
  } else {
    mBar->setRange(0, kBarStep);
    const double span = mPresenter->Maximum() - mPresenter->Minimum();
    // In a range of 0 to 200, the value 50 gives 250 of 1000 steps; an empty range shows 0.
    mBar->setValue(span > 0 ? int((mPresenter->Value() - mPresenter->Minimum()) / span * kBarStep) : 0);
  }
  const auto& buttons = mPresenter->Buttons();
  while (mButtons.size() < buttons.size()) {
    const size_t index = mButtons.size();
    auto* button = new QPushButton(this);
    connect(button, &QPushButton::clicked, this, [this, index] {
      if (mPresenter) mPresenter->Press(index);
    });
    // A child added to a window already on screen stays hidden until shown.
    button->show();
    mButtons.push_back(button);
  }
  for (size_t i = 0; i < buttons.size(); ++i) {
    mButtons[i]->setText(buttons[i].title);
    mButtons[i]->setGeometry(buttons[i].frame);
    mButtons[i]->raise();
  }
}
