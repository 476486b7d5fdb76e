// The Hardware view's widgets and actions.
#include "HardwareViewController.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QTextCursor>

#include "DaemonLink.h"
#include "EmailConfigWindowController.h"
#include "HardwareTest.h"
#include "LoginItem.h"
#include "PlixServerComm.h"
#include "SMSGatewaysWindowController.h"
#include "common/MainBundle.h"
#include "common/DiskChangeNotifications.h"
#include "common/NotificationCenter.h"
#include "core/Alert.h"
#include "core/AppException.h"
#include "host/PreferenceKeys.h"
#include "ui_HardwareView.h"

namespace K = prefkeys;

namespace {

// Holds a plain pointer that owns nothing: the constructor sets it and the destructor clears it.
// It is returned by reference so that both can assign to it.
HardwareViewController*& SharedView() {
  static HardwareViewController* shared = nullptr;
  return shared;
}

// The order must match the boxes in MethodCheckbox, since one index picks both the key and its
// checkbox. Index 1, for example, is the e-mail key and the e-mail box.
constexpr const char* kMethodKeys[4] = {K::kHWCheckNotifyByAlert, K::kHWCheckNotifyByEmail,
                                        K::kHWCheckNotifyByAppleScript, K::kHWCheckNotifyByTextMessage};

}  // namespace

HardwareViewController* HardwareViewController::Shared() { return SharedView(); }

