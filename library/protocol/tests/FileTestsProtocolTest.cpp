// The file tests wire codec: messages and report fields, and what the reader does with
// messages cut short or lying about their length.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/FileTestsProtocol.h"

using namespace filetests;

namespace {

TEST(FileTestsMessageCodec, HeaderIsEighteenBytesInHostOrderThenTheData) {
  FileTestsMessage m;
  m.code = kMsgStrt;
  m.param1 = 0;
  m.param2 = 0x137D;
  const std::string path = "/mnt/Macintosh HD";
  m.data.assign(path.begin(), path.end());
  Bytes bytes = EncodeMessage(m);
  ASSERT_EQ(bytes.size(), 18 + path.size());
  uint16_t version;
  uint32_t code, p1, p2, length;
  // The 32-bit fields start at 2, 6, 10 and 14, which are not all multiples of four, so each is
  // copied out instead of being read through a cast pointer. Copying also leaves the bytes in host
  // order, which is the order under test.
  std::memcpy(&version, &bytes[0], 2);
  std::memcpy(&code, &bytes[2], 4);
  std::memcpy(&p1, &bytes[6], 4);
  std::memcpy(&p2, &bytes[10], 4);
  std::memcpy(&length, &bytes[14], 4);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(code, 0x73747274u);  // 'strt'
  EXPECT_EQ(p1, 0u);
  EXPECT_EQ(p2, 0x137Du);
  EXPECT_EQ(length, path.size());
  EXPECT_EQ(std::string(bytes.begin() + 18, bytes.end()), path);  // no terminating NUL
  auto back = DecodeMessage(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->param2, 0x137Du);
  EXPECT_EQ(std::string(back->data.begin(), back->data.end()), path);
}

TEST(FileTestsMessageCodec, RefusesMessagesShorterThanTheirHeaderOrTheirData) {
  FileTestsMessage m;
  m.code = kMsgSfct;
  m.param1 = 5;
  m.data = {1, 2, 3, 4};
  // Eighteen header bytes and four of data make 22, so a keep of 22 hands over the whole message
  // and 21 loses one data byte.
  const Bytes good = EncodeMessage(m);
  struct Case {
    const char* what;
    size_t keep;         // bytes of the good message handed over
    // Signed and 64 bits wide, so that -1 can mean "leave the encoded length of 4" while
    // 0xFFFFFFFF still counts as a value to write.
    int64_t lengthWord;  // replaces dataLength when >= 0
    bool accepted;
  } cases[] = {
      {"empty", 0, -1, false},
      {"17 bytes", 17, -1, false},
      {"header only, length 0", 18, 0, true},
      {"header only, length 4", 18, -1, false},
      {"one data byte short", 21, -1, false},
      {"whole", 22, -1, true},
      {"length past the bytes by one", 22, 5, false},
      {"length 0xFFFFFFFF", 22, 0xFFFFFFFF, false},
      {"fewer data bytes claimed than sent", 22, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes(good.begin(), good.begin() + std::min(c.keep, good.size()));
    // The length word lies in bytes 14 to 17, so it can be replaced only when the header is whole.
    if (c.lengthWord >= 0 && bytes.size() >= 18) {
      uint32_t w = static_cast<uint32_t>(c.lengthWord);
      std::memcpy(&bytes[14], &w, 4);
    }
    auto decoded = DecodeMessage(bytes);
    EXPECT_EQ(decoded.has_value(), c.accepted);
    // Surplus bytes are no error: with 4 sent and 2 claimed, the decoder keeps the first 2 and
    // drops the rest.
    if (decoded && c.lengthWord == 2) {
      EXPECT_EQ(decoded->data.size(), 2u);
    }
  }
}

TEST(FileTestsReportCodec, FieldsTravelInBitOrderAndRoundTrip) {
  struct Case {
    const char* what;
    Report report;
    uint32_t mask;
  };
  Report full;
  full.code = kRptDamagedPlist;
  full.path = "/Volumes/V";
  full.nodeID = 77;
  // The explicit length takes in all nine bytes. The newline and the 0xFF, which is not valid
  // UTF-8, must come back unchanged.
  full.name = std::string("bad\nname\xff", 9);
  full.parent = "a/b";
  full.value = 0x1122334455667788ull;
  full.status = 9400;
  full.text = "Old-style plist parser error";
  Report zeroForced;
  zeroForced.code = kRptMaxDepth;
  zeroForced.path = "/";
  // A number that is zero is normally left out of the report; these flags send it all the same and
  // set its mask bit.
  zeroForced.forceValue = true;
  zeroForced.forceNodeID = true;
  zeroForced.forceStatus = true;
  Report zeroUnforced;
  zeroUnforced.code = kRptTooDeep;
  zeroUnforced.path = "/";
  zeroUnforced.name = "n";
  // An empty parent is still a present one, so its bit is set, unlike a parent that was never
  // assigned.
  zeroUnforced.parent = "";
  Report empty;
  empty.code = kRptCancelled;
  Case cases[] = {
      {"every field", full, 0x7F},
      {"zero numbers forced", zeroForced, kFieldPath | kFieldNodeID | kFieldValue | kFieldStatus},
      {"zero numbers left out, empty parent", zeroUnforced, kFieldPath | kFieldName | kFieldParent},
      {"no fields", empty, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileTestsMessage m = EncodeReport(c.report);
    EXPECT_EQ(m.code, kMsgRprt);
    EXPECT_EQ(m.param1, c.report.code);
    EXPECT_EQ(m.param2, c.mask);
    if (c.mask == 0) {
      EXPECT_TRUE(m.data.empty());
    }
    // The report goes through the message framing as well, so the data length must agree with the
    // encoded fields.
    auto decoded = DecodeMessage(EncodeMessage(m));
    ASSERT_TRUE(decoded);
    ReadReport r = DecodeReport(*decoded);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.path, c.report.path.value_or(""));
    EXPECT_EQ(r.name, c.report.name.value_or(""));
    if (c.report.parent) {
      // An empty parent reads back as "/", so this one field does not return exactly what was
      // sent.
      EXPECT_EQ(r.parent, c.report.parent->empty() ? "/" : *c.report.parent);
    }
    EXPECT_EQ(r.text, c.report.text.value_or(""));
    EXPECT_EQ(r.nodeID, c.report.nodeID);
    EXPECT_EQ(r.value, c.report.value);
    EXPECT_EQ(r.status, c.report.status);
  }
}

TEST(FileTestsReportCodec, WrongSizeWordsReadAsZeroAndCutFieldsStopTheReader) {
  // node id with size 8, value with size 4, status with size 2, then a name cut short.
  FileTestsMessage m;
  m.code = kMsgRprt;
  m.param1 = kRptDamagedFork;
  m.param2 = kFieldNodeID | kFieldValue | kFieldStatus | kFieldText;
  // Appends one host-order word, used for size words and for payload alike.
  auto put32 = [&](uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    m.data.insert(m.data.end(), b, b + 4);
  };
  // The reader must step over as many bytes as each size word claims, even when that size is wrong
  // for the field. Node id takes 4 + 8 bytes, value 4 + 4 and status 4 + 2, so the text's size
  // word starts at byte 26. Stepping by the expected sizes would read it from the wrong place.
  put32(8);
  put32(1);
  put32(2);
  put32(4);
  put32(3);
  put32(2);
  m.data.push_back(9);
  m.data.push_back(9);
  put32(100);  // text claims 100 bytes, 3 follow
  m.data.insert(m.data.end(), {'a', 'b', 'c'});
  ReadReport r = DecodeReport(m);
  EXPECT_TRUE(r.badNodeIDSize);
  EXPECT_TRUE(r.badValueSize);
  EXPECT_TRUE(r.badStatusSize);
  EXPECT_EQ(r.nodeID, 0u);
  EXPECT_EQ(r.value, 0u);
  EXPECT_EQ(r.status, 0u);
  EXPECT_TRUE(r.truncated);
  // The three bytes that did arrive are not handed out as a partial text.
  EXPECT_TRUE(r.text.empty());
}

TEST(FileTestsReportCodec, StatusWordAndKeepAliveAreFourHostOrderBytes) {
  // The sign must survive the trip: -128 cut to one byte and widened without its sign would come
  // back as 128.
  Bytes w = StatusWord(-128);
  ASSERT_EQ(w.size(), 4u);
  int32_t v;
  std::memcpy(&v, w.data(), 4);
  EXPECT_EQ(v, -128);
  Bytes k = KeepAliveBytes();
  ASSERT_EQ(k.size(), 4u);
  uint32_t a;
  std::memcpy(&a, k.data(), 4);
  EXPECT_EQ(a, kKeepAliveAnswer);
}

}  // namespace
