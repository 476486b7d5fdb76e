// The whole tool as a child process (its test build, which takes the program table from
// BW_TEST_FLASHTOOL_PROGRAMS) on loop devices: the refusals that come before any disk is
// touched, and golden runs through the copy methods, the customisation and the erase after an
// error, with an ext4 volume standing in for the HFS Plus destination this kernel cannot write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DestinationHold.h"
#include "DiskArbitration.h"
#include "DiskTestSupport.h"
#include "FakePrograms.h"
#include "HfsFixtureTool.h"
#include "KernelFileSystems.h"
#include "LoopDevice.h"
#include "MediaProbe.h"
#include "RecoverySignature.h"
#include "RecoveryVolumeMark.h"
#include "SizedFolder.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

namespace fs = std::filesystem;

constexpr char kTableVariable[] = "BW_TEST_FLASHTOOL_PROGRAMS";
// The exit code of a run whose destination the kernel refuses to mount: EINVAL from the mount.
constexpr int kMountRefusedExit = 22;

// Sets the table variable for the children started while it lives.
class TableScope {
 public:
  explicit TableScope(const std::string& path) { setenv(kTableVariable, path.c_str(), 1); }
  ~TableScope() { unsetenv(kTableVariable); }
};

// The table file for a run: the given entries plus the settings entries.
std::string WriteTable(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string text;
  for (const auto& [name, path] : entries) text += name + " " + path + "\n";
  const std::string path = dir / "run.table";
  WriteFileBytes(path, text);
  return path;
}

CommandResult RunTool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {BW_TEST_FLASHWRIGHT};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return RunCommand(argv, {}, 600);
}

