// Resource maps read through the volume file reader: resource forks built here in the
// published Resource Manager layout, put on a classic HFS volume by hfsutils (from MacBinary) and
// on an HFS Plus volume, checked whole and with one field damaged at a time; single resources
// fetched and tested; a check cancelled through the progress object; and the range bookkeeping
// that finds overlapping resource data.
#include <gtest/gtest.h>

#include "core/ByteOrder.h"
#include "CraftedVolumes.h"
#include "Fixtures.h"
#include "hfs/HFSKeys.h"
#include "Judges.h"
#include "RAMTreeSupport.h"
#include "ResourceForks.h"
#include "Subprocess.h"
#include "volume/VolumeFileReader.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

using Fork = ResourceForkParts;

// A type code has four characters, so the one for strings is padded with a space.
const uint32_t kICNS = FourCC("icns"), kSTR = FourCC("STR "), kVers = FourCC("vers");

// The order matters to the damage cases below, which address entries by index: types 0, 1 and 2
// are 'icns', 'STR ' and 'vers', and references 0 to 3 follow the list. The set covers a negative
// ID, a resource without data and one whose data holds zero bytes; that one needs the explicit
// length 4, since a plain C string would end after two bytes.
std::vector<Resource> Sample() {
  return {{kICNS, -16455, std::string(700, 'I'), "Icon"},
          {kSTR, 128, "hello", ""},
          {kSTR, 129, "", "empty"},
          {kVers, 1, std::string("\x09\x05\x00\x00", 4), ""}};
}

// One fork and the status its check must give. A case with an error status leaves resources empty,
// because the test then looks at statuses alone.
struct MapCase {
  std::string name;
  std::vector<Resource> resources;  // the resources GetResource must find (valid maps)
  std::function<Fork()> make;
  StatusCode status;
};

