// The Files view's decisions: the permission repair's version table under an injected running
// version against volumes carrying a system version, the permissions box, Start and the
// progress values.
#include <gtest/gtest.h>

#include <fstream>

#include "FilesViewRules.h"
#include "Subprocess.h"
#include "TempDir.h"

using namespace filesview;

namespace {

// A folder standing in for a mounted volume, with the system version it carries (none when
// empty) and the receipts folders asked for.
std::string MakeVolume(const std::string& root, const std::string& version, bool receipts, bool receiptsDb) {
  if (!version.empty()) {
    bwtest::RunCommand({"mkdir", "-p", root + "/System/Library/CoreServices"});
    std::ofstream(root + "/System/Library/CoreServices/SystemVersion.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>ProductBuildVersion</key><string>9A1</string>"
           "<key>ProductVersion</key><string>"
        << version << "</string></dict></plist>\n";
  }
  // The two flags are separate because the code under test asks for different folders: Receipts
  // for a 10.4 volume under 10.5, Receipts/db for a full test. With -p, asking for db creates
  // Receipts as well.
  if (receipts) bwtest::RunCommand({"mkdir", "-p", root + "/Library/Receipts"});
  if (receiptsDb) bwtest::RunCommand({"mkdir", "-p", root + "/Library/Receipts/db"});
  return root;
}

// Builds an environment that never asks the real system. The lambdas capture copies, so the result
// stays usable after the arguments are gone. The kernel name is ignored, and an empty mountPoint
// plays the unmounted volume by returning an error status.
PermissionEnvironment Environment(std::optional<SystemVersion> running, const std::string& mountPoint,
                                  const std::string& runningRoot) {
  PermissionEnvironment env;
  env.runningVersion = [running] { return running; };
  env.mountPointOf = [mountPoint](const std::string&, std::string* out) -> StatusCode {
    if (mountPoint.empty()) return kNoSuchEntryErr;
    *out = mountPoint;
    return kNoErr;
  };
  env.runningRoot = runningRoot;
  return env;
}

// Joins the names of the set flags in a fixed order, each followed by a space, which is why the
// expected strings read "gone " with a trailing blank. Comparing the whole string also catches a
// reason that should not have been set.
std::string Reasons(const PermissionReasons& r) {
  std::string s;
  if (r.noSystemInstalled) s += "noSystem ";
  if (r.systemVersionsDontMatch) s += "dontMatch ";
  if (r.systemToolsIncomplete) s += "toolsIncomplete ";
  if (r.unsupportedVersion) s += "unsupported ";
  if (r.repairGoneVersion) s += "gone ";
  return s;
}

}  // namespace

TEST(FilesViewRules, PermissionRepairFollowsTheVersionTable) {
  bwtest::TempDir dir;
  // Two running roots stand for the state of the install tools: "full" holds Install.framework,
  // "bare" exists but is empty, so only the tools check can tell them apart.
  const std::string fullRoot = dir.Path() + "/full";
  bwtest::RunCommand({"mkdir", "-p", fullRoot + "/System/Library/PrivateFrameworks/Install.framework"});
  const std::string bareRoot = dir.Path() + "/bare";
  bwtest::RunCommand({"mkdir", "-p", bareRoot});

  // One case: the running version (nullopt when unreadable), what the volume folder holds, whether
  // it counts as mounted and which root is used, then the expected answer and reason string.
  struct Row {
    const char* name;
    std::optional<SystemVersion> running;
    const char* volumeVersion;  // "" no system
    bool receipts, receiptsDb, mounted, fullTools;
    bool offered;
    const char* reasons;
  };
  // Rows differ from a passing case in as little as possible, so a failure points at one rule. Two
  // passing rows carry extra meaning: 10.8.2 against 10.8.4 shows that patch numbers do not
  // matter, and 10.5 against 10.4.11 has neither the db folder nor the full tools, which shows
  // that this path asks for neither.
  const Row rows[] = {
      {"unreadable running version", std::nullopt, "10.6", true, true, true, true, false, ""},
      {"10.11 is past repair", SystemVersion{10, 11, 0}, "10.11", true, true, true, true, false, "gone "},
      {"11.0 is past repair", SystemVersion{11, 0, 0}, "10.6", true, true, true, true, false, "gone "},
      {"unmounted volume", SystemVersion{10, 8, 0}, "10.8", true, true, false, true, false, ""},
      {"no system on the volume", SystemVersion{10, 8, 0}, "", true, true, true, true, false, "noSystem "},
      {"10.8 against 10.7", SystemVersion{10, 8, 0}, "10.7.5", true, true, true, true, false, "unsupported "},
      {"10.8 against 10.8 with receipts", SystemVersion{10, 8, 2}, "10.8.4", true, true, true, true, true, ""},
      {"10.8 against 10.8 without receipts db", SystemVersion{10, 8, 0}, "10.8", true, false, true, true, false,
       "noSystem "},
      {"10.8 on an incomplete system", SystemVersion{10, 8, 0}, "10.8", true, true, true, false, false,
       "toolsIncomplete "},
      {"10.5 against 10.5", SystemVersion{10, 5, 8}, "10.5.8", true, true, true, true, true, ""},
      {"10.5 against 10.6", SystemVersion{10, 5, 0}, "10.6", true, true, true, true, false, "dontMatch "},
      {"10.5 against 10.4 with receipts", SystemVersion{10, 5, 0}, "10.4.11", true, false, true, false, true, ""},
      {"10.5 against 10.4 without receipts", SystemVersion{10, 5, 0}, "10.4", false, false, true, true, false,
       "dontMatch "},
      {"10.4 never repairs", SystemVersion{10, 4, 11}, "10.4", true, true, true, true, false, ""},
  };
  // Numbers the volume folders v0, v1 and so on. With a shared folder, receipts or a version file
  // left by one row would change the outcome of the next.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string volume =
        MakeVolume(dir.Path() + "/v" + std::to_string(n++), row.volumeVersion, row.receipts, row.receiptsDb);
    PermissionReasons reasons;
    // The folder is built even for the unmounted row; passing an empty mount point is what makes
    // the lookup fail.
    const PermissionEnvironment env =
        Environment(row.running, row.mounted ? volume : std::string(), row.fullTools ? fullRoot : bareRoot);
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and SCOPED_TRACE
    // names the row that failed.
    EXPECT_EQ(CanRepairPermissions("loop0", env, &reasons), row.offered);
    EXPECT_EQ(Reasons(reasons), row.reasons);
  }
}