std::string NonLoopDisk() {
  for (const char* name : {"vda", "sda", "nvme0n1", "xvda"}) {
    struct stat st {};
    if (stat((std::string("/dev/") + name).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return name;
  }
  return {};
}

void MakeExt4(const std::string& image, const std::string& label) {
  CreateSparseFile(image, 24ull << 20);
  const CommandResult made = RunCommand({"mkfs.ext4", "-q", "-F", "-L", label, image});
  ASSERT_EQ(made.exitCode, 0) << made.err;
}

TEST(Flashwright, RefusesBeforeTouchingAnyDisk) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  BW_REQUIRE_LOOP_DEVICES();
  if (!HaveProgram("mkfs.ext4")) GTEST_SKIP() << kSkipNeedsProgram << ": mkfs.ext4 is missing";
  RuntimeDirScope runtime;
  FakePrograms fakes;
  TempDir dir;
  const std::string hfsImage = dir / "hfs.img";
  VolumeSpec spec;
  spec.sizeBytes = 8ull << 20;
  MakeVolume(hfsImage, spec);
  const std::string extImage = dir / "ext.img";
  MakeExt4(extImage, "Data");
  const std::string sourceImage = dir / "source.img";
  MakeVolume(sourceImage, spec);
  LoopDevice hfs(hfsImage);
  LoopDevice ext(extImage);
  LoopDevice source(sourceImage);
  const std::string before = ReadFileBytes(hfsImage);
  const std::string extBefore = ReadFileBytes(extImage);

  const std::string eraser = fakes.Fake("mkfs.hfsplus", {});
  const std::string copier = fakes.Fake("cp", {});
  const std::string comparer = fakes.Fake("diff", {});
  const std::string restorer = fakes.Fake("asr", {});
  const std::vector<std::pair<std::string, std::string>> all = {
      {"mkfs.hfsplus", eraser}, {"cp", copier}, {"diff", comparer}, {"asr", restorer}};
  const std::vector<std::pair<std::string, std::string>> noEraser = {{"cp", copier}, {"diff", comparer}};
  std::vector<std::pair<std::string, std::string>> withStandIn = all;
  withStandIn.emplace_back("standin-destination", ext.Path());

  const std::string h = hfs.Name();
  const std::string s = source.Name();
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> table;
    int expected;
    const LoopDevice* held = nullptr;  // held open exclusively by another program during the run
  };
  std::vector<Case> cases = {
      {"four arguments", {h, s, "/i", "/a"}, all, 22},
      {"an empty argument 2", {h, "", "/i", "/a", "/r", ""}, all, 22},
      {"a 128-byte name", {std::string(128, 'l'), s, "/i", "/a", "/r", ""}, all, 22},
      {"a path longer than its field", {h, s, "/" + std::string(2047, 'p'), "/a", "/r", ""}, all, 22},
      {"the destination is the source", {s, s, "/i", "/a", "/r", ""}, all, 22},
      {"an ext4 destination", {ext.Name(), s, "/i", "/a", "/r", ""}, all, 22},
      {"no eraser in the table", {h, s, "/i", "/a", "/r", ""}, noEraser, 19},
      {"a stand-in destination another program holds", {ext.Name(), s, "/i", "/a", "/r", ""}, withStandIn, 22, &ext},
  };
  if (const std::string disk = NonLoopDisk(); !disk.empty())
    cases.push_back({"a disk inside the machine", {disk, s, "/i", "/a", "/r", ""}, all, 22});

  for (const Case& c : cases) {
    TableScope table(WriteTable(dir, c.table));
    const int held = c.held ? open(c.held->Path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC) : -1;
    if (c.held) {
      ASSERT_GE(held, 0) << c.what;
    }
    const CommandResult run = RunTool(c.arguments);
    if (held >= 0) close(held);
    if (c.held) {
      EXPECT_NE(run.err.find("in use by another program"), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.exitCode, c.expected) << c.what << "\n" << run.err;
    EXPECT_EQ(run.out, "") << c.what;
  }
  // A volume of the running system's folders is never a destination: the HFS Plus one mounted
  // at /srv in a mount namespace of the tool's own.
  if (HaveProgram("unshare") && fs::is_directory("/srv")) {
    std::vector<std::pair<std::string, std::string>> standIn = all;
    standIn.emplace_back("standin-destination", ext.Path());
    TableScope table(WriteTable(dir, standIn));
    const CommandResult run =
        RunCommand({"unshare", "-m", "sh", "-c", "mount -o ro,noload -t ext4 \"$1\" /srv && exec \"$2\" \"$3\" \"$4\" /i /a /r \"\"",
                    "sh", ext.Path(), BW_TEST_FLASHWRIGHT, ext.Name(), s});
    EXPECT_EQ(run.exitCode, 22) << run.err;
    EXPECT_EQ(run.out, "");
  }
  for (const char* program : {"mkfs.hfsplus", "cp", "diff", "asr"})
    EXPECT_TRUE(fakes.Runs(program).empty()) << program << " was run";
  EXPECT_TRUE(ReadFileBytes(hfsImage) == before) << "the destination changed";
  EXPECT_TRUE(ReadFileBytes(extImage) == extBefore) << "the ext4 volume changed";
}


// The hold: while it is taken and not lent, neither another hold, nor an exclusive open, nor a
// kernel mount gets the device; a mounted device is held by its lock alone.
TEST(Flashwright, TheDestinationHoldKeepsOthersOut) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  BW_REQUIRE_LOOP_DEVICES();
  if (!HaveProgram("mkfs.ext4")) GTEST_SKIP() << kSkipNeedsProgram << ": mkfs.ext4 is missing";
  RuntimeDirScope runtime;
  TempDir dir;
  const std::string image = dir / "ext.img";
  MakeExt4(image, "Held");
  LoopDevice loop(image);
  const std::string name = loop.Name();
  struct UnmountAtEnd {
    std::string name;
    ~UnmountAtEnd() {
      std::vector<MountTableEntry> mounts;
      if (FindDeviceMounts(name.c_str(), &mounts) == 0)
        for (const MountTableEntry& mount : mounts) UnmountMountPoint(mount.target, true);
    }
  } unmount{name};
  auto exclusiveOpenWorks = [&]() {
    const int fd = open(loop.Path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd >= 0;
  };

  DestinationHold hold;
  ASSERT_EQ(hold.Take(name.c_str()), 0);
  EXPECT_TRUE(hold.Claimed());
  EXPECT_FALSE(exclusiveOpenWorks());
  DestinationHold second;
  EXPECT_EQ(second.Take(name.c_str()), EBUSY);
  std::string mountPoint;
  EXPECT_EQ(MountDeviceVolume(name.c_str(), &mountPoint), EBUSY);

  {
    LentDestination lent(&hold);
    EXPECT_TRUE(exclusiveOpenWorks()) << "a lent hold lets the tool's own steps claim the device";
    EXPECT_EQ(second.Take(name.c_str()), EBUSY) << "the lock stays while the device is lent";
  }
  EXPECT_TRUE(hold.Claimed());
  EXPECT_FALSE(exclusiveOpenWorks());

  // Mounted while lent: the mount holds the device, the lock keeps another run out.
  {
    LentDestination lent(&hold);
    ASSERT_EQ(MountDeviceVolume(name.c_str(), &mountPoint), 0);
  }
  EXPECT_FALSE(hold.Claimed());
  EXPECT_EQ(second.Take(name.c_str()), EBUSY);
  hold.Release();
  EXPECT_EQ(second.Take(name.c_str()), 0) << "a mounted device is taken by its lock";
  EXPECT_FALSE(second.Claimed());
  second.Release();
  EXPECT_EQ(hold.Take("../loop0"), EINVAL);
}

// A destination whose volume will not mount ends the run with the mount's code before any
// copy: no line, no program run, no erase.
TEST(Flashwright, ADestinationThatWillNotMountIsLeftAsItWas) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  BW_REQUIRE_LOOP_DEVICES();
  if (!HaveProgram("mkfs.ext4")) GTEST_SKIP() << kSkipNeedsProgram << ": mkfs.ext4 is missing";
  RuntimeDirScope runtime;
  FakePrograms fakes;
  TempDir dir;
  // An ext4 stand-in that claims more blocks than its device has: found, but refused by the kernel.
  const std::string image = dir / "short.img";
  MakeExt4(image, "Short");
  fs::resize_file(image, 16ull << 20);
  const std::string sourceImage = dir / "source.img";
  VolumeSpec spec;
  spec.sizeBytes = 8ull << 20;
  MakeVolume(sourceImage, spec);
  LoopDevice destination(image);
  LoopDevice source(sourceImage);
  const std::string before = ReadFileBytes(image);
  TableScope table(WriteTable(dir, {{"asr", fakes.Fake("asr", {"exit 0"})},
                                    {"mkfs.hfsplus", fakes.Fake("mkfs.hfsplus", {})},
                                    {"cp", fakes.Fake("cp", {})},
                                    {"diff", fakes.Fake("diff", {})},
                                    {"standin-destination", destination.Path()}}));
  const CommandResult run = RunTool({destination.Name(), source.Name(), "/i", "/a", "/r", ""});
  EXPECT_EQ(run.exitCode, kMountRefusedExit) << run.err;
  EXPECT_EQ(run.out, "");
  for (const char* program : {"mkfs.hfsplus", "cp", "diff", "asr"})
    EXPECT_TRUE(fakes.Runs(program).empty()) << program << " was run";
  std::vector<MountTableEntry> mounts;
  ASSERT_EQ(FindDeviceMounts(destination.Name().c_str(), &mounts), 0);
  EXPECT_TRUE(mounts.empty());
  EXPECT_TRUE(ReadFileBytes(image) == before) << "the destination changed";
}

