// How a disk is attached, from a sysfs tree of the test's own, and the host's memory figures.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "DiskInterconnect.h"
#include "MemoryFigures.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

// A disk as sysfs shows it: class/block/<name> a link into devices/<path>/block/<name>, with
// its attributes and, optionally, one partition inside.
void AddDisk(const std::string& sys, const std::string& devicePath, const std::string& name,
             const std::map<std::string, std::string>& attributes, const std::string& partition = {}) {
  // The device's real folder. The entry under class/block is only a link to it, so the device
  // path, which names the bus, is found by following that link.
  const std::string folder = sys + "/devices/" + devicePath + "/block/" + name;
  fs::create_directories(folder);
  for (const auto& [file, value] : attributes) {
    // An attribute name may hold a slash: for "queue/rotational" the folder "queue" has to exist
    // before the file can be written.
    fs::create_directories(fs::path(folder + "/" + file).parent_path());
    bwtest::WriteFileBytes(folder + "/" + file, value + "\n");
  }
  fs::create_directories(sys + "/class/block");
  // The link is relative and is resolved from sys/class/block, so the two ".." lead back to sys
  // and the target stays inside the test's own tree.
  fs::create_symlink("../../devices/" + devicePath + "/block/" + name, sys + "/class/block/" + name);
  if (!partition.empty()) {
    fs::create_directories(folder + "/" + partition);
    // A partition's folder lies inside its disk's and gets this one file only, with no queue or
    // device attributes of its own.
    bwtest::WriteFileBytes(folder + "/" + partition + "/partition", "1\n");
    fs::create_symlink("../../devices/" + devicePath + "/block/" + name + "/" + partition,
                       sys + "/class/block/" + partition);
  }
}

TEST(DiskInterconnect, TheBusComesFromTheDevicePathAndTheRestFromTheDisksAttributes) {
  bwtest::TempDir dir;
  const std::string sys = dir.Path();
  // The vendor and model are padded with blanks, which the facts must not keep: "ATA     " is
  // expected as "ATA".
  AddDisk(sys, "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "sda",
          {{"removable", "0"}, {"queue/rotational", "1"}, {"queue/max_sectors_kb", "1280"},
           {"device/vendor", "ATA     "}, {"device/model", "Samsung SSD 870 "}},
          "sda1");
  // No queue/rotational here, so the kind of medium has to be reported as unknown. The path also
  // holds host4 and target4:0:0, as the SATA disk's holds such parts, and only usb2 tells the two
  // apart.
  AddDisk(sys, "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host4/target4:0:0/4:0:0:0", "sdb",
          {{"removable", "1"}, {"device/vendor", "SanDisk"}, {"device/model", "Ultra"}});
  AddDisk(sys, "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "nvme0n1",
          {{"removable", "0"}, {"queue/rotational", "0"}}, "nvme0n1p2");
  AddDisk(sys, "pci0000:00/0000:00:1e.0/fw0/fw0.0/host5/target5:0:0/5:0:0:0", "sdc", {{"removable", "0"}});
  AddDisk(sys, "virtual", "loop7", {{"loop/backing_file", "/srv/images/disk one.img"}});
  AddDisk(sys, "virtual", "zram0", {});
  // The vendor is 6 + 120 = 126 bytes long, to pass the limit of the field. The path has a SCSI
  // host but no part that names a bus.
  AddDisk(sys, "platform/host9/target9:0:0/9:0:0:0", "sdd",
          {{"device/vendor", "Vendor" + std::string(120, 'v')}, {"device/model", "Caf\xC3\xA9 Model"}});

  // What is expected for each name. The partitions sda1 and nvme0n1p2 must answer with their
  // disk's facts. rotationalKnown tells whether the attribute was there, not what it says: it is
  // true for nvme0n1p2, whose disk has the value 0. For a loop device the location is the path of
  // its backing file, blank included.
  const struct {
    const char* name;
    const char* interconnect;
    const char* location;
    const char* vendor;
    bool rotationalKnown;
    bool ramDisk;
  } cases[] = {
      {"sda", "SATA", "Internal", "ATA", true, false},
      {"sda1", "SATA", "Internal", "ATA", true, false},
      {"sdb", "USB", "External", "SanDisk", false, false},
      {"nvme0n1p2", "NVMe", "Internal", "", true, false},
      {"sdc", "FireWire", "External", "", false, false},
      {"loop7", "Virtual Interface", "/srv/images/disk one.img", "", false, false},
      {"zram0", "", "", "", false, true},
  };
  for (const auto& c : cases) {
    DiskHardwareFacts facts;
    ASSERT_EQ(ReadDiskHardwareFacts(c.name, &facts, sys), 0) << c.name;
    EXPECT_EQ(facts.interconnect, c.interconnect) << c.name;
    EXPECT_EQ(facts.location, c.location) << c.name;
    EXPECT_EQ(facts.vendor, c.vendor) << c.name;
    EXPECT_EQ(facts.rotationalKnown, c.rotationalKnown) << c.name;
    EXPECT_EQ(facts.isRAMDisk, c.ramDisk) << c.name;
  }
  // The figures the table leaves out, read from the one disk that has all of them.
  DiskHardwareFacts sda;
  ASSERT_EQ(ReadDiskHardwareFacts("sda", &sda, sys), 0);
  EXPECT_EQ(sda.model, "Samsung SSD 870");
  EXPECT_TRUE(sda.rotational);
  EXPECT_EQ(sda.maxSectorsKB, 1280u);

  // Texts are cut to their field; a bus of no known kind names none.
  DiskHardwareFacts other;
  ASSERT_EQ(ReadDiskHardwareFacts("sdd", &other, sys), 0);
  EXPECT_EQ(other.interconnect, "");
  EXPECT_EQ(other.vendor.size(), kDiskHardwareTextMax);
  EXPECT_EQ(other.model, "Caf\xC3\xA9 Model");

  DiskHardwareFacts none;
  // A well-formed name without an entry gives ENOENT. A name that cannot be an entry gives EINVAL
  // instead: one with a slash, which could lead out of class/block, a null one, and one of 300
  // characters.
  EXPECT_EQ(ReadDiskHardwareFacts("sdz", &none, sys), ENOENT);
  EXPECT_EQ(ReadDiskHardwareFacts("../sda", &none, sys), EINVAL);
  EXPECT_EQ(ReadDiskHardwareFacts(nullptr, &none, sys), EINVAL);
  EXPECT_EQ(ReadDiskHardwareFacts(std::string(300, 'a').c_str(), &none, sys), EINVAL);
}

