// Flash-drive and recovery-source candidates: the configuration file, connections read from a
// sysfs tree of the test's own, BaseSystem images in folders of sparse files, and the lists
// built from real loop devices (a mounted ext4 volume as destination, Recovery HD partitions
// of a GPT disk holding populated HFS Plus volumes as sources).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "HfsFixtureTool.h"
#include "LoopDevice.h"
#include "MediaCandidates.h"
#include "RecordingProgressView.h"
#include "RecoveryContext.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"

namespace {

namespace fs = std::filesystem;

// Checks the candidate lists in two stages. The first tests feed single functions with property
// lists, a made-up sysfs tree and sparse files, and need no devices; the later ones build the
// lists from loop devices holding real file systems. The lists take in the media of the whole
// machine, so those tests look only for the names of their own devices and ignore other entries.
// Plist supplies the XML frame that the more specific helpers fill with their keys.
std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

// Each argument is a whole XML element rather than a bare value, so that a case can put a string
// where an integer belongs, or an integer inside an array.
std::string ForePlist(const std::string& minimum, const std::string& maximum, const std::string& locations,
                      const std::string& types) {
  return Plist("<key>MinimumSize</key>" + minimum + "<key>MaximumSize</key>" + maximum +
               "<key>ConnectionLocations</key>" + locations + "<key>ConnectionTypes</key>" + types);
}

// The version is stored under both the user-visible key and the plain one, so the result is the
// same whichever of them is read.
std::string SystemVersionPlist(const std::string& version, const std::string& build) {
  return Plist("<key>ProductUserVisibleVersion</key><string>" + version +
               "</string><key>ProductVersion</key><string>" + version +
               "</string><key>ProductBuildVersion</key><string>" + build + "</string>\n");
}

// A configuration is taken whole or not at all: a size of 0 or below, an element of the wrong
// type, a missing list or unreadable text all give the one status 2. Only the first row is
// complete, and only there are the values checked.
TEST(ForeConfiguration, SizesAndConnectionListsOrStatusTwo) {
  const std::string usb = "<array><string>USB</string></array>";
  const std::string external = "<array><string>External</string><string>Virtual</string></array>";
  const struct {
    const char* name;
    std::string text;
    StatusCode status;
  } cases[] = {
      {"complete", ForePlist("<integer>1000</integer>", "<integer>64000000000</integer>", external, usb), 0},
      {"minimumZero", ForePlist("<integer>0</integer>", "<integer>64000000000</integer>", external, usb), 2},
      {"maximumZero", ForePlist("<integer>1000</integer>", "<integer>0</integer>", external, usb), 2},
      {"negative", ForePlist("<integer>-5</integer>", "<integer>64000000000</integer>", external, usb), 2},
      {"sizeAsString", ForePlist("<string>1000</string>", "<integer>6400</integer>", external, usb), 2},
      {"locationsNotArray", ForePlist("<integer>1</integer>", "<integer>2</integer>", "<string>USB</string>", usb), 2},
      {"typeNotString", ForePlist("<integer>1</integer>", "<integer>2</integer>", external,
                                  "<array><integer>3</integer></array>"), 2},
      {"missingTypes", Plist("<key>MinimumSize</key><integer>1</integer><key>MaximumSize</key><integer>2</integer>"
                             "<key>ConnectionLocations</key>" + external), 2},
      {"notADictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", 2},
      {"garbage", std::string("\x00\x01garbage", 9), 2},
      {"huge", std::string((1 << 20) + 10, ' '), 2},
  };
  for (const auto& c : cases) {
    bwtest::TempDir dir;
    bwtest::WriteFileBytes(dir / "Fore.plist", c.text);
    MakerConfiguration configuration;
    EXPECT_EQ(readConfigurationFile(dir / "Fore.plist", &configuration), c.status) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(configuration.minDestSize, 1000u);
      EXPECT_EQ(configuration.maxDestSize, 64000000000u);
      EXPECT_EQ(configuration.destLocations, (std::vector<std::string>{"External", "Virtual"}));
      EXPECT_EQ(configuration.destTypes, (std::vector<std::string>{"USB"}));
    }
  }
  // A file that does not exist gives the same status as a bad one.
  MakerConfiguration configuration;
  EXPECT_EQ(readConfigurationFile("/nonexistent/Fore.plist", &configuration), 2);
}