std::vector<MapCase> MapCases() {
  const std::vector<Resource> sample = Sample();
  // Wraps one edit of an intact fork into a maker. The inner lambda holds copies of the sample and
  // the edit, so it can still run after MapCases has returned. The edit comes after the build, so
  // the offsets in the fork describe the undamaged layout while it works.
  auto damaged = [sample](std::function<void(Fork&)> edit, bool mapFirst = false) {
    return [sample, edit, mapFirst] {
      Fork f = BuildResourceFork(sample, mapFirst);
      edit(f);
      return f;
    };
  };
  // No bytes at all is a valid fork without resources, in contrast to the fork of 10 bytes further
  // down, which is too short for a header.
  auto empty = [] {
    Fork f;
    return f;
  };
  std::vector<MapCase> cases = {
      {"data then map, names and two resources of one type", sample, damaged([](Fork&) {}), kNoErr},
      {"the map first, the data right after it", sample, damaged([](Fork&) {}, true), kNoErr},
      {"the map's copy of the header all zeros", sample, damaged([](Fork& f) {
         // The header is four 32-bit fields, 16 bytes in all. A zeroed copy in the map is
         // accepted, while a filled one that differs is refused in a later case.
         std::memset(f.At(f.mapOffset), 0, 16);
       }),
       kNoErr},
      {"an empty fork", {}, empty, kNoErr},
      {"a map without types", {}, [] {
         Fork f;
         f.bytes = std::string(256 + 30, '\0');
         f.mapOffset = 256;
         f.mapLength = 30;
         // With no data the map starts right where the data area does, at 256. Its 30 bytes end
         // with the type count: the type list starts at 28, takes two bytes, and the name list
         // offset of 30 is the map's end.
         f.SetHeader(256, 256, 0, 30);
         StoreBE16(f.At(256 + 24), 28);
         StoreBE16(f.At(256 + 26), 30);
         // The count is stored as one less than the number of types, so 0xFFFF stands for none.
         StoreBE16(f.At(256 + 28), 0xFFFF);
         return f;
       },
       kNoErr},
      {"a resource of 200,000 bytes", {{kSTR, 5, std::string(200000, 'L'), ""}, {kSTR, 6, "small", ""}},
       [] { return BuildResourceFork({{kSTR, 5, std::string(200000, 'L'), ""}, {kSTR, 6, "small", ""}}); }, kNoErr},
      {"a fork of 10 bytes", {}, [] {
         Fork f;
         f.bytes = std::string(10, 'x');
         return f;
       },
       kResourceHeaderErr},
      {"data and map longer than the fork", {}, damaged([](Fork& f) {
         f.SetHeader(f.dataOffset, f.mapOffset, f.dataLength + 4096, f.mapLength);
       }),
       kResourceHeaderErr},
      {"a gap between data and map", {}, damaged([](Fork& f) {
         // The data now ends four bytes before the map begins. The two areas must touch, whichever
         // of them comes first.
         f.SetHeader(f.dataOffset, f.mapOffset, f.dataLength - 4, f.mapLength);
       }),
       kResourceHeaderErr},
      {"a map running past the fork", {}, damaged([](Fork& f) {
         // One byte is enough here: the map is the last thing in the fork, so its end lands one
         // past the fork's end.
         f.SetHeader(f.dataOffset, f.mapOffset, f.dataLength, f.mapLength + 1);
         f.SetHeader(f.dataOffset, f.mapOffset, f.dataLength, f.mapLength + 1, false);
       }),
       kResourceHeaderErr},
      {"a map's copy of the header that disagrees", {}, damaged([](Fork& f) {
         // Offset 8 of a header is the data length. The edit touches the copy in the map and
         // leaves the header at the start of the fork as it was, so the two differ in one field.
         StoreBE32(f.At(f.mapOffset + 8), f.dataLength + 1);
       }),
       kResourceHeaderErr},
      {"a map too short for its list offsets", {}, [] {
         Fork f = BuildResourceFork(Sample());
         // The map stops at 20 bytes, before the list offsets at 24 and 26. The zeros added behind
         // it keep the fork itself long enough, so the header passes and the short map is what
         // gets reported.
         f.bytes.resize(f.mapOffset + 20);
         f.bytes += std::string(300, '\0');
         f.mapLength = 20;
         f.SetHeader(f.dataOffset, f.mapOffset, f.dataLength, 20);
         return f;
       },
       kResourceMapShortErr},
      {"a type list offset beyond the map", {}, damaged([](Fork& f) { StoreBE16(f.At(f.mapOffset + 24), uint16_t(f.mapLength + 2)); }),
       kResourceMapShortErr},
      {"a reference list offset not on an entry", {}, damaged([](Fork& f) {
         // A type entry holds the type, the count less one at 4 and the offset of its reference
         // list at 6. Two bytes more point into the middle of a 12-byte reference entry.
         StoreBE16(f.At(f.TypeEntry(1) + 6), uint16_t(LoadBE16(f.At(f.TypeEntry(1) + 6)) + 2));
       }),
       kResourceRefListErr},
      {"reference lists not whole entries", {}, damaged([](Fork& f) {
         // The reference lists end where the name list begins. Moving that point back by 4 leaves
         // 44 of the 48 bytes that four entries need, which is no multiple of 12.
         StoreBE16(f.At(f.mapOffset + 26), uint16_t(LoadBE16(f.At(f.mapOffset + 26)) - 4));
       }),
       kResourceRefListErr},
      {"reference list offsets out of order", {}, damaged([](Fork& f) {
         // The third type gets the second type's offset. List offsets have to rise from type to
         // type, so two equal ones are refused as well.
         StoreBE16(f.At(f.TypeEntry(2) + 6), LoadBE16(f.At(f.TypeEntry(1) + 6)));
       }),
       kResourceRefListErr},
      {"more references than the lists hold", {}, damaged([](Fork& f) {
         // Counted from the type list, the three lists start at 26, 38 and 62. The 12 bytes
         // between the first two have room for one entry, not for the two now claimed.
         StoreBE16(f.At(f.TypeEntry(0) + 4), 1);  // 'icns' claims two
       }),
       kResourceCountErr},
      {"a type's list running past the map", {}, [] {
         // No names: the map ends with the reference lists. The second type's list starts at
         // the last entry and claims two.
         Fork f = BuildResourceFork({{kSTR, 1, "a", ""}, {kSTR, 2, "b", ""}, {kVers, 1, "c", ""}});
         StoreBE16(f.At(f.TypeEntry(0) + 4), 0);
         StoreBE16(f.At(f.TypeEntry(1) + 4), 1);
         // The lists start after the count (2 bytes) and two type entries (8 each), at 18, and end
         // at 54. The new offset is 42, the third entry, and two entries from there would end at
         // 66.
         StoreBE16(f.At(f.TypeEntry(1) + 6), uint16_t(2 + 8 * 2 + 24));
         return f;
       },
       kResourceMapShortErr},
      {"a data offset beyond the data", {}, damaged([](Fork& f) {
         // The four bytes at offset 4 of a reference are an attribute byte and a 24-bit data
         // offset, counted from the start of the data area. The value is small, so the attribute
         // byte becomes 0.
         StoreBE32(f.At(f.RefEntry(1) + 4), f.dataLength + 1);
       }),
       kResourceDataOffsetErr},
      {"two references to the same data", {}, damaged([](Fork& f) {
         // Copies attributes and offset together, so 'STR ' 129 points at the data of 'STR ' 128.
         StoreBE32(f.At(f.RefEntry(2) + 4), LoadBE32(f.At(f.RefEntry(1) + 4)));
       }),
       kResourceOverlapErr},
      {"a resource whose data holds another's", {}, [] {
         // The first resource's range lies inside the second's: [10, 20) then [0, 104).
         Fork f = BuildResourceFork({{kSTR, 1, std::string(6, 'a'), ""}, {kSTR, 2, std::string(100, 'b'), ""}});
         StoreBE32(f.At(f.RefEntry(0) + 4), 10);
         StoreBE32(f.At(f.RefEntry(1) + 4), 0);
         // A resource takes its 4-byte length word plus its data: 4 + 100 gives [0, 104) and 4 + 6
         // gives [10, 20). The length words have to be rewritten where the swapped offsets now
         // point. Both ranges stay within the 114 bytes of data, which leaves the overlap as the
         // one fault.
         StoreBE32(f.At(f.dataOffset + 0), 100);
         StoreBE32(f.At(f.dataOffset + 10), 6);
         return f;
       },
       kResourceOverlapErr},
      {"a name outside the map", {}, damaged([](Fork& f) { StoreBE16(f.At(f.RefEntry(0) + 2), 0x7000); }),
       kResourceMapShortErr},
      {"a map cut short inside a name", {}, [] {
         // One reference (12 bytes) and a name of 50 characters of which 9 are in the map.
         Fork f = BuildResourceFork({{kSTR, 1, "a", std::string(50, 'n')}});
         // The 10 bytes kept from the name list are the length byte and 9 characters.
         const uint32_t cut = uint32_t(f.nameList - f.mapOffset) + 10;
         f.bytes.resize(f.mapOffset + cut);
         // The header states the shortened length, so the map still ends with the fork and the
         // check gets as far as the name.
         f.SetHeader(f.dataOffset, f.mapOffset, f.dataLength, cut);
         return f;
       },
       kResourceMapShortErr},
  };
  return cases;
}

