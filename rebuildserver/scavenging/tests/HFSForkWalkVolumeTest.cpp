// The fork walk's rules for damaged overflow records on classic HFS volumes made by hfsutils:
// a file scattered over one-block extents (three to a record, 16-bit starts and counts), one
// of its overflow records damaged on the disk as a flipped byte leaves it, then scavenged and
// built. Where the fork's other records tell the damage, the file's extents come back as
// they were and the repair is reported.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ForkImages.h"
#include "Subprocess.h"
#include "WholeVolumeSupport.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

using namespace wholevol;

namespace {

constexpr uint32_t kBadExtentItem = 11106;

// One leaf record of the extents file as it lies in the image: where its key and data start.
struct OnDiskRecord {
  uint64_t key = 0, data = 0;
};

// The overflow records of a file's data fork in the image, by their key's start block. The
// extents file is read through the master directory block's first extent (a volume this small
// has one), its nodes 512 bytes.
std::map<uint32_t, OnDiskRecord> DataForkRecords(const std::string& bytes, uint32_t fileID) {
  std::map<uint32_t, OnDiskRecord> out;
  const auto u16 = [&](uint64_t at) { return uint32_t(uint8_t(bytes[at])) << 8 | uint8_t(bytes[at + 1]); };
  const auto u32 = [&](uint64_t at) { return u16(at) << 16 | u16(at + 2); };
  const uint64_t mdb = 1024;
  const uint64_t blockSize = u32(mdb + 20), firstBlockSector = u16(mdb + 28);
  const uint64_t start = u16(mdb + 134), blocks = u16(mdb + 136);
  const uint64_t file = firstBlockSector * 512 + start * blockSize;
  for (uint64_t node = file; node + 512 <= file + blocks * blockSize && node + 512 <= bytes.size(); node += 512) {
    if (int8_t(bytes[node + 8]) != -1) continue;  // leaves only
    const uint32_t records = u16(node + 10);
    for (uint32_t i = 0; i < records && i < 64; ++i) {
      const uint64_t at = node + u16(node + 510 - 2 * i);
      if (at + 20 > node + 512 || uint8_t(bytes[at]) != 7 || uint8_t(bytes[at + 1]) != 0 || u32(at + 2) != fileID)
        continue;
      out[u16(at + 6)] = {at, at + 8};
    }
  }
  return out;
}

void Store16(std::string& bytes, uint64_t at, uint32_t value) {
  bytes[at] = char(value >> 8);
  bytes[at + 1] = char(value);
}

struct Case {
  const char* what;
  // Damages the image's bytes, given the fork's records by key start (3, 6, ...).
  std::function<void(std::string&, const std::map<uint32_t, OnDiskRecord>&)> damage;
};

TEST(HFSForkWalkVolume, ADamagedOverflowRecordToldByTheForksOtherRecordsComesBackWhole) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  // Fifteen blocks of 512 bytes in one-block extents: the file record's three, then records
  // at 3, 6, 9 and 12.
  const Case cases[] = {
      // The scavenger keeps the start of an extent whose count fails; the next record's start
      // tells the count.
      {"a middle extent's count lost",
       [](std::string& b, const std::map<uint32_t, OnDiskRecord>& r) { Store16(b, r.at(6).data + 4 + 2, 0); }},
      // A count grown over the fork's own next extent: the surplus alone explains the overlap.
      {"a count grown over the fork's own next extent",
       [](std::string& b, const std::map<uint32_t, OnDiskRecord>& r) { Store16(b, r.at(6).data + 2, 3); }},
      // A key start that no record of the fork has, while its blocks lead to the next record.
      {"a record's key start damaged",
       [](std::string& b, const std::map<uint32_t, OnDiskRecord>& r) { Store16(b, r.at(9).key + 6, 10); }},
  };
  // A volume small enough for the filler files to fill, so that the file lies in the holes
  // left between them.
  bwtest::TempDir dir;
  const std::string image = dir / "scattered.img";
  std::string data;
  for (int i = 0; i < 15 * 512 - 100; ++i) data.push_back(char('A' + (i * 7 + i / 512) % 26));
  ASSERT_NO_THROW(bwtest::MakeClassicHFSWithForks(image, 1536 << 10, {{"Scattered", data, ""}}, true));
  const TreeView original = OriginalView(image);
  ASSERT_EQ(original.forkStatus, kNoErr);
  uint32_t cnid = 0;
  for (const auto& [id, forks] : original.forks)
    if (forks.hasRecord && forks.data.size() == 15) cnid = id;
  ASSERT_NE(cnid, 0u) << "no file of fifteen one-block extents";
  const std::string sound = bwtest::ReadFileBytes(image);
  const std::map<uint32_t, OnDiskRecord> records = DataForkRecords(sound, cnid);
  ASSERT_EQ(records.size(), 4u);
  for (uint32_t start : {3u, 6u, 9u, 12u}) ASSERT_TRUE(records.count(start)) << start;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = sound;
    c.damage(bytes, records);
    bwtest::WriteFileBytes(image, bytes);

    Scavenged scavenged;
    ASSERT_NO_FATAL_FAILURE(ScavengeImage(image, &scavenged));
    ASSERT_EQ(scavenged.status, kNoErr) << "private code " << scavenged.privateCode;
    DirectoryBuilderClass builder;
    const Build build = RunBuild(builder, scavenged);
    ASSERT_EQ(build.status, kNoErr) << "stage " << build.failedStage;
    const TreeView final = FinalView(builder);
    ASSERT_EQ(final.forkStatus, kNoErr);
    ASSERT_TRUE(final.forks.count(cnid));
    EXPECT_EQ(final.forks.at(cnid).data, original.forks.at(cnid).data);
    EXPECT_TRUE(Reported(ReportEntries(build.report), kBadExtentItem, "file", cnid));
    EXPECT_EQ(builder.StateForTests().mOverlappedFileCount, 0u);
  }
}

}  // namespace
