// Catalog names and record moves: the Unicode check, "." and "..", numbered names on a key
// clash (bounded, every try a new key), moves with their threads, emptying and renumbering
// folders, CNIDs found in use (HFS without threads too), ancestry, and the encoding hint.
#include <gtest/gtest.h>

#include "protocol/BuilderReportItems.h"
#include "BuilderTestSupport.h"
#include "SalvagedRecords.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "names/TextEncodings.h"
#include "volume/CatalogLookup.h"

using namespace buildertest;

namespace {

// Each case checks three things together, because a repair can change the length of the name as
// well as its text. Cutting "ab", U+FFFE, "cd" takes the name from 5 units to 2 and the key length
// from 16 to 10, while the single unit U+00E9 becomes two and raises the length from 8 to 10.
TEST(CheckUnicodeNameTest, RepairsWhatDoesNotRoundTrip) {
  TestVolume volume(true);
  DirectoryBuilderClass b;
  volume.Attach(b);
  struct Case {
    std::u16string name, expected;
    bool changed;
  };
  const Case cases[] = {
      {u"Report.txt", u"Report.txt", false},
      {u"a\xDC00" u"b", u"a?b", true},          // an unpaired low surrogate
      {u"\xD800\xD801\xDC02x", u"?\xD801\xDC02x", true},  // a high one before a good pair
      {u"\xDC00\xDC01\xDC02", u"???", true},     // only unpaired surrogates
      {u"\xFFFF" u"abc", u"Untitled", true},    // nothing before U+FFFF
      {u"ab\xFFFE" u"cd", u"ab", true},          // cut before U+FFFE
      {u"", u"Untitled", true},
      {u"e\x0301", u"e\x0301", false},           // decomposed already
      {u"\x00E9", u"e\x0301", true},             // precomposed: stored decomposed
  };
  for (const Case& c : cases) {
    auto key = CatalogKey(true, 20, c.name);
    EXPECT_EQ(b.CheckUnicodeName(key.data()), c.changed);
    EXPECT_EQ(KeyName(key.data()), c.expected);
    // The length field leaves out its own two bytes, so it is 4 for the parent ID, 2 for the unit
    // count and 2 for each unit: "Untitled" gives 22. A repair that changed the name but not this
    // field would leave a malformed key.
    EXPECT_EQ(LoadU16(key.data()), 6 + 2 * c.expected.size());
  }
}

// Every ASCII unit survives the round trip except the colon, which the way through UTF-8
// turns into another character; a name of nothing but ASCII is kept as it is at full length,
// and one non-ASCII unit at its end still gets the full check.
TEST(CheckUnicodeNameTest, AsciiNamesAreKeptExceptForAColon) {
  TestVolume volume(true);
  DirectoryBuilderClass b;
  volume.Attach(b);
  // The range starts at 0, so NUL and the control characters must survive too; the name is bounded
  // by its count and not by a terminator. Putting the unit between two letters shows that what
  // follows it is kept as well.
  for (char16_t c = 0; c < 0x80; ++c) {
    SCOPED_TRACE(unsigned(c));
    std::u16string name = u"a";
    name += c;
    name += u"b";
    auto key = CatalogKey(true, 20, name);
    const bool colon = c == u':';
    EXPECT_EQ(b.CheckUnicodeName(key.data()), colon);
    EXPECT_EQ(KeyName(key.data()) == name, !colon);
    // The length stays 12 even for the colon, so the colon is exchanged for exactly one other unit
    // and not dropped or expanded.
    EXPECT_EQ(LoadU16(key.data()), 6 + 2 * 3);
  }
  std::u16string longest;
  // The text cycles through the 95 printable characters from space to tilde. A colon advances only
  // i, not the size, so the loop still stops at exactly 255 units, the most an HFS Plus name can
  // hold.
  for (size_t i = 0; longest.size() < 255; ++i)
    if (char16_t c = char16_t(u' ' + i % 95); c != u':') longest += c;
  auto key = CatalogKey(true, 20, longest);
  EXPECT_FALSE(b.CheckUnicodeName(key.data()));
  EXPECT_EQ(KeyName(key.data()), longest);
  // The name goes in at the limit of 255 units, but U+00E9 decomposes into two, which would make
  // 256. The whole character is then dropped, so no bare "e" remains in the expected 254 units.
  std::u16string accented = longest.substr(0, 254) + u"\x00E9";
  key = CatalogKey(true, 20, accented);
  EXPECT_TRUE(b.CheckUnicodeName(key.data()));
  EXPECT_EQ(KeyName(key.data()), longest.substr(0, 254));  // its decomposed form does not fit
}

// Only a name that is exactly one or two dots is replaced, and the replacement ends in a carriage
// return. "..." and ".a" show that a leading dot alone is not enough. Both key formats run through
// the same cases because their names are stored differently.
TEST(RenameDotNamesTest, DotAndDotDot) {
  for (bool hfsPlus : {true, false}) {
    TestVolume volume(hfsPlus, 512, 1000);
    DirectoryBuilderClass b;
    volume.Attach(b);
    struct Case {
      std::u16string name, expected;
      bool renamed;
    };
    for (const Case& c : {Case{u".", u"dot\r", true}, Case{u"..", u"dotdot\r", true}, Case{u"...", u"...", false},
                          Case{u".a", u".a", false}}) {
      auto key = CatalogKey(hfsPlus, 20, c.name);
      EXPECT_EQ(b.RenameDotNames(key.data()), c.renamed);
      if (hfsPlus) {
        EXPECT_EQ(KeyName(key.data()), c.expected);
      } else {
        // An HFS key has its name length in byte 6 and the text from byte 7, one byte per
        // character. Widening the bytes to 16-bit units gives the expected text because the names
        // are plain ASCII.
        EXPECT_EQ(std::u16string(key.begin() + 7, key.begin() + 7 + key[6]), c.expected);
        // The key length byte does not count itself, so "dot" with its carriage return, four
        // characters, gives 10.
        EXPECT_EQ(key[0], 6 + c.expected.size());
      }
    }
  }
}

// The last dot decides where the number goes, so "a.b.c" with 10 becomes "a.b 10.c". The checks
// cover the Unicode form first and the Pascal string form, which takes an explicit limit, at the
// end.
TEST(NumberedNamesTest, NumbersGoBeforeTheExtension) {
  struct Case {
    std::u16string name;
    uint32_t number;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"Report.txt", 2, u"Report 2.txt"},
      {u"Report", 3, u"Report 3"},
      {u".profile", 2, u".profile 2"},  // a leading dot starts no extension
      {u"a.b.c", 10, u"a.b 10.c"},
  };
  TestVolume volume(true);
  DirectoryBuilderClass b;
  volume.Attach(b);
  for (const Case& c : cases) {
    // The first element is the unit count and the text follows, so 256 elements hold even a full
    // name of 255 units. AppendNumberToName edits this buffer in place.
    std::vector<uint16_t> name(256, 0);
    name[0] = uint16_t(c.name.size());
    std::copy(c.name.begin(), c.name.end(), name.begin() + 1);
    b.AppendNumberToName(name.data(), c.number, 0);
    EXPECT_EQ(UnicodeName(name.data()), c.expected);
  }
  // Long names: the base is cut, and the extension too when it alone leaves no room, so that
  // the number always shows.
  for (size_t extension : {size_t(4), size_t(250), size_t(254)}) {
    // Every text is exactly 255 units long, so no number fits without a cut. With an extension of
    // 254 there is one "n", the dot and 253 "e", which leaves too little base to give up and
    // forces the extension to shrink.
    std::u16string text = std::u16string(255 - extension, u'n') + u"." + std::u16string(extension - 1, u'e');
    for (uint32_t number : {2u, 12345u}) {
      std::vector<uint16_t> name(256, 0);
      name[0] = uint16_t(text.size());
      std::copy(text.begin(), text.end(), name.begin() + 1);
      b.AppendNumberToName(name.data(), number, 0);
      std::u16string result = UnicodeName(name.data());
      EXPECT_LE(result.size(), 255u);
      // The text holds no spaces or digits, so finding " 2" or " 12345" can only mean that the
      // whole number was added and not cut short.
      std::u16string digits = u" ";
      for (char ch : std::to_string(number)) digits.push_back(char16_t(ch));
      EXPECT_NE(result.find(digits), std::u16string::npos) << "extension " << extension;
    }
  }
  // HFS names are cut to fit the limit with the number.
  struct PCase {
    std::string name;
    uint32_t number, limit;
    std::string expected;
  };
  // The limit covers the space and digits too: 27 less 2 keeps 25 of the "x", and 31 less 4 keeps
  // 27 of the "y". "Folder 2" is within the limit and loses nothing.
  const std::vector<PCase> pascalCases = {{"Folder", 2, 27, "Folder 2"},
                                          {std::string(27, 'x'), 2, 27, std::string(25, 'x') + " 2"},
                                          {std::string(31, 'y'), 123, 31, std::string(27, 'y') + " 123"}};
  for (const PCase& c : pascalCases) {
    uint8_t pascal[256] = {};
    pascal[0] = uint8_t(c.name.size());
    std::copy(c.name.begin(), c.name.end(), pascal + 1);
    DirectoryBuilderClass::AppendNumberToPName(pascal, c.number, c.limit);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pascal) + 1, pascal[0]), c.expected);
  }
}

