// The direct look for an HFS volume on a device: the Mac-made volumes, volumes made by
// mkfs.hfsplus with their headers erased or moved, partition maps in front, 4096-byte-sector
// devices, and a device whose final sectors cannot be read.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "DiskTestSupport.h"
#include "FaultyDisk.h"
#include "Fixtures.h"
#include "LoopDevice.h"
#include "volume/PartitionContent.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

// Builds disk images, damages or dresses them up, attaches them as devices and checks the yes or
// no that DeviceHoldsHFS gives for the device name. Images are edited as plain files first and
// attached afterwards, so the device shows the finished bytes. The table test varies which headers
// survive and what lies in front of them; the other tests cover stored Mac volumes, a partitioned
// disk with a leftover header, and a tail that fails to read.
constexpr uint64_t kVolumeBytes = 32ull << 20;
// Counted in 512-byte units even for the 4096-byte cases: 32 MiB gives 65536, so the alternate
// header, second from the end, is at sector 65534.
constexpr uint64_t kVolumeSectors = kVolumeBytes / 512;

// GTEST_SKIP returns from the enclosing function, so this must stand in the test body itself; in a
// helper it would leave only the helper.
#define BW_REQUIRE_VOLUME_TOOLS()                            \
  do {                                                       \
    std::string why_;                                        \
    if (!HaveVolumeTools(&why_)) GTEST_SKIP() << why_;       \
  } while (0)

TEST(DeviceHoldsHFS, EveryMacMadeVolumeIsFound) {
  BW_REQUIRE_LOOP_DEVICES();
  for (const auto& image : MacMadeImages()) {
    SCOPED_TRACE(image.name);
    TempDir dir;
    LoopDevice loop(UnpackImage(image, dir), LoopOptions{true, false, false});
    EXPECT_TRUE(DeviceHoldsHFS(nullptr, loop.Name().c_str()));
  }
}

std::string Sector(const std::string& image, uint64_t s) { return ReadRange(image, s * 512, 512); }
void PutSector(const std::string& image, uint64_t s, const std::string& bytes) { WriteRange(image, s * 512, bytes); }
const std::string kZeroSector(512, '\0');

struct HeaderCase {
  const char* what;
  VolumeKind kind;
  bool blank;                                      // no volume at all
  // Called for each row, blank ones too, so a row without damage needs a do-nothing function:
  // calling an empty std::function throws.
  std::function<void(const std::string&)> damage;  // changes the image before it is attached
  bool sector4096;
  bool expected;
};