TEST(DiskInterconnect, TextsAreCutOnACharacterBoundary) {
  // The limit counts bytes, not characters: of the four bytes of "ab\xC3\xA9" a limit of 3 would
  // keep half a character, so only "ab" stays. Some literals are written in two pieces because a
  // hex escape takes in every hex digit after it, and "b" or "c" would become part of it. The text
  // with a zero byte is built with its length, or it would end at that byte before reaching the
  // function.
  const struct {
    std::string text;
    size_t max;
    std::string kept;
  } cases[] = {
      {"abcdef", 4, "abcd"},
      {"ab\xC3\xA9", 3, "ab"},         // a two-byte character is not split
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
      {"a\xE2\x82\xAC" "b", 3, "a"},   // nor a three-byte one
      {"ab\xFF" "cd", 10, "ab"},       // bytes that are no UTF-8 end the text
      {"ab\xC3", 10, "ab"},            // a character cut short by the end
      {std::string("ab\0cd", 5), 10, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutUTF8(c.text, c.max), c.kept) << c.text;
}

TEST(MemoryFigures, TheFiguresComeFromMeminfoInBytes) {
  bwtest::TempDir dir;
  const std::string path = dir / "meminfo";
  // The file counts in units of 1024 bytes, so 40 kB of unevictable memory must come out as 40960
  // bytes wired.
  bwtest::WriteFileBytes(path,
                         "MemTotal:       16000000 kB\nMemFree:          100 kB\nActive:           200 kB\n"
                         "Inactive:         300 kB\nUnevictable:       40 kB\n");
  HostMemoryFigures figures;
  ASSERT_EQ(ReadHostMemoryFigures(&figures, path), 0);
  EXPECT_EQ(figures.free, 100u * 1024);
  EXPECT_EQ(figures.active, 200u * 1024);
  EXPECT_EQ(figures.inactive, 300u * 1024);
  EXPECT_EQ(figures.wired, 40u * 1024);

  const struct {
    const char* what;
    std::string text;
  } broken[] = {
      {"no MemFree", "Active: 1 kB\nInactive: 1 kB\n"},
      {"a figure that overflows", "MemFree: 99999999999999999999 kB\nActive: 1 kB\nInactive: 1 kB\n"},
      {"a figure that is no number", "MemFree: x kB\nActive: 1 kB\nInactive: 1 kB\n"},
  };
  // The second text has a figure of twenty nines, beyond the largest 64-bit number (about 1.8e19)
  // even before it is turned into bytes. It has to be refused, not wrapped round or capped.
  for (const auto& b : broken) {
    bwtest::WriteFileBytes(path, b.text);
    EXPECT_EQ(ReadHostMemoryFigures(&figures, path), EINVAL) << b.what;
  }
  EXPECT_EQ(ReadHostMemoryFigures(&figures, dir / "missing"), ENOENT);
  // Without a path the default one is read. Its figures differ from host to host, so only success
  // is checked.
  EXPECT_EQ(ReadHostMemoryFigures(&figures), 0);
}

}  // namespace
