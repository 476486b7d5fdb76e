// The preview driver's commands: the byte layout written out by hand, both byte orders giving
// the same command, the answers to short and unknown values, and every refusal of 'STRP' and
// 'STOP' as one table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/PreviewCommands.h"

namespace {

PreviewByteOrder OtherOrder() {
  // The byte order this machine does not use, so that the swapping path is tested on either kind
  // of host.
  return HostPreviewByteOrder() == PreviewByteOrder::kLittleEndian ? PreviewByteOrder::kBigEndian
                                                                   : PreviewByteOrder::kLittleEndian;
}

// A map as the rebuild server sends it: the original's sectors, a rebuilt tree in memory,
// zeros, the original again.
PreviewStartCommand TypicalStart() {
  PreviewStartCommand start;
  start.flags = kPreviewPublishPreview | kPreviewIcon2 | kPreviewPatchOrPreview;
  start.previewPatchOffset = 0x1234567;
  start.originalPatchOffset = 0;
  // Five letters and a NUL after the 24-byte head put the first map record at byte 30. A name of
  // another length moves every offset that the tests below count from there, kMapAt included.
  start.bsdName = "loop7";
  // Each record starts where the one before it ends: 0 + 1024 = 1024, + 64 = 1088, + 8 = 1096, +
  // 100000 = 101096 sectors in all. The refusal table changes records by index, so their order
  // matters too: record 1 is the one in memory and record 3 the last.
  start.map = {{0, 1024, kPreviewSourceOriginal},
               {1024, 64, 0x00007F0012340000ull},
               {1088, 8, kPreviewSourceZeros},
               {1096, 100000, kPreviewSourceOriginal}};
  return start;
}

// Neither helper checks or grows the buffer; the caller must have sized it to hold the whole
// field.
void PutBE32(std::vector<uint8_t>& b, size_t at, uint32_t v) { StoreBE32(b.data() + at, v); }
void PutBE64(std::vector<uint8_t>& b, size_t at, uint64_t v) { StoreBE64(b.data() + at, v); }

PreviewResult Decode(const std::vector<uint8_t>& bytes, DecodedPreviewCommand* out) {
  return DecodePreviewCommand(bytes.data(), bytes.size(), out);
}

TEST(PreviewCommands, BigEndianStartWrittenByHandDecodesFieldByField) {
  // 'STRP' from a big-endian sender, every field at its offset: 24-byte head, "disk2s2" and
  // its NUL at 24..31, two records from 32, the terminating record at 128, 4 stray bytes.
  std::vector<uint8_t> b(32 + 3 * 48 + 4, 0);
  std::memcpy(b.data(), "STRP", 4);
  PutBE32(b, 4, 0x0B);
  PutBE64(b, 8, 0x0102030405060708ull);
  PutBE64(b, 16, 0x1112131415161718ull);
  std::memcpy(b.data() + 24, "disk2s2", 7);
  // A record takes 48 bytes: start sector at 0, sector count at 8, source at 16, then 24 bytes
  // that the decoder skips. The terminating record needs no writes, because the vector was filled
  // with zeros.
  PutBE64(b, 32 + 0, 0);
  PutBE64(b, 32 + 8, 40);
  PutBE64(b, 32 + 16, 0);
  PutBE64(b, 32 + 24, 0xAAAAAAAAAAAAAAAAull);  // driver fields: ignored
  PutBE64(b, 80 + 0, 40);
  PutBE64(b, 80 + 8, 2);
  PutBE64(b, 80 + 16, 0x7FFF00001000ull);
  std::memset(b.data() + 176, 0xEE, 4);  // after the terminating record: ignored

  DecodedPreviewCommand decoded;
  ASSERT_EQ(Decode(b, &decoded), kIOReturnSuccess);
  EXPECT_EQ(decoded.kind, PreviewCommandKind::kStart);
  // The flag is relative to the host: the same big-endian bytes count as swapped on a
  // little-endian machine and as native on a big-endian one.
  EXPECT_EQ(decoded.swapped, HostPreviewByteOrder() == PreviewByteOrder::kLittleEndian);
  EXPECT_EQ(decoded.start.flags, 0x0Bu);
  EXPECT_EQ(decoded.start.previewPatchOffset, 0x0102030405060708ull);
  EXPECT_EQ(decoded.start.originalPatchOffset, 0x1112131415161718ull);
  EXPECT_EQ(decoded.start.bsdName, "disk2s2");
  // The source word 0 written above stands for the original, and any memory address is kept as it
  // came. The terminating record is not part of the decoded map, so the total is 40 + 2 = 42
  // sectors.
  const std::vector<PreviewExtentRecord64> expected = {{0, 40, kPreviewSourceOriginal}, {40, 2, 0x7FFF00001000ull}};
  EXPECT_EQ(decoded.start.map, expected);
  EXPECT_EQ(PreviewMapSectors(decoded.start.map), 42u);
}

TEST(PreviewCommands, EncoderWritesTheLayoutInTheSendersOrder) {
  PreviewStartCommand start = TypicalStart();
  std::vector<uint8_t> big = EncodePreviewStart(start, PreviewByteOrder::kBigEndian);
  // Head, name with its NUL, then four records and the terminating one: 24 + 6 + 240 = 270 bytes.
  ASSERT_EQ(big.size(), 24u + 6 + 5 * 48);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.data()), 4), "STRP");
  EXPECT_EQ(LoadBE32(big.data() + 4), start.flags);
  EXPECT_EQ(LoadBE64(big.data() + 8), start.previewPatchOffset);
  // Reading this as a C string also proves the NUL at byte 29; without it the string would run on
  // into the map.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.data() + 24)), "loop7");
  // Record 1 begins at 30 + 48, and its source lies 16 bytes in, at byte 94. The next check reads
  // the count of record 3, at 30 + 144 + 8 = 182.
  EXPECT_EQ(LoadBE64(big.data() + 30 + 48 + 16), 0x00007F0012340000ull);
  EXPECT_EQ(LoadBE64(big.data() + 30 + 3 * 48 + 8), 100000u);
  for (size_t i = 30 + 4 * 48; i < big.size(); ++i) EXPECT_EQ(big[i], 0) << "terminating record byte " << i;

  std::vector<uint8_t> little = EncodePreviewStart(start, PreviewByteOrder::kLittleEndian);
  // The command code is a 32-bit number, so its letters come out reversed in little-endian order.
  // Names are plain bytes and keep their order, as "sdb2" does in the stop command below.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(little.data()), 4), "PRTS");
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(EncodePreviewTerminate(PreviewByteOrder::kLittleEndian).data()), 4),
      "MRET");
  // The length of 9 is given outright so that the closing NUL is compared too: four bytes of code,
  // four of name, one NUL.
  EXPECT_EQ(std::string(
                reinterpret_cast<const char*>(EncodePreviewStop({"sdb2"}, PreviewByteOrder::kLittleEndian).data()), 9),
            std::string("POTSsdb2\0", 9));
}