HardwareViewController::HardwareViewController(HardwareViewSettings settings, QWidget* parent)
    : QWidget(parent),
      mSettings(std::move(settings)),
      mUi(std::make_unique<Ui::HardwareView>()),
      mDomain("com.zarvex.Brindlewick", mSettings.domainFolder) {
  // An empty path is replaced here once, so the later uses of carrierListFile, in the mail dialogs
  // and in the rebuilt carrier list, see the resolved file.
  if (mSettings.carrierListFile.empty()) mSettings.carrierListFile = MainBundleResourcePath("SMSGateways", "plist");
  SharedView() = this;
  mDomain.Load();
  // Needs the domain loaded, because the user's own carriers are read from it and merged with the
  // bundle's.
  mTextGateways = BuildTextGatewayList(mSettings.carrierListFile, mDomain);
  mUi->setupUi(this);
  mUi->deviceListProgressSpinner->hide();

  // The controls' ties to their keys.
  const std::pair<QString, int> intervals[] = {{tr("Every hour"), 1}, {tr("Every day"), 2}, {tr("Every week"), 3},
                                               {tr("Every 30 weeks"), 4}, {tr("Every 90 weeks"), 5}};
  // Each item carries its stored code as item data. The code is what is saved and looked up, so
  // the titles can be translated or reordered without changing stored settings.
  for (const auto& [title, code] : intervals) mUi->intervalPopup->addItem(title, code);
  bool on = false;
  mUi->autoCheckDrivesCheckbox->setChecked(mDomain.GetBoolean(K::kHWCheckAutomatically, &on) && on);
  int64_t frequency = 0;
  if (mDomain.GetInteger(K::kHWCheckFrequency, &frequency))
    mUi->intervalPopup->setCurrentIndex(mUi->intervalPopup->findData(int(frequency)));
  for (int method = 0; method < 4; ++method) {
    // Reset on each pass, so a key that is missing cannot inherit the value read for the method
    // before it.
    on = false;
    MethodCheckbox(method)->setChecked(mDomain.GetBoolean(kMethodKeys[method], &on) && on);
    // The clicked signal comes from the user's action and not from setChecked, so filling the
    // boxes here, or ticking one in AutomaticDiagnosticsControlChanged, does not run this handler.
    // The new value goes into the domain first, because the call after it writes the domain out
    // and notifies the daemon.
    connect(MethodCheckbox(method), &QCheckBox::clicked, this, [this, method](bool checked) {
      mDomain.SetBoolean(kMethodKeys[method], checked);
      AutomaticDiagnosticsControlChanged(MethodCheckbox(method));
    });
  }
  connect(mUi->autoCheckDrivesCheckbox, &QCheckBox::clicked, this, [this](bool checked) {
    mDomain.SetBoolean(K::kHWCheckAutomatically, checked);
    AutomaticDiagnosticsControlChanged(mUi->autoCheckDrivesCheckbox);
  });
  connect(mUi->intervalPopup, &QComboBox::activated, this, [this](int index) {
    mDomain.SetInteger(K::kHWCheckFrequency, mUi->intervalPopup->itemData(index).toInt());
    AutomaticDiagnosticsControlChanged(mUi->intervalPopup);
  });
  std::string text;
  if (mDomain.GetString(K::kHWCheckEmailRecipients, &text)) mUi->recipientsField->setText(QString::fromStdString(text));
  if (mDomain.GetString(K::kHWCheckAppleScriptPath, &text)) mUi->scriptPathControl->setText(QString::fromStdString(text));
  if (mDomain.GetString(K::kHWCheckTextPhoneNumber, &text)) mUi->textPhoneNumberField->setText(QString::fromStdString(text));

  connect(mUi->devicePopup, &QComboBox::activated, this, &HardwareViewController::DevicePopupAction);
  connect(mUi->testDeviceButton, &QPushButton::clicked, this, &HardwareViewController::TestDeviceAction);
  connect(mUi->configEmailButton, &QPushButton::clicked, this, &HardwareViewController::ConfigEmailAction);
  connect(mUi->chooseScriptButton, &QPushButton::clicked, this, &HardwareViewController::ChooseScriptAction);
  connect(mUi->textEmailConfigButton, &QPushButton::clicked, this, &HardwareViewController::ConfigTextMessageEmailAction);
  connect(mUi->textCarrierCustomizeButton, &QPushButton::clicked, this, &HardwareViewController::CustomizeCarrierAction);
  connect(mUi->textPhoneNumberField, &QLineEdit::textEdited, this, &HardwareViewController::PhoneNumberChanged);
  connect(mUi->textCarrierPopup, &QComboBox::activated, this, [this](int) {
    mDomain.SetString(K::kHWCheckTextEmailCarrier, mUi->textCarrierPopup->currentText().toStdString());
    Synchronize();
    UpdateTextMessageAddressLabel();
  });

  // The callback captures this, so the observer's number is kept for the destructor to remove it.
  mObserver = NotificationCenter::Default().AddObserver(kIORegistryChangedNotification, nullptr,
                                                        [this](const Notification&) { IORegistryChanged(); });
  BuildDevicesList();
  SetupGatewayPopup();
  // Without a sender the call sets the control states and notifies the daemon, but leaves the
  // login item alone and does not report a failing status.
  AutomaticDiagnosticsControlChanged(nullptr);
  UpdateTextMessageConfigButtonState();
}

HardwareViewController::~HardwareViewController() {
  // Removed first, so no registry change can call into a view that is being taken down.
  NotificationCenter::Default().RemoveObserver(mObserver);
  if (mDevices) DisposeSmartDeviceList(&mDevices);
  // Cleared only if it still points here: a view built later has already put itself in this place.
  if (SharedView() == this) SharedView() = nullptr;
}

// Manual side.

void HardwareViewController::IORegistryChanged() {
  // Only marks the list as out of date. The spinner and the disabled controls stay until
  // BuildDevicesList runs, which hides the one and enables the others if there are devices.
  mUi->deviceListProgressSpinner->show();
  DisableControls();
}

// Throws away the old list and builds a new one, then fills the pop-up in the list's own order.
// SelectedDeviceInfo depends on that order, as it uses the pop-up's index as the list's index.
StatusCode HardwareViewController::BuildDevicesList() {
  // Stays false on failure and for an empty list, which keeps the pop-up and the test button
  // disabled when EnableControls runs at the end.
  mHasDevices = false;
  mUi->devicePopup->clear();
  if (mDevices) DisposeSmartDeviceList(&mDevices);
  InitSmartDeviceList(&mDevices);
  StatusCode status = BuildSmartDeviceList(&mDevices, mSettings.sources);
  if (status != 0) {
    DisposeSmartDeviceList(&mDevices);
  } else {
    if (mDevices && !mDevices->empty()) {
      for (const auto& record : *mDevices) mUi->devicePopup->addItem(QString::fromStdString(record->modelName));
      mHasDevices = true;
    } else {
      // This line has no record behind it: index 0 is not below a list size of 0, so
      // SelectedDeviceInfo answers null and DevicePopupAction clears the details.
      mUi->devicePopup->addItem(tr("No supported devices are attached"));
    }
    DevicePopupAction();
  }
  mUi->deviceListProgressSpinner->hide();
  EnableControls();
  return status;
}