// Ties a case's index to its file on the volume. Starting at 100 keeps the names equally long for
// up to 900 cases.
std::string CaseFileName(size_t i) { return "Case" + std::to_string(100 + i); }

// Fetches the listed resources and tests for them, then asks for two that do not exist. It relies
// on the fork being open in the reader and on neither the type 'none' nor 'STR ' 4242 being in the
// map.
void ExpectResources(VolumeFileReader& reader, const std::vector<Resource>& resources) {
  for (const Resource& r : resources) {
    // Both outputs start with junk, so a call that left them untouched would be noticed even for a
    // resource without data.
    std::vector<uint8_t> data = {1};
    uint32_t length = 99;
    ASSERT_EQ(reader.GetResource(r.type, r.id, &data, &length), kNoErr);
    // A resource above the copy limit is no error: the call succeeds with empty outputs, while
    // HasResource still reports it.
    if (r.data.size() <= kMaxResourceCopy) {
      EXPECT_EQ(std::string(data.begin(), data.end()), r.data);
      EXPECT_EQ(length, r.data.size());
    } else {
      EXPECT_TRUE(data.empty());  // too long to hand out
      EXPECT_EQ(length, 0u);
    }
    EXPECT_TRUE(reader.HasResource(r.type, r.id));
  }
  std::vector<uint8_t> data;
  uint32_t length = 7;
  // A missing resource also gives kNoErr and empty outputs, the same answer as the empty 'STR '
  // 129. HasResource is what tells the two apart.
  EXPECT_EQ(reader.GetResource(FourCC("none"), 1, &data, &length), kNoErr);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(length, 0u);
  EXPECT_FALSE(reader.HasResource(FourCC("none"), 1));
  EXPECT_FALSE(reader.HasResource(kSTR, 4242));
}