// The recovery system: what the customisation reads and writes on it, a few other files and a
// link. The file count is what the system's volume header gives ("ditto start <n>").
void MakeRecoverySystem(const std::string& root) {
  const std::string utilities = root + "/System/Installation/CDIS/OS X Utilities.app/Contents/Resources";
  fs::create_directories(root + "/System/Library/CoreServices");
  fs::create_directories(root + "/Applications/Utilities");
  fs::create_directories(root + "/Library/Preferences/SystemConfiguration");
  fs::create_directories(utilities + "/Japanese.lproj");
  WriteFileBytes(utilities + "/Utilities.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Buttons</key>"
                 "<array><dict><key>TitleKey</key><string>Disk Tool</string></dict></array></dict></plist>\n");
  WriteFileBytes(utilities + "/Japanese.lproj/Localizable.strings", "\"Disk Tool\" = \"Disk\";\n");
  WriteFileBytes(root + "/System/Library/CoreServices/boot.efi", std::string(3000, 'e'));
  WriteFileBytes(root + "/mach_kernel", std::string(70000, 'k'));
  fs::create_symlink("System/Library/CoreServices", root + "/CoreServices");
}

// The application installed: the preview extension's folders and files and its program.
void MakeApplication(const std::string& app) {
  const std::string kext = app + "/Contents/PlugIns/BrindlewickPreview.kext/Contents";
  for (const char* folder : {"/MacOS", "/Resources/English.lproj", "/_CodeSignature"})
    fs::create_directories(kext + folder);
  for (const char* file : {"/Info.plist", "/MacOS/BrindlewickPreview", "/Resources/Preview.icns",
                           "/Resources/English.lproj/InfoPlist.strings", "/_CodeSignature/CodeDirectory",
                           "/_CodeSignature/CodeRequirements", "/_CodeSignature/CodeResources",
                           "/_CodeSignature/CodeSignature"})
    WriteFileBytes(kext + file, file);
  fs::create_directories(app + "/Contents/MacOS");
  WriteFileBytes(app + "/Contents/MacOS/Brindlewick", "program");
}

