// The Support options sheet: every option has exactly one response for any challenge, and the
// responses of one challenge never meet; Continue follows the field's rule; a valid response
// puts up the Support menu with that option alone, any other number removes it and beeps,
// Cancel removes it; the scrambling constant comes from the preferences with its default.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>

#include "GuiTestSupport.h"
#include "PreferenceDomain.h"
#include "SupportMenu.h"
#include "SupportOptionsCodes.h"
#include "SupportOptionsPresenter.h"
#include "SupportOptionsWindowController.h"
#include "common/NotificationCenter.h"
#include "TempDir.h"

namespace {

using guitest::EnsureApplication;

// Lower case without leading zeros, so 0x00C0FFEE gives "c0ffee"; tests that need capitals or
// padding add them to this text themselves.
QString Hex(uint32_t value) { return QString::number(value, 16); }

// The Support menu's option titles and tags, as the menu bar holds them now.
std::vector<std::pair<QString, int>> SupportOptionsShown(QMenuBar* bar) {
  // The list stays empty both when the bar has no Support menu and when that menu has no options,
  // so the tests that need the difference also count the items on the bar.
  std::vector<std::pair<QString, int>> shown;
  QAction* item = SupportMenu::SupportMenuItem(bar);
  if (!item || !item->menu<QMenu*>()) return shown;
  for (QAction* option : item->menu<QMenu*>()->actions()) shown.emplace_back(option->text(), option->data().toInt());
  return shown;
}

// Finds the items by the tag in their data, not by title, so a second Support menu would be
// counted too; an action without data reads as 0.
int SupportItemsOnBar(QMenuBar* bar) {
  int count = 0;
  for (QAction* action : bar->actions()) count += action->data().toInt() == kSupportMenuTag;
  return count;
}

// Counts the menu notifications while it lives.
struct MenuNotifications {
  int shown = 0;
  int removed = 0;
  NotificationCenter::Token shownToken, removedToken;
  // Both handlers capture this, so the object has to stay where it was built, and the destructor
  // takes the observers out before the counters go away.
  MenuNotifications() {
    shownToken = NotificationCenter::Default().AddObserver(kSupportOptionsMenuShownNotification, nullptr,
                                                           [this](const Notification&) { ++shown; });
    removedToken = NotificationCenter::Default().AddObserver(kSupportOptionsMenuRemovedNotification, nullptr,
                                                             [this](const Notification&) { ++removed; });
  }
  ~MenuNotifications() {
    NotificationCenter::Default().RemoveObserver(shownToken);
    NotificationCenter::Default().RemoveObserver(removedToken);
  }
};

// The top byte is zero, which lets the sheet test see that the code field shows "C0FFEE" and not
// eight digits.
constexpr uint32_t kChallenge = 0x00C0FFEEu;

}  // namespace

TEST(SupportOptionsCodes, EachOptionHasExactlyOneResponseForEveryChallenge) {
  // The fixed seed gives the same challenges in every run, so a failure can be repeated.
  std::mt19937 random(20261217);
  const uint32_t constants[] = {kDefaultSupportScrambleConstant, 0, 0xFFFFFFFFu};
  for (uint32_t constant : constants) {
    for (int i = 0; i < 10000; ++i) {
      // The first challenges are the edges, the rest drawn at random, and some from the tick clock.
      const uint32_t challenge = i == 0   ? 0u
                                 : i == 1 ? 0xFFFFFFFFu
                                 : i < 100 ? SupportChallengeFromTicks(uint32_t(i))
                                           : uint32_t(random());
      const uint32_t base = SupportBase(challenge, constant);
      std::set<uint32_t> responses;
      for (int tag = kFirstSupportOptionTag; tag <= kLastSupportOptionTag; ++tag) {
        const uint32_t response = SupportResponse(base, tag);
        // An assertion and not an expectation: the first mismatch ends the test instead of
        // repeating itself over thousands of challenges.
        ASSERT_EQ(SupportOptionForResponse(base, response), tag) << std::hex << challenge;
        responses.insert(response);
      }
      ASSERT_EQ(responses.size(), size_t(kSupportOptionCount)) << "two options share a response for " << challenge;
      // Numbers near the responses name nothing.
      for (uint32_t response : responses) {
        // This also demands that no two responses of a challenge are neighbours, since response +
        // 1 would then name the other option. The sums wrap in 32 bits: above 0xFFFFFFFF comes 0,
        // below 0 comes 0xFFFFFFFF.
        ASSERT_FALSE(SupportOptionForResponse(base, response + 1).has_value());
        ASSERT_FALSE(SupportOptionForResponse(base, response - 1).has_value());
      }
    }
  }
  // The constant matters: the same challenge under another constant has other responses.
  EXPECT_NE(SupportResponse(SupportBase(kChallenge, 1), 9002), SupportResponse(SupportBase(kChallenge, 2), 9002));
}