TEST(ResourceMap, ForksOnClassicHFSAreCheckedWholeAndWithEachFaultFound) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  CountingProgress progress;
  const std::vector<MapCase> cases = MapCases();
  std::vector<MacBinaryFile> files;
  // Each maker runs once and its bytes are kept, as they serve both to fill the volume and to
  // judge what is read back.
  for (size_t i = 0; i < cases.size(); ++i) files.push_back({CaseFileName(i), "data " + std::to_string(i), cases[i].make().bytes});
  TempDir dir;
  const std::string image = dir / "forks.img";
  MakeClassicHFSWithForks(image, 8 << 20, files);
  // The forks are read back from the image before the reader is tried, so a later mismatch does
  // not come from building the volume.
  for (size_t i = 0; i < cases.size(); ++i)
    ASSERT_EQ(HfsResourceFork(image, files[i].name), files[i].rsrc) << cases[i].name;

  LoopDevice loop(image, {true});
  VolumeFileReader reader;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string name = CaseFileName(i);
    // Folder 2 is the root folder of an HFS volume. The first case opens the device and the rest
    // reopen on it, so a verdict on one fork must not carry over to the next.
    ASSERT_EQ(i == 0 ? reader.OpenByName(name.c_str(), 2, loop.Name().c_str(), 4096, nullptr, nullptr, nullptr, 0,
                                         kResourceForkKind)
                     : reader.ReopenByName(name.c_str(), 2, 4096, kResourceForkKind),
              kNoErr);
    EXPECT_EQ(reader.ForkLength(), files[i].rsrc.size());
    if (cases[i].status == kNoErr) {
      // The map is checked on first use.
      ExpectResources(reader, cases[i].resources);
      EXPECT_EQ(reader.CheckResourceMap(false), kNoErr);
    } else {
      std::vector<uint8_t> data;
      // The first use runs the check and returns the precise fault. After that the map is known to
      // be bad, and the second call answers with the general kResourceMapInvalidErr.
      EXPECT_EQ(reader.GetResource(kSTR, 128, &data, nullptr), cases[i].status);
      EXPECT_EQ(reader.GetResource(kSTR, 128, &data, nullptr), kResourceMapInvalidErr);
      EXPECT_FALSE(reader.HasResource(kSTR, 128));
      // An explicit check goes through the map again and names the precise fault once more, even
      // after the general answer above.
      EXPECT_EQ(reader.CheckResourceMap(false), cases[i].status);
    }
  }
}

TEST(ResourceMap, AMapInTheDataForkIsCheckedOnlyWhenAskedForAsOne) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  CountingProgress progress;
  TempDir dir;
  const std::string image = dir / "data.img";
  const Fork fork = BuildResourceFork(Sample());
  // The map goes into the data fork and the resource fork stays empty, so resources can be found
  // through the data fork alone.
  MakeClassicHFSWithForks(image, 4 << 20, {{"Icon", fork.bytes, ""}});
  LoopDevice loop(image, {true});
  VolumeFileReader reader;
  ASSERT_EQ(reader.OpenByName("Icon", 2, loop.Name().c_str(), 4096, nullptr, nullptr, nullptr, 0, kDataForkKind), kNoErr);
  ExpectResources(reader, Sample());
  // Kind 0 opens the data fork too, but is no kind a map is checked for.
  ASSERT_EQ(reader.ReopenByName("Icon", 2, 4096, 0), kNoErr);
  EXPECT_EQ(reader.ForkLength(), fork.bytes.size());
  // The fork is open and its length known, yet the check refuses the kind before any verdict on
  // the bytes, which form a valid map.
  EXPECT_EQ(reader.CheckResourceMap(false), kParamErr);
  reader.Close();
  EXPECT_EQ(reader.CheckResourceMap(false), kNoForkOpenErr);
  // With no fork open the status is kNoForkOpenErr even though both outputs are null.
  EXPECT_EQ(reader.GetResource(kSTR, 128, nullptr, nullptr), kNoForkOpenErr);
  EXPECT_FALSE(reader.HasResource(kSTR, 128));
}

TEST(ResourceMap, ACancelledCheckIsNotRemembered) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string image = dir / "cancel.img";
  MakeClassicHFSWithForks(image, 4 << 20, {{"Many", "", BuildResourceFork(Sample()).bytes}});
  LoopDevice loop(image, {true});
  CountingProgress progress;
  VolumeFileReader reader;
  ASSERT_EQ(reader.OpenByName("Many", 2, loop.Name().c_str(), 4096, nullptr, nullptr, nullptr, 0, kResourceForkKind),
            kNoErr);
  // Set after the file is open, so the request meets the check. Nothing here passes the progress
  // object to the reader, yet its request reaches it, so the object has to stay alive during the
  // check.
  progress.cancelAfterPolls = 2;
  EXPECT_EQ(reader.CheckResourceMap(true), kUserCanceledErr);
  EXPECT_GT(progress.idles, 2);
  // Not cancellable: the same request is not looked at.
  EXPECT_EQ(reader.CheckResourceMap(false), kNoErr);
  progress.cancelAfterPolls = -1;
  // After the cancelled check the map still counts as good: a remembered failure would make this
  // false.
  EXPECT_TRUE(reader.HasResource(kVers, 1));
}