TEST(PreviewCommands, EachCommandFromEitherByteOrderDecodesTheSame) {
  const PreviewStartCommand start = TypicalStart();
  for (PreviewByteOrder order : {HostPreviewByteOrder(), OtherOrder()}) {
    SCOPED_TRACE(order == HostPreviewByteOrder() ? "native" : "swapped");
    const bool swapped = order != HostPreviewByteOrder();
    // One result object serves all three decodes of a pass, so each of them must set the kind and
    // the swapped flag anew.
    DecodedPreviewCommand decoded;
    ASSERT_EQ(Decode(EncodePreviewStart(start, order), &decoded), kIOReturnSuccess);
    EXPECT_EQ(decoded.kind, PreviewCommandKind::kStart);
    EXPECT_EQ(decoded.swapped, swapped);
    EXPECT_EQ(decoded.start, start);

    ASSERT_EQ(Decode(EncodePreviewStop({"nvme0n1p2"}, order), &decoded), kIOReturnSuccess);
    EXPECT_EQ(decoded.kind, PreviewCommandKind::kStop);
    EXPECT_EQ(decoded.swapped, swapped);
    EXPECT_EQ(decoded.stop.bsdName, "nvme0n1p2");

    std::vector<uint8_t> term = EncodePreviewTerminate(order);
    // A terminate command has no fields after its four-byte code, so whatever follows must not
    // make it fail.
    term.insert(term.end(), {1, 2, 3});  // ignored
    ASSERT_EQ(Decode(term, &decoded), kIOReturnSuccess);
    EXPECT_EQ(decoded.kind, PreviewCommandKind::kTerminate);
    EXPECT_EQ(decoded.swapped, swapped);
  }
}