TEST(SupportOptionsCodes, TheScrambleConstantIsASettingWithItsDefault) {
  bwtest::TempDir dir;
  // Zero is a real setting and must not be taken for a missing one. Values outside 32 bits must
  // give the default and not be cut down: the low half of 1 << 40 would read as 0, and -5 as
  // 0xFFFFFFFB.
  const struct {
    const char* name;
    std::optional<int64_t> stored;
    uint32_t expected;
  } cases[] = {
      {"nothing stored", std::nullopt, kDefaultSupportScrambleConstant},
      {"a constant of its own", 0x12345678, 0x12345678u},
      {"zero", 0, 0u},
      {"negative", -5, kDefaultSupportScrambleConstant},
      {"wider than 32 bits", int64_t(1) << 40, kDefaultSupportScrambleConstant},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreferenceDomain written("com.zarvex.Brindlewick.test", dir.Path());
    // Tests whether a value is present, not what it is, so the zero case is written as well.
    if (c.stored) written.SetInteger(kSupportScrambleConstantKey, *c.stored);
    std::string error;
    ASSERT_TRUE(written.Synchronize(&error)) << error;
    // A second object loads what the first one synchronized, so the constant is checked after a
    // trip through the file and not from the writer's memory.
    PreferenceDomain read("com.zarvex.Brindlewick.test", dir.Path());
    read.Load();
    EXPECT_EQ(SupportScrambleConstant(read), c.expected);
    // The cases share one name and folder; removing the file keeps a stored value from reaching
    // the next case.
    std::filesystem::remove(read.FilePath());
  }
}

TEST(SupportOptionsSheet, ContinueFollowsTheFieldsRule) {
  EnsureApplication();
  // The rule these cases pin down is one to eight ASCII hexadecimal digits in either case, with no
  // sign, prefix or space. U+0661 is a digit in Unicode but not an ASCII one, so it must be
  // refused.
  const struct {
    const char* typed;
    bool enabled;
  } cases[] = {
      {"", false},          {"1", true},         {"abcdef09", true},  {"ABCDEF09", true},
      {"123456789", false}, {"12G", false},      {"12 3", false},     {" 123", false},
      {"0x12", false},      {"-1", false},       {"\u0661", false},   {"ffffffff", true},
  };
  QMenuBar bar;
  SupportOptionsWindowController sheet(&bar, nullptr, kChallenge, kDefaultSupportScrambleConstant, nullptr);
  sheet.show();
  EXPECT_EQ(sheet.CodeField()->text(), "C0FFEE");
  EXPECT_TRUE(sheet.CodeField()->isReadOnly());
  EXPECT_FALSE(sheet.ContinueButton()->isEnabled()) << "empty at first";
  for (const auto& c : cases) {
    // Typed keys add to what the field holds, so each case needs it empty.
    sheet.PasswordField()->clear();
    const QString typed = QString::fromUtf8(c.typed);
    // The test library types only ASCII keys; other text is put in as a paste would.
    bool ascii = true;
    for (QChar ch : typed) ascii = ascii && ch.unicode() < 0x80;
    if (ascii) {
      QTest::keyClicks(sheet.PasswordField(), typed);
    } else {
      sheet.PasswordField()->insert(typed);
    }
    // The field must also keep what was typed: if it dropped the G of "12G" or the ninth digit of
    // "123456789", the rest would be valid and the button enabled.
    EXPECT_EQ(sheet.ContinueButton()->isEnabled(), c.enabled) << c.typed;
    EXPECT_EQ(SupportOptionsPresenter::ContinueEnabled(QString::fromUtf8(c.typed)), c.enabled) << c.typed;
  }
}

