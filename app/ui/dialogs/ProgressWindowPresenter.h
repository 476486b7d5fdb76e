// What the progress window shows and decides, without widgets: its text, its bar, the buttons
// added below the bar (each growing the window by the room it needs) and the answer of the modal
// session it runs in. The window (ProgressWindow) only shows this and forwards the user's presses.
#pragma once
#include <QRect>
#include <QSize>
#include <QString>
#include <cstddef>
#include <functional>
#include <vector>

// Answers of a modal session: it goes on, or it was stopped (the window's own button or a caller).
inline constexpr int kModalResponseContinue = -1002;
inline constexpr int kModalResponseStop = -1000;

// The window's side of a modal session, as the presenter drives it.
class ProgressWindowView {
 public:
  virtual ~ProgressWindowView() = default;
  // Shows the window modally for the application; the session runs until EndModalSession.
  virtual void BeginModalSession() = 0;
  // Handles the events waiting (the user's presses among them) and shows the presenter's state.
  virtual void RunModalSession() = 0;
  virtual void EndModalSession() = 0;
  // The presenter's state changed: show it.
  virtual void Refresh() = 0;
};

class ProgressWindowPresenter {
 public:
  // The window's size before any button is added.
  static constexpr QSize kInitialSize{420, 90};
  // Room a button takes below the bar, and its place: 100 x 32 points, centred, 20 above the
  // window's bottom edge.
  static constexpr int kButtonRoom = 52;
  static constexpr int kButtonWidth = 100;
  static constexpr int kButtonHeight = 32;
  static constexpr int kButtonBottomInset = 20;

  struct Button {
    QString title;
    QRect frame;  // in the window, top down
    std::function<void()> action;
  };

  explicit ProgressWindowPresenter(const QString& label = QString());

  // The view that shows this presenter (may be null); it is told of every change.
  void SetView(ProgressWindowView* view);

  const QString& LabelText() const { return mLabel; }
  void SetLabelText(const QString& label);
  QSize WindowSize() const { return mSize; }

  // Adds a button below the bar: the window grows by kButtonRoom, the button is centred at the
  // bottom of the grown window. Buttons keep their distance from the bottom edge, so each added
  // button sits at the same place (a later one covers an earlier one).
  void AddButton(const QString& title, std::function<void()> action);
  const std::vector<Button>& Buttons() const { return mButtons; }
  // The user pressed button i (nothing for a button that is not there).
  void Press(size_t i);

  // The bar: determinate from minimum to maximum, or indeterminate (animated).
  void SetIndeterminate(bool indeterminate);
  void SetRange(double minimum, double maximum);
  void SetValue(double value);
  void Increment(double delta);
  bool Indeterminate() const { return mIndeterminate; }
  double Minimum() const { return mMinimum; }
  double Maximum() const { return mMaximum; }
  double Value() const { return mValue; }

  // The modal session: begun, turned (each turn answers kModalResponseContinue until the
  // session was stopped) and ended.
  void BeginModalSession();
  int RunModalSession();
  void StopModal(int response = kModalResponseStop);
  void EndModalSession();
  bool InModalSession() const { return mInSession; }

 private:
  void Changed();

  ProgressWindowView* mView = nullptr;
  QString mLabel;
  QSize mSize = kInitialSize;
  std::vector<Button> mButtons;
  bool mIndeterminate = true;
  double mMinimum = 0, mMaximum = 100, mValue = 0;
  bool mInSession = false;
  int mResponse = kModalResponseContinue;
};