TEST(DeviceHoldsHFS, HeadersArePassedOverOrFoundAsTheirPlaceSays) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_REQUIRE_VOLUME_TOOLS();
  auto none = [](const std::string&) {};
  auto erasePrimary = [](const std::string& img) { PutSector(img, 2, kZeroSector); };
  // Leaves the moved copy as the only header. The copy is taken before the old place is zeroed;
  // the other way round it would move zeros. With 40 sectors before the end, the header goes from
  // sector 65534 to 65496.
  auto moveAlternate = [](uint64_t to) {
    return [to](const std::string& img) {
      PutSector(img, to, Sector(img, kVolumeSectors - 2));
      PutSector(img, kVolumeSectors - 2, kZeroSector);
      PutSector(img, 2, kZeroSector);
    };
  };
  // Only the primary header is erased. The alternate stays intact at the end, so an expected false
  // shows that the bytes in front decide, not a lack of headers.
  auto inFront = [](uint64_t sector, uint64_t offset, const std::string& bytes) {
    // Captures by copy because the returned function runs after the parameters are gone.
    return [=](const std::string& img) {
      PutSector(img, 2, kZeroSector);
      WriteRange(img, sector * 512 + offset, bytes);
    };
  };
  const HeaderCase cases[] = {
      {"HFS Plus", VolumeKind::Plain, false, none, false, true},
      {"HFSX", VolumeKind::CaseSensitive, false, none, false, true},
      {"classic HFS", VolumeKind::ClassicHFS, false, none, false, true},
      {"HFS Plus in an HFS wrapper", VolumeKind::Wrapped, false, none, false, true},
      {"primary header erased", VolumeKind::Plain, false, erasePrimary, false, true},
      {"alternate left 40 sectors before the end", VolumeKind::Plain, false, moveAlternate(kVolumeSectors - 40),
       false, true},
      {"alternate left beyond the searched tail", VolumeKind::Plain, false, moveAlternate(kVolumeSectors - 100),
       false, false},
      {"GUID partition table in front", VolumeKind::Plain, false, inFront(1, 0, "EFI PART"), false, false},
      {"master boot record in front", VolumeKind::Plain, false, inFront(0, 510, "\x55\xAA"), false, false},
      {"Apple partition map in front", VolumeKind::Plain, false,
       [](const std::string& img) { WriteRange(img, 2 * 512, "PM"); }, false, false},
      {"nothing", VolumeKind::Plain, true, none, false, false},
      {"HFS Plus on 4096-byte sectors", VolumeKind::Plain, false, none, true, true},
      {"primary erased on 4096-byte sectors", VolumeKind::Plain, false, erasePrimary, true, true},
      {"alternate moved on 4096-byte sectors", VolumeKind::Plain, false, moveAlternate(kVolumeSectors - 30), true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string image = dir / "volume.img";
    if (c.blank) {
      CreateSparseFile(image, kVolumeBytes);
    } else {
      VolumeSpec spec;
      spec.kind = c.kind;
      spec.sizeBytes = kVolumeBytes;
      MakeVolume(image, spec);
    }
    // Must come before the loop device is attached, and after MakeVolume, which writes the headers
    // being damaged.
    c.damage(image);
    LoopOptions options;
    options.sector4096 = c.sector4096;
    LoopDevice loop(image, options);
    EXPECT_EQ(DeviceHoldsHFS(nullptr, loop.Name().c_str()), c.expected);
  }
}

TEST(DeviceHoldsHFS, AGUIDDiskIsNotAVolumeEvenWithAnOldAlternateHeaderAtItsEnd) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_REQUIRE_VOLUME_TOOLS();
  TempDir dir;
  const std::string image = dir / "disk.img";
  MakeVolume(dir / "old.img", VolumeSpec{});
  const std::string alternate = Sector(dir / "old.img", kVolumeSectors - 2);
  CreateSparseFile(image, kVolumeBytes);
  ASSERT_EQ(RunCommand({"sfdisk", "--quiet", image}, "label: gpt\nsize=16384, type=48465300-0000-11AA-AA11-00306543ECAC\n")
                .exitCode,
            0);
  // Written after sfdisk, whose backup partition entries cover this sector and would overwrite the
  // header.
  PutSector(image, kVolumeSectors - 2, alternate);
  LoopDevice loop(image);
  EXPECT_FALSE(DeviceHoldsHFS(nullptr, loop.Name().c_str()));
}

TEST(DeviceHoldsHFS, GivesUpWhenTheFinalSectorsCannotBeRead) {
  BW_REQUIRE_FAULTY_DISK();
  DiskStateReset reset;
  SharedLogCapture log;
  TempDir dir;
  const std::string image = dir / "blank.img";
  WriteFileBytes(image, std::string(1 << 20, '\0'));
  FaultyDisk disk(image);
  // Covers sectors 1984 to 2047 of the 2048; the zeroed start stays readable and shows no header,
  // so the search has to turn to the tail.
  disk.FailReads((1 << 20) - 64 * 512, 64 * 512, -1);
  EXPECT_FALSE(DeviceHoldsHFS(nullptr, disk.Name().c_str()));
  // A readable blank disk would give false as well; the message shows that the bad sectors ended
  // the search.
  EXPECT_TRUE(LogHas(log, "All sectors in the final sectors of device " + disk.Name() +
                           " are bad. Alternate search cannot be executed."))
      << log.Text();
  // It stopped after 18 sectors of the tail, besides the alternate header's own.
  EXPECT_LE(disk.CountTransfers('r', (1 << 20) - 64 * 512, 64 * 512), 19);
}

}  // namespace
}  // namespace bwtest
