// The mail settings dialogs' widgets, over the notification settings.
#include "EmailConfigWindowController.h"

#include "DaemonLink.h"
#include "core/Alert.h"
#include "host/PreferenceKeys.h"
#include "ui_EmailConfigWindow.h"

namespace {

// The sink lives in a function so that it is built on first use, and it is returned by reference
// so that SetAlertSinkForTesting() can replace it. An empty sink means that real alerts are shown.
EmailConfigWindowController::AlertSink& Sink() {
  static EmailConfigWindowController::AlertSink sink;
  return sink;
}

// Number 0 stands for a ready-made text shown as a warning; any other number names a catalogued
// alert, with the text as its optional parameter.
void ShowAlert(int32_t number, const QString& text) {
  if (Sink()) {
    Sink()(number, text);
    return;
  }
  if (number == 0) {
    Alert::DisplayAlertMessage(text, kAlertStyleWarning);
    return;
  }
  std::vector<QString> params;
  // The test is for null, not for empty: QString() adds no parameter, while an empty but non-null
  // string would still be passed on as one.
  if (!text.isNull()) params.push_back(text);
  Alert::PlixAlert(number, params);
}

}  // namespace

void EmailConfigWindowController::SetAlertSinkForTesting(AlertSink sink) { Sink() = std::move(sink); }

EmailConfigWindowController::EmailConfigWindowController(int set, PreferenceDomain* domain,
                                                         const std::string& carrierListFile, QWidget* parent)
    : QDialog(parent), mUi(std::make_unique<Ui::EmailConfigWindow>()), mSet(set), mDomain(domain) {
  mUi->setupUi(this);
  connect(mUi->saveButton, &QPushButton::clicked, this, &EmailConfigWindowController::SaveAction);
  connect(mUi->cancelButton, &QPushButton::clicked, this, &EmailConfigWindowController::CancelAction);
  connect(mUi->sendTestButton, &QPushButton::clicked, this, &EmailConfigWindowController::SendTestEmailAction);
  connect(mUi->useAuthCheckbox, &QCheckBox::toggled, this, &EmailConfigWindowController::UseAuthenticationChanged);
  // The signals are connected before the fields are filled. The text message part below has to
  // come after this call, because Fill() leaves the recipient alone for that set.
  Fill(LoadMailFields(*domain, set));
  if (set == kTextMessageSettingsSet) {
    // The recipient is the phone's address at its carrier's gateway (the bundle's carriers only).
    mUi->recipientsLabel->setText(tr("Recipient:"));
    mUi->recipientsField->setReadOnly(true);
    mUi->recipientsField->setFrame(false);
    std::string phone, carrier;
    domain->GetString(prefkeys::kHWCheckTextPhoneNumber, &phone);
    domain->GetString(prefkeys::kHWCheckTextEmailCarrier, &carrier);
    const std::vector<Carrier> carriers = BundleCarriers(carrierListFile);
    const Carrier* found = CarrierNamed(carriers, QString::fromStdString(carrier));
    // A carrier that is not in the bundle's list leaves the recipient empty, so no address is made
    // up from the phone number alone.
    mUi->recipientsField->setText(
        found ? TextMessageAddress(QString::fromStdString(phone), found->gateway) : QString());
    setWindowTitle(tr("Text Message Notification Configuration"));
    mUi->sendTestButton->setText(tr("Send Test Text"));
  }
}

// Defined here because the unique_ptr needs the complete Ui type to delete it. The password is
// taken out of its field before the widgets go.
EmailConfigWindowController::~EmailConfigWindowController() { mUi->authPasswordField->clear(); }

void EmailConfigWindowController::Fill(const MailDialogFields& fields) {
  // For text messages the stored recipients are not shown; the constructor works the address out
  // from phone number and carrier instead.
  if (mSet == kEmailSettingsSet) mUi->recipientsField->setText(fields.recipients);
  mUi->subjectField->setText(fields.subject);
  mUi->fromField->setText(fields.sender);
  mUi->smtpServerField->setText(fields.server);
  mUi->smtpPortField->setText(fields.portText);
  mUi->useSSLCheckbox->setChecked(fields.useSSL);
  mUi->useAuthCheckbox->setChecked(fields.useAuthentication);
  mUi->authAccountField->setText(fields.account);
  mUi->authPasswordField->setText(fields.password);
  // Called directly because toggled is sent only when the box changes: if it was already in the
  // loaded state, the two fields would keep their old enabling.
  UseAuthenticationChanged();
}

