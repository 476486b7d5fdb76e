// The login item: our autostart entry, a system-wide copy, another copy's starter and an
// unrelated entry, each enabled and disabled, in a private configuration folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "LoginItem.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

// Which entry exists before the call, and in which folder. The kOther values stand for a starter
// belonging to another copy, the kOurs values for an entry under our own file name.
enum class Start { kNone, kOurs, kOursHidden, kOtherUser, kOtherSystem, kOursSystem };
enum class Ours { kAbsent, kShown, kHidden };

// The text of a minimal desktop entry. The command is inserted as it is, so the caller must
// already have quoted it and doubled its percent signs.
std::string Entry(const std::string& exec, bool hidden = false) {
  return "[Desktop Entry]\nType=Application\nName=X\nExec=" + exec + "\n" + (hidden ? "Hidden=true\n" : "");
}

// What our user entry file is: absent, shown or hidden.
Ours OurEntry(const std::string& file, const std::string& daemon) {
  if (!fs::exists(file)) return Ours::kAbsent;
  const std::string text = bwtest::ReadFileBytes(file);
  // Hidden is tested first, so the command of a hidden entry is not examined.
  if (text.find("Hidden=true") != std::string::npos) return Ours::kHidden;
  // The daemon path is expected in its escaped form, with %% for each percent sign, because it is
  // compared with the raw text of the file.
  EXPECT_NE(text.find("Exec=\"" + daemon + "\""), std::string::npos) << text;
  return Ours::kShown;
}

TEST(LoginItem, EnableAndDisableFromEveryStartingPoint) {
  struct Row {
    const char* name;
    Start start;
    bool enable;
    Ours ours;        // our user file afterwards
    bool listed;      // isInUserLoginItems afterwards
  };
  // The system-wide rows differ from the rest. Enabling leaves no user file, since the system
  // entry is already enough. Disabling writes a hidden user file of the same name, which overrides
  // the system entry without changing it.
  const Row rows[] = {
      {"none, enable", Start::kNone, true, Ours::kShown, true},
      {"none, disable", Start::kNone, false, Ours::kAbsent, false},
      {"ours, enable", Start::kOurs, true, Ours::kShown, true},
      {"ours, disable", Start::kOurs, false, Ours::kAbsent, false},
      {"ours hidden, enable", Start::kOursHidden, true, Ours::kShown, true},
      {"another copy's, enable", Start::kOtherUser, true, Ours::kShown, true},
      {"another copy's, disable", Start::kOtherUser, false, Ours::kAbsent, false},
      {"another copy's system-wide, enable", Start::kOtherSystem, true, Ours::kShown, true},
      {"another copy's system-wide, disable", Start::kOtherSystem, false, Ours::kAbsent, false},
      {"ours system-wide, enable", Start::kOursSystem, true, Ours::kAbsent, true},
      {"ours system-wide, disable", Start::kOursSystem, false, Ours::kHidden, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own folders, so nothing written for one row can affect the next.
    bwtest::TempDir dir;
    LoginItemPlaces places;
    places.userFolder = dir / "config/autostart";
    places.systemFolder = dir / "xdg/autostart";
    // The space makes quotes necessary in an Exec line, and the percent sign has to be doubled
    // there because a single one starts a field code.
    places.daemon = dir / "My 100% Apps/Brindlewick.app/Contents/Helpers/BrindlewickDaemon";
    fs::create_directories(places.userFolder);
    fs::create_directories(places.systemFolder);
    const std::string ourFile = places.userFolder + "/" + kLoginItemFileName;
    // The command our own entry must contain: the daemon path in quotes, with "100%" written as
    // "100%%".
    const std::string quoted = "\"" + dir.Path() + "/My 100%% Apps/Brindlewick.app/Contents/Helpers/BrindlewickDaemon\"";
    // An unrelated entry is never touched.
    bwtest::WriteFileBytes(places.userFolder + "/editor.desktop", Entry("/usr/bin/editor --daemon"));
    switch (row.start) {
      case Start::kNone: break;
      case Start::kOurs: bwtest::WriteFileBytes(ourFile, Entry(quoted)); break;
      case Start::kOursHidden: bwtest::WriteFileBytes(ourFile, Entry(quoted, true)); break;
      case Start::kOtherUser:
        // The program name is in different letter case and the command has no quotes; it must
        // still be recognised as a daemon starter.
        bwtest::WriteFileBytes(places.userFolder + "/old.desktop",
                               Entry("/opt/Old/Brindlewick.app/Contents/Helpers/brindlewickDAEMON"));
        break;
      case Start::kOtherSystem:
        // Here the program has another name, its path is quoted and an argument follows, so the
        // command has to be split before the name can be compared.
        bwtest::WriteFileBytes(places.systemFolder + "/vendor.desktop", Entry("\"/usr/lib/x/BrindlewickStarter\" -q"));
        break;
      case Start::kOursSystem: bwtest::WriteFileBytes(places.systemFolder + "/" + kLoginItemFileName, Entry(quoted)); break;
    }
    DaemonStarterApp starter(places);
    ASSERT_EQ(starter.setEnabled(row.enable), 0);
    EXPECT_EQ(OurEntry(ourFile, dir.Path() + "/My 100%% Apps/Brindlewick.app/Contents/Helpers/BrindlewickDaemon"),
              row.ours);
    EXPECT_EQ(starter.isInUserLoginItems(), row.listed);
    // An empty string means that no other copy's starter is in effect. This must hold after
    // disabling as well as after enabling.
    EXPECT_EQ(starter.differentDaemonStarterInLoginItems(), "") << "another copy's starter stays in effect";
    EXPECT_EQ(bwtest::ReadFileBytes(places.userFolder + "/editor.desktop"), Entry("/usr/bin/editor --daemon"));
    // The system-wide files are never changed.
    if (row.start == Start::kOursSystem) {
      EXPECT_EQ(bwtest::ReadFileBytes(places.systemFolder + "/" + kLoginItemFileName), Entry(quoted));
    }
    // No temporary file is left beside the entries.
    size_t files = 0;
    // The extension check would reveal a leftover temporary file, and the count limits how many
    // entries may remain.
    for (const auto& item : fs::directory_iterator(places.userFolder)) {
      EXPECT_EQ(item.path().extension(), ".desktop") << item.path();
      ++files;
    }
    // At most editor.desktop, our own entry and old.desktop can be here.
    EXPECT_LE(files, 3u);
    // Doing it again changes nothing.
    ASSERT_EQ(starter.setEnabled(row.enable), 0);
    // The second call starts from the state the first one left, so it must succeed and give the
    // same answer.
    EXPECT_EQ(starter.isInUserLoginItems(), row.listed);
  }
}

TEST(LoginItem, AFolderThatCannotBeWrittenIsAnAddFailure) {
  bwtest::TempDir dir;
  LoginItemPlaces places;
  places.userFolder = dir / "blocked/autostart";
  places.systemFolder = dir / "none";
  places.daemon = dir / "Brindlewick.app/Contents/Helpers/BrindlewickDaemon";
  // A plain file in place of the parent folder makes creating the autostart folder fail whatever
  // the user's rights, where a read-only folder would not stop root.
  bwtest::WriteFileBytes(dir / "blocked", "a file where the folder should be");
  EXPECT_EQ(DaemonStarterApp(places).setEnabled(true), kLoginItemAddFailed);
  // Disabling succeeds in the same place, because with no entry present there is nothing to write.
  EXPECT_EQ(DaemonStarterApp(places).setEnabled(false), 0) << "nothing to remove";
}

}  // namespace
