// A large extended attribute stored as fork data whose first extent's count was damaged, on a
// Mac-made volume (damage: bytes flipped inside the attributes file's leaves): the rebuild with
// write-back gives the count back from the fork's sizes, so that fsck.hfsplus -fn accepts the
// volume, 7-Zip reads the attribute with its undamaged bytes again, and the report names the
// attribute's file as repaired.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DamageTool.h"
#include "Fixtures.h"
#include "Judges.h"
#include "ReadableView.h"
#include "RescueVolumes.h"
#include "SkipReasons.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "protocol/BuilderReportItems.h"

namespace {

const bwtest::ReadableItem* FindByPathEnd(const bwtest::ReadableView& view, const std::string& end) {
  for (const bwtest::ReadableItem& item : view.items)
    if (item.reader == "7z" && item.path.size() >= end.size() &&
        item.path.compare(item.path.size() - end.size(), end.size(), end) == 0)
      return &item;
  return nullptr;
}

TEST(AttributeForkCount, ADamagedCountOfALargeAttributeIsToldByItsSizes) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  if (!bwtest::Have7Zip()) GTEST_SKIP() << bwtest::kSkipNeedsProgram << ": 7z (p7zip-full) is not installed";
  struct Case {
    const char* what;
    const char* image;      // a Mac-made fixture
    uint64_t seed;          // of flip-leaf-bytes in the attributes file
    const char* attribute;  // the large attribute whose first extent's count the seed damages
    uint32_t owner;         // its file's ID
  };
  const Case cases[] = {
      {"the count's third byte flipped", "hfsplus_zlib.partition4.hfs", 11, ":mylargexattr", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::TempDir dir;
    const std::string base = bwtest::UnpackImage(bwtest::MacMadeImage(c.image), dir);
    const bwtest::ReadableView original = bwtest::ReadVolumeView(base, dir.Path());
    const bwtest::ReadableItem* value = FindByPathEnd(original, c.attribute);
    ASSERT_NE(value, nullptr) << "the undamaged volume lacks the attribute";
    ASSERT_GT(value->size, 4096u) << "not a value stored as fork data";

    const std::string damaged = dir / "damaged.img";
    ASSERT_EQ(bwtest::RunCommand({"cp", "--sparse=always", base, damaged}).exitCode, 0);
    bwtest::DamageOptions options;
    options.seed = c.seed;
    options.tree = "attributes";
    const bwtest::DamageReport damage = bwtest::DamageImage(damaged, "flip-leaf-bytes", options);
    ASSERT_EQ(damage.exitCode, 0) << damage.err;
    EXPECT_FALSE(bwtest::Fsck(damaged).ok) << "the damage left the volume sound";

    const bwtest::RescueRun run = bwtest::RebuildImage(damaged);
    ASSERT_EQ(run.run.exitCode, 0) << run.run.out << run.run.err;
    const bwtest::FsckVerdict verdict = bwtest::Fsck(damaged);
    EXPECT_TRUE(verdict.ok) << verdict.output << run.run.out;
    const bwtest::ReadableView after = bwtest::ReadVolumeView(damaged, dir.Path());
    const bwtest::ReadableItem* back = FindByPathEnd(after, c.attribute);
    ASSERT_NE(back, nullptr) << run.run.out;
    EXPECT_TRUE(back->bytes == value->bytes) << "the attribute reads " << back->size << " bytes";
    const ReportItem& item = reportitem::kFileAttributeRepaired;
    const std::string head = "item " + std::to_string(item.number) + "/" + std::to_string(item.number + 1) + " ";
    const std::string tail = ": file " + std::to_string(c.owner);
    bool reported = false;
    for (const std::string& r : run.reports)
      reported = reported || (r.rfind(head, 0) == 0 && r.size() > tail.size() &&
                              r.compare(r.size() - tail.size(), tail.size(), tail) == 0);
    EXPECT_TRUE(reported) << run.run.out;
  }
}

}  // namespace