MailDialogFields EmailConfigWindowController::Fields() const {
  MailDialogFields fields;
  fields.recipients = mUi->recipientsField->text();
  // The hidden flag of the widget itself is used, so the answer does not depend on whether the
  // dialog is on screen. For the text message set it is false, though the recipient's text is
  // still filled in above.
  fields.recipientsVisible = mSet == kEmailSettingsSet && !mUi->recipientsField->isHidden();
  fields.subject = mUi->subjectField->text();
  fields.sender = mUi->fromField->text();
  fields.server = mUi->smtpServerField->text();
  fields.portText = mUi->smtpPortField->text();
  fields.useSSL = mUi->useSSLCheckbox->isChecked();
  fields.useAuthentication = mUi->useAuthCheckbox->isChecked();
  fields.account = mUi->authAccountField->text();
  fields.password = mUi->authPasswordField->text();
  return fields;
}

// The switch has no default, so a compiler can warn when a new field is added without a widget.
// ValidateSettings() uses the result without a null check, so each field that validation can
// return needs its case here.
QWidget* EmailConfigWindowController::FieldWidget(MailField field) const {
  switch (field) {
    case MailField::kRecipients: return mUi->recipientsField;
    case MailField::kSubject: return mUi->subjectField;
    case MailField::kSender: return mUi->fromField;
    case MailField::kServer: return mUi->smtpServerField;
    case MailField::kPort: return mUi->smtpPortField;
    case MailField::kAccount: return mUi->authAccountField;
    case MailField::kPassword: return mUi->authPasswordField;
  }
  return nullptr;
}

bool EmailConfigWindowController::ValidateSettings() {
  const std::optional<MailField> failing = ValidateMailFields(Fields(), mSet);
  if (!failing) return true;
  // The focus moves to the failing field before the alert, so the user can correct it as soon as
  // the alert is closed.
  FieldWidget(*failing)->setFocus(Qt::OtherFocusReason);
  ShowAlert(kAlertSettingsIncomplete, QString());
  return false;
}

void EmailConfigWindowController::UseAuthenticationChanged() {
  // Only the enabling changes. The account and password texts stay, so Fields() still returns them
  // with authentication off, and ticking the box again brings them back.
  const bool on = mUi->useAuthCheckbox->isChecked();
  mUi->authAccountField->setEnabled(on);
  mUi->authPasswordField->setEnabled(on);
}

void EmailConfigWindowController::SaveAction() {
  if (!ValidateSettings()) return;
  std::string error;
  // When saving fails the dialog stays open with everything typed still in it, so the user can try
  // again. Only a successful save reaches done(1); cancelling ends with 0.
  if (!SaveMailFields(mDomain, mSet, Fields(), &error)) {
    ShowAlert(0, tr("The notification settings could not be saved: %1 Check that your configuration folder can be "
                    "written, then save again.")
                     .arg(QString::fromStdString(error)));
    return;
  }
  done(1);
}

void EmailConfigWindowController::CancelAction() { done(0); }

void EmailConfigWindowController::SendTestEmailAction() {
  if (!ValidateSettings()) return;
  // The test uses the fields as they stand in the dialog, which need not have been saved.
  std::vector<uint8_t> record = TestMailRecord(Fields());
  std::string reply;
  PlixDaemonComm* link = RegisteredDaemonLink();
  // Without a registered link the status is set to kDaemonNotConnected, so that case goes through
  // the same TestMailResult() path as a reply from the daemon.
  const StatusCode status = link ? link->SendTestEmail(record, &reply) : kDaemonNotConnected;
  // The record was built from fields that include the password, so its bytes are overwritten as
  // soon as the send has returned and before an alert can hold things up.
  std::fill(record.begin(), record.end(), uint8_t(0));
  const TestMailOutcome outcome = TestMailResult(status, reply);
  ShowAlert(outcome.alert, outcome.parameter);
}

// These accessors hand out widgets the dialog owns; the pointers are good only while the dialog
// exists.
QLabel* EmailConfigWindowController::RecipientsLabel() const { return mUi->recipientsLabel; }
QLineEdit* EmailConfigWindowController::RecipientsField() const { return mUi->recipientsField; }
QLineEdit* EmailConfigWindowController::SubjectField() const { return mUi->subjectField; }
QLineEdit* EmailConfigWindowController::FromField() const { return mUi->fromField; }
QLineEdit* EmailConfigWindowController::ServerField() const { return mUi->smtpServerField; }
QLineEdit* EmailConfigWindowController::PortField() const { return mUi->smtpPortField; }
QCheckBox* EmailConfigWindowController::UseSSLCheckbox() const { return mUi->useSSLCheckbox; }
QCheckBox* EmailConfigWindowController::UseAuthCheckbox() const { return mUi->useAuthCheckbox; }
QLineEdit* EmailConfigWindowController::AccountField() const { return mUi->authAccountField; }
QLineEdit* EmailConfigWindowController::PasswordField() const { return mUi->authPasswordField; }
QPushButton* EmailConfigWindowController::SendTestButton() const { return mUi->sendTestButton; }