void HardwareViewController::EnableControls() {
  mUi->devicePopup->setEnabled(mHasDevices);
  mUi->testDeviceButton->setEnabled(mHasDevices);
}

void HardwareViewController::DisableControls() {
  mUi->devicePopup->setEnabled(false);
  mUi->testDeviceButton->setEnabled(false);
}

// Reads the registered list rather than mDevices. The pointer returned belongs to that list and is
// good only until the list is rebuilt or disposed of. Null means no list, no selection (index -1)
// or an index past the end.
const SmartDeviceRecord* HardwareViewController::SelectedDeviceInfo() const {
  std::unique_ptr<SmartDeviceList>* holder = RegisteredSmartDeviceList();
  const int index = mUi->devicePopup->currentIndex();
  if (!holder || !*holder || index < 0 || index >= 0x7FFF || size_t(index) >= (*holder)->size()) return nullptr;
  return (**holder)[size_t(index)].get();
}

void HardwareViewController::DevicePopupAction() {
  const SmartDeviceRecord* record = SelectedDeviceInfo();
  if (!record) {
    mUi->deviceDetailsText->clear();
    mUi->deviceIcon->clear();
    return;
  }
  const QString type = record->typeText.empty() ? tr("not available") : QString::fromStdString(record->typeText);
  mUi->deviceDetailsText->setText(tr("Type: %1\nVolumes: %2").arg(type, QString::fromStdString(record->volumeNames)));
  mUi->deviceIcon->setPixmap(QIcon::fromTheme(QStringLiteral("drive-harddisk")).pixmap(48, 48));
}

// Runs the whole test before returning, with the pop-up and the button disabled meanwhile. The
// results view gains text only if RunManualTest returns some; a status other than 0 or 7021 adds
// nothing.
void HardwareViewController::TestDeviceAction() {
  const SmartDeviceRecord* record = SelectedDeviceInfo();
  if (!record) return;
  DisableControls();
  ManualTestPlay play;
  // The record is captured as a bare pointer into the device list, so the list must not be rebuilt
  // until RunManualTest has returned. The daemon link is looked up again for each request.
  play.ask = [record] { return AskDaemonForReport(RegisteredDaemonLink(), *record); };
  play.wake = mSettings.wake ? mSettings.wake
                             : [](const std::string& disk) { WakeDiskThroughServer(GlobalServerComm(), disk); };
  play.noResponseText = NoResponseText();
  if (std::optional<QString> text = RunManualTest(*record, play)) AppendStringInResultsView(*text);
  EnableControls();
}

void HardwareViewController::AppendStringInResultsView(const QString& text) {
  if (text.isNull()) return;
  // The daemon's words are plain text, never markup.
  QTextCursor cursor(mUi->testResultsText->document());
  // A cursor of its own is moved to the end, so the report is appended whatever the user has
  // selected or wherever the caret stands in the view.
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(text + QLatin1Char('\n'));
}

void HardwareViewController::SaveDocument() {
  const QString name = ProposedReportName(mUi->devicePopup->currentText()) + QStringLiteral(".rtf");
  const QString path =
      QFileDialog::getSaveFileName(this, tr("Save Hardware Report"), name, tr("Rich Text (*.rtf)"));
  // The path is empty when the user cancels, and then nothing is written and no message appears.
  if (!path.isEmpty()) SaveDocumentTo(path);
}