TEST(PreviewCommands, ShortUnknownAndNamelessValuesGetTheirAnswers) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    PreviewResult result;
    PreviewCommandKind kind;
  };
  // Nine bytes in all, and the cases below cut it short. With the code alone the command is
  // accepted and does nothing, but a name that has begun and lacks its NUL is refused.
  const std::vector<uint8_t> stop = EncodePreviewStop({"sda1"}, HostPreviewByteOrder());
  const std::vector<Case> cases = {
      {"empty", {}, kIOReturnSuccess, PreviewCommandKind::kNothing},
      {"3 bytes", {'S', 'T', 'R'}, kIOReturnSuccess, PreviewCommandKind::kNothing},
      {"unknown code", {'Q', 'U', 'I', 'T', 0}, kIOReturnBadArgument, PreviewCommandKind::kNothing},
      {"STOP of 4 bytes", {stop.begin(), stop.begin() + 4}, kIOReturnSuccess, PreviewCommandKind::kNothing},
      {"STOP without its NUL", {stop.begin(), stop.end() - 1}, kIOReturnBadArgument, PreviewCommandKind::kNothing},
      {"STOP of an empty name", {stop.begin(), stop.begin() + 5}, kIOReturnBadArgument, PreviewCommandKind::kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecodedPreviewCommand decoded;
    // Starting from a real command exposes a decoder that returns success for an empty value
    // without touching the kind. After a refusal the kind is not checked.
    decoded.kind = PreviewCommandKind::kTerminate;  // must be overwritten on success
    ASSERT_EQ(Decode(c.bytes, &decoded), c.result);
    if (c.result == kIOReturnSuccess) {
      EXPECT_EQ(decoded.kind, c.kind);
    }
  }
  // The name rules hold for 'STOP' as well as for 'STRP': a name with a slash is refused even when
  // its NUL is in place.
  std::vector<uint8_t> traversal = EncodePreviewStop({"../sda"}, HostPreviewByteOrder());
  DecodedPreviewCommand decoded;
  EXPECT_EQ(Decode(traversal, &decoded), kIOReturnBadArgument);
}

// Where the map of an encoded TypicalStart begins ("loop7" and its NUL end at byte 30).
constexpr size_t kMapAt = 30;