TEST(MoveCatalogRecordTest, AClashIsNumberedReportedOnceAndTheThreadFollows) {
  TestVolume volume(true);
  DirectoryBuilderClass b;
  volume.AttachWithTrees(b);
  // The sink registers itself when it is constructed, so it has to exist before the move whose
  // report it should catch.
  RecordingSink sink;
  InsertItem(b, true, 2, 20, u"Target");
  InsertItem(b, false, 20, 30, u"Notes");
  InsertItem(b, false, 20, 31, u"notes 2");  // folds equal to the first numbered name
  InsertItem(b, false, 2, 40, u"Notes");
  auto key = CatalogKey(true, 2, u"Notes");
  auto record = FileRecord(true, 40);
  ASSERT_EQ(b.MoveCatalogRecord(key.data(), record.data(), uint16_t(record.size()), 20, nullptr, 0), kNoErr);
  // Two names are refused before "Notes 3" fits, "Notes" and "Notes 2", yet a single report for
  // file 40 is expected.
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"start 11170", "file 40", "end"}));
  uint8_t found[kCatalogKeyRoom] = {};
  uint8_t data[520] = {};
  // The lookup starts from the ID and goes through the thread, so getting the new name and parent
  // back proves that the thread was rewritten along with the record.
  ASSERT_EQ(GetCatalogRecordByID(&b.StateForTests().mCatalogTree, true, 40, found, data, 0), kNoErr);
  EXPECT_EQ(KeyName(found), u"Notes 3");
  EXPECT_EQ(LoadU32(found + 2), 20u);
}

