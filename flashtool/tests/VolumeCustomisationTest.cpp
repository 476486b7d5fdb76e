// The steps that turn a copied recovery system into the product's recovery volume, run on a
// folder of the test's own standing in for the mounted destination (ext4 under the test's
// temporary folder): marker files, icons, owners and modes, the Utilities window's list and
// strings, and the locks; and the header words (open folder, blessing) on unmounted HFS Plus
// volumes on loop devices, judged by The Sleuth Kit and fsck.hfsplus.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HfsFixtureTool.h"
#include "ItemProbes.h"
#include "LoopDevice.h"
#include "PropertyListTree.h"
#include "RunLoopClock.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeCustomisation.h"
#include "VolumeImages.h"
#include "hfs/BTreeStatus.h"
#include "host/AttributeBlocks.h"

namespace bwtest {
namespace {

namespace fs = std::filesystem;

// The leading slash lets the tests append this straight to mVolume. It is one of several
// application names that AddToUtilitiesList tries.
constexpr char kUtilitiesResources[] = "/System/Installation/CDIS/OS X Utilities.app/Contents/Resources";
// The one entry already present lets a test tell old entries from added ones and check their
// order.
constexpr char kButtonsList[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Buttons</key><array>"
    "<dict><key>TitleKey</key><string>Disk Tool</string></dict></array></dict></plist>\n";

// Uses lstat, so a link is judged as itself and not by its target. A missing item gives 0 and
// leaves isFolder as the caller set it.
mode_t ModeOf(const std::string& path, bool* isFolder = nullptr) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  if (isFolder) *isFolder = S_ISDIR(st.st_mode);
  return st.st_mode & 07777;
}

// Copies the two bytes at offset 8 of the Finder information, without swapping them. A failed read
// gives 0, so a check for a set flag fails instead of passing by accident.
uint16_t FinderFlagsOf(const std::string& path, bool isFile) {
  CommonAttributeBlock block;
  if (GetCommonAttributeBlock(path.c_str(), &block, isFile) != 0) return 0;
  uint16_t flags = 0;
  memcpy(&flags, block.finderInfo + 8, sizeof flags);
  return flags;
}

// A maker bundle with the icons, the preferences and its strings in English and Japanese.
class VolumeCustomisation : public testing::Test {
 protected:
  // Builds the maker bundle on disk before BundleCreate opens it, and gives the volume the
  // CoreServices folder that the old style icon is copied into.
  void SetUp() override {
    SetRunLoopClock(&mClock);  // the progress lines' run-loop turns pass on the test clock
    const std::string resources = mMakerPath + "/Contents/Resources";
    fs::create_directories(resources + "/English.lproj");
    fs::create_directories(resources + "/Japanese.lproj");
    WriteFileBytes(resources + "/VolumeIcon.icns", "icns volume");
    WriteFileBytes(resources + "/Volume Name Icon", "name icon");
    WriteFileBytes(resources + "/GlobalPreferences.plist", "<plist/>");
    WriteFileBytes(resources + "/English.lproj/ToolLocalizable.strings",
                   "\"Zarvex Brindlewick\" = \"Brindlewick\";\n"
                   "\"Run Brindlewick for maintenance, repair or recovery.\" = \"Repair disks.\";\n");
    WriteFileBytes(resources + "/Japanese.lproj/ToolLocalizable.strings",
                   "\"Zarvex Brindlewick\" = \"ブリンドルウィック\";\n"
                   "\"Run Brindlewick for maintenance, repair or recovery.\" = \"修復します。\";\n");
    mMaker = BundleCreate(mMakerPath);
    ASSERT_TRUE(mMaker);
    fs::create_directories(mVolume + "/System/Library/CoreServices");
  }
  // Lets the temporary folder go: locked items take their lock off first.
  void TearDown() override {
    // The clock is a member of this fixture and goes away with it, so the global pointer to it
    // must be cleared first.
    SetRunLoopClock(nullptr);
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(mDir.Path(), error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
      // Links are passed over: the items they point to in these tests lie under mDir themselves
      // and are reached on their own.
      if (!it->is_symlink()) WriteItemFlags(it->path().c_str(), 0);
    }
  }

