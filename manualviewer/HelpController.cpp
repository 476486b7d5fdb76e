// The manual viewer's application controller.
#include "HelpController.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QtDBus/QDBusConnection>

#include "Bundle.h"
#include "HelpDocument.h"
#include "ProcessIdentity.h"
#include "common/Environment.h"
#include "common/MainBundle.h"
#include "core/Log.h"

// Carries the viewer from launch to the closing of its last window. WillFinishLaunching has to run
// first, as it clears the menu flag and takes the bus name; DidFinishLaunching then opens the
// manual. The manual and the files chosen in the Open panel both go through OpenDocument, which
// puts the document in mDocuments, its owner until the Closed signal leads to DocumentClosed. Bus
// events enter at HandleEvent, which may set the flag that DidBecomeActive reads on later
// activations. Ending the program is left to whoever listens to LastDocumentClosed.
HelpController::HelpController(const std::string& ownBundlePath, QObject* parent)
    : QObject(parent), mOwnBundlePath(ownBundlePath) {}

HelpController::~HelpController() {
  // The bus name and the event object go with the controller that took them.
  if (mBusRegistered) {
    // Reached only when registration succeeded, so a name held by another process is not touched.
    // mBus itself is destroyed after this body, with the other members.
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterService(SignatureBusName(kHelpSignature));
    bus.unregisterObject(kEventPath);
  }
}

void HelpController::WillFinishLaunching() {
  mShouldDisableAppleMenuItems = false;
  mBus = std::make_unique<BusReceiver>();
  // The flag is cleared before this call, so an event that arrives as soon as the name is taken is
  // not wiped out. Failure is not fatal: the viewer runs on without events.
  mBusRegistered = mBus->RegisterSignature(kHelpSignature, [this](const ReceivedEvent& event) { HandleEvent(event); });
  if (!mBusRegistered) {
    WriteLogMessage("No session bus name for the viewer: the boot disc's events will not arrive.");
  }
}

std::string HelpController::GetParentBundlePath() const { return ParentBundlePath(mOwnBundlePath); }

// A missing enclosing bundle, or one that cannot be created, passes silently; a bundle without the
// manual is only logged. The boot settings are applied in each of these cases.
void HelpController::DidFinishLaunching() {
  const std::string bundlePath = GetParentBundlePath();
  if (!bundlePath.empty()) {
    if (BundleRef bundle = BundleCreate(bundlePath)) {
      const std::string manual = BundleCopyResourcePath(bundle, kManualName, kManualType);
      if (!manual.empty()) {
        OpenDocumentOrAlert(QString::fromStdString(manual));
      } else {
        WriteLogMessage("No manual in %s", EscapeLogText(bundlePath.c_str()).c_str());
      }
    }
  }
  PerformQVTTasks();
}

void HelpController::DidBecomeActive() {
  if (mShouldDisableAppleMenuItems) ApplySystemUIMode();
}

bool HelpController::OpenDocument(const QString& path, QString* error) {
  std::unique_ptr<HelpDocument> document = HelpDocument::Open(path, error);
  if (!document) return false;
  // Taken before the move below, which leaves the unique_ptr empty. On failure the method has
  // returned by now, with mDocuments unchanged.
  HelpDocument* shown = document.get();
  connect(shown, &HelpDocument::Closed, this, &HelpController::DocumentClosed);
  // Menus go in before ShowWindow, because the window's largest size counts the height of the menu
  // bar.
  AddMenus(shown);
  mDocuments.push_back(std::move(document));
  shown->ShowWindow();
  return true;
}

void HelpController::OpenDocumentOrAlert(const QString& path) {
  QString error;
  if (!OpenDocument(path, &error)) {
    QMessageBox::warning(nullptr, tr("BrindlewickHelp"),
                         error + QLatin1Char('\n') + tr("Choose another PDF document with File > Open."));
  }
}

void HelpController::OpenDoc() {
  QFileDialog dialog(nullptr, tr("Open"), QString(), tr("PDF documents (*.pdf)"));
  dialog.setFileMode(QFileDialog::ExistingFiles);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  if (dialog.exec() != QDialog::Accepted) return;
  // Several files may be chosen; one that fails gets its own alert and the rest are still opened.
  for (const QString& path : dialog.selectedFiles()) OpenDocumentOrAlert(path);
}