TEST(PreviewCommands, StartRefusalsTable) {
  // Each case is written by a sender of either byte order; the answer must not depend on it.
  using Writer = std::function<std::vector<uint8_t>(PreviewByteOrder)>;
  struct Case {
    const char* what;
    Writer bytes;
    PreviewResult result;
  };
  // The change is made before encoding, so the bytes stay well formed and only the changed value
  // can cause the answer. Both lambdas copy what they capture, because the writers run later, from
  // the table.
  const auto withStart = [](std::function<void(PreviewStartCommand&)> change) -> Writer {
    return [=](PreviewByteOrder order) {
      PreviewStartCommand s = TypicalStart();
      change(s);
      return EncodePreviewStart(s, order);
    };
  };
  const auto withName = [&](std::string name) { return withStart([=](PreviewStartCommand& s) { s.bsdName = name; }); };
  // Here the cut comes after encoding, which gives values no encoder would write. The callback
  // receives the full length, 270, so a case can cut from the end or, through "fixed", name an
  // exact size.
  const auto cutTo = [](std::function<size_t(size_t)> length) -> Writer {
    return [=](PreviewByteOrder order) {
      std::vector<uint8_t> b = EncodePreviewStart(TypicalStart(), order);
      b.resize(length(b.size()));
      return b;
    };
  };
  const auto fixed = [](size_t n) { return [=](size_t) { return n; }; };
  // Used where a sum must pass 64 bits. Record 3 starts at 1096, so a count of kMax - 10 runs over
  // the top. Record 1 covers 64 sectors, 32768 bytes, but its source is placed only 32704 below
  // kMax, so its last byte would wrap to a low address.
  const uint64_t kMax = ~uint64_t(0);
  // Two kinds of refusal: bytes, names or records that break the format give kIOReturnBadArgument,
  // while a well-formed command with an empty map, or with flags that ask for no media, gives
  // kIOReturnError. A name may have 127 bytes, its NUL not counted.
  const std::vector<Case> cases = {
      {"typical", withStart([](PreviewStartCommand&) {}), kIOReturnSuccess},
      {"locked original alone", withStart([](PreviewStartCommand& s) { s.flags = kPreviewPublishLockedOriginal; }),
       kIOReturnSuccess},
      {"23 bytes", cutTo(fixed(23)), kIOReturnBadArgument},
      {"24 bytes, no name", cutTo(fixed(24)), kIOReturnBadArgument},
      {"name without its NUL", cutTo(fixed(29)), kIOReturnBadArgument},
      {"no map at all", cutTo(fixed(kMapAt)), kIOReturnBadArgument},
      {"map without its terminating record", cutTo([](size_t n) { return n - 48; }), kIOReturnBadArgument},
      {"terminating record cut short", cutTo([](size_t n) { return n - 1; }), kIOReturnBadArgument},
      {"empty name", withName(""), kIOReturnBadArgument},
      {"name with a slash", withName("mapper/x"), kIOReturnBadArgument},
      {"name ..", withName(".."), kIOReturnBadArgument},
      {"name .", withName("."), kIOReturnBadArgument},
      {"name with a space", withName("sd a"), kIOReturnBadArgument},
      {"name with a control byte", withName("sda\x1b"), kIOReturnBadArgument},
      {"name with a high byte", withName("sda\xc3\xa9"), kIOReturnBadArgument},
      {"name of 128 bytes", withName(std::string(128, 'a')), kIOReturnBadArgument},
      {"name of 127 bytes", withName(std::string(127, 'a')), kIOReturnSuccess},
      {"empty map", withStart([](PreviewStartCommand& s) { s.map.clear(); }), kIOReturnError},
      {"flags 0", withStart([](PreviewStartCommand& s) { s.flags = 0; }), kIOReturnError},
      {"flags without a media",
       withStart([](PreviewStartCommand& s) { s.flags = kPreviewIcon1 | kPreviewPatchOrPreview | 0xFFFFFF00u; }),
       kIOReturnError},
      {"first record not at sector 0", withStart([](PreviewStartCommand& s) {
         // All records move together, so they still join up and only the rule that the map begins
         // at sector 0 is broken.
         for (auto& r : s.map) r.startSector += 1;
       }),
       kIOReturnBadArgument},
      {"gap", withStart([](PreviewStartCommand& s) {
         // Records 2 and 3 move together, which leaves a single hole: record 1 ends at 1088 and
         // record 2 now starts at 1089.
         s.map[2].startSector += 1;
         s.map[3].startSector += 1;
       }),
       kIOReturnBadArgument},
      {"overlap", withStart([](PreviewStartCommand& s) { s.map[1].startSector -= 1; }), kIOReturnBadArgument},
      {"descending", withStart([](PreviewStartCommand& s) { std::swap(s.map[1], s.map[2]); }), kIOReturnBadArgument},
      {"start + count overflows", withStart([=](PreviewStartCommand& s) { s.map[3].sectorCount = kMax - 10; }),
       kIOReturnBadArgument},
      {"count x 512 overflows", withStart([](PreviewStartCommand& s) {
         // 2^55 + 1 sectors are 2^64 + 512 bytes, which wraps to 512 in 64 bits. The limit must
         // therefore be checked before multiplying, or the huge map would pass for a tiny one.
         s.map = {{0, (uint64_t(1) << 55) + 1, kPreviewSourceZeros}};
       }),
       kIOReturnBadArgument},
      {"end x 512 overflows", withStart([](PreviewStartCommand& s) {
         // Each record alone is 2^63 bytes and fits, but together they end at 2^64, which wraps to
         // 0. The end of a record has to be checked, not just its count.
         s.map = {{0, uint64_t(1) << 54, kPreviewSourceZeros}, {uint64_t(1) << 54, uint64_t(1) << 54, 0}};
       }),
       kIOReturnBadArgument},
      {"largest end that fits", withStart([](PreviewStartCommand& s) {
         // One sector below the limit: the map ends at 2^64 - 512 bytes, which 64 bits still hold.
         s.map = {{0, (uint64_t(1) << 55) - 1, kPreviewSourceZeros}};
       }),
       kIOReturnSuccess},
      {"memory range wraps the address space",
       withStart([=](PreviewStartCommand& s) { s.map[1].source = kMax - 511 * 64; }), kIOReturnBadArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecodedPreviewCommand fromHost;
    DecodedPreviewCommand fromOther;
    EXPECT_EQ(Decode(c.bytes(HostPreviewByteOrder()), &fromHost), c.result);
    EXPECT_EQ(Decode(c.bytes(OtherOrder()), &fromOther), c.result);
    if (c.result == kIOReturnSuccess) {
      // Only the command itself is compared, since the swapped flag rightly differs between the
      // two.
      EXPECT_EQ(fromHost.start, fromOther.start);
    }
  }
}

TEST(PreviewCommands, MapLengthLimit) {
  // 199,999 records are the most a map may hold; one more is refused as too long, also when
  // the value ends without a terminating record after them.
  PreviewStartCommand start;
  start.flags = kPreviewPublishPreview;
  start.bsdName = "sdb2";
  for (uint64_t i = 0; i < kPreviewMaxExtentRecords; ++i) {
    // Records of four sectors that join without a gap, so the number of records is the only thing
    // that can be refused.
    start.map.push_back({i * 4, 4, (i & 1) ? kPreviewSourceZeros : kPreviewSourceOriginal});
  }
  for (PreviewByteOrder order : {HostPreviewByteOrder(), OtherOrder()}) {
    DecodedPreviewCommand decoded;
    ASSERT_EQ(Decode(EncodePreviewStart(start, order), &decoded), kIOReturnSuccess);
    EXPECT_EQ(decoded.start.map.size(), kPreviewMaxExtentRecords);
    EXPECT_EQ(decoded.start.map.back(), start.map.back());
  }
  // The extra record starts where the last one ended, which keeps the map contiguous and leaves
  // its length as the sole fault.
  start.map.push_back({kPreviewMaxExtentRecords * 4, 4, kPreviewSourceOriginal});
  std::vector<uint8_t> tooLong = EncodePreviewStart(start, HostPreviewByteOrder());
  DecodedPreviewCommand decoded;
  EXPECT_EQ(Decode(tooLong, &decoded), kIOReturnError);
  // This drops the terminating record. A short map without one gives kIOReturnBadArgument, so
  // getting kIOReturnError here shows that the limit is applied before the decoder finds the end
  // missing.
  tooLong.resize(tooLong.size() - 48);
  EXPECT_EQ(Decode(tooLong, &decoded), kIOReturnError);
}

TEST(PreviewCommands, MapMustFitTheOriginal) {
  PreviewStartCommand start = TypicalStart();
  const uint64_t sectors = PreviewMapSectors(start.map);
  EXPECT_EQ(sectors, 101096u);
  // The second argument is a size in bytes: 101096 sectors are 51761152 bytes, an exact fit. A
  // trailing part of a sector does no harm, but one byte less leaves only 101095 whole sectors and
  // the map is refused.
  EXPECT_EQ(CheckPreviewMapFitsOriginal(start, sectors * 512), kIOReturnSuccess);
  EXPECT_EQ(CheckPreviewMapFitsOriginal(start, sectors * 512 + 511), kIOReturnSuccess);
  EXPECT_EQ(CheckPreviewMapFitsOriginal(start, sectors * 512 - 1), kIOReturnBadArgument);
  EXPECT_EQ(CheckPreviewMapFitsOriginal(start, 0), kIOReturnBadArgument);
}

}  // namespace
