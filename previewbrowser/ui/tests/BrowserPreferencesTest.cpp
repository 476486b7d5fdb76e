// The browser's preferences: stored values tick the Preferences window's check boxes, panes
// start with both off and follow each click, and every click reaches the domain's file.
#include <QCheckBox>
#include <sys/stat.h>

#include "BrowserPreferences.h"
#include "BrowserViewController.h"
#include "PreferenceController.h"
#include "TempDir.h"
#include "UiTestApplication.h"

using namespace bwtest;

TEST(BrowserPreferences, StoredValuesTickTheBoxesWhilePanesFollowOnlyClicks) {
  uitest::EnsureApplication();
  TempDir dir;
  const std::string folder = dir / "shown";
  mkdir(folder.c_str(), 0755);
  WriteFileBytes(folder + "/.hidden", "h");
  WriteFileBytes(folder + "/notes.txt", "n");
  const std::string config = dir / "config";
  {
    PreferenceDomain stored(kBrowserPreferenceDomain, config);
    stored.SetBoolean(kZPPrefShowHiddenFiles, true);
    stored.SetBoolean(kZPPrefShowFileExtensions, true);
    std::string error;
    ASSERT_TRUE(stored.Synchronize(&error)) << error;
  }

  BrowserPreferences preferences(config);
  PreferenceController window(&preferences);
  EXPECT_TRUE(window.showHiddenFilesCheckBox()->isChecked());
  EXPECT_TRUE(window.showFileExtensionsCheckBox()->isChecked());

  BrowserViewController left(0), right(1);
  PanesFollowPreferences follow({&left, &right});
  for (auto* pane : {&left, &right}) {
    ASSERT_TRUE(pane->setDirectoryPath(folder, false));
    EXPECT_EQ(pane->dirContents(), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(pane->rowText(0), "notes");
  }

  struct Step {
    QCheckBox* box;
    bool hidden, extensions;  // what the panes show, and what is stored
    bool storedExtensions;
  };
  const Step steps[] = {
      {window.showHiddenFilesCheckBox(), false, false, true},  // unticked: the panes stay off
      {window.showHiddenFilesCheckBox(), true, false, true},   // ticked: both list hidden items
      {window.showFileExtensionsCheckBox(), true, false, false},
      {window.showFileExtensionsCheckBox(), true, true, true},
  };
  for (const auto& step : steps) {
    step.box->click();
    for (auto* pane : {&left, &right}) {
      EXPECT_EQ(pane->rowCount(), step.hidden ? 2 : 1) << pane->browserPosition();
      EXPECT_EQ(pane->rowText(pane->rowCount() - 1), step.extensions ? "notes.txt" : "notes");
    }
    BrowserPreferences reread(config);
    EXPECT_EQ(reread.showHiddenFiles(), step.hidden);
    EXPECT_EQ(reread.showFileExtensions(), step.storedExtensions);
  }
}
