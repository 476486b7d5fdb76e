// The look-ups in the rebuilt catalog ('FCaT', 'BthC', 'CtPP') of a session that rebuilt a
// populated volume on its image: one table of requests and the replies they must get, the
// records judged against the volume as the folder reader reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "RebuildRunSupport.h"
#include "ServerTestSupport.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "protocol/ProgressMessages.h"
#include "protocol/ServerStatusCodes.h"
#include "volume/FolderReader.h"

namespace {

constexpr int32_t kRecordNotFound = kBTRecordNotFoundErr;

// The stream is a temporary, closed at the end of the statement, so the text is in the file before
// the next step reads it.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Each character becomes one 16-bit unit copied out in the host's byte order: on a little-endian
// host "D/" gives 44 00 2F 00. Only ASCII input converts correctly.
std::string Utf16Bytes(const std::string& ascii) {
  std::u16string units(ascii.begin(), ascii.end());
  return std::string(reinterpret_cast<const char*>(units.data()), units.size() * 2);
}

// SetUp populates an image, reads the item IDs from it with FolderReader and starts a session on
// it. Build then rebuilds the catalog, and Ask sends one look-up and returns the raw reply.
// Expected IDs thus come from the volume itself and not from the catalog under test.
class CatalogLookupStepsTest : public bwtest::ServerFixture {
 protected:
  void SetUp() override {
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
    ServerFixture::SetUp();
    // An ASSERT inside this callback leaves only the callback. If the folder cannot be made,
    // inner.txt is not written, and the look-up of "Docs" below stops SetUp.
    image = rebuildrun::PopulatedImage(env.dir, bwtest::VolumeKind::Plain, 0, [](const std::string& root) {
      WriteText(root + "/top.txt", "top");
      ASSERT_EQ(mkdir((root + "/Docs").c_str(), 0755), 0);
      WriteText(root + "/Docs/inner.txt", "inner");
    });
    FolderReader reader;
    ASSERT_EQ(reader.OpenImage(image.c_str()), kNoErr);
    FolderReaderItem item;
    // 2 is the root folder's ID. The look-ups go from the root down, because inner.txt can only be
    // found once the ID of Docs is known.
    ASSERT_EQ(reader.LookUp(2, "top.txt", &item), kNoErr);
    topID = item.cnid;
    ASSERT_EQ(reader.LookUp(2, "Docs", &item), kNoErr);
    docsID = item.cnid;
    ASSERT_EQ(reader.LookUp(docsID, "inner.txt", &item), kNoErr);
    innerID = item.cnid;
    server->mSessionVolumeImage = image;
    SendOneWay(kMsgRebS, StartRequest());
    ASSERT_NE(server->mSessionPtr, nullptr);
  }
  // Starts the rebuild and waits for its result message, since the request itself is one-way. The
  // look-ups need mRebuiltPtr, so a test that wants records calls this first. A private error
  // prints the server log.
  void Build() {
    SendOneWay(kMsgBtrR, EncodeRecord(rebuildrun::RequestForImage("", image)));
    ServerCommMessage result;
    RebuildBTreesResponse response{};
    ASSERT_TRUE(ServerCommWaitForMessage(link.get(), kMsgBtrD, 120, &result));
    ASSERT_TRUE(DecodeRecord(result.data, &response));
    ASSERT_EQ(response.mResult.mPrivateErr, 0) << env.Log();
    ASSERT_NE(server->mSessionPtr->mRebuiltPtr, nullptr);
  }
  // The check is an EXPECT because gtest's ASSERT macros can only return from void functions. A
  // failed send is recorded and the caller still gets a reply to compare.
  MessageBytes Ask(uint32_t code, const MessageBytes& payload) {
    MessageBytes reply;
    EXPECT_EQ(ServerCommSendAndWait(link.get(), code, payload, 30, &reply), kMessagePortSuccess);
    return reply;
  }

