// The FileVault image list: the 'BlFV' reply parser over sound and broken replies, the look-ups,
// and a fetch from the real server.
#include <gtest/gtest.h>

#include <filesystem>

#include "FileVaultInfoClass.h"
#include "RealServerSuite.h"

namespace {

// One image as the server sends it. Reply writes the members in this order: 4 + 4 + 8 + 2 = 18
// fixed bytes, then the texts, so a new member must also be added there at its place on the wire.
struct WireRecord {
  uint32_t flags = 0;
  uint32_t date = 0;
  uint64_t size = 0;
  uint16_t type = kFileVaultSparseImage;
  std::vector<std::string> texts;  // owner, file, resides on, folder, image path, identifier
};

// Appends the low bytes of value, least significant first: Put(out, 0x0102, 2) adds 02 01. The
// count must not exceed 8, since a larger one would shift a 64-bit value by 64 or more.
void Put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The count is passed apart from the records so that a test can make the two disagree. Each text
// is preceded by its 4-byte length and has no terminator; Reply(1, {}) is therefore a bare count
// of four bytes that promises a record.
std::string Reply(uint32_t count, const std::vector<WireRecord>& records) {
  std::string out;
  Put(out, count, 4);
  for (const auto& r : records) {
    Put(out, r.flags, 4);
    Put(out, r.date, 4);
    Put(out, r.size, 8);
    Put(out, r.type, 2);
    for (const auto& t : r.texts) {
      Put(out, t.size(), 4);
      out += t;
    }
  }
  return out;
}

// A sound record to start from. The owner goes into the first five texts except the volume name,
// the number only into the identifier. The size, 2^33, does not fit 32 bits, so a parser that
// dropped the high half would be noticed.
WireRecord HomeImage(const std::string& owner, int number, uint32_t flags = 0) {
  WireRecord r;
  r.flags = flags;
  r.date = 1700000000;
  r.size = 1ull << 33;
  r.texts = {owner, owner + ".sparseimage", "Macintosh HD", "/Users/" + owner, "/Volumes/Macintosh HD/Users/" + owner,
             "File Vault " + std::to_string(number)};
  return r;
}

// The records end up in the shared list behind GetFileVaultList, and each call replaces what the
// previous one left there.
StatusCode Parse(const std::string& bytes) {
  return ParseFileVaultList(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(FileVaultList, SoundRepliesGiveOneRecordPerImage) {
  EXPECT_EQ(Parse(Reply(0, {})), 0);
  EXPECT_TRUE(GetFileVaultList().empty());

  ASSERT_EQ(Parse(Reply(2, {HomeImage("", 0), HomeImage("anna", 1, kFileVaultInUse)})), 0);
  ASSERT_EQ(GetFileVaultList().size(), 2u);
  // An empty owner name still gets its record.
  const FileVaultInfoClass* first = FindFileVaultByIdentifier("File Vault 0");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->CopyFileName(), ".sparseimage");
  EXPECT_FALSE(first->HasFlags(kFileVaultInUse));
  // Asking for no flags is true even for a record that has none set.
  EXPECT_TRUE(first->HasFlags(0));
  const FileVaultInfoClass* second = FindFileVaultByIdentifier("File Vault 1");
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->HasFlags(kFileVaultInUse));
  EXPECT_EQ(second->GetSize(), 1ull << 33);
  EXPECT_EQ(second->GetModificationDate(), 1700000000u);
  char text[kFileVaultTextSize];
  second->CopyPath(text);
  EXPECT_STREQ(text, "/Users/anna");
  second->CopyOwnerName(text);
  EXPECT_STREQ(text, "anna");
  EXPECT_EQ(FindFileVaultByIdentifier("File Vault 2"), nullptr);
  EXPECT_EQ(FindFileVaultByIdentifier(""), nullptr);
  EXPECT_EQ(FindFileVaultByIdentifier(nullptr), nullptr);

  // Texts that fill their fields but for the terminator are kept.
  WireRecord full = HomeImage("anna", 0);
  // 1023 and 151 characters are one below the 1024 and 152 that the next test expects to be
  // refused.
  full.texts[0] = std::string(1023, 'o');
  full.texts[5] = std::string(151, 'i');
  ASSERT_EQ(Parse(Reply(1, {full})), 0);
  EXPECT_EQ(GetFileVaultList()[0]->mOwnerName.size(), 1023u);
  EXPECT_EQ(GetFileVaultList()[0]->mIdentifier.size(), 151u);
}

TEST(FileVaultList, ARecordOrTextPastTheReplyOrItsFieldStopsTheParse) {
  // Replaces one text by its index in an otherwise sound record, so a refusal can only come from
  // that text.
  auto withText = [](int index, std::string text) {
    WireRecord r = HomeImage("anna", 0);
    r.texts[index] = std::move(text);
    return r;
  };
  std::string lengthPastEnd = Reply(1, {HomeImage("anna", 0)});
  // The last text is "File Vault 0", 12 bytes long. Cutting 3 bytes leaves its length at 12 with
  // only 9 bytes behind it.
  lengthPastEnd.resize(lengthPastEnd.size() - 3);
  std::string hugeLength = Reply(1, {});
  hugeLength += std::string(18, '\0');  // the fixed fields
  // Adding this length to an offset in 32 bits would wrap to a small number, so the parser has to
  // compare it with the bytes that are left.
  Put(hugeLength, 0xFFFFFFFFu, 4);
  const struct {
    const char* what;
    std::string bytes;
    StatusCode status;
  } cases[] = {
      {"no data", "", kNoSuchEntryErr},
      {"a count cut short", std::string("\x01\x00", 2), kInvalidArgumentErr},
      {"more records counted than sent", Reply(3, {HomeImage("a", 0), HomeImage("b", 1)}), kInvalidArgumentErr},
      {"a text running past the reply", lengthPastEnd, kInvalidArgumentErr},
      {"a length of 2^32 - 1", hugeLength, kInvalidArgumentErr},
      {"an owner name as long as its field", Reply(1, {withText(0, std::string(1024, 'o'))}), kInvalidArgumentErr},
      {"an identifier as long as its field", Reply(1, {withText(5, std::string(152, 'i'))}), kInvalidArgumentErr},
      {"a NUL inside a text", Reply(1, {withText(4, std::string("/a\0b", 4))}), kInvalidArgumentErr},
      {"fixed fields cut short", Reply(1, {}) + std::string(10, '\0'), kInvalidArgumentErr},
  };
  for (const auto& c : cases) {
    // The list is filled first so that the empty list below proves a failed parse drops the old
    // records. It also keeps none of the new ones: the reply that counts 3 holds two sound records
    // before it runs out.
    ASSERT_EQ(Parse(Reply(1, {HomeImage("before", 0)})), 0);
    EXPECT_EQ(Parse(c.bytes), c.status) << c.what;
    EXPECT_TRUE(GetFileVaultList().empty()) << c.what;
  }
}

class FileVaultServerTest : public bwtest::RealServerSuite {};

TEST_F(FileVaultServerTest, AFetchWithNoHomeImagesGivesAnEmptyListAndAnAttachedImageIsFound) {
  // Without a record left from before, the empty list after the fetch would prove nothing.
  ASSERT_EQ(Parse(Reply(1, {HomeImage("before", 0)})), 0);
  EXPECT_EQ(FetchFileVaultList(), 0);
  EXPECT_TRUE(GetFileVaultList().empty());

  const std::string path = Image("home.sparseimage", 8 << 20);
  Run({"mkfs.hfsplus", "-v", "Home", path});
  bwtest::LoopDevice loop(path);
  WireRecord attached = HomeImage("anna", 0, kFileVaultInUse);
  // Text 4 is the image path. It is set to the resolved path of the file behind the loop device,
  // which ties the device to this record; the made-up path from HomeImage would name no real file.
  attached.texts[4] = std::filesystem::canonical(path).string();
  ASSERT_EQ(Parse(Reply(1, {attached})), 0);
  EXPECT_TRUE(IsAttachedFileVaultDevice(loop.Name().c_str()));
  EXPECT_FALSE(IsAttachedFileVaultDevice("loop-none"));
  EXPECT_FALSE(IsAttachedFileVaultDevice(""));
}

}  // namespace