// The clashing name already fills 27 characters, so appending " 2" would make 29. The base is cut
// to 25, which gives 27 again. The files get no threads here, so the move must also work without
// one to update.
TEST(MoveCatalogRecordTest, HFSNamesAreCutToFit27) {
  QuietProgress progress;
  TestVolume volume(false, 512, 2000);
  DirectoryBuilderClass b;
  volume.AttachWithTrees(b);
  const std::string longName(27, 'L');
  auto insert = [&](uint32_t parent, uint32_t cnid, const std::string& name) {
    auto key = HFSCatalogKey(parent, name);
    auto record = FileRecord(false, cnid);
    // A failed ASSERT inside a lambda returns only from the lambda, so the test itself would carry
    // on to the steps below.
    ASSERT_EQ(b.StateForTests().mCatalogTree.InsertRecord(key.data(), record.data(), uint16_t(record.size()), nullptr), kNoErr);
  };
  insert(20, 30, longName);
  insert(2, 40, longName);
  auto key = HFSCatalogKey(2, longName);
  auto record = FileRecord(false, 40);
  ASSERT_EQ(b.MoveCatalogRecord(key.data(), record.data(), uint16_t(record.size()), 20, nullptr, 0), kNoErr);
  // Without a file thread the record is found by its new key.
  std::string moved(25, 'L');
  moved += " 2";
  auto movedKey = HFSCatalogKey(20, moved);
  uint8_t found[hfscat::kFileRecordSize] = {};
  ASSERT_EQ(b.StateForTests().mCatalogTree.SearchRecord(movedKey.data(), 0, nullptr, found, sizeof found, nullptr, nullptr, nullptr),
            kNoErr);
  EXPECT_EQ(LoadU32(found + hfscat::kFileNumber), 40u);
  bool used = false;
  // With no thread for 40, the ID can only be found in the file record itself, which must have
  // kept it through the move.
  ASSERT_EQ(b.IsCNIDUsed(40, &used), kNoErr);
  EXPECT_TRUE(used);
}

