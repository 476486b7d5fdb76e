// The one-time conversion of the legacy preferences file into the preference domain, and the
// legacy file itself: reading every version, rewriting old ones, the system-wide copy and
// files that must be left alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "LegacyPrefsBytes.h"
#include "PlixPreferences.h"
#include "TempDir.h"
#include "common/TextUtils.h"
#include "core/Log.h"

namespace {

using bwtest::LegacyPrefsBytes;
namespace L = bwtest::legacy3;

// A version-3 file with a setting in every field the conversion reads.
LegacyPrefsBytes FullVersion3() {
  // The setters chain and a later write replaces an earlier one, so a test can take this full
  // record and change a single field: FullVersion3().U32(L::kFrequency, 5) keeps the rest as set
  // here.
  LegacyPrefsBytes b(3);
  // Logout is 0 while login is 1, so a conversion that mixed up the two neighbouring bytes would
  // fail the first test.
  b.U8(L::kDefaultReport, 1).U8(L::kAutomatic, 1).U8(L::kAtLogin, 1).U8(L::kAtLogout, 0).U8(L::kAlwaysNotify, 1);
  // The frequency is stored one higher than the preference key holds it: 3 here becomes 2 in
  // BKPrefHWCheckFrequency, and 5 becomes 4. Method 1 comes out as the alert notice.
  b.U8(L::kFileTestReport, 1).U8(L::kTemperature, 50).U32(L::kFrequency, 3).U32(L::kMethod, 1);
  b.U32(L::kLastCheck, 1700000000).U32(L::kLastReport, 1700000500).U8(L::kDelivery, 1).U8(L::kUseAuth, 1);
  b.U8(L::kUseSSL, 1).Subject(u"Disk \u00e9t\u00e9").Text(L::kSender, "me@example.org");
  b.Text(L::kServer, "smtp.example.org").Text(L::kAccount, "me").Password(L::kPassword, "s3cret!");
  b.U32(L::kRecipientsLength, 15).Text(L::kRecipients, "you@example.org").U32(L::kPort, 587);
  // The script is a file URL with an escaped space; the conversion must store the plain path
  // "/home/me/My Alert.sh".
  b.Text(L::kScript, "file:///home/me/My%20Alert.sh").Text(L::kSecondText, "other").U8(L::kSpareBlocks, 1);
  return b;
}

// Gives each test its own pair of folders, one for the user and one system-wide, so that nothing
// carries over between tests or between the rows of a table. The order of the members matters:
// folders is built from dir, so dir must be declared first.
struct Fixture {
  bwtest::TempDir dir;
  LegacyPrefsFolders folders{dir / "config/brindlewick", dir / "system"};
  Fixture() {
    // mkdir makes one level at a time, so the parent has to exist before the user's folder inside
    // it.
    mkdir((dir / "config").c_str(), 0700);
    mkdir(folders.user.c_str(), 0700);
    mkdir(folders.system.c_str(), 0755);
  }
  std::string UserFile() const { return folders.user + "/" + kLegacyPrefsFileName; }
  std::string SystemFile() const { return folders.system + "/" + kLegacyPrefsFileName; }
  std::string DomainFile() const { return folders.user + "/com.zarvex.Brindlewick.plist"; }
  // Loads the domain afresh from its folder, so the checks see what the conversion left on disk
  // and not what its own domain object held in memory.
  PreferenceDomain Domain() const {
    PreferenceDomain domain(kApplicationPreferenceDomain, folders.user);
    domain.Load();
    return domain;
  }
  // Runs the conversion on a domain object that lives just for this call, as a newly started
  // application would. The status is 0 on success and also when there is nothing to convert.
  int32_t Convert() {
    PreferenceDomain domain(kApplicationPreferenceDomain, folders.user);
    return PlixPreferences::convertPre50Preferences(&domain, folders);
  }
};

// lstat looks at the entry itself, so a symbolic link counts as present whatever its target is.
// The tests with links and FIFOs rely on this.
bool Exists(const std::string& path) {
  struct stat facts {};
  return lstat(path.c_str(), &facts) == 0;
}
// Keeps the permission bits and drops the file type. A missing file gives 0, which matches none of
// the modes the tests expect.
mode_t Mode(const std::string& path) {
  struct stat facts {};
  return lstat(path.c_str(), &facts) == 0 ? facts.st_mode & 07777 : 0;
}
// The start value is one that no test expects, so a read that leaves it untouched fails the
// comparison instead of passing as 0.
int64_t Integer(const PreferenceDomain& domain, const char* key) {
  int64_t value = -12345;
  domain.GetInteger(key, &value);
  return value;
}
// What must not change about a file: its length, its time of change and, unless it is huge,
// its bytes.
std::string Fingerprint(const std::string& path) {
  // The time of change is taken to the nanosecond, so a file rewritten with the same bytes still
  // shows as changed. From 1 MiB (1 << 20 bytes) up the bytes are left out, which lets the 50 MB
  // case be judged by its length and time alone.
  struct stat facts {};
  if (lstat(path.c_str(), &facts) != 0) return "missing";
  std::string print = std::to_string(facts.st_size) + "@" + std::to_string(facts.st_mtim.tv_sec) + "." +
                      std::to_string(facts.st_mtim.tv_nsec);
  return facts.st_size < (1 << 20) ? print + bwtest::ReadFileBytes(path) : print;
}
std::string String(const PreferenceDomain& domain, const char* key) {
  std::string value = "<none>";
  domain.GetString(key, &value);
  return value;
}
// A missing key is a failure in itself. EXPECT_FALSE(Flag(...)) therefore means that the key was
// written and holds false, not that it is absent.
bool Flag(const PreferenceDomain& domain, const char* key) {
  bool value = false;
  EXPECT_TRUE(domain.GetBoolean(key, &value)) << key;
  return value;
}
// Builds the expected password value with the codec and rotation of the preference domain, which
// differ from the transform that Password() applies to the legacy bytes. A test can so compare
// against the stored text without spelling it out.
std::string Scrambled(const char* password) {
  char text[kScrambledTextSize] = {};
  return EncodeScrambledText(password, text, kPasswordScrambleRotation);
}

// Covers the whole path once: the legacy file is found, read, turned into keys and deleted, and a
// second run does nothing.
TEST(PlixPreferencesTest, FullVersion3FileBecomesKeysAndIsRemoved) {
  Fixture f;
  bwtest::WriteFileBytes(f.UserFile(), FullVersion3().bytes);
  // Asked before the conversion, because a successful run removes the file that this looks for.
  ASSERT_TRUE(PlixPreferences::pre50PrefsFileExists(f.folders));
  ASSERT_EQ(f.Convert(), 0);
  EXPECT_FALSE(Exists(f.UserFile()));
  PreferenceDomain d = f.Domain();
  EXPECT_TRUE(Flag(d, "BKPrefConvertedOldPrefs"));
  EXPECT_TRUE(Flag(d, "BKPrefDefaultReportSetting"));
  EXPECT_TRUE(Flag(d, "BKPrefDefaultFTReportSetting"));
  EXPECT_TRUE(Flag(d, "BKPrefHWCheckAutomatically"));
  EXPECT_TRUE(Flag(d, "BKPrefAlwaysNotify"));
  EXPECT_TRUE(Flag(d, "BKPrefCheckAtLogin"));
  EXPECT_FALSE(Flag(d, "BKPrefCheckAtLogout"));
  // 3 in the file, 2 in the domain.
  EXPECT_EQ(Integer(d, "BKPrefHWCheckFrequency"), 2);
  EXPECT_EQ(Integer(d, "BKPrefCentTempThreshold"), 50);
  EXPECT_EQ(Integer(d, "BKPrefHWCheckLastDateTime"), 1700000000);
  EXPECT_EQ(Integer(d, "BKPrefHWReportLastDateTime"), 1700000500);
  // This follows from two fields together: method 1 and the automatic checks switched on.
  // FieldRules shows that the same kind of choice comes to nothing when the automatic byte is 0.
  EXPECT_TRUE(Flag(d, "BKPrefHWCheckNotifyByAlert"));
  // The file holds the subject as UTF-16 units; the domain gets it as UTF-8.
  EXPECT_EQ(String(d, "BKPrefHWCheckEmailSubject"), "Disk \u00e9t\u00e9");
  EXPECT_EQ(String(d, "BKPrefHWCheckEmailFrom"), "me@example.org");
  EXPECT_EQ(String(d, "BKPrefHWCheckEmailSMTPServer"), "smtp.example.org");
  EXPECT_EQ(Integer(d, "BKPrefHWCheckEmailSMTPPort"), 587);
  EXPECT_TRUE(Flag(d, "BKPrefHWCheckEmailUseAuth"));
  EXPECT_EQ(String(d, "BKPrefHWCheckEmailAuthAccount"), "me");
  EXPECT_EQ(String(d, "BKPrefHWCheckEmailRecipients"), "you@example.org");
  EXPECT_EQ(String(d, "BKPrefHWCheckAppleScriptPath"), "/home/me/My Alert.sh");
  // The password changes its coding on the way: it is taken out of the legacy transform and put
  // into the scrambled form of the domain.
  EXPECT_EQ(String(d, "BKPrefHWCheckEmailWindowSettings"), Scrambled("s3cret!"));
  // Neither SSL nor the second text are settings of the domain; the password is only scrambled.
  EXPECT_EQ(d.Value("BKPrefHWCheckEmailUseSSL"), nullptr);
  // Searches the raw bytes of the domain file, so the clear password would be found under whatever
  // key it had been written.
  EXPECT_EQ(bwtest::ReadFileBytes(f.DomainFile()).find("s3cret"), std::string::npos);
  EXPECT_EQ(Mode(f.DomainFile()), 0600);
  // Done once: a new legacy file is not converted again.
  bwtest::WriteFileBytes(f.UserFile(), FullVersion3().U32(L::kFrequency, 5).bytes);
  // The second file holds frequency 5, which would convert to 4. The status is still 0, the file
  // stays in place and the key keeps its 2, so BKPrefConvertedOldPrefs has stopped the run before
  // it touched anything.
  EXPECT_EQ(f.Convert(), 0);
  EXPECT_TRUE(Exists(f.UserFile()));
  EXPECT_EQ(Integer(f.Domain(), "BKPrefHWCheckFrequency"), 2);
}

// Each row starts from the full version-3 record, changes a few bytes, converts the result in a
// fixture of its own and looks at the keys that depend on those bytes. The rows need a legacy file
// that still parses, since the loop expects status 0 throughout.
TEST(PlixPreferencesTest, FieldRules) {
  const struct {
    const char* name;
    std::function<void(LegacyPrefsBytes*)> change;
    std::function<void(const PreferenceDomain&)> check;
  } cases[] = {
      {"temperature 0 reads as 65", [](LegacyPrefsBytes* b) { b->U8(L::kTemperature, 0); },
       [](const PreferenceDomain& d) { EXPECT_EQ(Integer(d, "BKPrefCentTempThreshold"), 65); }},
      {"spare byte 0", [](LegacyPrefsBytes* b) { b->U8(L::kSpareBlocks, 0); },
       [](const PreferenceDomain& d) { EXPECT_TRUE(Flag(d, "BKPrefCheckSpareBlocks")); }},
      {"spare byte 7", [](LegacyPrefsBytes* b) { b->U8(L::kSpareBlocks, 7); },
       [](const PreferenceDomain& d) { EXPECT_TRUE(Flag(d, "BKPrefCheckSpareBlocks")); }},
      {"spare byte 0xFF", [](LegacyPrefsBytes* b) { b->U8(L::kSpareBlocks, 0xFF); },
       [](const PreferenceDomain& d) { EXPECT_TRUE(Flag(d, "BKPrefCheckSpareBlocks")); }},
      {"frequency 0 leaves the interval alone", [](LegacyPrefsBytes* b) { b->U32(L::kFrequency, 0); },
       [](const PreferenceDomain& d) { EXPECT_EQ(d.Value("BKPrefHWCheckFrequency"), nullptr); }},
      {"method 2 without automatic checks: no notice at all",
       [](LegacyPrefsBytes* b) { b->U32(L::kMethod, 2).U8(L::kAutomatic, 0); },
       [](const PreferenceDomain& d) {
         // With automatic checks off the method is ignored, yet the four keys are still written as
         // false: Flag() fails on a missing one.
         for (const char* key : {"BKPrefHWCheckNotifyByAlert", "BKPrefHWCheckNotifyByEmail",
                                 "BKPrefHWCheckNotifyByAppleScript", "BKPrefHWCheckNotifyByTextMessage"})
           EXPECT_FALSE(Flag(d, key)) << key;
       }},
      {"method 3 with automatic checks: the script alone",
       [](LegacyPrefsBytes* b) { b->U32(L::kMethod, 3); },
       [](const PreferenceDomain& d) {
         // The method selects a notice and clears the others, so the alert and the e-mail must be
         // stored as false, not left out.
         EXPECT_FALSE(Flag(d, "BKPrefHWCheckNotifyByAlert"));
         EXPECT_FALSE(Flag(d, "BKPrefHWCheckNotifyByEmail"));
         EXPECT_TRUE(Flag(d, "BKPrefHWCheckNotifyByAppleScript"));
       }},
      {"empty password: no password key", [](LegacyPrefsBytes* b) { b->Text(L::kPassword, std::string(8, '\0')); },
       [](const PreferenceDomain& d) { EXPECT_EQ(d.Value("BKPrefHWCheckEmailWindowSettings"), nullptr); }},
      {"password longer than the codec holds: no password key",
       [](LegacyPrefsBytes* b) { b->Password(L::kPassword, std::string(64, 'p')); },
       [](const PreferenceDomain& d) { EXPECT_EQ(d.Value("BKPrefHWCheckEmailWindowSettings"), nullptr); }},
      {"password holding every kind of byte survives the transform",
       [](LegacyPrefsBytes* b) { b->Password(L::kPassword, "\x01\x7f\x80\xff pw"); },
       [](const PreferenceDomain& d) {
         // These bytes are no valid UTF-8, which would keep a sender from being stored. The
         // password gets through because the domain receives its scrambled text and not the bytes
         // themselves.
         EXPECT_EQ(String(d, "BKPrefHWCheckEmailWindowSettings"), Scrambled("\x01\x7f\x80\xff pw"));
       }},
      {"script location that is no file URL", [](LegacyPrefsBytes* b) { b->Text(L::kScript, "/plain/path\0\0\0"); },
       [](const PreferenceDomain& d) { EXPECT_EQ(d.Value("BKPrefHWCheckAppleScriptPath"), nullptr); }},
      {"localhost URL", [](LegacyPrefsBytes* b) { b->Text(L::kScript, std::string("file://localhost/a/b.sh") + std::string(20, '\0')); },
       [](const PreferenceDomain& d) { EXPECT_EQ(String(d, "BKPrefHWCheckAppleScriptPath"), "/a/b.sh"); }},
      {"unterminated sender is cut at its field",
       [](LegacyPrefsBytes* b) { b->Text(L::kSender, std::string(256, 'a')); },
       [](const PreferenceDomain& d) { EXPECT_EQ(String(d, "BKPrefHWCheckEmailFrom"), std::string(255, 'a')); }},
      {"sender that is no UTF-8 is not stored",
       [](LegacyPrefsBytes* b) { b->Text(L::kSender, std::string("a\xff\xfe", 4)); },
       [](const PreferenceDomain& d) { EXPECT_EQ(d.Value("BKPrefHWCheckEmailFrom"), nullptr); }},
      {"lone surrogate in the subject",
       [](LegacyPrefsBytes* b) { b->Subject(std::u16string(u"A") + char16_t(0xD800) + u"B"); },
       [](const PreferenceDomain& d) { EXPECT_EQ(String(d, "BKPrefHWCheckEmailSubject"), "A\uFFFDB"); }},
      {"subject count past the field is held to 256 units",
       [](LegacyPrefsBytes* b) { b->Subject(std::u16string(256, u'x')).U32(L::kSubjectLength, 100000); },
       [](const PreferenceDomain& d) { EXPECT_EQ(String(d, "BKPrefHWCheckEmailSubject"), std::string(256, 'x')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    LegacyPrefsBytes b = FullVersion3();
    c.change(&b);
    bwtest::WriteFileBytes(f.UserFile(), b.bytes);
    ASSERT_EQ(f.Convert(), 0);
    // The file goes even where a field was dropped: a value that cannot be stored costs its own
    // key and does not make the conversion fail.
    EXPECT_FALSE(Exists(f.UserFile()));
    c.check(f.Domain());
  }
}

// Reading an older file does two things: it hands back a version-3 record and replaces the file
// with one. The test checks the record, then the new bytes at their version-3 places, and last
// that the conversion accepts the rewritten file.
TEST(PlixPreferencesTest, OlderVersionsAreRewrittenAsVersion3) {
  // Version 2: version 3's fields up to the recipients, then the two texts and the spare byte
  // four bytes earlier, and no port.
  LegacyPrefsBytes v2(2, kLegacyPrefsShortRecordSize);
  v2.U8(L::kAutomatic, 1).U32(L::kFrequency, 4).U32(L::kMethod, 2).Subject(u"Old").Text(L::kSender, "a@b.c");
  // The offsets are written as numbers because the names in L describe version 3. The two texts
  // take 1024 bytes each: 2600 to 3624, and 3624 to 4648, where the spare byte follows.
  v2.Password(L::kPassword, "pw2").Text(L::kRecipients, "r@b.c").Text(2600, "file:///s.sh").Text(3624, "two");
  v2.U8(4648, 0xFF);
  // Version 1: a C-string subject and every text 256 bytes earlier.
  LegacyPrefsBytes v1(1);
  v1.U8(L::kAutomatic, 1).U8(L::kTemperature, 60).U32(L::kFrequency, 2).U32(L::kMethod, 3).U8(L::kUseAuth, 1);
  // The texts of version 1 lie 256 bytes apart, starting with the subject at 32 and ending with
  // the password at 1056. The SSL byte is set here on purpose, as the rewritten record must hold 0
  // there.
  v1.U8(L::kUseSSL, 1).Text(32, "Caf\xc3\xa9").Text(288, "one@b.c").Text(544, "smtp.b.c").Text(800, "acct");
  // The recipients' length 5 sits at 1312, and their text starts four bytes later at 1316. The
  // script follows 1024 bytes after that, at 2340.
  v1.Password(1056, "pw1").U32(1312, 5).Text(1316, "x@b.c").Text(2340, "file:///one.sh");
  // The bytes to read and what the rewritten record must hold. Fields that the old version lacks
  // get a fixed value: version 2 ends up with port 25, version 1 with port 0 and spare byte 1. The
  // 0xFF of version 2 is carried over as it is.
  const struct {
    const char* name;
    std::string bytes;
    uint32_t port;
    std::string script, secondText, sender, subject;
    uint8_t spare, ssl;
    std::string password;
  } cases[] = {
      {"version 2", v2.bytes, 25, "file:///s.sh", "two", "a@b.c", "Old", 0xFF, 0, "pw2"},
      {"version 1", v1.bytes, 0, "file:///one.sh", "", "one@b.c", "Caf\u00e9", 1, 0, "pw1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    bwtest::WriteFileBytes(f.UserFile(), c.bytes);
    // Starts with a file that others can read, so the 0600 found later must come from the rewrite.
    chmod(f.UserFile().c_str(), 0644);
    LegacyPrefsRecord record;
    size_t length = 0;
    {
      // The inner block ends the life of this object before the test reads the file by its path
      // and runs the conversion on it.
      LegacyPrefsFileClass file(f.folders);
      ASSERT_EQ(file.Open(false, false), 0);
      ASSERT_EQ(file.Read(&record, &length), 0);
      // The length is that of the file as it was found, although by now the file on disk has the
      // size of a version-3 record.
      EXPECT_EQ(length, c.bytes.size());
    }
    EXPECT_EQ(record.mVersion, 3u);
    EXPECT_EQ(record.mMail.mPort, c.port);
    // In memory the password is in clear text; on disk it stays transformed, as the checks below
    // confirm.
    EXPECT_STREQ(record.mMail.mPassword, c.password.c_str());
    EXPECT_STREQ(record.mMail.mSender, c.sender.c_str());
    EXPECT_EQ(LegacySubjectText(record), c.subject);
    // The file now holds the version-3 record, owner-only, its password still transformed.
    LegacyPrefsBytes now(0);
    // Replaces the bytes of an empty helper record with those of the file, so ReadU32 can be used
    // on them.
    now.bytes = bwtest::ReadFileBytes(f.UserFile());
    ASSERT_EQ(now.bytes.size(), kLegacyPrefsRecordSize);
    EXPECT_EQ(Mode(f.UserFile()), 0600);
    EXPECT_EQ(now.ReadU32(0), 3u);
    EXPECT_EQ(now.ReadU32(L::kPort), c.port);
    // Comparing one byte more than the text takes in the terminator, so leftover bytes behind a
    // shorter text would show.
    EXPECT_EQ(now.bytes.substr(L::kScript, c.script.size() + 1), c.script + '\0');
    EXPECT_EQ(now.bytes.substr(L::kSecondText, c.secondText.size() + 1), c.secondText + '\0');
    EXPECT_EQ(uint8_t(now.bytes[L::kSpareBlocks]), c.spare);
    EXPECT_EQ(uint8_t(now.bytes[L::kUseSSL]), c.ssl);
    EXPECT_EQ(now.bytes.find(c.password), std::string::npos);
    // A second helper record applies the transform at the same offset, which gives the bytes to
    // expect without writing them out here.
    LegacyPrefsBytes expected(0);
    expected.Password(L::kPassword, c.password);
    EXPECT_EQ(now.bytes.substr(L::kPassword, c.password.size()), expected.bytes.substr(L::kPassword, c.password.size()));
    // Then the conversion takes it and removes it.
    ASSERT_EQ(f.Convert(), 0);
    EXPECT_FALSE(Exists(f.UserFile()));
    EXPECT_EQ(String(f.Domain(), "BKPrefHWCheckEmailFrom"), c.sender);
  }
}

// Each row puts something at the legacy path that the conversion must refuse. A refusal means a
// status other than 0, the entry still in place, its bytes and time unchanged and no preference
// domain file.
TEST(PlixPreferencesTest, FilesThatDoNotParseAreLeftAsTheyAre) {
  // The rows tell a refusal by the reader from a file never opened by a message looked for on
  // stderr, so the log is set up first.
  InitLog("PlixPreferencesTest");
  const struct {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool logged;         // refused by the reader (rather than never opened)
    const char* watched;  // the file whose bytes must stay as they were: the path plus this
  } cases[] = {
      {"5,000 bytes", [](const std::string& p) { bwtest::WriteFileBytes(p, FullVersion3().bytes.substr(0, 5000)); },
       true, ""},
      {"unknown version", [](const std::string& p) { bwtest::WriteFileBytes(p, FullVersion3().U32(0, 4).bytes); },
       true, ""},
      {"one byte over a record", [](const std::string& p) { bwtest::WriteFileBytes(p, FullVersion3().bytes + 'x'); },
       true, ""},
      {"50 MB", [](const std::string& p) {
         bwtest::WriteFileBytes(p, FullVersion3().bytes);
         bwtest::CreateSparseFile(p, 50ull << 20);
       }, true, ""},
      {"a link to a good file", [](const std::string& p) {
         // The target is a good record, so the link itself is what gets refused. The target is
         // watched, since a write through the link would land there.
         bwtest::WriteFileBytes(p + ".target", FullVersion3().bytes);
         ASSERT_EQ(symlink((p + ".target").c_str(), p.c_str()), 0);
       }, false, ".target"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false, nullptr},
      {"version 2 that cannot be rewritten", [](const std::string& p) {
         // A version-2 file has to be rewritten before it can be converted. The directory made on
         // the next line occupies the name ending in ".converting", which makes that rewrite fail;
         // the old file must come through whole.
         bwtest::WriteFileBytes(p, LegacyPrefsBytes(2).Text(L::kSender, "a@b.c").bytes);
         ASSERT_EQ(mkdir((p + ".converting").c_str(), 0700), 0);
       }, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.make(f.UserFile());
    // The FIFO has nothing to watch: Fingerprint() would open it to read its bytes and wait for a
    // writer that never comes.
    const std::string watched = c.watched ? f.UserFile() + c.watched : std::string();
    const std::string before = c.watched ? Fingerprint(watched) : std::string();
    // The capture surrounds the conversion alone, so the log text holds nothing from the
    // preparation or the checks.
    testing::internal::CaptureStderr();
    EXPECT_NE(f.Convert(), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    // Compares both ways: the message must be there for files the reader refused and must be
    // absent for the others.
    EXPECT_EQ(log.find("Error with prefs file: 4570") != std::string::npos, c.logged) << log;
    EXPECT_TRUE(Exists(f.UserFile()));
    if (c.watched) {
      EXPECT_EQ(Fingerprint(watched), before);
    }
    EXPECT_FALSE(Exists(f.DomainFile())) << "no key written";
  }
}

// The conversion and the opening of the file treat a lone system-wide copy differently: the
// conversion leaves it, while Open() moves it into the user's folder. The first two blocks test
// the conversion, the table tests Open().
TEST(PlixPreferencesTest, SystemWideCopy) {
  {
    SCOPED_TRACE("only the system-wide file: the application converts nothing");
    Fixture f;
    bwtest::WriteFileBytes(f.SystemFile(), FullVersion3().bytes);
    EXPECT_FALSE(PlixPreferences::pre50PrefsFileExists(f.folders));
    EXPECT_EQ(f.Convert(), 0);
    EXPECT_TRUE(Exists(f.SystemFile()));
    EXPECT_FALSE(Exists(f.DomainFile()));
  }
  {
    SCOPED_TRACE("a user's file beside it: the system-wide one is left alone");
    Fixture f;
    bwtest::WriteFileBytes(f.SystemFile(), FullVersion3().bytes);
    // The two files differ in their frequency to tell them apart: the user's 5 gives 4, while the
    // 3 of the system-wide copy would have given 2.
    bwtest::WriteFileBytes(f.UserFile(), FullVersion3().U32(L::kFrequency, 5).bytes);
    ASSERT_EQ(f.Convert(), 0);
    EXPECT_EQ(bwtest::ReadFileBytes(f.SystemFile()), FullVersion3().bytes);
    EXPECT_EQ(Integer(f.Domain(), "BKPrefHWCheckFrequency"), 4);
  }
  // Opening the file moves a lone system-wide copy into the user's folder.
  const struct {
    const char* name;
    std::function<void(const std::string& system)> make;
    bool moved;
  } cases[] = {
      {"regular version-3 file", [](const std::string& s) { bwtest::WriteFileBytes(s, FullVersion3().bytes); }, true},
      {"version-2 file", [](const std::string& s) { bwtest::WriteFileBytes(s, LegacyPrefsBytes(2).bytes); }, true},
      {"link", [](const std::string& s) {
         bwtest::WriteFileBytes(s + ".target", FullVersion3().bytes);
         ASSERT_EQ(symlink((s + ".target").c_str(), s.c_str()), 0);
       }, false},
      {"FIFO", [](const std::string& s) { ASSERT_EQ(mkfifo(s.c_str(), 0644), 0); }, false},
      {"short file", [](const std::string& s) { bwtest::WriteFileBytes(s, std::string(100, '\0')); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    rmdir(f.folders.user.c_str());  // the user's folder is made when the copy moves
    c.make(f.SystemFile());
    // Read before Open() takes the file away. Rows that are not moved skip this, as reading the
    // FIFO would block.
    const std::string before = c.moved ? bwtest::ReadFileBytes(f.SystemFile()) : std::string();
    LegacyPrefsFileClass file(f.folders);
    int32_t status = file.Open(false, false);
    EXPECT_EQ(status == 0, c.moved) << status;
    // Together with the next line this makes it a move and not a copy: exactly one of the two
    // paths exists afterwards.
    EXPECT_EQ(Exists(f.SystemFile()), !c.moved);
    EXPECT_EQ(Exists(f.UserFile()), c.moved);
    if (!c.moved) continue;
    EXPECT_EQ(Mode(f.UserFile()), 0600);
    EXPECT_EQ(Mode(f.folders.user), 0700);
    LegacyPrefsRecord moved, original;
    size_t length = 0;
    ASSERT_EQ(file.Read(&moved, &length), 0);
    file.Close();
    // Puts the original bytes back and reads them with the system-wide folder in the user's place,
    // so no move takes part. Both reads must give the same record.
    bwtest::WriteFileBytes(f.SystemFile(), before);
    LegacyPrefsFileClass direct(LegacyPrefsFolders{f.folders.system, ""});
    ASSERT_EQ(direct.Open(false, false), 0);
    ASSERT_EQ(direct.Read(&original, &length), 0);
    // The filler members are made equal first, which takes them out of the byte-by-byte
    // comparison.
    moved.mFillerByte = original.mFillerByte;
    moved.mFillerWord = original.mFillerWord;
    EXPECT_EQ(memcmp(&moved, &original, sizeof moved), 0);
  }
}

TEST(PlixPreferencesTest, NewFileIsTheOwnerOnlyDefault) {
  Fixture f;
  const mode_t mask = umask(0);  // what the file gets must not depend on the umask
  LegacyPrefsFileClass file(f.folders);
  // The status is kept and checked after the umask is restored: a failing ASSERT leaves the test
  // at once and would pass a umask of 0 on to the tests that follow.
  const int32_t opened = file.Open(false, true);
  umask(mask);
  ASSERT_EQ(opened, 0);
  EXPECT_EQ(Mode(f.UserFile()), 0600);
  LegacyPrefsRecord record;
  size_t length = 0;
  ASSERT_EQ(file.Read(&record, &length), 0);
  LegacyPrefsRecord expected = LegacyPrefsFileClass::DefaultRecord();
  // The file was made by Open(), so reading it back must give the default record; the fillers are
  // again kept out of the comparison.
  expected.mFillerByte = record.mFillerByte;
  expected.mFillerWord = record.mFillerWord;
  EXPECT_EQ(memcmp(&record, &expected, sizeof record), 0);
  EXPECT_EQ(file.Open(true, false), kLegacyPrefsNoFolder);
  LegacyPrefsFileClass homeless(LegacyPrefsFolders{"", ""});
  EXPECT_EQ(homeless.Open(false, true), kLegacyPrefsNoFolder);
  file.Close();
  // Reading needs an open file, but Delete() works after Close().
  EXPECT_EQ(file.Read(&record, &length), kLegacyPrefsNotOpen);
  EXPECT_EQ(file.Delete(), 0);
  EXPECT_FALSE(Exists(f.UserFile()));
}

}  // namespace
