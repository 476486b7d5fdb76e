// The maker's About window.
#include "MakerAboutWindow.h"

#include <QApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QStyle>

#include "ui_MakerAboutWindow.h"

namespace {

// The QPointer becomes null by itself when the window is destroyed, which is how the next request
// knows to build a new one.
QPointer<MakerAboutWindow>& SharedAboutWindow() {
  static QPointer<MakerAboutWindow> window;
  return window;
}

// Holding the opener in a function-local static creates it on first use and lets the testing
// setter replace it by assignment.
MakerAboutWindow::UrlOpener& AboutUrlOpener() {
  static MakerAboutWindow::UrlOpener opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  return opener;
}

}  // namespace

MakerAboutWindow* MakerAboutWindow::ShowAboutWindow() {
  // The bundle and languages are read just when a window has to be built. For an open window the
  // empty facts are passed merely to reach the raising code, which ignores them.
  if (!SharedAboutWindow()) return ShowAboutWindow(MakerAboutPresenter::CurrentFacts());
  return ShowAboutWindow(MakerAboutFacts{});
}

// Facts take effect for a new window; if one is already open it keeps its own and is brought to
// the front.
MakerAboutWindow* MakerAboutWindow::ShowAboutWindow(const MakerAboutFacts& facts) {
  if (!SharedAboutWindow()) {
    SharedAboutWindow() = new MakerAboutWindow(facts);
    SharedAboutWindow()->show();
  }
  SharedAboutWindow()->raise();
  SharedAboutWindow()->activateWindow();
  return SharedAboutWindow();
}

// Null while no About window exists.
MakerAboutWindow* MakerAboutWindow::OpenInstance() { return SharedAboutWindow(); }

// The replacement stays in force for later windows too, until another call sets a different
// opener.
void MakerAboutWindow::SetUrlOpenerForTesting(UrlOpener opener) { AboutUrlOpener() = std::move(opener); }

MakerAboutWindow::MakerAboutWindow(const MakerAboutFacts& facts)
    : mUi(std::make_unique<Ui::MakerAboutWindow>()), mPresenter(facts) {
  mUi->setupUi(this);
  // The window deletes itself on close, so it has to be created with new and no caller may own it.
  setAttribute(Qt::WA_DeleteOnClose);
  // Without a version the label keeps the text from the form.
  if (auto version = mPresenter.VersionText()) mUi->versionLabel->setText(*version);
  mUi->appIcon->setPixmap(style()->standardIcon(QStyle::SP_DriveHDIcon).pixmap(64, 64));
  mUi->visitWebsiteButton->setText(mPresenter.WebsiteButtonTitle());
  mUi->visitWebsiteButton->setEnabled(true);
  connect(mUi->visitWebsiteButton, &QPushButton::clicked, this, &MakerAboutWindow::VisitWebsite);
}

// Defined here because unique_ptr needs the complete Ui type to delete it, and the header merely
// declares that type.
MakerAboutWindow::~MakerAboutWindow() = default;

QLabel* MakerAboutWindow::VersionLabel() const { return mUi->versionLabel; }
QPushButton* MakerAboutWindow::VisitWebsiteButton() const { return mUi->visitWebsiteButton; }

// An invalid address is ignored without a message, and the opener's result is not examined.
void MakerAboutWindow::VisitWebsite() {
  const QUrl url = mPresenter.WebsiteUrl();
  if (url.isValid()) AboutUrlOpener()(url);
}