// std::to_string yields narrow characters only, so each digit is widened to build names such as
// "Same 200".
std::u16string Digits(uint32_t n) {
  std::u16string s;
  for (char ch : std::to_string(n)) s.push_back(char16_t(ch));
  return s;
}

TEST(MoveCatalogRecordTest, NumberingGoesPastTakenNumbers) {
  TestVolume volume(true);
  DirectoryBuilderClass b;
  volume.AttachWithTrees(b);
  InsertItem(b, false, 20, 30, u"Same");
  InsertItem(b, false, 2, 40, u"Same");
  // This takes the numbers 2 to 199 in folder 20, so 200 is the first one free. The IDs run from
  // 1002 to 1199 and stay clear of 30 and 40, which keeps each thread key unique.
  for (uint32_t n = 2; n < 200; ++n) InsertItem(b, false, 20, 1000 + n, u"Same " + Digits(n));
  auto key = CatalogKey(true, 2, u"Same");
  auto record = FileRecord(true, 40);
  ASSERT_EQ(b.MoveCatalogRecord(key.data(), record.data(), uint16_t(record.size()), 20, nullptr, 0), kNoErr);
  uint8_t found[kCatalogKeyRoom] = {};
  ASSERT_EQ(GetCatalogRecordByID(&b.StateForTests().mCatalogTree, true, 40, found, nullptr, 0), kNoErr);
  EXPECT_EQ(KeyName(found), u"Same 200");
}

TEST(MoveCatalogRecordTest, NumberingGivesUpAfterBoundedTries) {
  TestVolume volume(true);
  DirectoryBuilderClass b;
  volume.AttachWithTrees(b);
  auto record = FileRecord(true, 40);
  // Only keys matter to the numbering, so every name gets the same record and no thread.
  auto put = [&](const std::u16string& name) {
    auto key = CatalogKey(true, 20, name);
    ASSERT_EQ(b.StateForTests().mCatalogTree.InsertRecord(key.data(), record.data(), uint16_t(record.size()), nullptr), kNoErr);
  };
  put(u"Full.txt");
  // The taken numbers run from 2 to 10001, which is 10000 tries. Number 10002 is free, so a search
  // that went further would succeed and the expected error would not appear.
  for (uint32_t n = 2; n < 2 + 10000; ++n) put(u"Full " + Digits(n) + u".txt");
  auto key = CatalogKey(true, 20, u"Full.txt");
  // Starting from true makes the later check meaningful: the failing call has to clear the flag
  // itself.
  bool renamed = true;
  EXPECT_EQ(b.InsertWithNumberedName(key.data(), record.data(), uint16_t(record.size()), 31, 0, &renamed),
            kBuilderNameClashUnresolved);
  EXPECT_FALSE(renamed);
  // After a failure the key must hold the name it came with and not the last numbered try. The
  // second call below relies on this, since it passes the same key again.
  EXPECT_EQ(KeyName(key.data()), u"Full.txt");
  // One more free number and it is found.
  ASSERT_EQ(b.StateForTests().mCatalogTree.DeleteRecord(CatalogKey(true, 20, u"Full 9999.txt").data()), kNoErr);
  // Numbering starts over from the plain name, meets the taken numbers from 2 to 9998 and settles
  // on 9999, the one just deleted.
  EXPECT_EQ(b.InsertWithNumberedName(key.data(), record.data(), uint16_t(record.size()), 31, 0, &renamed), kNoErr);
  EXPECT_TRUE(renamed);
  EXPECT_EQ(KeyName(key.data()), u"Full 9999.txt");
}

