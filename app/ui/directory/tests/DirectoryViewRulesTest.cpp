// The Directory view's decisions: the index text and level for every index value and error
// code, the interconnect and S.M.A.R.T. lines, the banners of a running rebuild, the options of
// the custom rebuild sheet, which drive-state changes concern the selection, and the drive
// popup's items and parallel names for drive and FileVault lists (including their edge cases).
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "DirectoryViewRules.h"
#include "DriveList.h"
#include "FileVaultInfoClass.h"
#include "SharedLogCapture.h"
#include "core/AppException.h"

namespace {

// Gives the UTF-8 bytes, so expected texts can be ordinary literals and a failed comparison prints
// readable text.
std::string Std(const QString& text) { return text.toStdString(); }

// Walks the table from -13 to 11, which covers each special value and goes past both ends of the
// range. No error code is passed, so the values that fall through to the error path must all end
// in "(0)".
TEST(DirectoryIndexDisplay, EveryIndexValueGivesItsTextLevelAndSpinner) {
  const std::string unexpected0 =
      "A Directory Optimization Index could not be calculated for this disk because of an unexpected error. (0)";
  const std::string notEfficient = " indicates the directory is not efficient. Rebuild this disk to improve "
                                   "efficiency and repair any damage that may exist.";
  const std::string veryInefficient = " indicates the directory is very inefficient. Rebuild this disk to improve "
                                      "efficiency and repair any damage that may exist.";
  const std::string paused = "Calculation of the Directory Optimization Index was paused.";
  // Here logged means that loggedError is present, not that something was written to a log.
  struct Case {
    int32_t index;
    std::string text;
    int level;
    bool spinner;
    bool logged;
  };
  std::vector<Case> cases;
  // These values lie below the last special one, -8, and must be handled like any unknown index.
  for (int32_t i = -13; i <= -9; ++i) cases.push_back({i, unexpected0, 0, false, true});
  cases.push_back({-8, "Calculation of the Directory Optimization Index has been disabled.", 0, false, false});
  cases.push_back({-7, unexpected0, 0, false, true});
  cases.push_back({-6, "A Directory Optimization Index can not be calculated for any user FileVault that has not been "
                       "opened and mounted.", 0, false, false});
  cases.push_back({-5, "A Directory Optimization Index could not be calculated for this disk because the file system "
                       "on this disk is not supported.", 0, false, false});
  cases.push_back({-4, "A Directory Optimization Index cannot be calculated for this disk because it is not mounted. "
                       "This may indicate a damaged directory or hardware malfunction.", 0, false, false});
  cases.push_back({-3, paused, 0, false, false});
  cases.push_back({-2, "Calculating the Directory Optimization Index to determine the efficiency of the directory\u2026",
                   0, true, false});
  cases.push_back({-1, paused, 0, false, false});
  cases.push_back({0, unexpected0, 0, false, true});
  for (int32_t i = 1; i <= 4; ++i) cases.push_back({i, "An Index of " + std::to_string(i) + veryInefficient, i, false, false});
  for (int32_t i = 5; i <= 8; ++i) cases.push_back({i, "An Index of " + std::to_string(i) + notEfficient, i, false, false});
  cases.push_back({9, "An Index of 9 indicates the directory is relatively efficient. Rebuild this disk to improve "
                      "efficiency and repair any damage that may exist.", 9, false, false});
  cases.push_back({10, "An Index of 10 indicates the directory is very efficient. Rebuilding is not necessary to "
                       "improve efficiency", 10, false, false});
  cases.push_back({11, unexpected0, 0, false, true});
  // Confirms that the table starts at the intended lower end before its rows are used.
  ASSERT_EQ(cases.front().index, -13);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    const DOIDisplay shown = DOIDisplayFor(c.index, std::nullopt);
    EXPECT_EQ(Std(shown.text), c.text);
    EXPECT_EQ(shown.level, c.level);
    EXPECT_EQ(shown.spinner, c.spinner);
    // Just the presence is compared: for the unknown values loggedError holds 0, which still
    // counts as an error to report.
    EXPECT_EQ(shown.loggedError.has_value(), c.logged);
  }
  // The value is read as 16 bits: 65546 is index 10, not an unknown value.
  EXPECT_EQ(DOIDisplayFor(65546, std::nullopt).level, 10);
}