// The shipped configuration: USB drives outside the machine of about 8 GB to 256 GB.
TEST(ForeConfiguration, ShippedFileAdmitsExternalUSBDrives) {
  // Reads the configuration from the source tree, so a change to the shipped limits or connection
  // lists shows up here.
  MakerConfiguration c;
  ASSERT_EQ(readConfigurationFile(BW_MAKER_RESOURCES_SOURCE "/Fore.plist", &c), 0);
  EXPECT_TRUE(DestinationAdmitted(c, 8000000000ull, "External", "USB"));
  EXPECT_TRUE(DestinationAdmitted(c, 256060514304ull, "External", "USB"));
  EXPECT_FALSE(DestinationAdmitted(c, 4000000000ull, "External", "USB"));
  // 16 GB lies within the size limits, so this refusal and the next come from the connection
  // alone.
  EXPECT_FALSE(DestinationAdmitted(c, 16000000000ull, "Internal", "SATA"));
  EXPECT_FALSE(DestinationAdmitted(c, 16000000000ull, kVirtualConnection, kVirtualConnection));
}

// Both bounds belong to the range: 1000 and 2000 are admitted, 999 and 2001 are not. Location and
// type must each appear in their own list with the same case; "external" does not match
// "External".
TEST(DestinationRules, SizeBoundsInclusiveAndExactConnectionTexts) {
  MakerConfiguration c;
  c.minDestSize = 1000;
  c.maxDestSize = 2000;
  c.destLocations = {"External"};
  c.destTypes = {"USB", "Virtual"};
  const struct {
    uint64_t size;
    const char* location;
    const char* type;
    bool admitted;
  } cases[] = {
      {1000, "External", "USB", true},     {2000, "External", "USB", true},   {999, "External", "USB", false},
      {2001, "External", "USB", false},    {1500, "external", "USB", false},  {1500, "External", "usb", false},
      {1500, "Internal", "SATA", false},   {1500, "External", "Virtual", true},
  };
  for (const auto& k : cases)
    EXPECT_EQ(DestinationAdmitted(c, k.size, k.location, k.type), k.admitted) << k.size << k.location << k.type;
}

// A sysfs tree with the links the kernel makes: class/block/<name> -> ../../devices/.../<name>.
class SysfsTree {
 public:
  // devicePath stands for the chain of buses in front of the disk, which is what the connection is
  // derived from. The link is relative to class/block, so the tree works wherever the temporary
  // folder lies.
  void Disk(const std::string& name, const std::string& devicePath, const std::string& removable,
            const std::string& vendor = {}, const std::string& model = {}) {
    const std::string dir = mDir / ("devices/" + devicePath + "/block/" + name);
    fs::create_directories(dir + "/device");
    fs::create_directories(mDir / "class/block");
    bwtest::WriteFileBytes(dir + "/removable", removable + "\n");
    // Without a vendor or model the file is left out altogether, so the reader meets a missing
    // file and not an empty one.
    if (!vendor.empty()) bwtest::WriteFileBytes(dir + "/device/vendor", vendor + "\n");
    if (!model.empty()) bwtest::WriteFileBytes(dir + "/device/model", model + "\n");
    fs::create_symlink("../../devices/" + devicePath + "/block/" + name, mDir / ("class/block/" + name));
  }
  // A partition's folder lies inside its disk's folder and has no removable file of its own. The
  // reader has to go up to the disk for it, so the disk should be added with the same devicePath.
  void Partition(const std::string& disk, const std::string& devicePath, const std::string& name) {
    const std::string dir = mDir / ("devices/" + devicePath + "/block/" + disk + "/" + name);
    fs::create_directories(dir);
    bwtest::WriteFileBytes(dir + "/partition", "1\n");
    fs::create_symlink("../../devices/" + devicePath + "/block/" + disk + "/" + name, mDir / ("class/block/" + name));
  }
  const std::string& Root() const { return mDir.Path(); }

 private:
  bwtest::TempDir mDir;
};