// One call serves two purposes. With equal IDs and the remove flag it deletes an empty folder;
// with different IDs it moves the children and gives the folder the new number. The steps share
// one catalog, so folder 21 must come through the first part unharmed for the second to work.
TEST(MoveFolderContentsTest, RemovesEmptiesRenumbersAndMoves) {
  TestVolume volume(true);
  DirectoryBuilderClass b;
  volume.AttachWithTrees(b);
  InsertItem(b, true, 2, 20, u"Empty");
  InsertItem(b, true, 2, 21, u"Full");
  InsertItem(b, false, 21, 50, u"file");
  bool removed = false;
  // a = a with remove: an empty folder goes, thread and all; a full one stays as it is.
  ASSERT_EQ(b.MoveFolderContents(20, 20, true, &removed), kNoErr);
  EXPECT_TRUE(removed);
  // The flag starts as true so that a false answer must come from the call.
  bool used = true;
  ASSERT_EQ(b.IsCNIDUsed(20, &used), kNoErr);
  EXPECT_FALSE(used);
  auto emptyKey = CatalogKey(true, 2, u"Empty");
  // The ID lookup above does not show that the folder's own record is gone, so the key is searched
  // for separately.
  EXPECT_EQ(b.StateForTests().mCatalogTree.SearchRecord(emptyKey.data(), 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr),
            kBTRecordNotFoundErr);
  ASSERT_EQ(b.MoveFolderContents(21, 21, true, &removed), kNoErr);
  // The flag still held true from the call on folder 20, so false here shows that it is written
  // when nothing is removed as well.
  EXPECT_FALSE(removed);
  ASSERT_EQ(b.IsCNIDUsed(21, &used), kNoErr);
  EXPECT_TRUE(used);

  // a != b: the file goes under b, the folder becomes b with b's thread.
  ASSERT_EQ(b.MoveFolderContents(21, 77, false, &removed), kNoErr);
  EXPECT_FALSE(removed);
  uint8_t key[kCatalogKeyRoom] = {};
  uint8_t record[520] = {};
  ASSERT_EQ(GetCatalogRecordByID(&b.StateForTests().mCatalogTree, true, 50, key, record, 0), kNoErr);
  EXPECT_EQ(LoadU32(key + 2), 77u);
  // Finding 77 by its ID needs a thread under that number which leads to the key of "Full"; the
  // record's own folder ID is then checked separately, since it is stored in a different place.
  ASSERT_EQ(GetCatalogRecordByID(&b.StateForTests().mCatalogTree, true, 77, key, record, 0), kNoErr);
  EXPECT_EQ(KeyName(key), u"Full");
  EXPECT_EQ(LoadU32(record + hfspluscat::kFolderID), 77u);
  ASSERT_EQ(b.IsCNIDUsed(21, &used), kNoErr);
  EXPECT_FALSE(used);
  // The same pair of IDs gives opposite answers depending on the last argument, so callers must
  // choose it with care. Folder 0 counts as containing nothing.
  EXPECT_TRUE(b.IsInsideFolder(77, 50, false));
  EXPECT_FALSE(b.IsInsideFolder(77, 50, true));
  EXPECT_FALSE(b.IsInsideFolder(0, 50, false));
}

TEST(MoveFolderContentsTest, AFileInPlaceOfTheFolderIsRefused) {
  TestVolume volume(true);
  DirectoryBuilderClass b;
  volume.AttachWithTrees(b);
  // A folder thread whose key leads to a file record.
  InsertItem(b, false, 2, 20, u"odd");
  // A thread key has an empty name, so it needs just 8 bytes: the length, the parent ID and a zero
  // unit count.
  std::vector<uint8_t> threadKey(8, 0);
  MakeThreadKey(20, true, threadKey.data());
  auto thread = ThreadRecord(true, true, 2, u"odd");
  // InsertItem has already stored a file thread under 20, so it is replaced and not inserted. The
  // new one claims a folder but still names the key of the file record, and the move must notice
  // this from the record it reaches.
  ASSERT_EQ(b.StateForTests().mCatalogTree.ReplaceRecord(threadKey.data(), 0, thread.data(), uint16_t(thread.size()), nullptr), kNoErr);
  bool removed = false;
  EXPECT_EQ(b.MoveFolderContents(20, 21, false, &removed), kBuilderWrongRecordKind);
}