// Combines four index values that reach the error path with eight codes. The text must depend on
// the code alone, whichever of the four values led there.
TEST(DirectoryIndexDisplay, ErrorCodesChooseTheTextForErrorsZeroAndUnknownValues) {
  const std::string prefix = "A Directory Optimization Index could not be calculated for this disk because ";
  // 2404 sits between handled codes and must still give the general text. 5000000000 does not fit
  // in 32 bits, so it shows that the code keeps its full width up to the displayed text.
  const struct {
    int64_t code;
    std::string text;
  } codes[] = {
      {2401, prefix + "there is not enough memory available."},
      {2402, prefix + "of a damaged directory. Rebuild this disk as soon as possible to repair the damage."},
      {2403, prefix + "of a disk malfunction. Rebuild this disk as soon as possible to recover your files."},
      {2404, prefix + "of an unexpected error. (2404)"},
      {2405, prefix + "the file system on this disk is not supported."},
      {2406, prefix + "access to this disk is restricted."},
      {-36, prefix + "of an unexpected error. (-36)"},
      {5000000000, prefix + "of an unexpected error. (5000000000)"},
  };
  for (int32_t index : {-13, -7, 0, 11}) {
    for (const auto& c : codes) {
      SCOPED_TRACE(std::to_string(index) + " / " + std::to_string(c.code));
      const DOIDisplay shown = DOIDisplayFor(index, c.code);
      EXPECT_EQ(Std(shown.text), c.text);
      EXPECT_EQ(shown.level, 0);
      EXPECT_FALSE(shown.spinner);
      // Comparing the optional with a plain value also fails when the optional is empty, so no
      // separate presence check is needed.
      EXPECT_EQ(shown.loggedError, c.code);
    }
  }
  // A proper index ignores a stale error code.
  EXPECT_EQ(DOIDisplayFor(7, 2402).level, 7);
  // A valid index must not report the error either, since the caller would otherwise log a code
  // that has nothing to do with the displayed result.
  EXPECT_FALSE(DOIDisplayFor(7, 2402).loggedError);
}

// The first row has usable texts but a nonzero status, which proves that the status wins. Other
// rows vary the case of the texts, and the last two expect an empty result for locations that add
// no line.
TEST(DirectoryDriveInfo, InterconnectLinesByLocationAndInterconnect) {
  const struct {
    int32_t status;
    const char* interconnect;
    const char* location;
    const char* line;
  } cases[] = {
      {2, "USB", "External", "This disk is an unknown device type."},
      {22, "", "", "This disk is an unknown device type."},
      {0, "SATA", "Internal", "This disk is an internal disk."},
      {0, "NVMe", "internal", "This disk is an internal disk."},
      {0, "USB", "External", "This disk is an external USB disk."},
      {0, "usb", "EXTERNAL", "This disk is an external USB disk."},
      {0, "FireWire", "External", "This disk is an external FireWire disk."},
      {0, "Thunderbolt", "External", "This disk is an external Thunderbolt disk."},
      {0, "SATA", "External", "This disk is an external disk."},
      {0, "", "External", "This disk is an external disk."},
      {0, "PCI", "Internal/External", "This disk is an expansion disk."},
      {0, "", "SoftRAID", "This disk is a SoftRAID disk."},
      {0, "Virtual", "File", "This disk is a disk image file."},
      {0, "Virtual", "Network", ""},
      {0, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.interconnect) + "/" + c.location);
    EXPECT_EQ(Std(InterconnectLine(c.status, c.interconnect, c.location)), c.line);
  }
}

