// The About window's widgets, shown from its presenter.
#include "AboutWindowController.h"

#include <QDesktopServices>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>

#include "SystemInfoWindow.h"
#include "app/core/PlixAppController.h"
#include "ui_AboutWindow.h"

namespace {

// Shows the single About window and handles its buttons and its one special key. Both
// ShowAboutWindow forms go through Instance, a guarded pointer that is null while no window
// exists; the constructor fills the widgets once from an AboutPresenter. Addresses go to Opener's
// function when one is set, otherwise to the desktop.
QPointer<AboutWindowController>& Instance() {
  static QPointer<AboutWindowController> instance;
  return instance;
}

AboutWindowController::UrlOpener& Opener() {
  static AboutWindowController::UrlOpener opener;
  return opener;
}

}  // namespace

AboutWindowController* AboutWindowController::ShowAboutWindow() {
  // The facts are used only to build a new window, so an open one gets empty facts and the
  // program's are not read again.
  if (Instance()) return ShowAboutWindow(AboutFacts());
  return ShowAboutWindow(AboutPresenter::CurrentFacts());
}

AboutWindowController* AboutWindowController::ShowAboutWindow(const AboutFacts& facts) {
  if (!Instance()) {
    Instance() = new AboutWindowController(facts);
    Instance()->show();
  }
  Instance()->raise();
  Instance()->activateWindow();
  return Instance();
}

AboutWindowController* AboutWindowController::OpenInstance() { return Instance(); }

void AboutWindowController::SetUrlOpenerForTesting(UrlOpener opener) { Opener() = std::move(opener); }

AboutWindowController::AboutWindowController(const AboutFacts& facts)
    : QDialog(nullptr), mUi(std::make_unique<Ui::AboutWindow>()), mPresenter(facts) {
  mUi->setupUi(this);
  // Closing destroys the window, which empties Instance, so the next call builds a new one with
  // fresh facts.
  setAttribute(Qt::WA_DeleteOnClose);
  mUi->systemInfoButton->setIcon(QGuiApplication::windowIcon());
  if (auto version = mPresenter.VersionText()) mUi->versionLabel->setText(*version);
  mUi->visitWebsiteButton->setText(mPresenter.WebsiteButtonTitle());
  mUi->visitWebsiteButton->setEnabled(mPresenter.WebsiteButtonEnabled());
  connect(mUi->visitWebsiteButton, &QPushButton::clicked, this, &AboutWindowController::VisitWebsite);
  connect(mUi->systemInfoButton, &QToolButton::clicked, this,
          [this] { ShowSystemInfo(QGuiApplication::keyboardModifiers()); });
}

AboutWindowController::~AboutWindowController() {
  // The guarded pointer clears itself only later, in the QObject destructor; clearing it here
  // keeps callers from reaching a window that is partly destroyed.
  if (Instance() == this) Instance() = nullptr;
}

QLabel* AboutWindowController::VersionLabel() const { return mUi->versionLabel; }
QLabel* AboutWindowController::BuildLabel() const { return mUi->buildLabel; }
QPushButton* AboutWindowController::VisitWebsiteButton() const { return mUi->visitWebsiteButton; }
QToolButton* AboutWindowController::SystemInfoButton() const { return mUi->systemInfoButton; }

void AboutWindowController::VisitWebsite() {
  const QUrl url = mPresenter.WebsiteUrl();
  if (!url.isValid()) {
    QApplication::beep();
    return;
  }
  // An empty std::function tests false, so nothing needs to be set for normal use.
  if (Opener()) {
    Opener()(url);
  } else {
    QDesktopServices::openUrl(url);
  }
}

void AboutWindowController::ShowSystemInfo(Qt::KeyboardModifiers modifiers) {
  if (!(modifiers & Qt::AltModifier)) return;
  bool booted = false;
  if (PlixAppController* controller = PlixAppController::SharedAppController())
    booted = controller->BootedFromDiscOrRHD();
  auto* window = new SystemInfoWindow(ReadSystemFacts(), booted);
  window->show();
}

void AboutWindowController::keyPressEvent(QKeyEvent* event) {
  if (auto text = AboutPresenter::BuildTextForKey(event->text())) {
    mUi->buildLabel->setText(*text);
    return;
  }
  // Other keys must reach QDialog, which among other things closes the window on Escape.
  QDialog::keyPressEvent(event);
}