// The catalog holds one file record and no thread for it, so looking for a thread under 300 finds
// nothing and the answer has to come from the records themselves.
TEST(IsCNIDUsedTest, HFSFilesWithoutThreadsAreFoundByAScan) {
  TestVolume volume(false, 512, 2000);
  DirectoryBuilderClass b;
  volume.AttachWithTrees(b);
  QuietProgress progress;
  auto key = HFSCatalogKey(2, "NoThread");
  auto record = FileRecord(false, 300);
  ASSERT_EQ(b.StateForTests().mCatalogTree.InsertRecord(key.data(), record.data(), uint16_t(record.size()), nullptr), kNoErr);
  bool used = false;
  ASSERT_EQ(b.IsCNIDUsed(300, &used), kNoErr);
  EXPECT_TRUE(used);
  // The flag is true from the previous call, so this also shows that an unused ID clears it.
  ASSERT_EQ(b.IsCNIDUsed(301, &used), kNoErr);
  EXPECT_FALSE(used);
}

TEST(ChooseNameEncodingTest, ByScript) {
  TestVolume volume(true);
  DirectoryBuilderClass b;
  volume.Attach(b);
  struct Case {
    bool file;
    std::u16string name;
    uint32_t hint, builderEncoding;
    uint32_t expected;
  };
  const Case cases[] = {
      {true, u"plain", 0, 0, 0},
      {true, u"plain", 1, 0, 0},            // Roman text: the picked Roman encoding comes first
      {true, u"\x65E5\x672C", 0, 0, 1},     // Japanese text gets the Japanese hint
      {true, u"\x65E5\x672C", 2, 0, 2},     // a file keeps a CJK hint that fits before the pick
      {false, u"\x65E5\x672C", 2, 0, 1},    // a folder takes the pick first
      {false, u"caf\x00E9", 0, 0, 0},
      {true, u"x", 48, 0, 0},               // an encoding of script 0 that is not 0
  };
  for (const Case& c : cases) {
    // The builder's own encoding is set directly in its state for each case, since Attach alone
    // does not choose the value under test.
    b.StateForTests().mTextEncoding = c.builderEncoding;
    auto key = CatalogKey(true, 20, c.name);
    auto record = c.file ? FileRecord(true, 30) : FolderRecord(true, 30);
    // The hint is read from the record and not passed as an argument, so it must be stored there
    // before the call.
    StoreU32(record.data() + hfspluscat::kTextEncoding, c.hint);
    bool repaired = false;
    EXPECT_EQ(b.ChooseNameEncoding(c.file, key.data(), record.data(), &repaired), c.expected)
        << std::string(c.name.begin(), c.name.end());
    EXPECT_FALSE(repaired);
    EXPECT_EQ(KeyName(key.data()), c.name);  // the key itself is never touched here
  }
}

// A plain name with Mac Roman current skips the round trips of the full test. Whatever the
// name, hint and repair option, the choice, the record and the key are those the full test
// gives with another encoding current, and a plain name leaves Mac Roman current either way.
TEST(ChooseNameEncodingTest, ShortcutAgreesWithTheFullTest) {
  TestVolume volume(true);
  DirectoryBuilderClass b;
  volume.Attach(b);
  std::u16string longest;
  for (size_t i = 0; longest.size() < 255; ++i)
    if (char16_t c = char16_t(u' ' + i % 95); c != u':') longest += c;
  struct Name {
    std::u16string text;
    // True for names made only of ASCII without a colon, the ones that may take the shortcut.
    // "a:b" is ASCII but not plain, because a colon does not survive the round trip.
    bool plain;
  };
  const Name names[] = {
      {u"plain", true},
      {std::u16string(u"a\0b", 3), true},
      {std::u16string(1, u'\0'), true},
      {u"\x7F\x01~/", true},
      {longest, true},
      {u"a:b", false},
      {u":", false},
      {u"\x2122", false},
      {u"Brand\x2122", false},
      {longest.substr(0, 254) + u"\x00E9", false},
      {u"caf\x00E9", false},
      {u"\x65E5\x672C", false},
      {u"\x0391\x03B2", false},  // Greek: no converter here
      {u"\x0416\x0430", false},  // Cyrillic
  };
  struct Outcome {
    uint32_t chosen;
    bool repaired;
    std::vector<uint8_t> key, record;
    // The comparison covers the choice, the flag and every byte of key and record, so a side
    // effect on either buffer counts as a difference.
    bool operator==(const Outcome&) const = default;
  };
  for (bool option : {false, true}) {
    b.StateForTests().mGuessNameEncodings = option;
    for (const Name& name : names) {
      for (uint32_t hint : {0u, 1u, 6u, 7u, 48u}) {
        SCOPED_TRACE(testing::Message() << "option " << option << " hint " << hint << " name "
                                        << std::string(name.text.begin(), name.text.end()));
        // The key and record are built anew for each run, because the call may change both and the
        // second run must start from the same input.
        auto run = [&](TextEncoding current) {
          EXPECT_EQ(SetTextEncoding(current), kNoErr);
          Outcome o{};
          o.key = CatalogKey(true, 20, name.text);
          o.record = FileRecord(true, 30);
          StoreU32(o.record.data() + hfspluscat::kTextEncoding, hint);
          o.chosen = b.ChooseNameEncoding(true, o.key.data(), o.record.data(), &o.repaired);
          if (name.plain) {
            EXPECT_TRUE(MacRomanIsCurrent());
          }
          return o;
        };
        // Starting from Mac Cyrillic rules out the shortcut, so this run gives the reference
        // result.
        const Outcome full = run(kTextEncodingMacCyrillic);
        EXPECT_TRUE(run(kTextEncodingMacRoman) == full);
      }
    }
  }
  // The current encoding belongs to no builder and outlives this test, so Mac Roman is put back
  // for whatever runs next.
  ASSERT_EQ(SetTextEncoding(kTextEncodingMacRoman), kNoErr);
}

