// The progress toolbar on the test's run-loop clock (waits jump the clock, so the holds take no
// real time and are exact): every text and bar mode stays at least 75 ticks, each with its own
// stamp; the phase-end pauses; the "::1" count; the step numbers; Skip and Cancel inserted and
// removed by position, never twice; and a whole run driven from an operation's thread.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QToolBar>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "ProgressHolds.h"
#include "ProgressToolbarController.h"
#include "RunLoopClock.h"
#include "core/TickCount.h"

namespace {

// Drives a ProgressToolbarController through its public calls and measures with TickCount how long
// each call holds. A TestClock takes the place of the run-loop clock, so a wait moves that clock
// on instead of taking real time, and the difference of two readings is the exact hold. Small
// helpers read the labels, the bar and the order of the tools back from the widgets. The
// application has to exist before a toolbar is made, and the clock before the first call that
// stamps or waits. The last test makes the calls from a second thread while the main thread
// handles events.
QApplication* EnsureApplication() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "windows_tests";
    static char* argv[] = {name, nullptr};
    auto* made = new QApplication(argc, argv);
    // Fixes the comma as the thousands separator, which the "1,234,567" below relies on whatever
    // the machine's locale is.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    return made;
  }();
  return app;
}

// The test's clock for the life of the object, half a tick past a whole tick so that the
// ticks read from it never fall a tick short through rounding.
struct TestClock {
  ManualRunLoopClock clock{(6000000.0 + 0.5) / kTicksPerSecond};
  TestClock() { SetRunLoopClock(&clock); }
  // Takes the pointer back before clock is destroyed. Tests declare this object ahead of their
  // toolbars, so the clock outlives them.
  ~TestClock() { SetRunLoopClock(nullptr); }
  // Moves by whole ticks, so the half-tick offset stays: 10 ticks lead from 6000000.5 to
  // 6000010.5, which reads as 6000010.
  void AdvanceTicks(uint32_t ticks) { clock.Advance(double(ticks) / kTicksPerSecond); }
};

QLabel* Label(ProgressToolbarController& c, const char* name) { return c.ProgressView()->findChild<QLabel*>(name); }
QProgressBar* Bar(ProgressToolbarController& c) { return c.ProgressView()->findChild<QProgressBar*>("progressBar"); }
// In Qt a progress bar whose range is 0 to 0 shows the busy animation.
bool Indeterminate(ProgressToolbarController& c) { return Bar(c)->minimum() == 0 && Bar(c)->maximum() == 0; }

// Object names from first to last, the flexible space included, so a comparison checks order and
// duplicates together.
QStringList ToolOrder(ProgressToolbarController& c) {
  QStringList names;
  for (QAction* action : c.toolbar()->actions()) names << action->objectName();
  return names;
}

}  // namespace