void HelpController::ShowAboutWindow() {
  const std::string version = BundleInfoString(mOwnBundlePath, "CFBundleShortVersionString");
  QMessageBox::about(nullptr, tr("About BrindlewickHelp"),
                     tr("BrindlewickHelp %1\nShows the Brindlewick manual, one page at a time.")
                         .arg(QString::fromStdString(version)));
}

void HelpController::ValidateMenu(QMenu* menu) {
  const bool lacksSupport = BootedFromRHDMissingSupportForBuildSDK();
  for (QAction* action : menu->actions()) {
    const QVariant kind = action->data();
    // Items without a tag from AddMenus carry no data and keep their state.
    if (!kind.isValid()) continue;
    action->setEnabled(MenuItemEnabled(static_cast<HelpMenuAction>(kind.toInt()), lacksSupport, action->isEnabled()));
  }
}

void HelpController::HandleEvent(const ReceivedEvent& event) {
  uint32_t uid = 0;
  // The tests run left to right: a process number of zero or less is refused without a lookup, and
  // a failed lookup is refused too, so uid is compared only once it has been filled in.
  if (event.senderPID <= 0 || ReadProcessUser(event.senderPID, &uid) != 0 || uid != CurrentUserID()) {
    WriteLogMessage("Ignored event %s/%s from process %d, which is not this user's",
                    FourCharText(event.eventClass).toUtf8().constData(), FourCharText(event.eventID).toUtf8().constData(),
                    event.senderPID);
    return;
  }
  // Class and ID must both match; a known class with another ID ends up in the log as unknown.
  if (event.eventClass == kHelpEventClass && event.eventID == kDisableAppleMenuEventID) {
    HandleDisableAppleMenuEvent();
    return;
  }
  WriteLogMessage("Ignored unknown event %s/%s", FourCharText(event.eventClass).toUtf8().constData(),
                  FourCharText(event.eventID).toUtf8().constData());
}

void HelpController::HandleDisableAppleMenuEvent() {
  // The flag stays set afterwards, so each later activation applies the mode again.
  mShouldDisableAppleMenuItems = true;
  ApplySystemUIMode();
}

void HelpController::PerformQVTTasks() {
  if (BootedFromQVT()) mPresentationOptions |= kPresentationDisableAppleMenu;
}

void HelpController::ApplySystemUIMode() { ++mSystemUIModeApplications; }

void HelpController::AddMenus(HelpDocument* document) {
  QMenuBar* bar = document->menuBar();
  // Stores the kind as an int in the action's data, which ValidateMenu casts back.
  auto tag = [](QAction* action, HelpMenuAction kind) { action->setData(static_cast<int>(kind)); };

  QMenu* file = bar->addMenu(tr("&File"));
  tag(file->addAction(tr("&Open\u2026"), QKeySequence::Open, this, &HelpController::OpenDoc), HelpMenuAction::kOpen);
  // Close goes to the window itself, so it takes the same route through closeEvent as the window's
  // own close button.
  tag(file->addAction(tr("&Close"), QKeySequence::Close, document, &QWidget::close), HelpMenuAction::kOther);

  QMenu* go = bar->addMenu(tr("&Go"));
  tag(go->addAction(tr("&Previous Page"), QKeySequence(Qt::Key_PageUp), document, &HelpDocument::PreviousPage),
      HelpMenuAction::kOther);
  tag(go->addAction(tr("&Next Page"), QKeySequence(Qt::Key_PageDown), document, &HelpDocument::NextPage),
      HelpMenuAction::kOther);

  QMenu* help = bar->addMenu(tr("&Help"));
  tag(help->addAction(tr("&About BrindlewickHelp"), this, &HelpController::ShowAboutWindow), HelpMenuAction::kAbout);

  for (QMenu* menu : {file, go, help}) {
    // Checked again each time the menu opens, and once now, because the shortcuts work without the
    // menu ever being opened.
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { ValidateMenu(menu); });
    ValidateMenu(menu);
  }
}

void HelpController::DocumentClosed(HelpDocument* document) {
  for (auto it = mDocuments.begin(); it != mDocuments.end(); ++it) {
    if (it->get() != document) continue;
    // The window is still inside its close: it goes once the event loop turns.
    it->release()->deleteLater();
    // The pointer was released above, so erasing removes only an empty entry. It also invalidates
    // the iterator, hence the break straight after.
    mDocuments.erase(it);
    break;
  }
  if (mDocuments.empty()) emit LastDocumentClosed();
}