void MakeMaker(const std::string& maker) {
  const std::string resources = maker + "/Contents/Resources";
  fs::create_directories(maker + "/Contents/MacOS");
  fs::create_directories(resources + "/Japanese.lproj");
  WriteFileBytes(resources + "/VolumeIcon.icns", "icns volume");
  WriteFileBytes(resources + "/Volume Name Icon", "name icon");
  WriteFileBytes(resources + "/GlobalPreferences.plist", "<plist/>");
  WriteFileBytes(resources + "/com.apple.PowerManagement.plist", "<plist/>");
  WriteFileBytes(resources + "/Japanese.lproj/ToolLocalizable.strings", "\"Zarvex Brindlewick\" = \"B\";\n");
}

// Unmounts whatever is still mounted from the device when the test ends, also on failure.
struct UnmountAtEnd {
  std::string name;
  ~UnmountAtEnd() {
    std::vector<MountTableEntry> mounts;
    if (FindDeviceMounts(name.c_str(), &mounts) == 0)
      for (const MountTableEntry& mount : mounts) UnmountMountPoint(mount.target, true);
  }
};

// The output without its "ditto progress" lines: how many the tree copy writes depends on how
// long it takes, but they come only while it copies, between "ditto start" and "ditto end". One
// anywhere else stays in the text (as "ditto progress outside the copy") to fail the comparison.
std::string WithoutDittoProgress(const std::string& text) {
  std::string kept;
  bool copying = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    if (line.rfind("ditto start ", 0) == 0) copying = true;
    if (line == "ditto end\n") copying = false;
    if (line != "ditto progress\n")
      kept += line;
    else if (!copying)
      kept += "ditto progress outside the copy\n";
    start = end;
  }
  return kept;
}

constexpr char kAsrLines[] = "XSTA\tsetup\nXSTA\trestore\nPINF\t100\nXSTA\tverify\nXSTA\tfinish\n";
// An ext4 label holds 16 bytes: the stand-in never carries the recovery volume's whole name, so
// every run on it asks for the rename (which only an HFS Plus volume takes; the build goes on).
// A volume that already has the name is left without the line on HFS Plus (below).
constexpr char kRenameLine[] = "Changing volume name to Brindlewick Recovery\n";
constexpr char kCustomisationLines[] =
    "Adopting volume\n"
    "Copying custom icon to thumb volume\n"
    "Copying custom volume icon file\n"
    "Setting custom volume icon flag\n"
    "Copying old style custom volume icon file\n"
    "Blessing thumb volume\n"
    "Copying Brindlewick\n"
    "Comparing Brindlewick copy for errors\n"
    "Updating Brindlewick for running at new location\n"
    "Copying global preferences to RHD\n"
    "Copying PowerManagement\n";

