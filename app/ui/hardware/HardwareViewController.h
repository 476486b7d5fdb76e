// The Hardware tool of the main window. The test side lists the disks that report their
// health, shows the chosen one's type and volumes and runs the daemon's test of it, appending
// the report to a results text that can be saved as rich text. The automatic-diagnostics side
// keeps the daemon's scheduled checks, their interval and notification methods in the
// preference domain, opens the mail and carrier dialogs and tells the daemon of each change.
// One exists at a time (the shared one); main thread only.
#pragma once
#include <QWidget>
#include <functional>
#include <memory>

#include "NotificationSettings.h"
#include "SmartDeviceList.h"

namespace Ui {
class HardwareView;
}
class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTextEdit;

struct HardwareViewSettings {
  // The preference domain the settings live in; empty folder: the user's.
  std::string domainFolder;
  // The bundle's carrier list; empty: the main bundle's "SMSGateways.plist".
  std::string carrierListFile;
  SmartDeviceSources sources;
  // Environment answers; an absent one answers false.
  std::function<bool()> appDiskIsLocked;
  std::function<bool()> bootDiskIsLocked;
  // Brings the login item in line with automatic checks; absent: UpdateLoginItemState.
  std::function<void()> updateLoginItem;
  // The manual test's wake-up read; absent: a read through the rebuild server.
  std::function<void(const std::string& wholeDisk)> wake;
  // Runs a dialog modally and answers its result; absent: exec.
  std::function<int(QDialog*)> runModal;
  // Shows a message in words; absent: the application's alert.
  std::function<void(const QString&)> showMessage;
};

class HardwareViewController : public QWidget {
  Q_OBJECT
 public:
  explicit HardwareViewController(HardwareViewSettings settings = HardwareViewSettings(), QWidget* parent = nullptr);
  ~HardwareViewController() override;
  static HardwareViewController* Shared();

  // Rebuilds the device list and the pop-up: 0 or the list's status.
  StatusCode BuildDevicesList();
  const SmartDeviceRecord* SelectedDeviceInfo() const;
  bool HasDevices() const { return mHasDevices; }
  PreferenceDomain& Domain() { return mDomain; }
  const std::vector<Carrier>& TextGateways() const { return mTextGateways; }

  QTabWidget* TabView() const;
  QComboBox* DevicePopup() const;
  QPushButton* TestDeviceButton() const;
  QLabel* DeviceDetailsText() const;
  QTextEdit* TestResultsText() const;
  QWidget* AutoDiagnosticsTabItem() const;
  QCheckBox* AutoCheckDrivesCheckbox() const;
  QComboBox* IntervalPopup() const;
  QTabWidget* NotificationTabView() const;
  QCheckBox* MethodCheckbox(int method) const;  // 0 alert, 1 e-mail, 2 script, 3 text message
  QLineEdit* RecipientsField() const;
  QLineEdit* ScriptPathControl() const;
  QLineEdit* TextPhoneNumberField() const;
  QComboBox* TextCarrierPopup() const;
  QPushButton* TextEmailConfigButton() const;
  QLabel* TextAddressLabel() const;

 public slots:
  void IORegistryChanged();
  void DevicePopupAction();
  void TestDeviceAction();
  void AppendStringInResultsView(const QString& text);
  // Asks for a file and saves the results there.
  void SaveDocument();
  // Saves the results to path; a failure is shown in words. Whether it was saved.
  bool SaveDocumentTo(const QString& path);
  // sender: the control that changed, or null for the set-up's call.
  void AutomaticDiagnosticsControlChanged(QObject* sender);
  void UpdateControlStates();
  void ConfigEmailAction();
  void ChooseScriptAction();
  void ScriptChosen(const QString& path);
  void ConfigTextMessageEmailAction();
  void CustomizeCarrierAction();
  void PhoneNumberChanged();
  void UpdateTextMessageAddressLabel();
  void UpdateTextMessageConfigButtonState();

 private:
  void EnableControls();
  void DisableControls();
  void SetupGatewayPopup();
  static void DisableTabViewItems(QWidget* page);
  int RunModal(QDialog* dialog);
  void Synchronize();
  void ShowMessage(const QString& text);

  HardwareViewSettings mSettings;
  std::unique_ptr<Ui::HardwareView> mUi;
  PreferenceDomain mDomain;
  std::unique_ptr<SmartDeviceList> mDevices;
  std::vector<Carrier> mTextGateways;
  bool mHasDevices = false;
  uint64_t mObserver = 0;
};