// The type comes from the bus in the device path, and the removable flag decides the location: sda
// with 0 is Internal, sdr on the same kind of bus with 1 is External. Where the path shows no
// known bus, as for xvdb, the model serves as type and the vendor as location; mmcblk0 has neither
// and fails.
TEST(MediumConnection, BusAndRemovableFromSysfs) {
  SysfsTree sys;
  const std::string usb = "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0";
  sys.Disk("sdu", usb, "1");
  sys.Partition("sdu", usb, "sdu1");
  sys.Disk("sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "0");
  sys.Disk("sdr", "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0", "1");
  sys.Disk("nvme0n1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "0");
  sys.Disk("loop7", "virtual", "0");
  sys.Disk("xvdb", "platform/soc/card0", "1", "ACME", "Stick 32");
  sys.Disk("mmcblk0", "platform/soc/mmc_host/mmc0/mmc0:0001", "0");
  const struct {
    const char* name;
    StatusCode status;
    const char* type;
    const char* location;
  } cases[] = {
      {"sdu", 0, "USB", "External"},        {"sdu1", 0, "USB", "External"},
      {"sda", 0, "SATA", "Internal"},       {"sdr", 0, "SATA", "External"},
      {"nvme0n1", 0, "NVMe", "Internal"},   {"loop7", 0, kVirtualConnection, kVirtualConnection},
      {"xvdb", 0, "Stick 32", "ACME"},      {"mmcblk0", kPropertyMissingErr, "", ""},
      {"nosuch", kPropertyMissingErr, "", ""}, {"../sda", kInvalidArgumentErr, "", ""},
  };
  for (const auto& c : cases) {
    // Both texts start as "?", so the rows that fail also prove that the outputs are cleared and
    // not left as they were.
    std::string type = "?", location = "?";
    EXPECT_EQ(ReadMediumConnection(c.name, sys.Root(), &type, &location), c.status) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(location, c.location) << c.name;
  }
}

// The bounds are exclusive: an image of exactly the minimum or the maximum size is refused, and
// one of suitable size is refused when no version file lies beside it. Just one folder, 1 MiB
// above the minimum and with its version file, passes.
TEST(BaseSystemProbe, OnlyAnImageBetweenTheBoundsWithItsVersion) {
  bwtest::TempDir dir;
  const std::string root = dir / "volume";
  const struct {
    const char* folder;
    unsigned long long size;
    bool plist;
  } folders[] = {
      {"Exact300", kBaseSystemMinBytes, true},
      {"Exact800", kBaseSystemMaxBytes, true},
      {"Big301NoPlist", kBaseSystemMinBytes + (1 << 20), false},
      {"Taken301", kBaseSystemMinBytes + (1 << 20), true},
  };
  for (const auto& f : folders) {
    fs::create_directories(root + "/" + f.folder);
    // Sparse files have the size the probe looks at but take up almost no disk space, so images of
    // hundreds of megabytes cost little.
    bwtest::CreateSparseFile(root + "/" + f.folder + "/BaseSystem.dmg", f.size);
    if (f.plist) bwtest::WriteFileBytes(root + "/" + f.folder + "/SystemVersion.plist", SystemVersionPlist("10.14.2", "18C54"));
  }
  bwtest::WriteFileBytes(root + "/BaseSystem.dmg", "a file at the top");
  // The link leads to the one acceptable folder. The path checked below must name the folder
  // itself and not the link.
  fs::create_symlink(root + "/Taken301", root + "/Linked");
  BaseSystemImage image;
  ASSERT_EQ(ProbeBaseSystemImageAt(root, &image), 0);
  ASSERT_TRUE(image.found);
  // The path starts at the volume's root, without the folder where the volume happens to be
  // mounted.
  EXPECT_EQ(image.imagePath, "/Taken301/BaseSystem.dmg");
  EXPECT_EQ(image.version, "10.14.2");
  EXPECT_EQ(image.build, "18C54");
  EXPECT_EQ(image.major, 10u);
  EXPECT_EQ(image.minor, 14u);
  EXPECT_EQ(image.bugfix, 2u);

  fs::remove_all(root + "/Taken301");
  // The same image object is used again on purpose: found was true after the first probe and must
  // be reset when nothing suitable is left.
  ASSERT_EQ(ProbeBaseSystemImageAt(root, &image), 0);
  EXPECT_FALSE(image.found);
  // A missing root is not an error either; the status is 0 and found stays false.
  EXPECT_EQ(ProbeBaseSystemImageAt(dir / "missing", &image), 0);
  EXPECT_FALSE(image.found);
}

// ---- Real loop devices (these walk every medium of the machine: they run alone)

// Unmounts a folder at the end of the test, also when it fails.
struct MountedFolder {
  // Filled in only after a successful mount, since an empty path means there is nothing to
  // unmount.
  std::string path;
  ~MountedFolder() {
    if (!path.empty()) bwtest::RunCommand({"umount", path});
  }
};

// Searches by device name because the list may also hold drives of the machine that have nothing
// to do with the test.
bool Listed(const RecoveryContext& context, const std::string& name) {
  for (const auto& drive : context.flashDrives)
    if (name == drive->bsdName) return true;
  return false;
}

// Builds the drive list once per row against the same two volumes, changing only the rules. The
// second half uses the writable volume again as the destination of a copy.
TEST(MakerMediaCandidates, MountedWritableLoopVolumeAdmittedOnlyByItsRules) {
  BW_REQUIRE_LOOP_DEVICES();
  if (!bwtest::HaveProgram("mkfs.ext4")) GTEST_SKIP() << "needs mkfs.ext4";
  bwtest::TempDir dir;
  // 40 MiB, that is 41943040 bytes. The rows set their limits around this number to hit the bounds
  // exactly.
  const unsigned long long size = 40ull << 20;
  bwtest::CreateSparseFile(dir / "dest.img", size);
  bwtest::CreateSparseFile(dir / "ro.img", size);
  for (const char* image : {"dest.img", "ro.img"})
    ASSERT_EQ(bwtest::RunCommand({"mkfs.ext4", "-q", "-F", "-L", "FLASH", dir / image}).exitCode, 0);
  bwtest::LoopDevice loop(dir / "dest.img");
  bwtest::LoopOptions readOnly;
  readOnly.readOnly = true;
  bwtest::LoopDevice roLoop(dir / "ro.img", readOnly);
  fs::create_directories(dir / "mnt");
  fs::create_directories(dir / "romnt");
  // Declared after the loop devices and the folder, so that the volumes are unmounted before the
  // devices are released and the image files deleted.
  MountedFolder mounted, roMounted;
  ASSERT_EQ(bwtest::RunCommand({"mount", "-t", "ext4", loop.Path(), dir / "mnt"}).exitCode, 0);
  mounted.path = dir / "mnt";
  // The option noload keeps ext4 from replaying its journal, which would need to write to the
  // device.
  ASSERT_EQ(bwtest::RunCommand({"mount", "-t", "ext4", "-o", "ro,noload", roLoop.Path(), dir / "romnt"}).exitCode, 0);
  roMounted.path = dir / "romnt";

  // A loop device reports the virtual connection both as its location and as its type, so both
  // lists must contain it for the volume to be admitted.
  const std::vector<std::string> virtualOnly = {kVirtualConnection};
  // The first row admits the volume with minimum and maximum both equal to its size. Every other
  // row breaks a single rule: the size by one byte, the type, the location, or the volume being
  // the maker's own.
  const struct {
    const char* name;
    uint64_t minimum, maximum;
    std::vector<std::string> locations, types;
    bool maker;
    bool listed;
  } cases[] = {
      {"exactSize", size, size, virtualOnly, virtualOnly, false, true},
      {"oneByteTooSmall", size + 1, size + 10, virtualOnly, virtualOnly, false, false},
      {"oneByteTooLarge", 1, size - 1, virtualOnly, virtualOnly, false, false},
      {"usbOnly", 1, size, virtualOnly, {"USB"}, false, false},
      {"externalOnly", 1, size, {"External"}, virtualOnly, false, false},
      {"theMakersVolume", 1, size, virtualOnly, virtualOnly, true, false},
  };
  for (const auto& c : cases) {
    RecoveryContext context;
    context.hasConfiguration = true;
    context.configuration = {c.minimum, c.maximum, c.locations, c.types};
    // The volume the maker itself runs from is recorded here by device name; it must not be
    // offered even if size and connection fit.
    if (c.maker) CopyField(context.makerVolume, sizeof context.makerVolume, loop.Name());
    ASSERT_EQ(buildFlashDriveList(&context), 0);
    EXPECT_EQ(Listed(context, loop.Name()), c.listed) << c.name;
    EXPECT_FALSE(Listed(context, roLoop.Name())) << c.name;  // not writable
    for (const auto& drive : context.flashDrives) {
      // Other drives of the machine may be listed as well, and their size and name are unknown
      // here.
      if (loop.Name() != drive->bsdName) continue;
      EXPECT_EQ(drive->size, size);
      EXPECT_EQ(drive->name, "FLASH");
      EXPECT_EQ(drive->interconnectLocation, kVirtualConnection);
    }
  }
  // Without a configuration the build still succeeds, but it does not admit the loop volume.
  RecoveryContext unconfigured;
  ASSERT_EQ(buildFlashDriveList(&unconfigured), 0);
  EXPECT_FALSE(Listed(unconfigured, loop.Name()));

  // While the tool copies files, the bar follows the files on the destination.
  RecoveryContext copying;
  RecordingProgressView view;
  copying.mainWindow = &view;
  // The reader gets only the device name; it has to find the mount point by itself, which the last
  // check of this test confirms.
  CopyField(copying.destination, sizeof copying.destination, loop.Name());
  ToolOutputReader reader(&copying);
  // The start line sets the range, here 500, and each progress line makes the reader look at the
  // destination again. The lines carry no count of copied files themselves.
  const std::string start = "ditto start 500\nditto progress\n";
  reader.Feed(start.data(), start.size());
  const double before = view.value;
  // A new ext4 volume already has some files in use, so the bar is above 0 before anything is
  // copied. For that reason the later check compares with this value and not with a fixed number.
  EXPECT_GT(before, 0);
  // Twenty new files must move the bar by exactly 20, once the next progress line has arrived.
  for (int i = 0; i < 20; ++i) bwtest::WriteFileBytes(dir / ("mnt/file" + std::to_string(i)), "x");
  const std::string progress = "ditto progress\n";
  reader.Feed(progress.data(), progress.size());
  EXPECT_EQ(view.value, before + 20);
  EXPECT_EQ(view.rangeMaximum, 500);
  EXPECT_STREQ(copying.destinationMountPoint, (dir / "mnt").c_str());
}

// A GPT disk with three Recovery HD partitions: two of one version whose builds differ only
// in case, and one of another build.
TEST(MakerMediaCandidates, RecoveryHDPartitionsListedOnceEachAndLeftUnmounted) {
  BW_REQUIRE_LOOP_DEVICES();
  if (!bwtest::HaveProgram("sfdisk") || !bwtest::HaveProgram("mkfs.hfsplus")) GTEST_SKIP() << "needs sfdisk, mkfs.hfsplus";
  // Opened once for the process and then kept, so Init is not called on a session that already
  // exists.
  static DiskArbClass session;
  if (!session.HasSession()) {
    ASSERT_EQ(session.Init(), 0);
  }
  bwtest::TempDir dir;
  // In sectors of 512 bytes, so each partition has 16384 * 512 = 8388608 bytes, or 8 MiB.
  const uint64_t partitionSectors = 16384;
  // The partitions follow one another without gaps at sectors 2048, 18432 and 34816. The last ends
  // before sector 51200 of the disk's 65536, which leaves room for the backup partition table that
  // GPT keeps at the end.
  const uint64_t starts[] = {2048, 2048 + partitionSectors, 2048 + 2 * partitionSectors};
  // The first two differ only in the case of one letter and count as the same build; the third is
  // a different one.
  const char* builds[] = {"17G65", "17g65", "18A391"};
  const std::string disk = dir / "disk.img";
  bwtest::CreateSparseFile(disk, 32ull << 20);
  std::string table = "label: gpt\n";
  for (uint64_t start : starts)
    table += "start=" + std::to_string(start) + ", size=" + std::to_string(partitionSectors) + ", type=" +
             kAppleBootPartitionType + "\n";
  // The table is written while the disk is still a plain file, before the loop device exists.
  ASSERT_EQ(bwtest::RunCommand({"sfdisk", "-q", disk}, table).exitCode, 0);
  // Each volume is made and filled in an image file of its own and then copied to its place in the
  // disk image, so no partition has to be mounted to fill it.
  for (int i = 0; i < 3; ++i) {
    const std::string part = dir / ("part" + std::to_string(i) + ".img");
    bwtest::CreateSparseFile(part, partitionSectors * 512);
    ASSERT_EQ(bwtest::RunCommand({"mkfs.hfsplus", "-v", "Recovery HD", part}).exitCode, 0);
    const std::string tree = dir / ("tree" + std::to_string(i));
    fs::create_directories(tree + "/com.apple.recovery.boot");
    bwtest::WriteFileBytes(tree + "/com.apple.recovery.boot/SystemVersion.plist", SystemVersionPlist("10.13.6", builds[i]));
    // Five bytes are enough: the size limits of the folder probe do not apply to an image on a
    // Recovery HD partition.
    bwtest::WriteFileBytes(tree + "/com.apple.recovery.boot/BaseSystem.dmg", "image");
    const bwtest::CommandResult populated = bwtest::RunHfsFixture({"populate", part, tree});
    ASSERT_EQ(populated.exitCode, 0) << populated.err;
    const std::string bytes = bwtest::ReadFileBytes(part);
    // Opened for reading and writing so that the existing file is not truncated; opening it for
    // output alone would wipe the partition table and the volumes already copied.
    std::fstream out(disk, std::ios::in | std::ios::out | std::ios::binary);
    // The start is given in sectors and the file position in bytes: the first partition begins at
    // 2048 * 512 = 1048576.
    out.seekp(static_cast<std::streamoff>(starts[i] * 512));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  bwtest::LoopOptions options;
  options.partitions = true;
  // Attached only now, when the table and all three volumes are in the image, so the kernel reads
  // a finished disk.
  bwtest::LoopDevice loop(disk, options);
  std::vector<std::string> names;
  for (int i = 1; i <= 3; ++i) names.push_back(loop.PartitionName(i));

  RecoveryContext context;
  std::vector<std::string> announced;
  // Records the name announced for each finished list, which lets the order of the lists be
  // checked as well.
  context.listComplete = [&](MakerList list) { announced.push_back(MakerListNotificationName(list)); };
  // Neither folder exists, so applications installed on the machine cannot enter the list.
  context.settings.applicationsFolder = dir / "none/";
  context.settings.productVolumeRoot = dir / "none/BK";
  ASSERT_EQ(rebuildAllLists(&context), 0);
  EXPECT_EQ(announced, (std::vector<std::string>{kRecoveryListCompleteName, kApplicationListCompleteName,
                                                 kFlashDriveListCompleteName}));
  std::vector<std::string> builds17, builds18;
  for (const auto& source : context.recoverySources) {
    const std::string name = source->bsdName;
    // The "p" belongs to the prefix: without it, the partitions of loop10 would also match a disk
    // named loop1.
    if (name.rfind(loop.Name() + "p", 0) != 0) continue;
    EXPECT_EQ(source->version, "10.13.6");
    EXPECT_EQ(source->major, 10u);
    EXPECT_EQ(source->minor, 13u);
    EXPECT_EQ(source->bugfix, 6u);
    EXPECT_EQ(source->kind, kRecoverySourceHFSPartition);
    EXPECT_EQ(source->displayName, "Recovery HD");
    EXPECT_STREQ(source->imagePath, kRecoveryBootImagePath);
    (source->build == "18A391" ? builds18 : builds17).push_back(name);
  }
  EXPECT_EQ(builds17, (std::vector<std::string>{names[0]}));  // the second is the first's duplicate
  EXPECT_EQ(builds18, (std::vector<std::string>{names[2]}));
  // Listing has read the version from each volume, but none of the three may stay mounted
  // afterwards, not even the duplicate that was left out.
  for (const std::string& name : names) EXPECT_FALSE(IsDeviceMounted(name.c_str())) << name;
}

}  // namespace
