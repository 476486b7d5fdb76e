// The application's own alert window, used in place of the system's message box where that
// one is not wanted: a message, an informative text (both word-wrapped, the window growing to
// show them whole) and up to three buttons answering 1000, 1001 and 1002.
#pragma once
#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

// Button codes of every alert.
inline constexpr int kAlertDefaultReturn = 1000;
inline constexpr int kAlertAlternateReturn = 1001;
inline constexpr int kAlertOtherReturn = 1002;

class QFAlert : public QDialog {
  Q_OBJECT
 public:
  // A null string means none. Without a message the panel shows "Alert"; without a default
  // title the default button keeps "OK"; alternate and other buttons without a title are hidden.
  QFAlert(const QString& message, const QString& infoText, const QString& defaultTitle,
          const QString& alternateTitle, const QString& otherTitle, QWidget* parent = nullptr);

  // Shows the panel modally for the whole application (main thread only) and answers the code
  // of the button that ended it.
  static int DisplayQFAlertMessage(const QString& message, const QString& infoText, const QString& defaultTitle,
                                   const QString& alternateTitle, const QString& otherTitle);

  QLabel* MessageField() const { return mMessageField; }
  QLabel* InfoTextField() const { return mInfoTextField; }
  QPushButton* DefaultButton() const { return mDefaultButton; }
  QPushButton* AlternateButton() const { return mAlternateButton; }
  QPushButton* OtherButton() const { return mOtherButton; }

 protected:
  // Only a button ends the panel: Escape and the window's close do nothing.
  void reject() override {}

 private:
  QLabel* mMessageField;
  QLabel* mInfoTextField;
  QPushButton* mDefaultButton;
  QPushButton* mAlternateButton;
  QPushButton* mOtherButton;
};