  ManualRunLoopClock mClock;
  // Must stay declared ahead of the two paths below, whose initialisers use it; members are
  // initialised in order of declaration.
  TempDir mDir;
  std::string mMakerPath = mDir / "Maker.app";
  std::string mVolume = mDir / "volume";
  BundleRef mMaker;
};

// Taking three levels off "Maker.app/Contents/MacOS/Flashwright" leaves "Maker.app". A doubled
// slash must not count as a level, and a path with too few levels or a bundle folder that does not
// exist gives no bundle.
TEST_F(VolumeCustomisation, MakerBundleIsThreeLevelsAboveTheExecutable) {
  fs::create_directories(mMakerPath + "/Contents/MacOS");
  const struct {
    std::string executable;
    std::string bundle;  // empty: none
  } cases[] = {
      {mMakerPath + "/Contents/MacOS/Flashwright", mMakerPath},
      {mMakerPath + "/Contents/MacOS//Flashwright", mMakerPath},
      {mDir / "elsewhere/Contents/MacOS/Flashwright", ""},  // no such folder
      {"/MacOS/Flashwright", ""},
      {"Flashwright", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const BundleRef bundle = GetMakerBundle(c.executable);
    // A null bundle is turned into an empty string, so one comparison serves both the found and
    // the not found rows.
    EXPECT_EQ(bundle ? BundleGetPath(bundle) : std::string(), c.bundle) << c.executable;
  }
}

TEST_F(VolumeCustomisation, MetadataIsKeptOffTheVolumeAndAReRunStillSucceeds) {
  // The index folder has nested contents, so replacing it with a file takes a recursive removal; a
  // plain rmdir would fail.
  fs::create_directories(mVolume + "/.Spotlight-V100/Store/deep");
  WriteFileBytes(mVolume + "/.Spotlight-V100/Store/deep/index", "old index");
  // The second pass meets the markers the first one left with mode 0555, which an ordinary user
  // cannot open for writing, and must still succeed.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(SuppressVolumeMetadata(mVolume), 0);
    // Starts as true because ModeOf leaves it alone on failure: a missing marker then fails the
    // folder check as well as the mode check.
    bool isFolder = true;
    EXPECT_EQ(ModeOf(mVolume + "/.metadata_never_index", &isFolder), 0555u);
    EXPECT_FALSE(isFolder);
    EXPECT_EQ(ModeOf(mVolume + "/.Spotlight-V100", &isFolder), 0555u);
    EXPECT_FALSE(isFolder) << "the index folder is replaced by a read-only file";
    // Unlike the index, this one stays a folder, since it has to hold the no_log file checked
    // next.
    EXPECT_EQ(ModeOf(mVolume + "/.fseventsd", &isFolder), 0774u);
    EXPECT_TRUE(isFolder);
    EXPECT_EQ(ModeOf(mVolume + "/.fseventsd/no_log"), 0555u);
    EXPECT_TRUE(fs::is_regular_file(mVolume + "/.DocumentRevisionsDisabled"));
  }
  // A volume folder that does not exist is reported by its errno and not passed over as nothing to
  // do.
  EXPECT_EQ(SuppressVolumeMetadata(mDir / "no-such-volume"), ENOENT);
}

TEST_F(VolumeCustomisation, IconsAreCopiedAndTheRootFolderShowsItsIcon) {
  // The captured text also fixes the order of the steps: volume icon, then the flag on the root
  // folder, then the old style icon.
  testing::internal::CaptureStdout();
  ASSERT_EQ(InstallVolumeIcons(mVolume, mMaker), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Copying custom volume icon file\nSetting custom volume icon flag\n"
            "Copying old style custom volume icon file\n");
  EXPECT_EQ(ReadFileBytes(mVolume + "/.VolumeIcon.icns"), "icns volume");
  EXPECT_EQ(ReadFileBytes(mVolume + "/System/Library/CoreServices/Volume Name Icon"), "name icon");
  // Masks out the one flag, so other Finder flags on the folder do not matter.
  EXPECT_EQ(FinderFlagsOf(mVolume, false) & kFinderFlagCustomIcon, kFinderFlagCustomIcon);

  // A volume icon planted as a link is not written through.
  const std::string other = mDir / "outside";
  WriteFileBytes(other, "keep");
  // The icon from the first run has to go, as create_symlink fails on a name that exists.
  fs::remove(mVolume + "/.VolumeIcon.icns");
  fs::create_symlink(other, mVolume + "/.VolumeIcon.icns");
  testing::internal::CaptureStdout();
  EXPECT_EQ(InstallVolumeIcons(mVolume, mMaker), ELOOP);
  // The text is not checked here, but the capture must be ended or the output would stay
  // redirected.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFileBytes(other), "keep");
}

// Group 0 is a real answer, so "no such group" has to be the all-ones value and not zero. The
// names one step shorter and longer than "root" catch a comparison that stops at the shorter
// length.
TEST(GroupLookUp, OnlyAnExactNameMatches) {
  const struct {
    const char* name;
    gid_t expected;
  } cases[] = {
      {"root", 0},
      {"roo", static_cast<gid_t>(-1)},      // a prefix of "root" names no group
      {"rootless", static_cast<gid_t>(-1)},
      {"", static_cast<gid_t>(-1)},
  };
  for (const auto& c : cases) EXPECT_EQ(LookUpGroupID(c.name), c.expected) << c.name;
}

TEST_F(VolumeCustomisation, PreviewExtensionGetsItsOwnersAndModesAndALinkIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << kSkipNeedsRoot << ": owners cannot be changed";
  const std::string kext = mVolume + kInstalledApplicationPath + "/Contents/PlugIns/BrindlewickPreview.kext";
  // The empty entry stands for the extension's own folder, which needs its owner and mode set like
  // those inside it.
  const std::vector<std::string> folders = {"", "/Contents", "/Contents/MacOS", "/Contents/Resources",
                                            "/Contents/Resources/English.lproj", "/Contents/_CodeSignature"};
  const std::vector<std::string> files = {
      "/Contents/Info.plist", "/Contents/MacOS/BrindlewickPreview", "/Contents/Resources/Preview.icns",
      "/Contents/Resources/English.lproj/InfoPlist.strings", "/Contents/_CodeSignature/CodeDirectory",
      "/Contents/_CodeSignature/CodeRequirements", "/Contents/_CodeSignature/CodeResources",
      "/Contents/_CodeSignature/CodeSignature"};
  // Each item starts with a foreign owner and a mode tighter than the expected one, so an item the
  // step forgets shows up in the checks below.
  for (const std::string& folder : folders) {
    fs::create_directories(kext + folder);
    chmod((kext + folder).c_str(), 0700);
    chown((kext + folder).c_str(), 1234, 1234);
  }
  for (const std::string& file : files) {
    WriteFileBytes(kext + file, "x");
    chmod((kext + file).c_str(), 0600);
    chown((kext + file).c_str(), 1234, 1234);
  }
  ASSERT_EQ(FixPreviewKextPermissions(mVolume), 0);
  // Pairs each list with the mode its items must end up with: 0755 for folders so they can be
  // entered, 0644 for files.
  for (const auto& [list, mode] : {std::pair{&folders, 0755u}, std::pair{&files, 0644u}}) {
    for (const std::string& item : *list) {
      struct stat st {};
      ASSERT_EQ(lstat((kext + item).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode) << item;
      EXPECT_EQ(st.st_uid, 0u) << item;
      EXPECT_EQ(st.st_gid, 0u) << item;
    }
  }

  // The last file planted as a link to a file outside: refused, the outside file untouched.
  const std::string outside = mDir / "outside";
  WriteFileBytes(outside, "x");
  // With mode 0600 on the outside file, a chmod to 0644 that followed the link would be seen.
  chmod(outside.c_str(), 0600);
  fs::remove(kext + files.back());
  fs::create_symlink(outside, kext + files.back());
  // The link stands in for the last file of the list, so this also shows that the check reaches
  // the list's end.
  EXPECT_NE(FixPreviewKextPermissions(mVolume), 0);
  EXPECT_EQ(ModeOf(outside), 0600u);
  // A missing item gives its errno.
  fs::remove(kext + files.back());
  EXPECT_EQ(FixPreviewKextPermissions(mVolume), ENOENT);
}

TEST_F(VolumeCustomisation, UtilitiesListGetsTheEntryInTheFirstApplicationThatHasTheList) {
  // The newest name exists but holds no list: the next one in order gets the entry.
  fs::create_directories(mVolume + "/System/Installation/CDIS/macOS Utilities.app/Contents/Resources");
  fs::create_directories(std::string(mVolume) + kUtilitiesResources);
  const std::string list = mVolume + kUtilitiesResources + "/Utilities.plist";
  WriteFileBytes(list, kButtonsList);
  // Adding is not idempotent: nothing looks for an entry from an earlier run, so the second call
  // puts in another.
  for (int run = 1; run <= 2; ++run) ASSERT_EQ(AddToUtilitiesList(mVolume, mMaker), 0);

  PropertyListNode root;
  ASSERT_EQ(ReadPropertyListTree(list.c_str(), 1 << 20, &root, nullptr), 0);
  const PropertyListNode* buttons = root.Find("Buttons");
  ASSERT_TRUE(buttons);
  // One original entry and one from each of the two runs make three.
  ASSERT_EQ(buttons->array.size(), 3u) << "each run puts one more entry in front";
  for (size_t i = 0; i < 2; ++i) {
    const PropertyListNode& entry = buttons->array[i];
    // Asserted ahead of the checks below, which dereference what Find returns.
    ASSERT_TRUE(entry.Find("TitleKey") && entry.Find("Path") && entry.Find("BundlePath") &&
                entry.Find("DescriptionKey"));
    EXPECT_EQ(entry.Find("BundlePath")->text, "/Applications/Brindlewick.app");
    EXPECT_EQ(entry.Find("Path")->text, "/Applications/Brindlewick.app/Contents/MacOS/Brindlewick");
    EXPECT_FALSE(entry.Find("TitleKey")->text.empty());
    EXPECT_FALSE(entry.Find("DescriptionKey")->text.empty());
  }
  // New entries go in front, so the original one has moved from index 0 to index 2.
  EXPECT_EQ(buttons->array[2].Find("TitleKey")->text, "Disk Tool");
}

// Covers the ways the step can stop short. In each row the list must keep its exact bytes, whether
// the call reports an error or success.
TEST_F(VolumeCustomisation, UtilitiesListFailuresLeaveTheFileAsItWas) {
  const std::string list = mVolume + kUtilitiesResources + "/Utilities.plist";
  // Runs before the Resources folder is created, so no candidate application can offer a list.
  EXPECT_EQ(AddToUtilitiesList(mVolume, mMaker), 2) << "no Utilities application has the list";
  fs::create_directories(std::string(mVolume) + kUtilitiesResources);
  // A well-formed list without Buttons counts as success with nothing added, whereas contents that
  // cannot be parsed, or a missing maker bundle, each give an error of their own.
  const struct {
    const char* what;
    std::string contents;
    bool withMaker;
    int32_t expected;
  } cases[] = {
      {"no Buttons", "<plist version=\"1.0\"><dict><key>Other</key><array/></dict></plist>", true, 0},
      {"not a property list", "Buttons = (", true, 12},
      {"empty file", "", true, 12},
      {"no maker bundle", kButtonsList, false, 35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rewritten for each row, so no row depends on what the one before it left.
    WriteFileBytes(list, c.contents);
    EXPECT_EQ(AddToUtilitiesList(mVolume, c.withMaker ? mMaker : nullptr), c.expected);
    EXPECT_EQ(ReadFileBytes(list), c.contents);
  }
}

TEST_F(VolumeCustomisation, JapaneseStringsAreAddedOnceAndWrittenAsABinaryList) {
  const std::string folder = mVolume + kUtilitiesResources + "/Japanese.lproj";
  fs::create_directories(folder);
  const std::string strings = folder + "/Localizable.strings";
  // The folder exists but the strings file does not yet, and the step reports that instead of
  // creating one.
  EXPECT_EQ(AddUtilitiesLocalizedStrings(mVolume, mMaker, "Japanese"), 2);
  // Holds one of the maker's two keys with a different value, plus a key the maker lacks, so that
  // keeping, adding and leaving alone are all tested in one table.
  WriteFileBytes(strings, "\"Zarvex Brindlewick\" = \"既にある\";\n\"Disk Tool\" = \"ディスク\";\n");
  EXPECT_EQ(AddUtilitiesLocalizedStrings(mVolume, nullptr, "Japanese"), 35);
  // The second run has to read the binary list the first one wrote, not the text form written
  // above.
  for (int run = 1; run <= 2; ++run) ASSERT_EQ(AddUtilitiesLocalizedStrings(mVolume, mMaker, "Japanese"), 0);

  // The eight bytes "bplist00" open a binary property list; the input was in the text form.
  EXPECT_EQ(ReadFileBytes(strings).substr(0, 8), "bplist00");
  PropertyListNode table;
  ASSERT_EQ(ReadPropertyListTree(strings.c_str(), 1 << 20, &table, nullptr), 0);
  // Two keys were there and the maker brings two, one of them a duplicate: 2 + 1 = 3, and the
  // second run adds none.
  ASSERT_EQ(table.dictionary.size(), 3u);
  EXPECT_EQ(table.Find("Zarvex Brindlewick")->text, "既にある") << "a key already there keeps its value";
  EXPECT_EQ(table.Find("Disk Tool")->text, "ディスク");
  ASSERT_TRUE(table.Find("Run Brindlewick for maintenance, repair or recovery."));
  EXPECT_EQ(table.Find("Run Brindlewick for maintenance, repair or recovery.")->text, "修復します。");

  // The unclosed quote makes the table unreadable. The step must give up before writing, or the
  // volume's own strings would be lost.
  WriteFileBytes(strings, "\"broken = ");
  EXPECT_EQ(AddUtilitiesLocalizedStrings(mVolume, mMaker, "Japanese"), 12);
  EXPECT_EQ(ReadFileBytes(strings), "\"broken = ");
}

TEST_F(VolumeCustomisation, GlobalPreferencesAreCopiedWhenTheMakerHasThem) {
  fs::create_directories(mVolume + "/Library/Preferences");
  testing::internal::CaptureStdout();
  EXPECT_EQ(CopyGlobalPreferences(mVolume, mMaker), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Copying global preferences to RHD\n");
  EXPECT_EQ(ReadFileBytes(mVolume + "/Library/Preferences/.GlobalPreferences.plist"), "<plist/>");
  // A maker without preferences is no error: the step returns 0, prints nothing and creates
  // nothing.
  fs::remove(mMakerPath + "/Contents/Resources/GlobalPreferences.plist");
  // The copy made by the first half would otherwise satisfy the last check's opposite and hide the
  // result.
  fs::remove(mVolume + "/Library/Preferences/.GlobalPreferences.plist");
  testing::internal::CaptureStdout();
  EXPECT_EQ(CopyGlobalPreferences(mVolume, mMaker), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(mVolume + "/Library/Preferences/.GlobalPreferences.plist"));
}

TEST_F(VolumeCustomisation, LockingKeepsTheOtherFlagsAndLocksTheNames) {
  if (geteuid() != 0) GTEST_SKIP() << kSkipNeedsRoot << ": the immutable flag needs root";
  const std::string applications = mVolume + "/Applications";
  const std::string utilities = applications + "/Utilities";
  const std::string application = mVolume + kInstalledApplicationPath;
  fs::create_directories(utilities);
  fs::create_directories(application + "/Contents");
  uint32_t flags = 0;
  // Tries the file system out first: the flag must be written and read back exactly, otherwise the
  // lock checks below would fail for reasons that have nothing to do with the step.
  if (WriteItemFlags(application.c_str(), kBSDFlagNoDump) != 0 || ReadItemFlags(application.c_str(), &flags) != 0 ||
      flags != kBSDFlagNoDump)
    GTEST_SKIP() << kSkipNeedsProgram << ": the temporary folder's file system keeps no item flags";
  // A foreign owner on the application makes the change to root visible.
  chown(application.c_str(), 1234, 1234);

  // Locks the application and the two folders around it. The immutable flag set here is what
  // TearDown has to clear before the temporary folder can be removed.
  ASSERT_EQ(LockInstalledApplication(application, applications, utilities), 0);
  for (const std::string& item : {application, applications, utilities}) {
    ASSERT_EQ(ReadItemFlags(item.c_str(), &flags), 0) << item;
    EXPECT_TRUE(flags & kBSDFlagUserImmutable) << item;
    EXPECT_EQ(FinderFlagsOf(item, false) & kFinderFlagNameLocked, kFinderFlagNameLocked) << item;
    struct stat st {};
    ASSERT_EQ(lstat(item.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u) << item;
    EXPECT_EQ(st.st_uid, 0u) << item;
    EXPECT_EQ(st.st_gid, 0u) << item;
  }
  // Read again because the loop left the flags of the last item, Utilities, in the variable.
  ASSERT_EQ(ReadItemFlags(application.c_str(), &flags), 0);
  EXPECT_TRUE(flags & kBSDFlagNoDump) << "the lock is added to the flags, not put in their place";
}

// The byte ranges where two equal-sized images differ.
std::vector<std::pair<size_t, size_t>> DifferingRanges(const std::string& a, const std::string& b) {
  // Ranges are half-open. Differences at bytes 5, 6 and 9 give {5, 7} and {9, 10}: byte 6 extends
  // the range that ends at 6, byte 9 starts a new one.
  std::vector<std::pair<size_t, size_t>> ranges;
  // Stops at the shorter image, so the caller has to check that the sizes are equal.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (!ranges.empty() && ranges.back().second == i) ++ranges.back().second;
    else ranges.emplace_back(i, i + 1);
  }
  return ranges;
}

// The catalog ID of the entry at path (folders separated by '/') as The Sleuth Kit lists it.
uint32_t SleuthKitID(const std::string& device, const std::string& path) {
  // On HFS Plus the root folder has catalog ID 2, so the walk starts there.
  std::string inode = "2";
  size_t start = 0;
  // Each pass resolves one path component. For "System/Library" the first slash is at 6 and start
  // becomes 7; the second pass finds no slash, takes 14, the length, and start becomes 15, which
  // ends the loop.
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string name = path.substr(start, slash - start);
    const CommandResult listed = RunCommand({"fls", "-f", "hfs", device, inode});
    std::string found;
    size_t at = 0;
    while (at < listed.out.size()) {
      const size_t end = std::min(listed.out.find('\n', at), listed.out.size());
      const std::string line = listed.out.substr(at, end - at);
      // A line looks like "d/d 21:\tApplications". The colon is at 6 and the first space at 3, so
      // the name starts at 8 and the ID is the 6 - 3 - 1 = 2 characters from 4, "21".
      const size_t tab = line.find(":\t");
      if (tab != std::string::npos && line.substr(tab + 2) == name) {
        const size_t space = line.find(' ');
        found = line.substr(space + 1, tab - space - 1);
        break;
      }
      at = end + 1;
    }
    // Zero means not found at any level of the path; no catalog entry has that ID.
    if (found.empty()) return 0;
    inode = found;
    start = slash + 1;
  }
  return static_cast<uint32_t>(std::stoul(inode));
}

uint32_t BigEndianWord(const std::string& bytes, size_t at) {
  // Read as unsigned bytes, since a plain char of 0x80 or more could be sign-extended and spoil
  // the shifts. The bytes 00 00 00 15 (hex) give 21. The caller must leave four bytes from at
  // onwards.
  const auto* word = reinterpret_cast<const uint8_t*>(bytes.data() + at);
  return uint32_t(word[0]) << 24 | uint32_t(word[1]) << 16 | uint32_t(word[2]) << 8 | word[3];
}

// Small HFS Plus volumes filled from folders, and the check that a step changed nothing but
// some of the header's Finder words, in both headers, the volume still passing fsck.hfsplus.
class HeaderWords : public testing::Test {
 protected:
  // The place of the alternate header is worked out from this size, so MakeImage has to create
  // images of exactly this length.
  static constexpr size_t kSize = 8u << 20;

  void SetUp() override {
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    BW_REQUIRE_LOOP_DEVICES();
    // The Sleuth Kit supplies the expected catalog IDs, so they do not come from the code under
    // test.
    if (!HaveProgram("fls")) GTEST_SKIP() << kSkipNeedsProgram << ": fls (The Sleuth Kit) is missing";
  }

  // A fresh image of the kind, filled from the folder when one is given.
  std::string MakeImage(VolumeKind kind, const std::string* tree) {
    const std::string image = mDir / "volume.img";
    // The same path serves each image of a test, so the earlier one is removed to keep its
    // contents out of the new one.
    fs::remove(image);
    VolumeSpec spec;
    spec.kind = kind;
    spec.sizeBytes = kSize;
    MakeVolume(image, spec);
    if (tree) {
      const CommandResult filled = RunHfsFixture({"populate", image, *tree});
      // A non-fatal check, because ASSERT_EQ can be used only in functions that return void.
      EXPECT_EQ(filled.exitCode, 0) << filled.err;
    }
    return image;
  }

  // finderInfo[first ...] hold the words (big-endian) in the primary header (sector 2) and
  // the alternate one (the second-to-last sector), and no other byte changed.
  void ExpectOnlyFinderWords(const std::string& before, const std::string& after, size_t first,
                             const std::vector<uint32_t>& words, const std::string& device) {
    ASSERT_EQ(after.size(), before.size());
    // The header starts 1024 bytes in, finderInfo lies 80 bytes into it, and each word takes 4
    // bytes. For word 2 that gives 1024 + 80 + 8 = 1112, and 8388608 - 1024 + 88 = 8387672 in the
    // alternate header.
    const size_t primary = 1024 + 80 + 4 * first, alternate = kSize - 1024 + 80 + 4 * first;
    const size_t length = 4 * words.size();
    for (size_t at : {primary, alternate}) {
      for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(BigEndianWord(after, at + 4 * i), words[i]) << at;
    }
    // Each changed range must lie wholly inside one of the two windows; a range that runs over an
    // edge fails even if it touches the right words.
    for (const auto& [from, to] : DifferingRanges(before, after)) {
      EXPECT_TRUE((from >= primary && to <= primary + length) || (from >= alternate && to <= alternate + length))
          << "bytes " << from << ".." << to << " changed";
    }
    if (HaveProgram("fsck.hfsplus")) {
      // With -f the check runs even on a volume marked clean, and with -n it repairs nothing, so
      // it cannot mask damage.
      const CommandResult checked = RunCommand({"fsck.hfsplus", "-fn", device});
      EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    }
  }

  TempDir mDir;
};

TEST_F(HeaderWords, OpenFolderIsTheApplicationsFolder) {
  const std::string tree = mDir / "tree";
  fs::create_directories(tree + "/Applications/Utilities");
  fs::create_directories(tree + "/System/Library");
  WriteFileBytes(tree + "/Applications/Utilities/Tool", "tool");
  const std::string bare = mDir / "bare";
  fs::create_directories(bare + "/Library");
  // Classic HFS reports success although nothing is written, while an HFS Plus volume without the
  // folder reports that the record was not found.
  const struct {
    const char* what;
    VolumeKind kind;
    const std::string* contents;
    int32_t expected;
  } cases[] = {
      {"HFS Plus", VolumeKind::Plain, &tree, 0},
      {"HFSX", VolumeKind::CaseSensitive, &tree, 0},
      {"no Applications folder", VolumeKind::Plain, &bare, kBTRecordNotFoundErr},
      {"classic HFS", VolumeKind::ClassicHFS, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = MakeImage(c.kind, c.contents);
    const std::string before = ReadFileBytes(image);
    uint32_t folderID = 0;
    {
      // The inner scope detaches the loop device before the image file is read back.
      LoopDevice device(image);
      ASSERT_EQ(WriteOpenFolderToApplications(device.Name().c_str(), &folderID), c.expected);
    }
    if (c.contents != &tree) {
      // Compared inside EXPECT_TRUE so that a failure does not print two 8 MB strings.
      EXPECT_TRUE(ReadFileBytes(image) == before) << "nothing is written";
      continue;
    }
    LoopDevice device(image);
    EXPECT_EQ(folderID, SleuthKitID(device.Path(), "Applications"));
    // The open folder is word 2 of finderInfo, the third one; words 0 and 1 belong to the blessing
    // tested below.
    ExpectOnlyFinderWords(before, ReadFileBytes(image), 2, {folderID}, device.Path());
  }
}

// Blessing writes two neighbouring words, the system folder's ID and then the boot file's. Both
// are looked up by fls and must appear in the two headers.
TEST_F(HeaderWords, BlessingNamesTheSystemFolderAndItsBootFile) {
  const std::string tree = mDir / "tree";
  fs::create_directories(tree + "/System/Library/CoreServices");
  fs::create_directories(tree + "/Applications");
  WriteFileBytes(tree + "/System/Library/CoreServices/boot.efi", "efi");
  std::string image = MakeImage(VolumeKind::Plain, &tree);
  std::string before = ReadFileBytes(image);
  {
    LoopDevice device(image);
    ASSERT_EQ(BlessRecoveryVolume(device.Name().c_str()), 0);
  }
  {
    LoopDevice device(image);
    const uint32_t folder = SleuthKitID(device.Path(), "System/Library/CoreServices");
    const uint32_t bootFile = SleuthKitID(device.Path(), "System/Library/CoreServices/boot.efi");
    // SleuthKitID gives 0 for a path it cannot find, and comparing with that could pass on a
    // header whose words were left at zero.
    ASSERT_NE(folder, 0u);
    ASSERT_NE(bootFile, 0u);
    ExpectOnlyFinderWords(before, ReadFileBytes(image), 0, {folder, bootFile}, device.Path());
  }

  // Without the boot file nothing is written.
  fs::remove(tree + "/System/Library/CoreServices/boot.efi");
  image = MakeImage(VolumeKind::Plain, &tree);
  before = ReadFileBytes(image);
  {
    LoopDevice device(image);
    // The folder is there but its boot file is not. The step must find both before it writes, or a
    // volume would be left half blessed.
    EXPECT_EQ(BlessRecoveryVolume(device.Name().c_str()), 2);
  }
  EXPECT_TRUE(ReadFileBytes(image) == before);
}

}  // namespace
}  // namespace bwtest
