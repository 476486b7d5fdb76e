// The password dialog and the progress window: the prompt with and without a name, OK enabled
// only while the field holds something, Cancel answering nothing even after typing; buttons
// added to the progress window growing it and sitting centred at its foot, and its modal session
// going on until a button stops it. The widgets are checked as shown on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>

#include "PasswordWindow.h"
#include "ProgressWindow.h"

namespace {

// Runs the password dialog and the progress window as real Qt widgets, with key presses sent
// through QTest and buttons pressed by calling click(). Tests that create widgets first call
// EnsureApplication, which builds one QApplication on first use and returns the same one
// afterwards; the prompt test needs none, since it only asks the presenter for a string. Where a
// call blocks or handles events itself, the test queues the user's act beforehand with a zero
// timer. The progress tests drive the presenter and read the window, so they also show that the
// two stay in step.
QApplication* EnsureApplication() {
  static QApplication* app = [] {
    // The platform has to be chosen before the QApplication is constructed, because Qt reads this
    // variable while it starts up.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps a reference to argc and uses argv for its whole life, so both are static
    // rather than locals of the lambda.
    static int argc = 1;
    static char name[] = "dialogs_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return app;
}

}  // namespace

TEST(PasswordDialog, ThePromptNamesTheItemInTypographicQuotes) {
  // No name and an empty name must give the same plain prompt. The last row holds "%1" to show
  // that a name is inserted literally and not taken for a placeholder.
  const struct {
    std::optional<QString> name;
    QString prompt;
  } cases[] = {
      {std::nullopt, "Enter password"},
      {QString(), "Enter password"},
      {QStringLiteral("Backup"), "Enter a password to unlock the disk \u201CBackup\u201D."},
      {QStringLiteral("My \"Quoted\" Disk"), "Enter a password to unlock the disk \u201CMy \"Quoted\" Disk\u201D."},
      {QStringLiteral("100% %1 done"), "Enter a password to unlock the disk \u201C100% %1 done\u201D."},
  };
  for (const auto& c : cases) EXPECT_EQ(PasswordDialogPresenter(c.name).Prompt(), c.prompt) << c.prompt.toStdString();
}

TEST(PasswordDialog, OKFollowsTheFieldAndOnlyOKHandsThePasswordBack) {
  EnsureApplication();
  {
    PasswordWindow window(QStringLiteral("Backup"), QIcon());
    window.show();
    EXPECT_EQ(window.PromptLabel()->text(), "Enter a password to unlock the disk \u201CBackup\u201D.");
    EXPECT_EQ(window.PasswordField()->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(window.OKButton()->isEnabled()) << "nothing typed";
    QTest::keyClicks(window.PasswordField(), "s");
    EXPECT_TRUE(window.OKButton()->isEnabled()) << "one character";
    QTest::keyClick(window.PasswordField(), Qt::Key_Backspace);
    EXPECT_FALSE(window.OKButton()->isEnabled()) << "emptied again";
  }
  const struct {
    const char* name;
    const char* typed;
    bool pressOK;
    // An empty optional means cancelled, which keeps that outcome distinct from any text that was
    // typed.
    std::optional<QString> result;
  } cases[] = {
      {"OK", "s3cret pass", true, QStringLiteral("s3cret pass")},
      {"Cancel after typing", "s3cret pass", false, std::nullopt},
      {"Cancel with nothing typed", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The dialog runs modally: the user's acts come on the first turn of its loop.
    QTimer::singleShot(0, [&c] {
      // The dialog is created inside GetPasswordForItemNamed, so the test holds no pointer to it
      // and has to find it among the top-level widgets.
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* window = qobject_cast<PasswordWindow*>(w);
        if (!window || !window->isVisible()) continue;
        QTest::keyClicks(window->PasswordField(), c.typed);
        (c.pressOK ? window->OKButton() : window->CancelButton())->click();
      }
    });
    // This call blocks until the queued lambda presses a button, which is why the timer is set
    // before it.
    EXPECT_EQ(PasswordWindow::GetPasswordForItemNamed(QStringLiteral("Backup"), QIcon()), c.result) << c.name;
  }
}

TEST(ProgressWindow, AddedButtonsGrowTheWindowAndSitCentredAtItsFoot) {
  EnsureApplication();
  ProgressWindowPresenter presenter(QStringLiteral("Saving to file\u2026"));
  ProgressWindow window(&presenter);
  window.show();
  const QSize initial = ProgressWindowPresenter::kInitialSize;
  EXPECT_EQ(window.size(), initial);
  EXPECT_EQ(window.Label()->text(), QStringLiteral("Saving to file\u2026"));
  int pressed = 0;
  // The actions add 1 and 10, so the final 11 proves one call of each; Cancel run twice would give
  // 2, and Stop run twice 20.
  presenter.AddButton(QStringLiteral("Cancel"), [&] { ++pressed; });
  presenter.AddButton(QStringLiteral("Stop"), [&] { pressed += 10; });
  // Two buttons: grown twice; both at the foot of the grown window, the second over the first.
  const QSize grown(initial.width(), initial.height() + 2 * 52);
  EXPECT_EQ(presenter.WindowSize(), grown);
  EXPECT_EQ(window.size(), grown);
  // Half the width less 50 centres a button 100 wide. The 20 below it and its height of 32 make up
  // the 52 by which each button grew the window.
  const QRect expected(grown.width() / 2 - 50, grown.height() - 20 - 32, 100, 32);
  // A fatal check, because the loop and the clicks below index both buttons.
  ASSERT_EQ(window.ButtonWidgets().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(presenter.Buttons()[i].frame, expected);
    EXPECT_EQ(window.ButtonWidgets()[i]->geometry(), expected);
  }
  EXPECT_EQ(window.ButtonWidgets()[1]->text(), QStringLiteral("Stop"));
  window.ButtonWidgets()[1]->click();
  window.ButtonWidgets()[0]->click();
  EXPECT_EQ(pressed, 11) << "each button calls its own action";
}

TEST(ProgressWindow, TheModalSessionGoesOnUntilAButtonStopsIt) {
  EnsureApplication();
  ProgressWindowPresenter presenter(QStringLiteral("Computing"));
  ProgressWindow window(&presenter);
  presenter.SetIndeterminate(false);
  presenter.SetRange(0, 4);
  presenter.AddButton(QStringLiteral("Cancel"), [&] { presenter.StopModal(); });
  EXPECT_EQ(presenter.RunModalSession(), kModalResponseContinue) << "no session yet: nothing stopped";
  presenter.BeginModalSession();
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.windowModality(), Qt::ApplicationModal);
  // Each turn without a press reports that the session continues, and the three increments take
  // the value from 0 to 3. The later increment of 5 would reach 8 but is held at 4.
  for (int turn = 0; turn < 3; ++turn) {
    EXPECT_EQ(presenter.RunModalSession(), kModalResponseContinue);
    presenter.Increment(1);
  }
  EXPECT_EQ(presenter.Value(), 3);
  presenter.Increment(5);
  EXPECT_EQ(presenter.Value(), 4) << "the bar stops at its maximum";
  // The timer fires while RunModalSession handles events, so the click reaches StopModal within
  // that turn and the same call already returns the stop.
  QTimer::singleShot(0, &window, [&] { window.ButtonWidgets().front()->click(); });
  EXPECT_EQ(presenter.RunModalSession(), kModalResponseStop) << "the button's press is handled in the turn";
  EXPECT_EQ(presenter.RunModalSession(), kModalResponseStop) << "a stopped session stays stopped";
  presenter.EndModalSession();
  EXPECT_FALSE(window.isVisible());
  // Beginning again must clear the stop left from the session before, or the first turn would end
  // at once.
  presenter.BeginModalSession();
  EXPECT_EQ(presenter.RunModalSession(), kModalResponseContinue) << "a new session starts afresh";
  presenter.EndModalSession();
}