TEST(ResourceMap, ForksOfHFSPlusFilesAreCheckedAsTheyLieOnTheVolume) {
  BW_REQUIRE_LOOP_DEVICES();
  CountingProgress progress;
  TempDir dir;
  // A map written over hello.txt's resource fork, in extents of one block.
  const std::string small = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
  std::vector<Resource> resources = Sample();
  // With 9000 bytes more the fork needs at least three blocks of 4096, so reading it has to cross
  // from one extent to the next. The new resource also gives 'icns' a second entry.
  resources.push_back({kICNS, 1, std::string(9000, 'J'), "big"});
  const Fork fork = BuildResourceFork(resources);
  ReplaceFork(small, 20, hfskey::kResourceForkType, fork.bytes, 1);
  ASSERT_TRUE(Fsck(small).ok);
  // The Sleuth Kit numbers the resource fork of an HFS file as attribute 4353. Its output confirms
  // the fork before the reader is tried on it.
  ASSERT_EQ(RunCommand({"icat", small, "20-4353"}).out, fork.bytes);
  // keramics' resource fork holds text, not a map.
  const std::string keramics = UnpackImage(MacMadeImage("hfsplus_zlib.partition4.hfs"), dir);

  HFSUniStr255 name;
  name.length = 9;
  // The length counts UTF-16 units, so 9 of them take 18 bytes; no terminator is copied.
  std::memcpy(name.unicode, u"hello.txt", 18);
  {
    LoopDevice loop(small, {true});
    VolumeFileReader reader;
    ASSERT_EQ(reader.OpenByUnicodeName(&name, 2, loop.Name().c_str(), 4096, nullptr, nullptr, nullptr, 0,
                                       kResourceForkKind),
              kNoErr);
    EXPECT_EQ(reader.CheckResourceMap(false), kNoErr);
    ExpectResources(reader, resources);
    // The data fork holds no map.
    ASSERT_EQ(reader.ReopenByUnicodeName(&name, 2, 4096, kDataForkKind), kNoErr);
    // Asked for as a map, the text in the data fork fails at the header. That differs from kind 0,
    // for which no check is made.
    EXPECT_EQ(reader.CheckResourceMap(false), kResourceHeaderErr);
  }
  LoopDevice loop(keramics, {true});
  VolumeFileReader reader;
  name.length = 13;
  std::memcpy(name.unicode, u"resourcefork1", 26);
  ASSERT_EQ(reader.OpenByUnicodeName(&name, 29, loop.Name().c_str(), 4096, nullptr, nullptr, nullptr, 0,
                                     kResourceForkKind),
            kNoErr);
  // Seventeen bytes are too few for the 256 bytes that precede data and map, so the check ends at
  // the header.
  EXPECT_EQ(reader.ForkLength(), 17u);
  EXPECT_EQ(reader.CheckResourceMap(false), kResourceHeaderErr);
}

TEST(ResourceMap, RangesOverlapWhenOneStartsEndsOrLiesInsideAnother) {
  struct Case {
    const char* name;
    uint64_t start, length;
    bool overlap;
  };
  // Against the ranges [100, 200) and [300, 310).
  const Case cases[] = {
      {"before both", 0, 100, false},
      {"between them", 200, 100, false},
      {"after both", 310, 5, false},
      {"starting inside", 150, 100, true},
      {"ending inside", 50, 60, true},
      {"ending at an end", 250, 60, true},
      {"the same range", 100, 100, true},
      {"holding one", 290, 30, true},
      {"holding both", 0, 1000, true},
      {"inside one", 120, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ranges are half open, with a start and an end, while the call takes a start and a length.
    // [200, 300) touches both neighbours without overlapping, whereas 50 with length 60 gives [50,
    // 110) and shares ten bytes with the first.
    ByteRange ranges[3] = {{100, 200}, {300, 310}};
    uint32_t count = 2;
    EXPECT_EQ(AddRangeCheckOverlap(c.start, c.length, ranges, &count, 3), c.overlap);
    // The range is added whether or not it overlaps, so it takes part in later comparisons.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(ranges[2].start, c.start);
    EXPECT_EQ(ranges[2].end, c.start + c.length);
  }
  // A full list keeps its ranges and still answers.
  ByteRange full[1] = {{0, 10}};
  uint32_t count = 1;
  // With no free slot the new range [5, 6) is still compared with [0, 10) but not stored, so count
  // stays within the array.
  EXPECT_TRUE(AddRangeCheckOverlap(5, 1, full, &count, 1));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(full[0].end, 10u);
}

}  // namespace
}  // namespace bwtest