// The three kinds of match are tried on two lists that both hold an item of parent 20, so each
// result must also say which list it came from.
TEST(FindCatalogEntryInListsTest, ByParentExactAndPrefix) {
  TestVolume volume(true);
  DirectoryBuilderClass b;
  volume.Attach(b);
  QFList* first = NewRecordList(4);
  QFList* second = NewRecordList(4);
  auto add = [](QFList* list, uint32_t parent, const std::u16string& name, std::vector<uint8_t> record) {
    auto key = CatalogKey(true, parent, name);
    // The key's length field does not count its own two bytes, so 2 is added to get the full size:
    // 18 becomes 20 for "Folder".
    ASSERT_EQ(MakeScavengedEntry(list, key.data(), LoadU16(key.data()) + 2, record.data(), uint32_t(record.size()), 6, 0),
              kNoErr);
  };
  add(first, 20, u"Folder", FolderRecord(true, 21));
  add(second, 20, u"Document One", FileRecord(true, 30));
  add(second, 25, u"Other", FileRecord(true, 31));
  const void* entry = nullptr;
  DecodedEntry decoded;
  FoundInList which;
  auto probe = CatalogKey(true, 20, u"");
  ASSERT_EQ(b.FindCatalogEntryInLists(first, second, probe.data(), CatalogMatch::ByParent, &entry, &decoded, &which), kNoErr);
  EXPECT_EQ(which, FoundInList::Second);
  // Offset 8 of an HFS Plus file or folder record holds its ID, which tells the items apart
  // without comparing names.
  EXPECT_EQ(LoadU32(decoded.data + 8), 30u);
  // An exact match still ignores case: "FOLDER" has to find "Folder".
  probe = CatalogKey(true, 20, u"FOLDER");
  ASSERT_EQ(b.FindCatalogEntryInLists(first, second, probe.data(), CatalogMatch::Exact, &entry, &decoded, &which), kNoErr);
  EXPECT_EQ(which, FoundInList::First);
  probe = CatalogKey(true, 20, u"document");
  ASSERT_EQ(b.FindCatalogEntryInLists(first, second, probe.data(), CatalogMatch::ByNamePrefix, &entry, &decoded, &which),
            kNoErr);
  EXPECT_EQ(LoadU32(decoded.data + 8), 30u);
  // A prefix match stays within the parent. "Docu" begins a name under 20, but parent 25 holds
  // only "Other", so nothing is found.
  probe = CatalogKey(true, 25, u"Docu");
  EXPECT_EQ(b.FindCatalogEntryInLists(first, second, probe.data(), CatalogMatch::ByNamePrefix, &entry, &decoded, &which),
            kBTRecordNotFoundErr);
  DeleteRecordList(first);
  DeleteRecordList(second);
}

}  // namespace