TEST(FilesViewRules, ThisHostNeverOffersPermissionRepair) {
  // No system of the version table runs here: the running version is past the repair.
  PermissionReasons reasons;
  // The version check returns before the mount point is looked up, so no volume named loop0 has to
  // exist. The test does depend on the host reporting 10.11 or later.
  EXPECT_FALSE(CanRepairPermissions("loop0", PermissionEnvironment::Default(), &reasons));
  EXPECT_TRUE(reasons.repairGoneVersion);
  // Passes the reasons just found on to the box, so the two functions are checked together on the
  // real system's answer.
  EXPECT_EQ(*PermissionsBoxFor(true, false, reasons).text,
            "Unavailable, repairing permissions is no longer supported in macOS.");
}

TEST(FilesViewRules, ThePermissionsBoxTakesTheFirstReasonInItsOrder) {
  // Spelled out again because the constant in the rules file has internal linkage; a change to the
  // wording there must be repeated here.
  const std::string lead = "A disk with OS X installed must have correct user permissions for proper operation. ";
  // Starts with all the reasons set, so that a row passes only if the box picks the right one
  // among several.
  auto all = [] {
    PermissionReasons r;
    r.repairGoneVersion = r.noSystemInstalled = r.systemVersionsDontMatch = r.systemToolsIncomplete =
        r.unsupportedVersion = true;
    return r;
  };
  struct Row {
    const char* name;
    bool selection, available;
    PermissionReasons reasons;
    bool enabled;
    std::optional<std::string> text;
  };
  // Each copy clears one more flag, in the order the box tests them. noSystem still has four
  // reasons set, dontMatch three, tools two and unsupported one, so each row shows that its reason
  // wins over all those after it.
  PermissionReasons noSystem = all();
  noSystem.repairGoneVersion = false;
  PermissionReasons dontMatch = noSystem;
  dontMatch.noSystemInstalled = false;
  PermissionReasons tools = dontMatch;
  tools.systemVersionsDontMatch = false;
  PermissionReasons unsupported = tools;
  unsupported.systemToolsIncomplete = false;
  // The first row sets every reason and still expects the no-disks text, because a missing
  // selection is tested before them. The last has no reason at all and expects no text, meaning
  // the shown one stays.
  const Row rows[] = {
      {"no selection", false, false, all(), false, lead + "Unavailable, there are no disks available."},
      {"available", true, true, {}, true, lead + "Check this to repair any incorrect user permissions."},
      {"gone first", true, false, all(), false,
       std::string("Unavailable, repairing permissions is no longer supported in macOS.")},
      {"no system", true, false, noSystem, false, lead + "Unavailable, this disk does not have OS X installed."},
      {"newer installed", true, false, dontMatch, false, lead + "Unavailable, a newer OS X version is installed."},
      {"tools", true, false, tools, false, lead + "Unavailable, requires a full OS X installation."},
      {"unsupported", true, false, unsupported, false, lead + "Unavailable, unsupported OS X version."},
      {"no reason", true, false, {}, false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PermissionsBox box = PermissionsBoxFor(row.selection, row.available, row.reasons);
    EXPECT_EQ(box.enabled, row.enabled);
    // Clearing the box and dimming its text go with being disabled in every row, so both are
    // derived from enabled instead of having columns of their own.
    EXPECT_EQ(box.uncheck, !row.enabled);
    EXPECT_EQ(box.dimmedText, !row.enabled);
    EXPECT_EQ(box.text, row.text);
  }
}

TEST(FilesViewRules, StartAndProgressValues) {
  // Each condition fails alone: three volumes with nothing ticked, then both boxes ticked with no
  // volume. Either box is enough once a volume is listed.
  EXPECT_FALSE(StartEnabled(false, false, 3));
  EXPECT_TRUE(StartEnabled(true, false, 1));
  EXPECT_TRUE(StartEnabled(false, true, 1));
  EXPECT_FALSE(StartEnabled(true, true, 0));
  // Values outside the range land on the nearer end, -3 on 0 and 140 on 100, while the ends
  // themselves and 55.5 pass unchanged. Exact comparison is fine because clamping returns the
  // input or a bound without arithmetic.
  const std::pair<double, double> percents[] = {{-3, 0}, {140, 100}, {0, 0}, {55.5, 55.5}, {100, 100}};
  for (auto [in, out] : percents) EXPECT_EQ(ClampPercent(in), out) << in;
  // A line break in the volume name is kept as it is: the name is inserted between the quotes
  // without escaping or trimming.
  EXPECT_EQ(RunningText(std::string("Data\nDisk")), "Running file tests on 'Data\nDisk' \u2026");
  EXPECT_EQ(RunningText(std::nullopt), "Running file tests\u2026");
}
