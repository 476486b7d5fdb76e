// Application candidates: versions read from real bundle folders, the generation rules over
// the order in which copies are found, and the scans of the applications folder and of the
// product's volumes.
#include <gtest/gtest.h>

#include <filesystem>

#include "ApplicationCandidates.h"
#include "MakerFixtures.h"
#include "TempDir.h"

namespace {

using makertest::InfoPlist;
using makertest::MakeBundle;
using makertest::MakeProductApp;

// Creates small application bundles in a temporary folder, passes them to the qualifying,
// version-reading and scanning functions, and checks what a context's application list holds
// afterwards. Versions flattens that list to its version texts in list order, so one comparison
// covers both membership and order. The order of calls matters: a copy is judged against what the
// same context has already seen, and an accepted copy goes in at the front. Each row of the
// generation table therefore gets a folder and a context of its own.
std::vector<std::string> Versions(const RecoveryContext& context) {
  std::vector<std::string> versions;
  for (const auto& entry : context.applications) versions.push_back(entry->version);
  return versions;
}

TEST(ApplicationGenerations, FoundInOrderLeavesOneGeneration) {
  const struct {
    std::vector<std::string> found;
    std::vector<std::string> listed;  // front first
  } cases[] = {
      {{"5.0.3", "5.2.1"}, {"5.2.1"}},
      {{"5.2.1", "5.0.3"}, {"5.2.1"}},
      {{"5.2.1", "5.1.4", "5.0.2"}, {"5.1.4", "5.2.1"}},
      {{"5.0.2", "5.1.4", "5.2.1"}, {"5.2.1"}},
      {{"5.0.1", "5.0.2"}, {"5.0.2", "5.0.1"}},
      {{"5.1.0", "5.0.9", "5.1.2"}, {"5.1.2", "5.1.0"}},
      {{"6.0", "5.1.1"}, {"5.1.1", "6.0"}},
      {{"4.9.9", "5.0"}, {"5.0"}},
  };
  for (const auto& c : cases) {
    bwtest::TempDir dir;
    RecoveryContext context;
    // The copies are named B0.app, B1.app and so on, because a path that is already listed is
    // refused and would hide the effect of the version.
    for (size_t i = 0; i < c.found.size(); ++i) {
      const std::string app = MakeProductApp(dir.Path(), "B" + std::to_string(i) + ".app", c.found[i]);
      qualifyApplication(&context, app, "B", true);
    }
    EXPECT_EQ(Versions(context), c.listed) << ::testing::PrintToString(c.found);
  }
}

// What was seen of newer generations is kept in the context apart from the list. Emptying the list
// after 5.2.0 does not forget it, so 5.0.4 is still refused; only a new context starts afresh.
TEST(ApplicationGenerations, FlagsOutliveARebuildOfTheList) {
  bwtest::TempDir dir;
  RecoveryContext context;
  EXPECT_TRUE(qualifyApplication(&context, MakeProductApp(dir.Path(), "A.app", "5.2.0"), "A", true));
  context.applications = {};
  EXPECT_FALSE(qualifyApplication(&context, MakeProductApp(dir.Path(), "B.app", "5.0.4"), "B", true));
  EXPECT_TRUE(context.applications.empty());
}

TEST(ApplicationQualification, IdentifierPathAndVersionDecide) {
  bwtest::TempDir dir;
  RecoveryContext context;
  // The identifier is compared without regard to case, so this bundle qualifies, while the next
  // one, longer by a single letter, does not: the whole identifier must match.
  const std::string upper = MakeBundle(
      dir.Path(), "Upper.app", InfoPlist({{"CFBundleIdentifier", "COM.ZARVEX.brindlewick"}, {"CFBundleVersion", "5.1"}}));
  const std::string other = MakeBundle(
      dir.Path(), "Other.app", InfoPlist({{"CFBundleIdentifier", "com.zarvex.Brindlewickx"}, {"CFBundleVersion", "5.1"}}));
  const std::string old = MakeProductApp(dir.Path(), "Old.app", "4.2");
  const std::string noVersion = MakeBundle(dir.Path(), "NoVersion.app",
                                           InfoPlist({{"CFBundleIdentifier", "com.zarvex.Brindlewick"}}));
  EXPECT_FALSE(qualifyApplication(&context, other, "O", false));
  EXPECT_FALSE(qualifyApplication(&context, old, "Old", false));
  EXPECT_FALSE(qualifyApplication(&context, noVersion, "N", true));  // version 0
  EXPECT_FALSE(qualifyApplication(&context, dir / "Missing.app", "M", false));
  // With false as the last argument the same checks run and give the same answer, but nothing is
  // added to the list; the later call with true must therefore still find the path new.
  EXPECT_TRUE(qualifyApplication(&context, upper, "Upper", false));
  EXPECT_TRUE(context.applications.empty());  // asking changes nothing
  EXPECT_TRUE(qualifyApplication(&context, upper, "Upper", true));
  EXPECT_FALSE(qualifyApplication(&context, upper, "Upper", true));  // the same path once
  ASSERT_EQ(context.applications.size(), 1u);
  EXPECT_EQ(context.applications[0]->name, "Upper");
  EXPECT_EQ(context.applications[0]->path, upper);
}

// A version that is missing or cannot be parsed is no error: the status stays 0 and the three
// numbers become 0. Numbers are kept to 16 bits, so 70000 reads as 70000 - 65536 = 4464, while the
// text is returned unchanged.
TEST(BundleVersions, NumbersFromTheVersionText) {
  // Five characters and 58 spaces make 63, the longest text whose numbers are still read. With one
  // more space the numbers are 0, though the text itself comes back whole.
  const std::string sixtyThree = "5.2.1" + std::string(58, ' ');
  const struct {
    std::string plist;
    StatusCode status;
    uint32_t major, minor, bugfix;
    std::string version;
  } cases[] = {
      {InfoPlist({{"CFBundleVersion", "5.2.1"}}), 0, 5, 2, 1, "5.2.1"},
      {InfoPlist({{"CFBundleVersion", "5.2"}}), 0, 5, 2, 0, "5.2"},
      {InfoPlist({{"CFBundleVersion", "7"}}), 0, 7, 0, 0, "7"},
      {InfoPlist({{"CFBundleShortVersionString", "5.1.4"}}), 0, 5, 1, 4, "5.1.4"},
      {InfoPlist({{"CFBundleVersion", "5.2.1"}, {"CFBundleShortVersionString", "9.9"}}), 0, 5, 2, 1, "5.2.1"},
      {InfoPlist({{"CFBundleVersion", "5\t3\n2 extra"}}), 0, 5, 3, 2, "5\t3\n2 extra"},
      {InfoPlist({{"CFBundleVersion", "70000.1.2"}}), 0, 70000 & 0xFFFF, 1, 2, "70000.1.2"},
      {InfoPlist({{"CFBundleVersion", sixtyThree}}), 0, 5, 2, 1, sixtyThree},
      {InfoPlist({{"CFBundleVersion", sixtyThree + " "}}), 0, 0, 0, 0, sixtyThree + " "},
      {InfoPlist({{"CFBundleName", "B"}}), 0, 0, 0, 0, ""},
      {"<plist><dict><key>CFBundleVersion</key><integer>5</integer></dict></plist>", 0, 0, 0, 0, ""},
      {"not a property list \x01\x02", 0, 0, 0, 0, ""},
      {std::string(2 << 20, ' '), 0, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    bwtest::TempDir dir;
    const std::string app = MakeBundle(dir.Path(), "B.app", c.plist);
    // The outputs start with values that no row expects, so an expected 0 or empty text passes
    // only if the function really wrote it.
    uint32_t major = 9, minor = 9, bugfix = 9;
    std::string version = "x";
    EXPECT_EQ(readBundleVersions(app, &major, &minor, &bugfix, &version), c.status) << c.plist.substr(0, 200);
    EXPECT_EQ(major, c.major) << c.plist.substr(0, 200);
    EXPECT_EQ(minor, c.minor);
    EXPECT_EQ(bugfix, c.bugfix);
    EXPECT_EQ(version, c.version);
  }
  bwtest::TempDir dir;
  // The bundle has a Contents folder but no Info.plist. That is a failure with -1, unlike a
  // property list without a version, and an empty path has its own status.
  std::filesystem::create_directories(dir / "Empty.app/Contents");
  uint32_t major = 0, minor = 0, bugfix = 0;
  EXPECT_EQ(readBundleVersions(dir / "Empty.app", &major, &minor, &bugfix, nullptr), -1);
  EXPECT_EQ(readBundleVersions("", &major, &minor, &bugfix, nullptr), kNoSuchEntryErr);
}

TEST(ApplicationScans, FolderInDepthAndNumberedProductVolumes) {
  bwtest::TempDir dir;
  const std::string applications = dir / "Applications";
  // All versions in this tree are 5.2.x, so the generation rules drop none of them and a copy
  // absent from the result was passed over by the scan itself.
  std::filesystem::create_directories(applications + "/Utilities/Deep");
  MakeProductApp(applications, "Brindlewick.app", "5.2.3");
  MakeProductApp(applications + "/Utilities/Deep", "Brindlewick Copy.app", "5.2.0");
  MakeProductApp(applications + "/.Hidden", "Brindlewick.app", "5.2.9");
  const std::string outer = MakeProductApp(applications, "Outer.app", "5.2.4");
  MakeProductApp(outer + "/Contents", "Inner.app", "5.2.5");  // inside a package: not looked at
  // The link leads to the folder that holds the 5.2.0 copy. Following it would list that copy a
  // second time under another path.
  std::filesystem::create_symlink(applications + "/Utilities", applications + "/Linked");
  const std::string volumes = dir / "Volumes";
  // A product volume is searched both at its top and in its Applications folder. Numbering ends at
  // the first gap, so "BK 3" is not reached.
  MakeProductApp(volumes + "/BK", "Brindlewick.app", "5.2.6");
  MakeProductApp(volumes + "/BK 1/Applications", "Brindlewick.app", "5.2.7");
  MakeProductApp(volumes + "/BK 3", "Brindlewick.app", "5.2.8");  // after the missing "BK 2"

  RecoveryContext context;
  context.settings.applicationsFolder = applications + "/";
  context.settings.productVolumeRoot = volumes + "/BK";
  // The volumes are scanned first because later finds go in at the front: that puts the folder's
  // three copies at indices 0 to 2 and the volumes' two at 3 and 4.
  findApplicationsOnProductVolumes(&context);
  findApplicationsInFolder(&context);
  std::vector<std::string> versions = Versions(context);
  // A directory walk gives no fixed order, so the versions are sorted before they are compared.
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ(versions, (std::vector<std::string>{"5.2.0", "5.2.3", "5.2.4", "5.2.6", "5.2.7"}));
  // The applications folder's entries are ahead of the product volumes' ones.
  ASSERT_EQ(context.applications.size(), 5u);
  EXPECT_EQ(context.applications.back()->version.substr(0, 4), "5.2.");
  EXPECT_TRUE(context.applications[3]->path.find("/Volumes/BK") != std::string::npos);
  EXPECT_TRUE(context.applications[4]->path.find("/Volumes/BK") != std::string::npos);
  EXPECT_EQ(context.applications[0]->name.find(".app"), std::string::npos);

  // Folders that do not exist count as empty: both scans answer 0 and add nothing.
  RecoveryContext none;
  none.settings.applicationsFolder = dir / "NoSuchFolder/";
  none.settings.productVolumeRoot = dir / "NoVolumes/BK";
  EXPECT_EQ(findApplicationsInFolder(&none), 0);
  EXPECT_EQ(findApplicationsOnProductVolumes(&none), 0);
  EXPECT_TRUE(none.applications.empty());
}

// The numbers are compared as numbers, not as text: 5.2.1 is below 5.10.0 because 2 < 10. A higher
// major wins even against 65535 in both lower places.
TEST(CompareVersions, LexicographicOverThreeNumbers) {
  EXPECT_EQ(compareVersions(5, 2, 1, 5, 2, 1), 0);
  EXPECT_EQ(compareVersions(5, 2, 1, 5, 10, 0), -1);
  EXPECT_EQ(compareVersions(6, 0, 0, 5, 65535, 65535), 1);
  EXPECT_EQ(compareVersions(5, 2, 2, 5, 2, 1), 1);
}

}  // namespace