TEST(SupportOptionsSheet, ResponsesPutUpOneOptionAndAnythingElseTakesItAway) {
  EnsureApplication();
  QMainWindow window;
  QMenuBar* bar = window.menuBar();
  bar->addMenu("File");
  // Declared outside the lambda because the menu calls the handler after the sheet that was given
  // it has been destroyed.
  std::vector<int> chosen;
  const uint32_t base = SupportBase(kChallenge, kDefaultSupportScrambleConstant);

  // Shows the sheet, types text and presses the button; answers the sheet's result.
  auto answer = [&](const QString& typed, bool cancel, int* beeps) {
    SupportOptionsWindowController sheet(bar, [&](int tag) { chosen.push_back(tag); }, kChallenge,
                                         kDefaultSupportScrambleConstant, &window);
    // The spy has to be listening before the click, as it records only signals sent after it is
    // made.
    QSignalSpy beeped(&sheet, &SupportOptionsWindowController::Beeped);
    sheet.show();
    QTest::keyClicks(sheet.PasswordField(), typed);
    QTest::mouseClick(cancel ? sheet.CancelButton() : sheet.ContinueButton(), Qt::LeftButton);
    *beeps = int(beeped.count());
    return sheet.result();
  };

  struct Step {
    const char* name;
    QString typed;
    bool cancel;
    int result;
    int beeps;
    std::vector<std::pair<QString, int>> menu;  // empty: no Support menu
  };
  // The steps share one bar and their order matters. The invalid response needs the 9012 menu to
  // remove, Cancel needs the 9005 one, and the last step leaves 9002 for the trigger below. The
  // result tells which button was pressed, so a refused number still counts as continued.
  const Step steps[] = {
      {"a valid response", Hex(SupportResponse(base, 9007)), false, kSupportSheetContinued, 0,
       {{"Clear Corrupted Volume Header", 9007}}},
      {"a second valid response replaces the first", Hex(SupportResponse(base, 9012)).toUpper(), false,
       kSupportSheetContinued, 0, {{"New MBR", 9012}}},
      {"an invalid response removes it and beeps", Hex(SupportResponse(base, 9012) + 1), false, kSupportSheetContinued,
       1, {}},
      {"the last option", Hex(SupportResponse(base, 9005)), false, kSupportSheetContinued, 0,
       {{"Copy Directory To File\u2026", 9005}}},
      {"Cancel removes it", Hex(SupportResponse(base, 9005)), true, kSupportSheetCancelled, 0, {}},
      {"the first option", Hex(SupportResponse(base, 9002)), false, kSupportSheetContinued, 0,
       {{"Ignore Alternate Volume Info", 9002}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Made anew for each step, so the counts belong to one answer. The first step expects a
    // removal notice although no Support menu is up yet.
    MenuNotifications notifications;
    // No signal count is -1, so a value that was never filled in would fail the check.
    int beeps = -1;
    EXPECT_EQ(answer(step.typed, step.cancel, &beeps), step.result);
    EXPECT_EQ(beeps, step.beeps);
    EXPECT_EQ(SupportOptionsShown(bar), step.menu);
    EXPECT_EQ(SupportItemsOnBar(bar), step.menu.empty() ? 0 : 1);
    EXPECT_EQ(notifications.removed, 1) << "every answer starts by removing the menu";
    EXPECT_EQ(notifications.shown, step.menu.empty() ? 0 : 1);
    EXPECT_EQ(bar->actions().first()->text(), "File") << "the other menus stay";
  }

  // Choosing the option hands its tag on.
  QAction* item = SupportMenu::SupportMenuItem(bar);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->text(), "Support");
  item->menu<QMenu*>()->actions().first()->trigger();
  // Exactly one entry also shows that putting up the menus did not call the handler by itself.
  EXPECT_EQ(chosen, std::vector<int>{9002});
}

TEST(SupportOptionsSheet, ATagThatNamesNoOptionRemovesTheMenu) {
  EnsureApplication();
  QMenuBar bar;
  // The tag is a valid one, so the refusal comes from the missing menu, and the call must not
  // create one.
  EXPECT_FALSE(SupportMenu::AddSupportMenuItem(&bar, 9002, nullptr)) << "no Support menu yet";
  EXPECT_EQ(SupportItemsOnBar(&bar), 0);
  // 9001 and 9013 lie just beyond 9002 and 9012, which do name options.
  for (int tag : {9001, 9013, 0, -1}) {
    SupportMenu::AddSupportMenu(&bar);
    SupportMenu::AddSupportMenu(&bar);
    EXPECT_EQ(SupportItemsOnBar(&bar), 1) << "added once";
    // A refused tag takes the whole menu down, not just the option, which is why each round adds
    // it again.
    EXPECT_FALSE(SupportMenu::AddSupportMenuItem(&bar, tag, nullptr)) << tag;
    EXPECT_EQ(SupportItemsOnBar(&bar), 0) << tag;
  }
}

TEST(SupportOptionsSheet, OnlyAResponseOfThisChallengeNamesAnOption) {
  const SupportOptionsPresenter presenter(kChallenge, kDefaultSupportScrambleConstant);
  const uint32_t base = SupportBase(kChallenge, kDefaultSupportScrambleConstant);
  const uint32_t otherBase = SupportBase(kChallenge + 1, kDefaultSupportScrambleConstant);
  using Kind = SupportOptionsPresenter::Outcome::Kind;
  // Text that breaks the field's rule gives kNothing, while a well-formed number that names no
  // option gives kRefused; both leave the tag at 0. The other challenge is the next number up,
  // 0x00C0FFEF, so even a neighbour's response must not work here.
  const struct {
    const char* name;
    QString typed;
    Kind kind;
    int tag;
  } cases[] = {
      {"lower case", Hex(SupportResponse(base, 9010)), Kind::kOption, 9010},
      {"leading zeros", Hex(SupportResponse(base, 9010)).rightJustified(8, '0'), Kind::kOption, 9010},
      {"another challenge's response", Hex(SupportResponse(otherBase, 9010)), Kind::kRefused, 0},
      {"the challenge itself", Hex(kChallenge), Kind::kRefused, 0},
      {"empty", "", Kind::kNothing, 0},
      {"not hexadecimal", "12G", Kind::kNothing, 0},
      {"nine digits", "123456789", Kind::kNothing, 0},
  };
  for (const auto& c : cases) {
    const SupportOptionsPresenter::Outcome outcome = presenter.Continue(c.typed);
    EXPECT_EQ(outcome.kind, c.kind) << c.name;
    EXPECT_EQ(outcome.tag, c.tag) << c.name;
  }
}