TEST(Flashwright, GoldenRunsOnAStandInDestination) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  BW_REQUIRE_LOOP_DEVICES();
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << kSkipNeedsFuse << ": /dev/fuse cannot be opened";
  if (!HaveProgram("mkfs.ext4")) GTEST_SKIP() << kSkipNeedsProgram << ": mkfs.ext4 is missing";
  RuntimeDirScope runtime;
  TempDir dir;
  // The recovery sources: HFS Plus volumes holding the system's image, itself an HFS Plus
  // volume; the second system has 450 files and links to verify.
  const std::string system = dir / "system";
  MakeRecoverySystem(system);
  const std::string manySystem = dir / "system-many";
  MakeRecoverySystem(manySystem);
  fs::create_directories(manySystem + "/many");
  for (int i = 0; i < 445; ++i) WriteFileBytes(manySystem + "/many/f" + std::to_string(i), std::to_string(i));
  auto makeSource = [&](const std::string& systemTree, const std::string& name) {
    const std::string sourceTree = dir / (name + "-tree");
    fs::create_directories(sourceTree);
    VolumeSpec imageSpec;
    imageSpec.sizeBytes = 8ull << 20;
    MakeVolume(sourceTree + "/BaseSystem.img", imageSpec);
    CommandResult filled = RunHfsFixture({"populate", sourceTree + "/BaseSystem.img", systemTree});
    EXPECT_EQ(filled.exitCode, 0) << filled.err;
    const std::string sourceImage = dir / (name + ".img");
    VolumeSpec sourceSpec;
    sourceSpec.sizeBytes = 16ull << 20;
    sourceSpec.name = "Recovery HD";
    MakeVolume(sourceImage, sourceSpec);
    filled = RunHfsFixture({"populate", sourceImage, sourceTree});
    EXPECT_EQ(filled.exitCode, 0) << filled.err;
    return sourceImage;
  };
  const std::string sourceTree = dir / "source-tree";
  LoopDevice source(makeSource(system, "source"));
  LoopDevice manySource(makeSource(manySystem, "many"));
  const std::string emptySystem = dir / "system-empty";
  fs::create_directories(emptySystem);
  LoopDevice emptySource(makeSource(emptySystem, "empty"));
  ASSERT_FALSE(HasFailure());
  EXPECT_FALSE(HasRecoveryVolumeMark(system));
  UnmountAtEnd sourceMounts{source.Name()};
  UnmountAtEnd manySourceMounts{manySource.Name()};
  UnmountAtEnd emptySourceMounts{emptySource.Name()};

  const std::string application = dir / "Brindlewick.app";
  MakeApplication(application);
  const std::string maker = dir / "Maker.app";
  MakeMaker(maker);
  // The count the mounted image gives for "ditto start": its used inodes, one per item.
  auto countItems = [](const std::string& tree) {
    size_t items = 0;
    for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) ++items;
    return std::to_string(items);
  };
  const std::string files = countItems(system);
  const std::string manyFiles = countItems(manySystem);
  const std::string description = " made by the test";

  struct Case {
    const char* what;
    std::vector<std::string> asrScript;
    const char* label;  // the stand-in's label before the run
    bool withMaker;
    const char* image;  // argument 3
    std::string expected;
    int code;
    const LoopDevice* recoverySource = nullptr;  // the first source when null
    const char* fault = nullptr;  // shell lines run on the tree copy's root ($1) before it is verified
    // A tmpfs of this size as the image method's temporary root (its free space exactly);
    // the test's folder when null.
    const char* temporaryRootSize = nullptr;
  };
  const std::string dittoLines = "ditto start " + files + "\nditto end\nverification start " + files +
                                 "\nverification end\n";
  const bool roomForImageMethod = fs::space(dir.Path()).available > (6ull << 30);
  const std::string imageMethodLines = roomForImageMethod ? "CJRCR start\nCJRCR EXIT 19\n" : "CJRCR EXIT 28\n";
  const std::string faultLines = "Restore failed\n" + imageMethodLines + "ditto start " + files +
                                 "\nditto end\nverification start " + files + "\nverification error\nError So Erasing\n";
  const Case cases[] = {
      {"the block restore copies", {"out XSTA\tsetup", "out XSTA\trestore", "out PINF\t100", "out XSTA\tverify",
                                    "out XSTA\tfinish"}, "Untitled", true, "/BaseSystem.img",
       kAsrLines + std::string(kRenameLine) + kCustomisationLines, 0},
      {"the tree copy after both image methods failed", {"out Restore failed", "exit 5"}, "Old", true,
       "/BaseSystem.img", "Restore failed\n" + imageMethodLines + dittoLines + kRenameLine + kCustomisationLines, 0},
      {"no image where argument 3 says", {"out Restore failed", "exit 5"}, "Old", true, "/Missing.img",
       "Restore failed\n" + imageMethodLines + "Error So Erasing\n", 2},
      {"no maker bundle", {"exit 0"}, "Old", false, "/BaseSystem.img", "Error So Erasing\n", 893 & 0xFF},
      {"450 files and links verified", {"out Restore failed", "exit 5"}, "Old", true, "/BaseSystem.img",
       "Restore failed\n" + imageMethodLines + "ditto start " + manyFiles + "\nditto end\nverification start " +
           manyFiles + "\nverification progress 200\nverification progress 400\nverification end\n" + kRenameLine +
           kCustomisationLines,
       0, &manySource},
      // The volume gives no file count: the usual system's is shown. The copy holds no
      // Applications folder for the application, whose copy then fails.
      {"an empty system", {"out Restore failed", "exit 5"}, "Old", true, "/BaseSystem.img",
       "Restore failed\n" + imageMethodLines +
           "ditto start 40800\nditto end\nverification start 40800\nverification end\n" + kRenameLine +
           std::string(kCustomisationLines).substr(0, std::string(kCustomisationLines).find("Comparing")) +
           "Error So Erasing\n",
       1, &emptySource},
      {"a file cut short in the copy", {"out Restore failed", "exit 5"}, "Old", true, "/BaseSystem.img",
       faultLines, 888 & 0xFF, nullptr, "truncate -s 1000 \"$1/mach_kernel\""},
      {"a file's owner changed in the copy", {"out Restore failed", "exit 5"}, "Old", true, "/BaseSystem.img",
       faultLines, 889 & 0xFF, nullptr, "chown 1 \"$1/mach_kernel\""},
      {"a link's target changed in the copy", {"out Restore failed", "exit 5"}, "Old", true, "/BaseSystem.img",
       faultLines, 892 & 0xFF, nullptr, "ln -sfn System/Library/CoreServicez \"$1/CoreServices\""},
      // 6 GiB free is not enough for the image method: its exit line alone, then the tree copy.
      {"6 GiB free exactly for the image method", {"out Restore failed", "exit 5"}, "Old", true, "/BaseSystem.img",
       "Restore failed\nCJRCR EXIT 28\n" + dittoLines + kRenameLine + kCustomisationLines, 0, nullptr, nullptr, "6g"},
      // With room it starts and stops where no program converts the image.
      {"room for the image method", {"out Restore failed", "exit 5"}, "Old", true, "/BaseSystem.img",
       "Restore failed\nCJRCR start\nCJRCR EXIT 19\n" + dittoLines + kRenameLine + kCustomisationLines, 0, nullptr,
       nullptr, "7g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePrograms fakes;
    const std::string restorer = fakes.Fake("asr", c.asrScript);
    const std::string eraser = fakes.Dir() / "erase-as-ext4";
    WriteFileBytes(eraser, "#!/bin/sh\necho \"$2\" >> \"$0.log\"\nexec mkfs.ext4 -q -F -L \"$2\" \"$3\"\n");
    fs::permissions(eraser, fs::perms::owner_all);
    // The stand-in comes filled as a block restore would leave it.
    const std::string destinationImage = fakes.Dir() / "destination.img";
    CreateSparseFile(destinationImage, 24ull << 20);
    const CommandResult made =
        RunCommand({"mkfs.ext4", "-q", "-F", "-d", system, "-L", c.label, destinationImage});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    LoopDevice destination(destinationImage);
    UnmountAtEnd destinationMounts{destination.Name()};
    std::optional<SizedFolder> temporaryRoot;
    if (c.temporaryRootSize) {
      temporaryRoot.emplace(fakes.Dir() / "tmp", c.temporaryRootSize);
      ASSERT_TRUE(temporaryRoot->Mounted()) << "a tmpfs cannot be mounted";
    }
    const std::string makerExecutable =
        c.withMaker ? maker + "/Contents/MacOS/Flashwright" : std::string("/nowhere/Maker.app/Contents/MacOS/Flashwright");
    const std::string temporaryRootPath = temporaryRoot ? temporaryRoot->Path() : dir.Path();
    std::vector<std::pair<std::string, std::string>> entries = {{"asr", restorer},
                                                                {"mkfs.hfsplus", eraser},
                                                                {"cp", "/usr/bin/cp"},
                                                                {"diff", "/usr/bin/diff"},
                                                                {"maker-executable", makerExecutable},
                                                                {"temporary-root", temporaryRootPath},
                                                                {"standin-destination", destination.Path()}};
    if (c.fault) {
      const std::string fault = fakes.Dir() / "fault";
      WriteFileBytes(fault, std::string("#!/bin/sh\n") + c.fault + "\n");
      fs::permissions(fault, fs::perms::owner_all);
      entries.emplace_back("after-ditto-copy", fault);
    }
    TableScope table(WriteTable(fakes.Dir(), entries));
    const LoopDevice& recoverySource = c.recoverySource ? *c.recoverySource : source;
    const CommandResult run = RunTool({destination.Name(), recoverySource.Name(), c.image, application,
                                       maker + "/Contents/Resources", description});
    EXPECT_EQ(WithoutDittoProgress(run.out), c.expected) << run.err;
    EXPECT_EQ(run.exitCode, c.code) << run.err;

    // Every run leaves the destination mounted and signed; a failed one erased as "Empty Disk".
    std::vector<MountTableEntry> mounts;
    ASSERT_EQ(FindDeviceMounts(destination.Name().c_str(), &mounts), 0);
    ASSERT_EQ(mounts.size(), 1u);
    const std::string root = mounts[0].target;
    EXPECT_TRUE(HasRecoveryVolumeMark(root));
    const std::string signature = ReadFileBytes(root + "/" + kRecoverySignatureName);
    EXPECT_EQ(signature.substr(signature.size() - description.size()), description);
    MediaProbeResult probe;
    ASSERT_EQ(ProbeMedia(destination.Name().c_str(), &probe), 0);
    if (c.code == 0) {
      EXPECT_EQ(ReadFileBytes(root + "/Applications/Brindlewick.app/Contents/MacOS/Brindlewick"), "program");
      EXPECT_TRUE(fs::exists(root + "/Library/Preferences/SystemConfiguration/com.apple.PowerManagement.plist"));
      EXPECT_EQ(ReadFileBytes(root + "/mach_kernel"), ReadFileBytes(system + "/mach_kernel"));
    } else {
      EXPECT_EQ(probe.label, "Empty Disk");
      const std::string erases = ReadFileBytes(eraser + ".log");
      EXPECT_TRUE(erases.ends_with("Empty Disk\n")) << erases;
      EXPECT_EQ(fakes.Runs("asr").empty(), !c.withMaker) << "a copy is tried only with the maker's bundle";
    }
    EXPECT_TRUE(fs::is_directory(sourceTree)) << "";
    std::vector<MountTableEntry> sourceLeft;
    ASSERT_EQ(FindDeviceMounts(recoverySource.Name().c_str(), &sourceLeft), 0);
    EXPECT_TRUE(sourceLeft.empty()) << "the recovery source is unmounted after the copy";
    for (const MountTableEntry& mount : mounts) UnmountMountPoint(mount.target, true);
  }
}