bool HardwareViewController::SaveDocumentTo(const QString& path) {
  QString error;
  if (SaveReport(*mUi->testResultsText->document(), path, &error)) return true;
  ShowMessage(tr("The report could not be saved as \"%1\": %2. Choose another folder and save again.")
                  .arg(QFileInfo(path).fileName(), error));
  return false;
}

// Automatic-diagnostics side.

void HardwareViewController::AutomaticDiagnosticsControlChanged(QObject* sender) {
  // Only the master checkbox reaches this block. The interval and the method boxes go straight to
  // the control states and the notice to the daemon.
  if (sender == mUi->autoCheckDrivesCheckbox) {
    if (mUi->autoCheckDrivesCheckbox->isChecked()) {
      bool any = false;
      for (int method = 0; method < 4; ++method) any = any || MethodCheckbox(method)->isChecked();
      // Automatic checks with no method chosen would have no way to tell the user anything, so the
      // alert is switched on. The key and the box are set together because setChecked does not run
      // the clicked handler that would store the key.
      if (!any) {
        mDomain.SetBoolean(K::kHWCheckNotifyByAlert, true);
        MethodCheckbox(0)->setChecked(true);
      }
    }
    // Written out before the login item is updated, since neither form of that update is handed
    // the new setting.
    Synchronize();
    if (mSettings.updateLoginItem) mSettings.updateLoginItem();
    else UpdateLoginItemState();
  }
  UpdateControlStates();
  // PrefsChanged carries no settings, so the changes must be written before the daemon is told.
  // When the block above has already saved them, Synchronize finds nothing pending and does no
  // work.
  Synchronize();
  PlixDaemonComm* link = RegisteredDaemonLink();
  if (!link) RaiseAppError(4010, 0, __LINE__);
  const StatusCode status = link->PrefsChanged();
  // A failing status is raised only when a control was changed; the call made during set-up lets
  // it pass.
  if (status != 0 && sender) RaiseOSError(status, __LINE__);
}

// Works from the top down: a locked disk disables the whole automatic side, then the master
// checkbox governs the interval and the method tabs, then each method's checkbox governs its own
// fields.
void HardwareViewController::UpdateControlStates() {
  if ((mSettings.appDiskIsLocked && mSettings.appDiskIsLocked()) ||
      (mSettings.bootDiskIsLocked && mSettings.bootDiskIsLocked())) {
    DisableTabViewItems(mUi->autoDiagnosticsTabItem);
    return;
  }
  const bool automatic = mUi->autoCheckDrivesCheckbox->isChecked();
  mUi->intervalPopup->setEnabled(automatic);
  // Disables the controls on the method tabs and returns early, so the per-method rules below do
  // not switch any of them on again.
  if (!automatic) {
    for (int tab = 0; tab < mUi->notificationTabView->count(); ++tab)
      DisableTabViewItems(mUi->notificationTabView->widget(tab));
    return;
  }
  // The method boxes come back first, since an earlier pass with automatic checks off may have
  // disabled them. The fields below then follow whether their own box is ticked.
  for (int method = 0; method < 4; ++method) MethodCheckbox(method)->setEnabled(true);
  const bool email = mUi->emailNotificationCheckbox->isChecked();
  mUi->recipientsField->setEnabled(email);
  mUi->configEmailButton->setEnabled(email);
  const bool script = mUi->scriptNotificationCheckbox->isChecked();
  mUi->scriptPathControl->setEnabled(script);
  mUi->chooseScriptButton->setEnabled(script);
  const bool textMessage = mUi->textNotificationCheckbox->isChecked();
  for (QWidget* control : std::initializer_list<QWidget*>{mUi->textPhoneNumberField, mUi->textCarrierPopup,
                                                          mUi->textCarrierCustomizeButton, mUi->textEmailConfigButton})
    control->setEnabled(textMessage);
}

// Disables the direct children of a page. A nested tab widget is not disabled itself but entered
// page by page, so its tabs can still be switched to look at the settings.
void HardwareViewController::DisableTabViewItems(QWidget* page) {
  for (QWidget* child : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (auto* tabs = qobject_cast<QTabWidget*>(child)) {
      for (int tab = 0; tab < tabs->count(); ++tab) DisableTabViewItems(tabs->widget(tab));
    } else {
      child->setEnabled(false);
    }
  }
}