TEST(ProgressToolbar, EachTextAndTheBarModeStayAtLeast75TicksOnTheirOwnStamps) {
  EnsureApplication();
  TestClock clock;
  struct Case {
    const char* name;
    std::function<void(ProgressToolbarController&, int)> set;  // the nth change
    std::function<bool(ProgressToolbarController&, int)> shows;
  };
  // Each nth change differs from the one before; the bar mode alternates, busy for an even n. A
  // call that changed nothing would not test the hold.
  const Case cases[] = {
      {"primary text", [](ProgressToolbarController& c, int n) { c.SetPrimaryDescription(QString("P%1").arg(n)); },
       [](ProgressToolbarController& c, int n) { return Label(c, "primaryLabel")->text() == QString("P%1").arg(n); }},
      {"secondary text", [](ProgressToolbarController& c, int n) { c.SetSecondaryDescription(QString("S%1").arg(n)); },
       [](ProgressToolbarController& c, int n) { return Label(c, "secondaryLabel")->text() == QString("S%1").arg(n); }},
      {"bar mode", [](ProgressToolbarController& c, int n) { c.SetIndeterminate(n % 2 == 0); },
       [](ProgressToolbarController& c, int n) { return Indeterminate(c) == (n % 2 == 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new toolbar for each case, so no stamp is left over from the case before.
    ProgressToolbarController toolbar;
    // The other two change just before: their stamps do not hold this one.
    for (const Case& other : cases)
      if (&other != &c) other.set(toolbar, 1);
    const uint32_t first = TickCount();
    c.set(toolbar, 1);
    EXPECT_EQ(TickCount() - first, 0u) << "never stamped: no hold";
    EXPECT_TRUE(c.shows(toolbar, 1));
    // 10 of the 75 ticks pass here, so the next change has to wait for the other 65.
    clock.AdvanceTicks(10);
    c.set(toolbar, 2);
    EXPECT_EQ(TickCount() - first, 75u) << "shown 75 ticks after the first";
    EXPECT_TRUE(c.shows(toolbar, 2));
    // 80 ticks are more than the 75 that the second change must stay, so the third one does not
    // wait.
    clock.AdvanceTicks(80);
    const uint32_t late = TickCount();
    c.set(toolbar, 3);
    EXPECT_EQ(TickCount() - late, 0u) << "after 80 ticks: at once";
    EXPECT_TRUE(c.shows(toolbar, 3));
  }
}

TEST(ProgressToolbar, LabelsCarryTheCountAndTheStepNumbers) {
  EnsureApplication();
  TestClock clock;
  ProgressToolbarController toolbar;
  // Both placeholders are replaced, and with 0 as long as no count has been set.
  toolbar.SetSecondaryDescription("Checked ::1 files, ::1 in all");
  EXPECT_EQ(Label(toolbar, "secondaryLabel")->text(), "Checked 0 files, 0 in all");
  toolbar.SetOperationCount(1234567);
  EXPECT_EQ(Label(toolbar, "secondaryLabel")->text(), "Checked 1,234,567 files, 1,234,567 in all");
  toolbar.SetSecondaryDescription("Next ::1");
  EXPECT_EQ(Label(toolbar, "secondaryLabel")->text(), "Next 0") << "a new text starts the count again";
  toolbar.SetSecondaryDescription("::1 ::2 :1");
  toolbar.SetOperationCount(7);
  EXPECT_EQ(Label(toolbar, "secondaryLabel")->text(), "7 ::2 :1") << "only ::1 is a placeholder";

  toolbar.SetPrimaryDescription(QString());
  EXPECT_EQ(Label(toolbar, "primaryLabel")->text(), "");
  // The fractions show that the numbers are cut and not rounded: 10.9 gives 10 and 2.7 gives 2.
  toolbar.SetTotalMajorSteps(10.9);
  toolbar.SetMajorStepNumber(2.7);
  // Turning the numbers on rewrites the label at once. The primary text is empty here, so only the
  // suffix with its leading space is left.
  toolbar.SetShowMajorStepNumbers(true);
  EXPECT_EQ(Label(toolbar, "primaryLabel")->text(), " (Step 2 of 10)") << "numbers truncated";
  // The tags and the entity must come out letter by letter, with the step numbers still behind
  // them.
  toolbar.SetPrimaryDescription("Scanning <b>&amp;</b>");
  EXPECT_EQ(Label(toolbar, "primaryLabel")->text(), "Scanning <b>&amp;</b> (Step 2 of 10)");
  EXPECT_EQ(Label(toolbar, "primaryLabel")->textFormat(), Qt::PlainText) << "names from disks stay text";
}

TEST(ProgressToolbar, PhasesFillTheBarAndPauseAsLongAsTheyMust) {
  EnsureApplication();
  TestClock clock;
  // Pauses of a completed phase.
  const struct {
    const char* name;
    double total, reached;
    bool hold;
    // Ticks that pass between the beginning of the phase and its completion.
    uint32_t since;
    // The expected wait. A held phase is first filled up to 75 ticks, 75 - 20 = 55. Once past that
    // it waits 45 with phases to come and 8 after the last. A phase that is not held waits 45 or
    // 0, even after only 5 ticks.
    uint32_t pause;
  } phases[] = {
      {"held 20 ticks after it began", 10, 3, true, 20, 55},
      {"held after 75 ticks, more to come", 10, 3, true, 80, 45},
      {"held after 75 ticks, the last", 10, 10, true, 80, 8},
      {"not held, more to come", 10, 3, false, 5, 45},
      {"not held, the last", 10, 10, false, 5, 0},
  };
  for (const auto& p : phases) {
    SCOPED_TRACE(p.name);
    ProgressToolbarController toolbar;
    toolbar.SetTotalMajorSteps(p.total);
    // BeginNextMajorStep moves the number on by one, so it starts one below: 2 for the phase that
    // is to be 3.
    toolbar.SetMajorStepNumber(p.reached - 1);
    toolbar.BeginNextMajorStep(40, "Phase", "Items");
    // Leaves the bar at 12 of 40, so the full bar at the end must come from CompleteMajorStep.
    toolbar.SetMinorStepNumber(12);
    EXPECT_EQ(Bar(toolbar)->maximum(), 40);
    EXPECT_EQ(Bar(toolbar)->value(), 12);
    clock.AdvanceTicks(p.since);
    // Read after the clock was advanced, so only the waiting inside the call is counted.
    const uint32_t before = TickCount();
    toolbar.CompleteMajorStep(p.hold);
    EXPECT_EQ(TickCount() - before, p.pause);
    EXPECT_EQ(Bar(toolbar)->value(), 40) << "full";
  }

  // The end of the operation.
  const struct {
    const char* name;
    double totalMinor;
    double total, reached;
    // 150 ticks when the last phase has been reached, 45 when phases are left.
    uint32_t pause;
    // With no minor steps the bar still needs a maximum of 1, since a range of 0 to 0 would show
    // it busy instead of full.
    int maximum;
  } ends[] = {
      {"no minor steps, all phases done", 0, 5, 5, 150, 1},
      {"phases left", 30, 5, 3, 45, 30},
  };
  for (const auto& e : ends) {
    SCOPED_TRACE(e.name);
    ProgressToolbarController toolbar;
    toolbar.SetTotalMajorSteps(e.total);
    toolbar.SetMajorStepNumber(e.reached);
    toolbar.SetTotalMinorSteps(e.totalMinor);
    const uint32_t before = TickCount();
    toolbar.CompletedAllMajorSteps();
    EXPECT_EQ(TickCount() - before, e.pause);
    EXPECT_EQ(Bar(toolbar)->maximum(), e.maximum);
    EXPECT_EQ(Bar(toolbar)->value(), e.maximum) << "full";
  }

  // Values outside the bar's range are clamped; an indeterminate bar keeps them for later.
  ProgressToolbarController toolbar;
  toolbar.SetTotalMinorSteps(100);
  // 1e300 and not-a-number do not fit an int, and converting them is undefined in C++, so they
  // have to be dealt with before the conversion. 42.9 is cut to 42.
  const struct {
    double value;
    int shown;
  } values[] = {{-5, 0}, {250, 100}, {1e300, 100}, {std::nan(""), 0}, {42.9, 42}};
  for (const auto& v : values) {
    toolbar.SetMinorStepNumber(v.value);
    EXPECT_EQ(Bar(toolbar)->value(), v.shown) << v.value;
  }
  toolbar.SetIndeterminate(true);
  EXPECT_TRUE(Indeterminate(toolbar));
  // Writing a range to the bar would end its busy state, so 60 and 30 are only kept here and
  // appear once the mode changes back.
  toolbar.SetTotalMinorSteps(60);
  toolbar.SetMinorStepNumber(30);
  EXPECT_TRUE(Indeterminate(toolbar)) << "a step does not end the busy bar";
  toolbar.SetIndeterminate(false);
  EXPECT_EQ(Bar(toolbar)->maximum(), 60);
  EXPECT_EQ(Bar(toolbar)->value(), 30);
}

TEST(ProgressToolbar, SkipAndCancelAreInsertedByPositionAndOnlyOnce) {
  EnsureApplication();
  TestClock clock;
  const QStringList all = {kToolbarProgressItem, kToolbarFlexibleSpaceItem, kToolbarSkipItem, kToolbarCancelItem};
  ProgressToolbarController toolbar;
  EXPECT_EQ(ToolOrder(toolbar), all);
  toolbar.ShowSkipTool();
  toolbar.ShowCancelTool();
  EXPECT_EQ(ToolOrder(toolbar), all) << "already there: not inserted again";
  toolbar.HideCancelTool();
  // Hiding a tool that is already gone must change nothing.
  toolbar.HideCancelTool();
  EXPECT_EQ(toolbar.IndexOfToolWithIdentifier(kToolbarCancelItem), -1);
  EXPECT_EQ(toolbar.ToolWithIdentifier(kToolbarCancelItem), nullptr);
  toolbar.HideSkipTool();
  // Cancel is not in the toolbar at this point. Its state and label have to be kept aside and
  // applied when it returns.
  toolbar.DisableCancelTool();
  toolbar.SetToolLabel(kToolbarCancelItem, "Stop Now");
  // Cancel comes back first on purpose: Skip then has to be inserted ahead of it, and appending it
  // would give the wrong order.
  toolbar.ShowCancelTool();
  toolbar.ShowSkipTool();
  toolbar.ShowSkipTool();
  EXPECT_EQ(ToolOrder(toolbar), all) << "Skip goes back before Cancel";
  QAction* cancel = toolbar.ToolWithIdentifier(kToolbarCancelItem);
  ASSERT_NE(cancel, nullptr);
  EXPECT_FALSE(cancel->isEnabled()) << "set while hidden, kept";
  EXPECT_EQ(cancel->text(), "Stop Now");
  EXPECT_EQ(toolbar.IndexOfToolWithIdentifier("BKToolbarNoSuchItem"), -1);
  // Leaves a picture for a person to look at, in TMPDIR or else /tmp. Whether it was saved is not
  // checked.
  toolbar.toolbar()->grab().save(QString("%1/progress-toolbar.png").arg(qEnvironmentVariable("TMPDIR", "/tmp")));
}

TEST(ProgressToolbar, ARebuildsToolbarDrivenFromAnOperationThread) {
  EnsureApplication();
  TestClock clock;
  std::atomic<int> skips{0}, cancels{0};
  auto toolbar = ProgressToolbarController::CreateProgressToolbarController([&] { ++skips; }, [&] { ++cancels; });
  EXPECT_EQ(Label(*toolbar, "primaryLabel")->text(), "Preparing for rebuild\u2026");
  EXPECT_EQ(Label(*toolbar, "secondaryLabel")->text(), "");
  EXPECT_EQ(toolbar->ToolWithIdentifier(kToolbarCancelItem)->text(), "Cancel");
  EXPECT_FALSE(toolbar->ToolWithIdentifier(kToolbarSkipItem)->isEnabled());
  EXPECT_TRUE(Indeterminate(*toolbar));
  EXPECT_EQ(toolbar->totalMajorSteps(), 10);

  // The operation's thread drives the toolbar; the main thread turns its event loop meanwhile.
  // Only the operation's thread reads the test clock.
  std::atomic<bool> done{false};
  // Needs no atomic: the thread writes it before setting done, and it is read only after the join.
  uint32_t elapsed = 0;
  std::thread operation([&] {
    const uint32_t start = TickCount();
    toolbar->SetShowMajorStepNumbers(true);
    toolbar->SetIndeterminate(false);
    for (int phase = 1; phase <= 10; ++phase) {
      toolbar->BeginNextMajorStep(100, QString("Phase %1").arg(phase), "Item ::1");
      toolbar->EnableSkipTool();
      for (int i = 0; i < 100; ++i) {
        // A hundred increments fill the bar of 100, and the count runs from 1 to 100, which gives
        // the "Item 100" expected at the end.
        toolbar->IncrementMinorStepNumber();
        toolbar->SetOperationCount(uint64_t(i) + 1);
      }
      toolbar->CompleteMajorStep(true);
    }
    toolbar->CompletedAllMajorSteps();
    elapsed = TickCount() - start;
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // Joined only after the loop has seen done. Joining earlier would stop the main thread from
  // handling the events that the toolbar's calls depend on.
  operation.join();
  EXPECT_EQ(Label(*toolbar, "primaryLabel")->text(), "Phase 10 (Step 10 of 10)");
  EXPECT_EQ(Label(*toolbar, "secondaryLabel")->text(), "Item 100");
  EXPECT_EQ(Bar(*toolbar)->value(), 100);
  EXPECT_TRUE(toolbar->ToolWithIdentifier(kToolbarSkipItem)->isEnabled());
  // Each phase: its texts held 75 ticks after the previous phase's, and the last one's end held 150.
  EXPECT_GE(elapsed, 9u * 75u + 150u);

  // A disabled action ignores trigger. Skip began disabled, so its callback also shows that the
  // thread's EnableSkipTool took effect.
  toolbar->ToolWithIdentifier(kToolbarSkipItem)->trigger();
  toolbar->ToolWithIdentifier(kToolbarCancelItem)->trigger();
  EXPECT_EQ(skips.load(), 1);
  EXPECT_EQ(cancels.load(), 1);
}