  std::string image;
  uint32_t topID = 0, docsID = 0, innerID = 0;
};

// Asks for CNID 2, which the next test shows to be answered after Build, so the refusal here comes
// from the absent rebuilt directory and not from the ID. The status is the same one a malformed
// request gets.
TEST_F(CatalogLookupStepsTest, WithoutARebuiltDirectoryEveryLookUpIsRefused) {
  for (uint32_t code : {kMsgFCaT, kMsgBthC, kMsgCtPP}) {
    SCOPED_TRACE(CodeToString(code));
    EXPECT_EQ(Ask(code, EncodeU32Values({2})), EncodeStatus(kRequestSizeErr));
  }
  SendOneWay(kMsgRebF);
}

TEST_F(CatalogLookupStepsTest, LookUpsAnswerRecordsAndPathsOfTheRebuiltCatalog) {
  Build();
  enum class Want { Status, Record, RecordAndPath, Path };
  // The want field decides which others are read: status for Status, cnid for Record and
  // RecordAndPath, path for RecordAndPath and Path. Unused fields hold 0 or an empty string.
  struct Case {
    const char* what;
    uint32_t code;
    MessageBytes payload;
    Want want;
    int32_t status;       // Want::Status
    uint32_t cnid;        // the record's own CNID (its thread's parent)
    std::string path;     // Want::RecordAndPath, Want::Path
  };
  // The table can only be built after SetUp has filled topID, docsID and innerID. Payloads of 0, 3
  // and 5 bytes miss the four bytes of one u32. CNID 0 is refused like a wrong size, whereas 90000
  // is well formed and must get the record-not-found status instead.
  const Case cases[] = {
      {"FCaT CNID 0", kMsgFCaT, EncodeU32Values({0}), Want::Status, kRequestSizeErr, 0, ""},
      {"BthC CNID 0", kMsgBthC, EncodeU32Values({0}), Want::Status, kRequestSizeErr, 0, ""},
      {"CtPP CNID 0", kMsgCtPP, EncodeU32Values({0}), Want::Status, kRequestSizeErr, 0, ""},
      {"FCaT of 3 bytes", kMsgFCaT, MessageBytes(3, 1), Want::Status, kRequestSizeErr, 0, ""},
      {"BthC of 5 bytes", kMsgBthC, MessageBytes(5, 1), Want::Status, kRequestSizeErr, 0, ""},
      {"CtPP empty", kMsgCtPP, MessageBytes(), Want::Status, kRequestSizeErr, 0, ""},
      {"FCaT of a CNID not in the catalog", kMsgFCaT, EncodeU32Values({90000}), Want::Status, kRecordNotFound, 0, ""},
      {"CtPP of a CNID not in the catalog", kMsgCtPP, EncodeU32Values({90000}), Want::Status, kRecordNotFound, 0,
       ""},
      {"FCaT of the root", kMsgFCaT, EncodeU32Values({2}), Want::Record, 0, 2, ""},
      {"FCaT of a file", kMsgFCaT, EncodeU32Values({innerID}), Want::Record, 0, innerID, ""},
      {"BthC of the root: its parent is 1, no path", kMsgBthC, EncodeU32Values({2}), Want::Record, 0, 2, ""},
      {"BthC of a root item: exactly the record", kMsgBthC, EncodeU32Values({topID}), Want::Record, 0, topID, ""},
      {"BthC of a file in a folder: the folder's path", kMsgBthC, EncodeU32Values({innerID}), Want::RecordAndPath, 0,
       innerID, "Populated/Docs/"},
      {"CtPP of a folder", kMsgCtPP, EncodeU32Values({docsID}), Want::Path, 0, 0, "Populated/Docs/"},
      {"CtPP of the root", kMsgCtPP, EncodeU32Values({2}), Want::Path, 0, 0, "Populated/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MessageBytes reply = Ask(c.code, c.payload);
    // The whole reply is compared, so a status followed by further bytes fails too.
    if (c.want == Want::Status) {
      EXPECT_EQ(reply, EncodeStatus(c.status));
      continue;
    }
    if (c.want == Want::Path) {
      EXPECT_EQ(std::string(reply.begin(), reply.end()), Utf16Bytes(c.path));
      continue;
    }
    const size_t recordSize = RecordTraits<CatalogRecordReply>::kLayout.size;
    // The size is checked first because the iterator ranges below would otherwise run past the end
    // of a short reply, such as a bare status.
    ASSERT_GE(reply.size(), recordSize);
    CatalogRecordReply record{};
    ASSERT_TRUE(DecodeRecord(MessageBytes(reply.begin(), reply.begin() + recordSize), &record));
    bwtest::CatalogItem item;
    ASSERT_TRUE(bwtest::ItemFromRecord(record.mKey, record.mRecord, 520, true, &item));
    EXPECT_EQ(item.cnid, c.cnid);
    const std::string tail(reply.begin() + recordSize, reply.end());
    // Whatever follows the fixed-size record must be the path or nothing. For inner.txt that is
    // "Populated/Docs/", 15 units or 30 bytes; for top.txt, directly in the root, a single extra
    // byte fails the case.
    EXPECT_EQ(tail, c.want == Want::RecordAndPath ? Utf16Bytes(c.path) : std::string());
  }
  SendOneWay(kMsgRebF);
}

}  // namespace