void HardwareViewController::ConfigEmailAction() {
  // Starts an unset e-mail set from the text message's settings, so the user need not type the
  // same server twice. It answers true only if it copied, which means the e-mail set held nothing
  // before.
  const bool copied = CopyEmailConfigSet(&mDomain, kTextMessageSettingsSet, kEmailSettingsSet, true);
  EmailConfigWindowController dialog(kEmailSettingsSet, &mDomain, mSettings.carrierListFile, this);
  // On cancel the copied values are taken out again. Without the test of copied, cancelling would
  // erase settings the user had saved earlier.
  if (RunModal(&dialog) == 0 && copied) RemoveEmailConfigSet(&mDomain, kEmailSettingsSet);
  Synchronize();
  std::string recipients;
  // The dialog may have changed the recipients in the domain, so the field is filled from there
  // again.
  if (mDomain.GetString(K::kHWCheckEmailRecipients, &recipients))
    mUi->recipientsField->setText(QString::fromStdString(recipients));
}

void HardwareViewController::ChooseScriptAction() {
  std::string current;
  mDomain.GetString(K::kHWCheckAppleScriptPath, &current);
  auto* panel = new QFileDialog(this, tr("Choose a Script"), QFileInfo(QString::fromStdString(current)).path());
  panel->setFileMode(QFileDialog::ExistingFile);
  // The panel is opened without waiting, so it outlives this method and deletes itself on closing.
  // ScriptChosen runs only if a file is accepted; cancelling leaves the stored path as it is.
  panel->setAttribute(Qt::WA_DeleteOnClose);
  connect(panel, &QFileDialog::fileSelected, this, &HardwareViewController::ScriptChosen);
  panel->open();
}

void HardwareViewController::ScriptChosen(const QString& path) {
  mDomain.SetString(K::kHWCheckAppleScriptPath, path.toStdString());
  Synchronize();
  mUi->scriptPathControl->setText(path);
}

void HardwareViewController::ConfigTextMessageEmailAction() {
  // The carrier and the phone number are put into the domain before the dialog opens, because the
  // dialog is given only the domain and the carrier list, not this view's fields.
  mDomain.SetString(K::kHWCheckTextEmailCarrier, mUi->textCarrierPopup->currentText().toStdString());
  mDomain.SetString(K::kHWCheckTextPhoneNumber, mUi->textPhoneNumberField->text().toStdString());
  // The mirror of ConfigEmailAction: an unset text-message set starts from the e-mail settings,
  // and the copy is removed if the user cancels.
  const bool copied = CopyEmailConfigSet(&mDomain, kEmailSettingsSet, kTextMessageSettingsSet, true);
  EmailConfigWindowController dialog(kTextMessageSettingsSet, &mDomain, mSettings.carrierListFile, this);
  if (RunModal(&dialog) == 0 && copied) RemoveEmailConfigSet(&mDomain, kTextMessageSettingsSet);
  Synchronize();
}

void HardwareViewController::CustomizeCarrierAction() {
  {
    // The inner block ends the dialog's life before the carrier list is rebuilt from the domain it
    // edited.
    SMSGatewaysWindowController dialog(&mDomain, this);
    RunModal(&dialog);
  }
  mTextGateways = BuildTextGatewayList(mSettings.carrierListFile, mDomain);
  SetupGatewayPopup();
}

// Fills the pop-up from mTextGateways and selects the stored carrier by name. With no stored name
// the first item stays current; with a name no longer in the list findText gives -1 and nothing is
// selected. Neither runs the activated handler, so the label is updated here.
void HardwareViewController::SetupGatewayPopup() {
  mUi->textCarrierPopup->clear();
  for (const Carrier& carrier : mTextGateways) mUi->textCarrierPopup->addItem(carrier.company);
  std::string carrier;
  if (mDomain.GetString(K::kHWCheckTextEmailCarrier, &carrier))
    mUi->textCarrierPopup->setCurrentIndex(mUi->textCarrierPopup->findText(QString::fromStdString(carrier)));
  UpdateTextMessageAddressLabel();
}

