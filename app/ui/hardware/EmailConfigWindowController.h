// The settings dialogs of the two mail methods: the e-mail method's (set 0) and the text
// message's (set 1), which sends its mail to the phone's address at the carrier's gateway and
// shows that address in place of the recipients. Each is run once, modally: 1 saved, 0
// cancelled. A test mail goes through the daemon with the dialog's settings as they stand.
#pragma once
#include <QDialog>
#include <functional>
#include <memory>

#include "NotificationSettings.h"

namespace Ui {
class EmailConfigWindow;
}
class QLineEdit;
class QCheckBox;
class QPushButton;
class QLabel;

class EmailConfigWindowController : public QDialog {
  Q_OBJECT
 public:
  // set: kEmailSettingsSet or kTextMessageSettingsSet; domain: the settings it edits (kept
  // by the caller for the dialog's life); carrierListFile: the bundle's carrier list.
  EmailConfigWindowController(int set, PreferenceDomain* domain, const std::string& carrierListFile,
                              QWidget* parent = nullptr);
  ~EmailConfigWindowController() override;

  // Where the dialog's alerts go: a numbered alert with its parameter, or with number 0 a
  // message in words. The application's alerts unless replaced (tests).
  using AlertSink = std::function<void(int32_t number, const QString& text)>;
  static void SetAlertSinkForTesting(AlertSink sink);

  // The fields as the dialog holds them.
  MailDialogFields Fields() const;
  QWidget* FieldWidget(MailField field) const;
  QLabel* RecipientsLabel() const;
  QLineEdit* RecipientsField() const;
  QLineEdit* SubjectField() const;
  QLineEdit* FromField() const;
  QLineEdit* ServerField() const;
  QLineEdit* PortField() const;
  QCheckBox* UseSSLCheckbox() const;
  QCheckBox* UseAuthCheckbox() const;
  QLineEdit* AccountField() const;
  QLineEdit* PasswordField() const;
  QPushButton* SendTestButton() const;

 public slots:
  void SaveAction();
  void CancelAction();
  void SendTestEmailAction();
  void UseAuthenticationChanged();

 private:
  // The first incomplete field gets the focus and the user alert 3501: false.
  bool ValidateSettings();
  void Fill(const MailDialogFields& fields);

  std::unique_ptr<Ui::EmailConfigWindow> mUi;
  int mSet;
  PreferenceDomain* mDomain;
};