// The whole build on a real HFS Plus destination: where the kernel can write HFS Plus, the block
// restore copies the image and the volume is renamed (unless the image's volume already has the
// recovery name: then no rename line) and customised; where it cannot, the tool ends with 19
// before it touches a disk.
TEST(Flashwright, BuildsARecoveryVolumeOnHFSPlusByBlockRestore) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  BW_REQUIRE_LOOP_DEVICES();
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << kSkipNeedsFuse << ": /dev/fuse cannot be opened";
  RuntimeDirScope runtime;
  TempDir dir;
  const std::string system = dir / "system";
  MakeRecoverySystem(system);
  const std::string application = dir / "Brindlewick.app";
  MakeApplication(application);
  const std::string maker = dir / "Maker.app";
  MakeMaker(maker);

  struct Case {
    const char* what;
    const char* imageVolumeName;  // the name the restored volume comes with
    std::string expectedTail;
  };
  const Case cases[] = {
      {"an image of another name", "Install System", std::string(kRenameLine) + kCustomisationLines},
      {"an image already named for the recovery volume", "Brindlewick Recovery", kCustomisationLines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir caseDir;
    const std::string sourceTree = caseDir / "source-tree";
    fs::create_directories(sourceTree);
    VolumeSpec imageSpec;
    imageSpec.sizeBytes = 8ull << 20;
    imageSpec.name = c.imageVolumeName;
    MakeVolume(sourceTree + "/BaseSystem.img", imageSpec);
    ASSERT_EQ(RunHfsFixture({"populate", sourceTree + "/BaseSystem.img", system}).exitCode, 0);
    const std::string sourceImage = caseDir / "source.img";
    VolumeSpec sourceSpec;
    sourceSpec.sizeBytes = 16ull << 20;
    MakeVolume(sourceImage, sourceSpec);
    ASSERT_EQ(RunHfsFixture({"populate", sourceImage, sourceTree}).exitCode, 0);
    const std::string destinationImage = caseDir / "destination.img";
    VolumeSpec destinationSpec;
    destinationSpec.sizeBytes = 24ull << 20;
    destinationSpec.name = "Stick";
    MakeVolume(destinationImage, destinationSpec);
    LoopDevice source(sourceImage);
    LoopDevice destination(destinationImage);
    UnmountAtEnd sourceMounts{source.Name()};
    UnmountAtEnd destinationMounts{destination.Name()};
    TableScope table(WriteTable(caseDir, {{"asr", BW_RESTORE_PROGRAM},
                                          {"mkfs.hfsplus", "/usr/sbin/mkfs.hfsplus"},
                                          {"cp", "/usr/bin/cp"},
                                          {"diff", "/usr/bin/diff"},
                                          {"maker-executable", maker + "/Contents/MacOS/Flashwright"},
                                          {"temporary-root", caseDir.Path()}}));
    const std::string before = ReadFileBytes(destinationImage);
    const CommandResult run = RunTool({destination.Name(), source.Name(), "/BaseSystem.img", application,
                                       maker + "/Contents/Resources", " test"});
    if (!KernelHasFileSystem("hfsplus")) {
      EXPECT_EQ(run.exitCode, 19) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(ReadFileBytes(destinationImage) == before) << "the destination changed";
      continue;
    }
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // The restore's own lines, then the tail: with or without the rename line.
    EXPECT_EQ(run.out.rfind("XSTA\tsetup\n", 0), 0u) << run.out;
    EXPECT_TRUE(run.out.ends_with(c.expectedTail)) << run.out;
    EXPECT_EQ(run.out.find(kRenameLine) != std::string::npos, c.expectedTail.starts_with(kRenameLine)) << run.out;
    std::vector<MountTableEntry> mounts;
    ASSERT_EQ(FindDeviceMounts(destination.Name().c_str(), &mounts), 0);
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_TRUE(HasRecoveryVolumeMark(mounts[0].target));
    EXPECT_EQ(ReadFileBytes(mounts[0].target + "/Applications/Brindlewick.app/Contents/MacOS/Brindlewick"),
              "program");
    for (const MountTableEntry& mount : mounts) UnmountMountPoint(mount.target, false);
    MediaProbeResult probe;
    ASSERT_EQ(ProbeMedia(destination.Name().c_str(), &probe), 0);
    EXPECT_EQ(probe.label, "Brindlewick Recovery");
    const CommandResult checked = RunCommand({"fsck.hfsplus", "-fn", destination.Path()});
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  }
}

}  // namespace
}  // namespace bwtest