void HardwareViewController::PhoneNumberChanged() {
  mDomain.SetString(K::kHWCheckTextPhoneNumber, mUi->textPhoneNumberField->text().toStdString());
  Synchronize();
  UpdateTextMessageAddressLabel();
  UpdateTextMessageConfigButtonState();
}

// Works out the address from what the controls show, not from the domain. An unknown carrier gives
// an empty gateway, which makes the address empty, clears the label and disables the button.
void HardwareViewController::UpdateTextMessageAddressLabel() {
  const Carrier* carrier = CarrierNamed(mTextGateways, mUi->textCarrierPopup->currentText());
  const QString address = TextMessageAddress(mUi->textPhoneNumberField->text(), carrier ? carrier->gateway : QString());
  mUi->textAddressLabel->setText(address);
  mUi->textEmailConfigButton->setEnabled(!address.isEmpty());
}

void HardwareViewController::UpdateTextMessageConfigButtonState() {
  mUi->textEmailConfigButton->setEnabled(!mUi->textPhoneNumberField->text().isEmpty());
}

int HardwareViewController::RunModal(QDialog* dialog) {
  return mSettings.runModal ? mSettings.runModal(dialog) : dialog->exec();
}

// Does nothing when no change is pending, so callers may call it freely after each step. A failed
// write is shown to the user but not returned, and the callers carry on.
void HardwareViewController::Synchronize() {
  std::string error;
  if (mDomain.HasPendingChanges() && !mDomain.Synchronize(&error))
    ShowMessage(tr("The hardware settings could not be saved: %1 Check that your configuration folder can be "
                   "written, then change the setting again.")
                    .arg(QString::fromStdString(error)));
}

void HardwareViewController::ShowMessage(const QString& text) {
  if (mSettings.showMessage) mSettings.showMessage(text);
  else Alert::DisplayAlertMessage(text, kAlertStyleWarning);
}

QTabWidget* HardwareViewController::TabView() const { return mUi->tabView; }
QComboBox* HardwareViewController::DevicePopup() const { return mUi->devicePopup; }
QPushButton* HardwareViewController::TestDeviceButton() const { return mUi->testDeviceButton; }
QLabel* HardwareViewController::DeviceDetailsText() const { return mUi->deviceDetailsText; }
QTextEdit* HardwareViewController::TestResultsText() const { return mUi->testResultsText; }
QWidget* HardwareViewController::AutoDiagnosticsTabItem() const { return mUi->autoDiagnosticsTabItem; }
QCheckBox* HardwareViewController::AutoCheckDrivesCheckbox() const { return mUi->autoCheckDrivesCheckbox; }
QComboBox* HardwareViewController::IntervalPopup() const { return mUi->intervalPopup; }
QTabWidget* HardwareViewController::NotificationTabView() const { return mUi->notificationTabView; }
QCheckBox* HardwareViewController::MethodCheckbox(int method) const {
  QCheckBox* boxes[4] = {mUi->alertNotificationCheckbox, mUi->emailNotificationCheckbox, mUi->scriptNotificationCheckbox,
                         mUi->textNotificationCheckbox};
  // The mask keeps the index within the four boxes: 5 gives box 1, for instance.
  return boxes[method & 3];
}
QLineEdit* HardwareViewController::RecipientsField() const { return mUi->recipientsField; }
QLineEdit* HardwareViewController::ScriptPathControl() const { return mUi->scriptPathControl; }
QLineEdit* HardwareViewController::TextPhoneNumberField() const { return mUi->textPhoneNumberField; }
QComboBox* HardwareViewController::TextCarrierPopup() const { return mUi->textCarrierPopup; }
QPushButton* HardwareViewController::TextEmailConfigButton() const { return mUi->textEmailConfigButton; }
QLabel* HardwareViewController::TextAddressLabel() const { return mUi->textAddressLabel; }
