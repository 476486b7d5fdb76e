// A volume's system version from its SystemVersion.plist (XML and binary, made by Python's
// plistlib), and the version the running system answers with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "Subprocess.h"
#include "host/SystemVersion.h"
#include "SkipReasons.h"
#include "TempDir.h"

namespace bwtest {
namespace {

// Makes root/System/Library/CoreServices and, unless version is null, a SystemVersion.plist in
// the given format ("xml" or "binary") written by plistlib.
void MakeSystemFolder(const std::string& root, const char* version, const char* build, const char* format) {
  std::string folder = root;
  // One level at a time, since mkdir does not create missing parents.
  for (const char* part : {"/System", "/Library", "/CoreServices"}) {
    folder += part;
    mkdir(folder.c_str(), 0755);
  }
  // Returns before build and format are used, so those may be null as well when version is.
  if (!version) return;
  // The values travel as arguments and are not pasted into the script, so blanks and tabs in a
  // version need no quoting. Under python3 -c the first argument after the script is sys.argv[1].
  const std::string script =
      "import plistlib, sys\n"
      "d = {'ProductName': 'Mac OS X', 'ProductVersion': sys.argv[2], 'ProductBuildVersion': sys.argv[3]}\n"
      "fmt = plistlib.FMT_BINARY if sys.argv[4] == 'binary' else plistlib.FMT_XML\n"
      "open(sys.argv[1], 'wb').write(plistlib.dumps(d, fmt=fmt))\n";
  CommandResult r = RunCommand({"python3", "-c", script, folder + "/SystemVersion.plist", version, build, format});
  // An exception ends the calling test, whereas an ASSERT in here would only return from this
  // helper.
  if (r.exitCode != 0) throw std::runtime_error("plistlib failed: " + r.err);
}

struct VersionCase {
  const char* what;
  const char* version;
  const char* format;
  // The numbers expected back; a part the version string lacks is 0, as in "10.6", which gives 10,
  // 6, 0.
  uint16_t major, minor, patch;
  // Serves twice: written into the list and expected back from it.
  const char* build;
};

TEST(SystemVersion, AVolumesVersionIsReadFromItsPropertyList) {
  if (!HaveProgram("python3")) GTEST_SKIP() << kSkipNeedsProgram << ": python3 is missing";
  const VersionCase cases[] = {
      {"XML", "10.4.11", "xml", 10, 4, 11, "8S2167"},
      {"binary", "10.6", "binary", 10, 6, 0, "10A432"},
      {"blanks and tabs", "10 13\t6", "xml", 10, 13, 6, "17G65"},
      {"too long to be a version", "10.5.8.1111111111111111111111111111111111111111111111111111111111111", "xml", 0, 0,
       0, "9L31a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    MakeSystemFolder(root.Path(), c.version, c.build, c.format);
    // Start values that no case expects, so a number the call failed to write would show up as 9.
    uint16_t major = 9, minor = 9, patch = 9;
    std::string build = "old";
    // True for the overlong version too: its numbers all become 0, but the build is still read, so
    // the result does not tell whether the version was usable.
    EXPECT_TRUE(ReadVolumeSystemVersion(root.Path().c_str(), &major, &minor, &patch, &build));
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    EXPECT_EQ(patch, c.patch);
    EXPECT_EQ(build, c.build);
  }
}

// What decides the result is the CoreServices folder, not the list in it: a bare volume gives
// false, while a folder with no list, or with a broken one, gives true and zeros.
TEST(SystemVersion, AVolumeWithoutASystemHasNoVersion) {
  TempDir bare;
  uint16_t major = 9, minor = 9, patch = 9;
  std::string build = "old";
  EXPECT_FALSE(ReadVolumeSystemVersion(bare.Path().c_str(), &major, &minor, &patch, &build));
  // The parts are unsigned, so a sum of 0 means each of them was reset from 9.
  EXPECT_EQ(major + minor + patch, 0);
  EXPECT_EQ(build, "");

  // The folder without its list, and with a list that is not one.
  TempDir folderOnly;
  MakeSystemFolder(folderOnly.Path(), nullptr, nullptr, nullptr);
  // Every output may be null, which leaves just the question whether there is a system folder.
  EXPECT_TRUE(ReadVolumeSystemVersion(folderOnly.Path().c_str(), nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(ReadVolumeSystemVersion(folderOnly.Path().c_str(), &major, &minor, &patch, &build));
  EXPECT_EQ(major, 0);
  // Cut off in the middle of a key, so it cannot be parsed as a property list.
  WriteFileBytes(folderOnly / "System/Library/CoreServices/SystemVersion.plist", "<plist><dict><key>Product");
  EXPECT_TRUE(ReadVolumeSystemVersion(folderOnly.Path().c_str(), &major, &minor, &patch, &build));
  EXPECT_EQ(major, 0);
  EXPECT_EQ(build, "");
}

// A SystemVersion.plist file (XML) with the keys given; null values are left out.
void WriteVersionList(const std::string& path, const char* visible, const char* build) {
  // The values are inserted without XML escaping, so they must not contain characters such as & or
  // <.
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "<key>ProductName</key><string>Mac OS X</string>\n";
  // This key differs from the ProductVersion that MakeSystemFolder writes; the list reader tested
  // below takes its numbers from this one.
  if (visible) text += std::string("<key>ProductUserVisibleVersion</key><string>") + visible + "</string>\n";
  if (build) text += std::string("<key>ProductBuildVersion</key><string>") + build + "</string>\n";
  text += "</dict>\n</plist>\n";
  WriteFileBytes(path, text);
}

TEST(SystemVersion, ASystemVersionListGivesItsCodes) {
  TempDir dir;
  struct Case {
    const char* what;
    const char* visible;  // null: key left out
    const char* build;
    // 79 when either key is missing.
    StatusCode status;
    // Still -1 where nothing was written. Without a build the numbers are filled in although the
    // call fails: 10.9.5 gives 10, 9, 5 with status 79.
    int32_t major, minor, bugfix;
  };
  const Case cases[] = {
      {"full", "10.12.6", "16G29", 0, 10, 12, 6},
      {"two parts", "10.7", "11A511", 0, 10, 7, 0},
      {"no visible version", nullptr, "16G29", 79, -1, -1, -1},
      {"no build", "10.9.5", nullptr, 79, 10, 9, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "SystemVersion.plist";
    WriteVersionList(path, c.visible, c.build);
    std::string visible = "old", build = "old";
    // Starting at -1 tells "not written" from a real 0: "10.7" must set bugfix to 0, while a list
    // with no visible version leaves all three at -1.
    int32_t major = -1, minor = -1, bugfix = -1;
    EXPECT_EQ(ReadSystemVersionPlist(path.c_str(), &visible, &build, &major, &minor, &bugfix), c.status);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    EXPECT_EQ(bugfix, c.bugfix);
    // The strings are compared on success only; in the failing cases an expected one is null and
    // could not be compared with a std::string.
    if (c.status == 0) {
      EXPECT_EQ(visible, c.visible);
      EXPECT_EQ(build, c.build);
    }
  }
  // The numbers only when all three are asked for.
  WriteVersionList(dir / "v.plist", "10.11.2", "15C50");
  // With bugfix null the call succeeds but fills in neither of the other two, so major keeps its
  // -1.
  int32_t major = -1, minor = -1;
  EXPECT_EQ(ReadSystemVersionPlist((dir / "v.plist").c_str(), nullptr, nullptr, &major, &minor, nullptr), 0);
  EXPECT_EQ(major, -1);

  // Each kind of unusable file has its own status: 29 for an empty one, 8 for text that does not
  // parse, the plain errno value for a missing one, and 12 for a mebibyte of blanks.
  WriteFileBytes(dir / "empty.plist", "");
  EXPECT_EQ(ReadSystemVersionPlist((dir / "empty.plist").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), 29);
  WriteFileBytes(dir / "junk.plist", "<plist><dict><key>Product");
  EXPECT_EQ(ReadSystemVersionPlist((dir / "junk.plist").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), 8);
  EXPECT_EQ(ReadSystemVersionPlist((dir / "missing").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), ENOENT);
  WriteFileBytes(dir / "huge.plist", std::string(1 << 20, ' '));
  EXPECT_EQ(ReadSystemVersionPlist((dir / "huge.plist").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), 12);
}

struct CompareCase {
  uint16_t major, minor, patch;
  // The running version against the given one: 1 when the running system is newer, 0 when equal,
  // -1 when older.
  int order;
};

TEST(SystemVersion, TheRunningSystemAnswersAsTheNewestSystemKnown) {
  uint16_t major = 0, minor = 0, patch = 0;
  EXPECT_EQ(GetOSVersion(&major, &minor, &patch), 0);
  EXPECT_EQ(major, 10);
  EXPECT_EQ(minor, 13);
  // Unlike the volume reader, this call refuses a null output.
  EXPECT_EQ(GetOSVersion(&major, nullptr, &patch), kInvalidArgumentErr);
  // The parts are weighed from the left: 10.12.9 is older than the running 10.13 despite its
  // larger patch. 10.13.0 counts as equal and 10.13.1 as newer, so the running patch is taken as
  // 0.
  const CompareCase cases[] = {
      {10, 4, 11, 1}, {10, 5, 0, 1}, {10, 6, 0, 1}, {10, 12, 9, 1}, {10, 13, 0, 0}, {10, 13, 1, -1}, {10, 14, 0, -1},
      {11, 0, 0, -1},
  };
  for (const auto& c : cases) {
    // 99 is outside the possible answers, so an order left unwritten fails the comparison.
    int order = 99;
    EXPECT_EQ(CompareOSVersion(c.major, c.minor, c.patch, &order), 0);
    EXPECT_EQ(order, c.order) << c.major << "." << c.minor << "." << c.patch;
  }
  EXPECT_EQ(CompareOSVersion(10, 5, 0, nullptr), kInvalidArgumentErr);
  EXPECT_TRUE(IsOS10_5OrLater());
}

}  // namespace
}  // namespace bwtest