// Besides the four statuses that have a line, the table holds two named statuses without one, zero
// and an arbitrary number. Those must give nothing instead of a default text.
TEST(DirectoryDriveInfo, SmartLinesAndTheirColours) {
  const struct {
    uint32_t status;
    const char* line;  // null: no line
    bool red;
  } cases[] = {
      {kSmartOK, "S.M.A.R.T. Status is OK", false},
      {kSmartFailurePredicted, "S.M.A.R.T. Status indicates failure!", true},
      {kSmartTooHot, "This disk is running too hot!", true},
      {kSmartBadBlocks, "This disk has bad blocks!", true},
      {kSmartNoStatus, nullptr, false},
      {kSmartNoResponse, nullptr, false},
      {0, nullptr, false},
      {7055, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::optional<DriveInfoLine> line = SmartStatusLine(c.status);
    // This has to be fatal: the lines below dereference both the result and the expected text, and
    // one of them could be absent after a mismatch.
    ASSERT_EQ(line.has_value(), c.line != nullptr);
    if (!line) continue;
    EXPECT_EQ(Std(line->text), c.line);
    EXPECT_EQ(line->red, c.red);
    // The bullet keeps the default colour; only the text is red.
    const QString html = DriveInfoRichText({*line});
    // For a line that is not red the expected prefix is just the bullet; for a red one the span
    // must follow the bullet directly.
    EXPECT_TRUE(html.startsWith(QStringLiteral("\u2022 ") + (c.red ? QStringLiteral("<span") : QString())))
        << Std(html);
  }
}

// The text is passed once as a normal line and once as a red one, because the two take different
// branches when the HTML is built and both have to escape it.
TEST(DirectoryDriveInfo, TextFromDisksIsNeverMarkup) {
  const QString hostile = QStringLiteral("<b>Bold</b> & <a href=\"x\">link</a>\n<img src=x>");
  const QString html = DriveInfoRichText({{hostile, false}, {hostile, true}});
  EXPECT_FALSE(html.contains(QStringLiteral("<b>")));
  EXPECT_FALSE(html.contains(QStringLiteral("<img")));
  // The plain form keeps the markup characters and the inner line break as they are, adding just
  // the bullet and the final newline.
  EXPECT_EQ(Std(DriveInfoPlainText({{hostile, false}})), "\u2022 " + Std(hostile) + "\n");
}

TEST(DirectoryBanners, IOErrorCountsAndMemoryPressure) {
  // Counts 2 and 3 lie on either side of the threshold. 4000000000 is beyond the signed 32-bit
  // range and would turn negative if the count were ever handled as an int. The last two rows show
  // that cancelling wins over a count that is high enough.
  const struct {
    uint32_t count;
    bool cancel;
    const char* text;
  } counts[] = {{0, false, nullptr},
                {2, false, nullptr},
                {3, false, "Speed reduced by disk malfunction: 3"},
                {4000000000u, false, "Speed reduced by disk malfunction: 4000000000"},
                {3, true, nullptr},
                {9, true, nullptr}};
  for (const auto& c : counts) {
    SCOPED_TRACE(c.count);
    const std::optional<QString> text = IOErrorBannerText(c.count, c.cancel);
    ASSERT_EQ(text.has_value(), c.text != nullptr);
    if (text) {
      EXPECT_EQ(Std(*text), c.text);
    }
  }

  // The rows with displayed set and type 2 check that a banner of another kind is neither replaced
  // when pressure starts nor removed when it ends. The row with cancel set and kHide shows that
  // cancelling blocks the warning but not its removal.
  const struct {
    bool thrashing, displayed;
    int type;
    bool cancel;
    MemoryBannerAct act;
  } memory[] = {
      {true, false, 0, false, MemoryBannerAct::kShowWarning},
      {true, true, 1, false, MemoryBannerAct::kNone},
      {true, true, 2, false, MemoryBannerAct::kNone},
      {true, false, 0, true, MemoryBannerAct::kNone},
      {false, true, 1, false, MemoryBannerAct::kHide},
      {false, true, 1, true, MemoryBannerAct::kHide},
      // The end of memory pressure leaves a critical banner in place.
      {false, true, 2, false, MemoryBannerAct::kNone},
      {false, false, 1, false, MemoryBannerAct::kNone},
  };
  for (const auto& c : memory) {
    SCOPED_TRACE(std::to_string(c.thrashing) + std::to_string(c.displayed) + std::to_string(c.type));
    EXPECT_EQ(MemoryPressureBannerAct(c.thrashing, c.displayed, c.type, c.cancel), c.act);
  }
  EXPECT_EQ(Std(MemoryPressureBannerText()), "Speed reduced by lack of memory");
}

TEST(DirectorySelection, DriveStateChangesAndSheetOptions) {
  // "sdb" against "sdb1" rules out prefix matching between device names. "File Vaul" and "File"
  // are shorter than the identifier prefix, so they are treated as ordinary names that do not
  // match.
  const struct {
    std::optional<std::string> selected;
    const char* object;
    bool concerns;
  } states[] = {
      {std::nullopt, "sdb1", true},   {std::string("sdb1"), "sdb1", true},
      {std::string("sdb1"), "sdb2", false}, {std::string("sdb1"), "sdb", false},
      {std::string("File Vault 0"), "sdc", true}, {std::string("File Vaul"), "sdc", false},
      {std::string("File"), "sdc", false},
  };
  for (const auto& c : states) {
    SCOPED_TRACE(c.selected.value_or("(none)") + " / " + c.object);
    EXPECT_EQ(DriveStateConcernsSelection(c.selected, c.object), c.concerns);
  }

  // The expected options are listed in member order: scavenging, extended report, force case,
  // insensitive. The second stays false throughout, as the sheet has no say in it. The last row
  // uses id -1, which must count as case-insensitive.
  const struct {
    bool scavenge, force;
    int id;
    RebuildOptions options;
  } sheets[] = {
      {false, false, 1, {false, false, false, true}},
      {true, false, 1, {true, false, false, true}},
      {false, true, 2, {false, false, true, false}},
      {true, true, 1, {true, false, true, true}},
      {false, true, -1, {false, false, true, true}},
  };
  for (const auto& c : sheets) EXPECT_EQ(OptionsFromSheet(c.scavenge, c.force, c.id), c.options) << c.id;
  // Pins the defaults, in particular that the case choice starts as insensitive while the others
  // start as false.
  EXPECT_EQ(RebuildOptions{}, (RebuildOptions{false, false, false, true}));
}

// The popup over drive records of the process's list (each test empties it again).
class DirectoryPopup : public ::testing::Test {
 protected:
  // Both lists belong to the process and outlive the fixture. Without this, drives added by one
  // test would still be there when another expects an empty list.
  void TearDown() override {
    DisposeDriveList();
    ParseFileVaultList(nullptr, 0);
  }
  static DriveInfoClass* Add(const std::string& name, const std::string& bsd) {
    DriveInfoClass* record = DriveInfoClass::InitAndAppend(name);
    // A non-fatal check, because the fatal ASSERT macros can be used just in functions that return
    // void.
    EXPECT_TRUE(record->SetBSDName(bsd));
    return record;
  }
  // A FileVault list of owners (identifiers "File Vault 0", ...), parsed from a server reply.
  static void FileVaults(const std::vector<std::string>& owners) {
    // Builds the reply by hand: a 4-byte count, then for each image two 4-byte values, an 8-byte
    // value, a 2-byte value and six texts, each preceded by its 4-byte length. The parser reads
    // the fields in this order, so a change to its format has to be repeated here.
    std::string reply;
    auto put = [&reply](uint64_t value, int bytes) {
      // Writes the lowest byte first, whatever the byte order of the machine: put(2, 4) appends 02
      // 00 00 00.
      for (int i = 0; i < bytes; ++i) reply.push_back(static_cast<char>(value >> (8 * i)));
    };
    put(owners.size(), 4);
    for (size_t i = 0; i < owners.size(); ++i) {
      put(0, 4);
      put(0, 4);
      put(1 << 20, 8);
      put(kFileVaultSparseImage, 2);
      // The owner comes first and the identifier last. These two become the popup's title and
      // parallel name; the image path differs by owner, so two images of one owner share it.
      for (const std::string& text : {owners[i], std::string("f"), std::string("Mac HD"), std::string("/Users/x"),
                                     std::string("/img/" + owners[i]), "File Vault " + std::to_string(i)}) {
        put(text.size(), 4);
        reply += text;
      }
    }
    // A fatal failure here leaves this helper but not the calling test, which would then go on
    // with whatever list is present.
    ASSERT_EQ(ParseFileVaultList(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()), 0);
  }
  // A separator has an empty title, so it is written as "--" to make its position visible in the
  // expected lists.
  static std::vector<std::string> Titles(const DrivePopupPlan& plan) {
    std::vector<std::string> titles;
    for (const DrivePopupItem& item : plan.items)
      titles.push_back(item.kind == DrivePopupItem::Kind::kSeparator ? "--" : Std(item.title));
    return titles;
  }
};

// A FileVault list is passed and asked for, which shows that it cannot stand in for the missing
// drive list.
TEST_F(DirectoryPopup, WithoutADriveListTheAppErrorIsRaised) {
  try {
    PlanDrivePopup(nullptr, &GetFileVaultList(), true);
    ADD_FAILURE() << "no exception";
  } catch (const AppException& e) {
    EXPECT_EQ(e.name, kAppErrorName);
    // Both parts are dereferenced below, so the test has to stop here if one of them is absent.
    ASSERT_TRUE(e.appError && e.osError);
    EXPECT_EQ(e.appError->code, 2700);
    EXPECT_EQ(e.osError->code, -50);
  }
}

// Sets up four drive records, of which three should appear: two with equal titles, one without a
// name, and one hidden because it is a FileVault image. The checks cover that neither the hidden
// record nor the separator shifts the names.
TEST_F(DirectoryPopup, ItemsAndParallelNamesStayAligned) {
  Add("Mac HD", "sdb1");
  Add("Mac HD", "sdc1");  // the same title twice
  Add("Vault device", "loop9")->mInterface = kInterfaceFileVaultImage;
  DriveInfoClass* nameless = Add("x", "sdd1");
  // The reset clears what Add stored, the device name included, so that name is set again
  // afterwards. The record is left with a BSD name but no display name and must appear as
  // "[unknown]".
  nameless->Reset();
  ASSERT_TRUE(nameless->SetBSDName("sdd1"));
  FileVaults({"anna", "anna"});
  bwtest::SharedLogCapture log;

  struct Case {
    const char* what;
    bool listFileVaults;
    std::vector<std::string> titles;
    std::vector<std::string> names;
  } cases[] = {
      {"drives only", false, {"Mac HD", "Mac HD", "[unknown]"}, {"sdb1", "sdc1", "sdd1"}},
      {"with FileVaults",
       true,
       {"Mac HD", "Mac HD", "[unknown]", "--", "anna's FileVault", "anna's FileVault"},
       {"sdb1", "sdc1", "sdd1", "--", "File Vault 0", "File Vault 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DrivePopupPlan plan = PlanDrivePopup(&GetDriveList(), &GetFileVaultList(), c.listFileVaults);
    EXPECT_EQ(Titles(plan), c.titles);
    EXPECT_EQ(plan.parallelNames, c.names);
    // The count is the same in both cases, because the separator and the two FileVault items are
    // not included.
    EXPECT_EQ(plan.countedItems, 3);
    EXPECT_TRUE(plan.popupEnabled);
    EXPECT_TRUE(plan.rebuildEnabled);
    // Every item's index finds its own name, also behind the separator.
    for (size_t i = 0; i < plan.items.size(); ++i) EXPECT_EQ(ParallelNameAt(plan.parallelNames, int(i)), plan.items[i].name);
    EXPECT_EQ(plan.logLines, std::vector<std::string>{"Menu: Unknown device: 'sdd1'\n"});
  }
  const DrivePopupPlan plan = PlanDrivePopup(&GetDriveList(), &GetFileVaultList(), true);
  // Three drives take 0 to 2, the separator 3 and the FileVaults 4 and 5. That makes 6 the first
  // index past the end, which is checked below.
  EXPECT_EQ(IndexOfParallelName(plan.parallelNames, "File Vault 1"), 5);
  // The hidden device has to be missing from the names as well as from the titles, or it could
  // still be selected by name.
  EXPECT_EQ(IndexOfParallelName(plan.parallelNames, "loop9"), -1);
  EXPECT_EQ(ParallelNameAt(plan.parallelNames, -1), std::nullopt);
  EXPECT_EQ(ParallelNameAt(plan.parallelNames, 6), std::nullopt);
}

// No drive is added, so the drive list is present but empty. This is the case that gives a
// disabled popup, as opposed to the null list, which throws.
TEST_F(DirectoryPopup, OnlyFileVaultsOrNothingShowsNoDisksAvailable) {
  FileVaults({"bob"});
  struct Case {
    const char* what;
    bool listFileVaults;
    std::vector<std::string> titles;
    std::vector<std::string> names;
  } cases[] = {
      {"FileVaults only", true, {"--", "bob's FileVault", "No Disks Available"}, {"--", "File Vault 0"}},
      {"FileVaults not offered", false, {"No Disks Available"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With FileVaults listed there are three items but two names, so the last item's index, 2, is
    // past the names. Without them there is one item and no name, and index 0 is past the end in
    // the same way.
    const DrivePopupPlan plan = PlanDrivePopup(&GetDriveList(), &GetFileVaultList(), c.listFileVaults);
    EXPECT_EQ(Titles(plan), c.titles);
    EXPECT_EQ(plan.parallelNames, c.names);
    EXPECT_EQ(plan.countedItems, 0);
    EXPECT_FALSE(plan.popupEnabled);
    EXPECT_FALSE(plan.rebuildEnabled);
    // "No Disks Available" has no name: nothing is selected through it.
    EXPECT_EQ(ParallelNameAt(plan.parallelNames, int(plan.items.size()) - 1), std::nullopt);
  }
}

}  // namespace
