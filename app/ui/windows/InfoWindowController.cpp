// The information windows' widgets, shown from InfoWindowPresenter.
#include "InfoWindowController.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QMimeData>
#include <QPixmap>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QScreen>
#include <QTextEdit>
#include <QTextOption>
#include <vector>

#include "DriveIconDB.h"
#include "InfoWindowPresenter.h"
#include "RebuildConditions.h"
#include "app/core/PlixAppController.h"
#include "common/MainBundle.h"
#include "ui_DeviceInfoWindow.h"
#include "ui_DriveInfoWindow.h"
#include "ui_FileVaultInfoWindow.h"

namespace {

// Keeps one information window per BSD name and fills it with texts about a volume, a device or a
// FileVault item. ShowInfoWindow looks the name up in this shared list and builds a window of the
// asked kind only when none is found. The base class registers the window and provides saving,
// copying and printing, which draw on the derived class's TextContents. Each derived constructor
// sets up its form, then the actions, then calls BuildContents, which can run again later to
// refresh the texts.
std::vector<QPointer<DiskInfoWindowController>>& OpenInfoWindows() {
  static std::vector<QPointer<DiskInfoWindowController>> windows;
  return windows;
}

// The application controller's answers; none while there is no controller.
class AppControllerConditions : public RebuildConditionsHost {
 public:
  // The controller is looked up on each call, so the answer follows its creation and removal;
  // without one the answer is false.
  bool isBusy() const override {
    PlixAppController* app = PlixAppController::SharedAppController();
    return app && app->IsBusy();
  }
  bool isRebuilding() const override {
    PlixAppController* app = PlixAppController::SharedAppController();
    return app && app->isRebuilding();
  }
  bool isRebuildingDiskImage() const override {
    PlixAppController* app = PlixAppController::SharedAppController();
    return app && app->isRebuildingDiskImage();
  }
  // Reports that no result code is known and leaves the output argument untouched.
  bool resultCodeOfDrive(const DriveInfoClass&, int32_t*) const override { return false; }
  std::string appName() const override { return PlixAppController::AppName().toStdString(); }
};

// Returns a reference to the pointer itself so that SetRebuildConditionsHost can assign through
// it. Null means that the application's own conditions are used.
const RebuildConditionsHost*& ConditionsOverride() {
  static const RebuildConditionsHost* host = nullptr;
  return host;
}

QPixmap IconPixmap(const QImage& image) {
  if (image.isNull()) return QPixmap();
  // The picture is fitted into 64 by 64 without distortion: one of 256 by 128 becomes 64 by 32.
  return QPixmap::fromImage(image.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// Joins the views' texts with a blank line between them. An empty view still counts as a part, so
// its separators remain.
QString JoinTexts(std::initializer_list<const QTextEdit*> views) {
  QStringList texts;
  for (const QTextEdit* view : views) texts << view->toPlainText();
  return texts.join(QStringLiteral("\n\n"));
}

}  // namespace

// ---- The common window

DiskInfoWindowController* DiskInfoWindowController::FindWindowForBSDName(const QString& bsdName) {
  // A guarded pointer in the list may already be null, so it is tested before the name is
  // compared.
  for (const QPointer<DiskInfoWindowController>& window : OpenInfoWindows())
    if (window && window->bsdName() == bsdName) return window;
  return nullptr;
}

void DiskInfoWindowController::RebuildWindowContentsForBSDName(const QString& bsdName) {
  // Does nothing when no window shows this name. The call is virtual, so the window's own kind
  // decides what is rebuilt.
  if (DiskInfoWindowController* window = FindWindowForBSDName(bsdName)) window->BuildContents();
}

void DiskInfoWindowController::CloseWindowForBSDName(const QString& bsdName) {
  // Closing also deletes the window, by the attribute set in its constructor, and the destructor
  // takes it off the list.
  if (DiskInfoWindowController* window = FindWindowForBSDName(bsdName)) window->close();
}

DiskInfoWindowController* DiskInfoWindowController::ShowInfoWindow(Kind kind, const QString& bsdName) {
  // The search goes by name alone. If a window for this name is already open, it is brought
  // forward as it is, even when kind asks for a different one.
  DiskInfoWindowController* window = FindWindowForBSDName(bsdName);
  if (!window) {
    switch (kind) {
      case Kind::kVolume: window = new DriveInfoWindowController(bsdName); break;
      case Kind::kDevice: window = new DeviceInfoWindowController(bsdName); break;
      case Kind::kFileVault: window = new FileVaultInfoWindowController(bsdName); break;
    }
    window->show();
  }
  window->raise();
  window->activateWindow();
  return window;
}

void DiskInfoWindowController::SetRebuildConditionsHost(const RebuildConditionsHost* host) {
  // The pointer is stored without taking ownership, so the host must outlive its use here; passing
  // null goes back to the application's conditions.
  ConditionsOverride() = host;
}

const RebuildConditionsHost& DiskInfoWindowController::ConditionsHost() {
  static const AppControllerConditions appConditions;
  return ConditionsOverride() ? *ConditionsOverride() : appConditions;
}

DiskInfoWindowController::DiskInfoWindowController(const QString& bsdName) : QDialog(nullptr), mBSDName(bsdName) {
  // The windows have no parent, so this attribute is what frees them when they are closed.
  setAttribute(Qt::WA_DeleteOnClose);
  auto& windows = OpenInfoWindows();
  std::erase_if(windows, [](const QPointer<DiskInfoWindowController>& w) { return w.isNull(); });
  // The window is listed from here on, before the derived constructor has filled it. BuildContents
  // cannot be called at this point, because a virtual call from a base constructor does not reach
  // the derived class.
  windows.emplace_back(this);
}

DiskInfoWindowController::~DiskInfoWindowController() {
  // The guarded pointer to this window is not null yet while this destructor runs, so it has to be
  // matched by address as well.
  std::erase_if(OpenInfoWindows(),
                [this](const QPointer<DiskInfoWindowController>& w) { return w.isNull() || w.data() == this; });
}

void DiskInfoWindowController::SetUpActions() {
  mSaveAction = new QAction(QCoreApplication::translate("InfoWindow", "Save…"), this);
  mSaveAction->setShortcut(QKeySequence::Save);
  connect(mSaveAction, &QAction::triggered, this, &DiskInfoWindowController::SaveDocument);
  mCopyAction = new QAction(QCoreApplication::translate("InfoWindow", "Copy"), this);
  mCopyAction->setShortcut(QKeySequence::Copy);
  connect(mCopyAction, &QAction::triggered, this, &DiskInfoWindowController::Copy);
  mPrintAction = new QAction(QCoreApplication::translate("InfoWindow", "Print…"), this);
  mPrintAction->setShortcut(QKeySequence::Print);
  connect(mPrintAction, &QAction::triggered, this, &DiskInfoWindowController::Print);
  // Printing is not offered when running from the product's boot disc or a Recovery system.
  PlixAppController* app = PlixAppController::SharedAppController();
  // With no controller, printing stays enabled.
  mPrintAction->setEnabled(!(app && app->BootedFromDiscOrRHD()));
  for (QAction* action : {mSaveAction, mCopyAction, mPrintAction}) {
    action->setShortcutContext(Qt::WindowShortcut);
    // A shortcut works only once its action belongs to a widget; adding it to the window makes it
    // work whichever view has the focus.
    addAction(action);
  }
}

void DiskInfoWindowController::SetValueTabStop(QTextEdit* view) {
  // A point is 1/72 inch, so the stop scales with the view's resolution: 90 points at 96 dots per
  // inch are 120 pixels.
  const qreal pixels = kInfoTabStopPoints * view->logicalDpiX() / 72.0;
  // The document's present option is copied and changed, so its other settings, such as alignment
  // and wrapping, are kept.
  QTextOption option = view->document()->defaultTextOption();
  option.setTabs({QTextOption::Tab(pixels, QTextOption::LeftTab)});
  view->document()->setDefaultTextOption(option);
}

void DiskInfoWindowController::SetViewText(QTextEdit* view, const QString& text) {
  view->setPlainText(text);
  SetValueTabStop(view);
}

void DiskInfoWindowController::GrowToFit(QTextEdit* view) {
  // The views take their sizes from the window's layout, which runs only when shown otherwise.
  if (layout()) layout()->activate();
  // Wrapping the text at the visible width makes the document's height the one needed at that
  // width; without it the height could belong to another line length.
  view->document()->setTextWidth(view->viewport()->width());
  // Rounds to the nearest whole pixel: 200.4 gives 200 and 200.6 gives 201.
  const int needed = static_cast<int>(view->document()->size().height() + 0.5);
  const int extra = needed - view->viewport()->height();
  // The window only grows. A text needing 260 pixels in a view of 200 adds 60 to the window's
  // height, while a shorter text leaves the size alone.
  if (extra <= 0) return;
  resize(width(), height() + extra);
}

QByteArray DiskInfoWindowController::RTFData() const {
  const QString version = QString::fromStdString(MainBundleInfoString("CFBundleShortVersionString"));
  // The time is read at each call, so saving and copying the same contents at different moments
  // can give different data.
  return InfoRTFData(version, QDateTime::currentDateTime(), TextContents());
}

void DiskInfoWindowController::SaveDocument() {
  QFileDialog panel(this, QCoreApplication::translate("InfoWindow", "Save Info"));
  panel.setAcceptMode(QFileDialog::AcceptSave);
  panel.setOption(QFileDialog::DontUseNativeDialog);
  panel.setNameFilter(QStringLiteral("RTF (*.rtf)"));
  panel.setDefaultSuffix(QStringLiteral("rtf"));
  panel.selectFile(InfoSaveNameProposal(windowTitle()));
  // Cancelling the panel ends the save without a message.
  if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return;
  const QString path = panel.selectedFiles().front();
  QFile file(path);
  // The data is made after the panel closes, so it holds the contents and time of the actual save,
  // not of the moment the panel opened.
  const QByteArray data = RTFData();
  // Opening, writing the full length and flushing must all succeed. The flush matters because
  // QFile buffers writes, and a full disk may show only then.
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size() && file.flush()) return;
  // Path and error text are filled in by one arg call, so a "%2" inside the path is not mistaken
  // for the second placeholder.
  QMessageBox alert(QMessageBox::Warning, windowTitle(),
                    QCoreApplication::translate("InfoWindow",
                                                "The information could not be saved to \"%1\" (%2). "
                                                "Choose another folder or file name and save again.")
                        .arg(path, file.errorString()),
                    QMessageBox::Ok, this);
  alert.exec();
}

void DiskInfoWindowController::Copy() {
  // The clipboard takes ownership of this object in setMimeData, so it is not deleted here.
  auto* data = new QMimeData;
  // Both forms are offered, so a program that does not read RTF can still paste the plain text.
  data->setData(QStringLiteral("text/rtf"), RTFData());
  data->setText(TextContents());
  QApplication::clipboard()->setMimeData(data);
}

void DiskInfoWindowController::Print() {
  // A disabled action does not trigger, but a direct call to this method would get past that; the
  // test covers it.
  if (!mPrintAction->isEnabled()) return;
  QPrinter printer;
  QPrintDialog panel(&printer, this);
  if (panel.exec() != QDialog::Accepted) return;
  // A document of its own gathers the texts of the separate views into one printout and leaves the
  // views untouched.
  QTextDocument document;
  document.setPlainText(TextContents());
  document.print(&printer);
}

// ---- The volume window

DriveInfoWindowController::DriveInfoWindowController(const QString& bsdName)
    : DiskInfoWindowController(bsdName), mUi(std::make_unique<Ui::DriveInfoWindow>()) {
  // The form comes first because the later steps use its views. BuildContents may be called here
  // since the base part is complete and the call resolves to this class's version.
  mUi->setupUi(this);
  SetUpActions();
  BuildContents();
}

// Defined here because destroying the unique_ptr needs the complete form class, which its ui
// header provides.
DriveInfoWindowController::~DriveInfoWindowController() = default;

void DriveInfoWindowController::BuildContents() {
  // This array must stay alive while its constData pointer is in use, so it is a named local and
  // not a temporary.
  const QByteArray name = bsdName().toUtf8();
  // Clearing first means that a refresh for a volume that is no longer known does not leave its
  // old texts on show.
  for (QTextEdit* view : {mUi->basicTextView, mUi->advancedTextView, mUi->moreInfoTextView}) view->clear();
  const VolumeInfoText texts = BuildVolumeInfoText(name.constData(), ConditionsHost());
  if (texts.known) {
    mUi->driveIconView->setPixmap(IconPixmap(DriveIconDB::Shared().GetIconForBSDName(bsdName())));
    // An empty title keeps the one the window already has, which is also what the save panel's
    // proposed file name is made from.
    if (!texts.title.isEmpty()) setWindowTitle(texts.title);
    SetViewText(mUi->basicTextView, texts.basic);
    SetViewText(mUi->advancedTextView, texts.advanced);
  }
  // The computer's facts do not depend on the volume, so they are shown even when it is unknown.
  SetViewText(mUi->moreInfoTextView, ComputerFactsText(CurrentComputerFacts()));
}

QString DriveInfoWindowController::TextContents() const {
  return JoinTexts({mUi->basicTextView, mUi->advancedTextView, mUi->moreInfoTextView});
}

QLabel* DriveInfoWindowController::DriveIconView() const { return mUi->driveIconView; }
QTextEdit* DriveInfoWindowController::BasicTextView() const { return mUi->basicTextView; }
QTextEdit* DriveInfoWindowController::AdvancedTextView() const { return mUi->advancedTextView; }
QTextEdit* DriveInfoWindowController::MoreInfoTextView() const { return mUi->moreInfoTextView; }

// ---- The device window

DeviceInfoWindowController::DeviceInfoWindowController(const QString& bsdName)
    : DiskInfoWindowController(bsdName), mUi(std::make_unique<Ui::DeviceInfoWindow>()) {
  mUi->setupUi(this);
  SetUpActions();
  BuildContents();
}

DeviceInfoWindowController::~DeviceInfoWindowController() = default;

void DeviceInfoWindowController::BuildContents() {
  const QByteArray name = bsdName().toUtf8();
  mUi->deviceTextView->clear();
  mUi->moreInfoTextView->clear();
  const DeviceInfoText texts = BuildDeviceInfoText(name.constData());
  // For an unknown device the text view stays empty, while icon and title keep what they had
  // before.
  if (texts.known) {
    mUi->driveIconView->setPixmap(IconPixmap(DriveIconDB::Shared().GetIconForBSDName(bsdName())));
    if (!texts.title.isEmpty()) setWindowTitle(texts.title);
    SetViewText(mUi->deviceTextView, texts.device);
  }
  SetViewText(mUi->moreInfoTextView, ComputerFactsText(CurrentComputerFacts()));
  // Growing comes last, once the text is in place, because the height is measured from the view's
  // current document.
  if (texts.known) GrowToFit(mUi->deviceTextView);
}

QString DeviceInfoWindowController::TextContents() const {
  return JoinTexts({mUi->deviceTextView, mUi->moreInfoTextView});
}

QLabel* DeviceInfoWindowController::DriveIconView() const { return mUi->driveIconView; }
QTextEdit* DeviceInfoWindowController::DeviceTextView() const { return mUi->deviceTextView; }
QTextEdit* DeviceInfoWindowController::MoreInfoTextView() const { return mUi->moreInfoTextView; }

// ---- The FileVault window

FileVaultInfoWindowController::FileVaultInfoWindowController(const QString& identifier)
    : DiskInfoWindowController(identifier), mUi(std::make_unique<Ui::FileVaultInfoWindow>()) {
  mUi->setupUi(this);
  SetUpActions();
  BuildContents();
}

FileVaultInfoWindowController::~FileVaultInfoWindowController() = default;

void FileVaultInfoWindowController::BuildContents() {
  const QByteArray identifier = bsdName().toUtf8();
  mUi->fileVaultTextView->clear();
  mUi->moreInfoTextView->clear();
  // The icon is the same for each FileVault item, so it is set before it is known whether the
  // identifier leads to anything.
  mUi->driveIconView->setPixmap(IconPixmap(DriveIconDB::GetFileVaultIconImage()));
  const FileVaultInfoText texts = BuildFileVaultInfoText(identifier.constData());
  // Unlike the other two kinds, no window title is set here, so the present one stays and also
  // serves as the base for the save name.
  if (texts.known) SetViewText(mUi->fileVaultTextView, texts.text);
  SetViewText(mUi->moreInfoTextView, ComputerFactsText(CurrentComputerFacts()));
  if (texts.known) GrowToFit(mUi->fileVaultTextView);
}

QString FileVaultInfoWindowController::TextContents() const {
  return JoinTexts({mUi->fileVaultTextView, mUi->moreInfoTextView});
}

QLabel* FileVaultInfoWindowController::DriveIconView() const { return mUi->driveIconView; }
QTextEdit* FileVaultInfoWindowController::FileVaultTextView() const { return mUi->fileVaultTextView; }
QTextEdit* FileVaultInfoWindowController::MoreInfoTextView() const { return mUi->moreInfoTextView; }
