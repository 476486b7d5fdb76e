// Reading and writing the shared preferences file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "DaemonPreferences.h"
#include "TempDir.h"
#include "common/TextUtils.h"
#include "host/DaemonWire.h"

namespace {

// Feeds hand-built property lists to ReadDaemonPreferences and checks both the settings that come
// out and what the file holds afterwards. Plist, Int, Bool and Str make the text, PrefsFixture
// puts it into a temporary folder, and Reloaded loads it afresh, so that stored defaults are seen
// on disk and not in memory. This constant is passed as the current time, which keeps the rules on
// past and future dates independent of the real clock. Further tests cover damaged files,
// permissions and several processes writing at once.
constexpr int64_t kNow = 1800000000;

// The body must be complete key and value pairs, as Int, Bool and Str return them; they are joined
// with +.
std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}
std::string Int(const char* key, long long value) {
  return std::string("<key>") + key + "</key><integer>" + std::to_string(value) + "</integer>\n";
}
std::string Bool(const char* key, bool value) {
  return std::string("<key>") + key + "</key>" + (value ? "<true/>" : "<false/>") + "\n";
}
// The value goes in as it is, without escaping, so a text with an ampersand or an angle bracket
// would spoil the property list.
std::string Str(const char* key, const std::string& value) {
  return std::string("<key>") + key + "</key><string>" + value + "</string>\n";
}

// Whether the file holds exactly these bytes.
bool FileHolds(const std::string& path, const std::string& bytes) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return false;
  // One byte more than expected is asked for, so a longer file shows up: with 10 bytes expected,
  // an 11-byte file gives got = 11 and the comparison fails.
  std::string read(bytes.size() + 1, '\0');
  size_t got = fread(read.data(), 1, read.size(), file);
  fclose(file);
  return got == bytes.size() && memcmp(read.data(), bytes.data(), got) == 0;
}

// One folder with one preferences file in it. The table tests make a new one for each case, so
// defaults stored by one case cannot reach the next.
struct PrefsFixture {
  bwtest::TempDir dir;
  std::string File() const { return dir / "com.zarvex.Brindlewick.plist"; }
  // A failed ASSERT leaves only this helper, not the calling test. The chmod sets the exact mode,
  // which fopen would leave to the umask.
  void Write(const std::string& bytes, mode_t mode = 0600) {
    FILE* file = fopen(File().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    fclose(file);
    chmod(File().c_str(), mode);
  }
  // Uses a new domain on each call and kNow as the time. The default bundle path is meant not to
  // exist, so only TextMessageAddress, which passes a real folder, offers a gateway list. The
  // fixture's folder also serves as the first legacy folder.
  int32_t Read(DaemonSettings* settings, const std::string& bundle = "/nonexistent") {
    PreferenceDomain domain("com.zarvex.Brindlewick", dir.Path());
    bool converted = false;
    return ReadDaemonPreferences(&domain, false, bundle, kNow, settings, LegacyPrefsFolders{dir.Path(), ""}, &converted);
  }
  PreferenceDomain Reloaded() {
    PreferenceDomain domain("com.zarvex.Brindlewick", dir.Path());
    domain.Load();
    return domain;
  }
};

TEST(DaemonPreferencesTest, RulesAndStoredDefaults) {
  const std::string on = Bool("BKPrefHWCheckAutomatically", true);
  const struct {
    const char* name;
    std::string body;
    const char* storedKey;  // the default that must now be in the file, or null
    // Booleans are read back as integers too, so a stored true is expected as 1.
    int64_t stored;
    std::function<void(const DaemonSettings&)> check;
  } cases[] = {
      {"frequency 9 becomes 1", on + Int("BKPrefHWCheckFrequency", 9), "BKPrefHWCheckFrequency", 1,
       [](const DaemonSettings& s) { EXPECT_EQ(s.frequency, 1u); }},
      {"frequency 7 is kept", on + Int("BKPrefHWCheckFrequency", 7), nullptr, 0,
       [](const DaemonSettings& s) { EXPECT_EQ(s.frequency, 7u); }},
      {"threshold 42 becomes 55", on + Int("BKPrefCentTempThreshold", 42), "BKPrefCentTempThreshold", 55,
       [](const DaemonSettings& s) { EXPECT_EQ(s.temperatureThreshold, 55); }},
      {"threshold 43 is kept", on + Int("BKPrefCentTempThreshold", 43), nullptr, 0,
       [](const DaemonSettings& s) { EXPECT_EQ(s.temperatureThreshold, 43); }},
      {"threshold 255 is kept", on + Int("BKPrefCentTempThreshold", 255), nullptr, 0,
       [](const DaemonSettings& s) { EXPECT_EQ(s.temperatureThreshold, 255); }},
      {"no channel chosen turns notices on", on, "BKPrefHWCheckNotifyByAlert", 1,
       [](const DaemonSettings& s) { EXPECT_TRUE(s.notifyByAlert); }},
      {"a chosen channel stays alone", on + Bool("BKPrefHWCheckNotifyByEmail", true), nullptr, 0,
       [](const DaemonSettings& s) {
         EXPECT_FALSE(s.notifyByAlert);
         EXPECT_TRUE(s.notifyByEmail);
       }},
      {"spare blocks default on", on, "BKPrefCheckSpareBlocks", 1,
       [](const DaemonSettings& s) { EXPECT_TRUE(s.checkSpareBlocks); }},
      {"report time in the future reads as 0", on + Int("BKPrefHWReportLastDateTime", kNow + 100), nullptr, 0,
       [](const DaemonSettings& s) { EXPECT_EQ(s.lastReportTime, 0); }},
      {"past report time is kept", on + Int("BKPrefHWReportLastDateTime", kNow - 100), nullptr, 0,
       [](const DaemonSettings& s) { EXPECT_EQ(s.lastReportTime, kNow - 100); }},
      {"SMTP port 0 becomes 25", on + Int("BKPrefHWCheckEmailSMTPPort", 0), "BKPrefHWCheckEmailSMTPPort", 25,
       [](const DaemonSettings& s) { EXPECT_EQ(s.email.mPort, 25u); }},
      {"mail texts", on + Str("BKPrefHWCheckEmailFrom", "me@example.org") + Str("BKPrefHWCheckEmailSubject", "Disk \xC3\xA9tat") +
           Str("BKPrefHWCheckEmailRecipients", "a@example.org, b\xC3\xA9@example.org") + Str("BKPrefHWCheckEmailSMTPServer", std::string(300, 's')),
       nullptr, 0,
       [](const DaemonSettings& s) {
         EXPECT_STREQ(s.email.mSender, "me@example.org");
         // The subject is 10 bytes of UTF-8 but 9 characters, and the length counts characters.
         // The two bytes C3 A9 become the single value E9 at index 5, after "Disk ".
         EXPECT_EQ(s.email.mSubjectLength, 9u);
         EXPECT_EQ(s.email.mSubject[5], 0xE9);
         // 13 characters for the first address, 2 for the comma and space, 14 for the second: 29,
         // with the accented letter counted once.
         EXPECT_EQ(s.email.mRecipientsLength, 29u);
         EXPECT_STREQ(s.email.mServer, "");  // too long for its field: left empty
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrefsFixture prefs;
    prefs.Write(Plist(c.body));
    DaemonSettings settings;
    EXPECT_EQ(prefs.Read(&settings), 0);
    c.check(settings);
    if (c.storedKey) {
      // Starts at -1, a value no case expects, so a missing key cannot pass for a stored one.
      int64_t stored = -1;
      EXPECT_TRUE(prefs.Reloaded().GetInteger(c.storedKey, &stored));
      EXPECT_EQ(stored, c.stored);
    }
  }
}

TEST(DaemonPreferencesTest, StoredPasswordIsUnscrambled) {
  PrefsFixture prefs;
  char scrambled[kScrambledTextSize];
  // Scrambled with the rotation the reading has to undo, so the file never holds the plain
  // password.
  ASSERT_NE(EncodeScrambledText("s3cret pass", scrambled, kPasswordScrambleRotation), nullptr);
  prefs.Write(Plist(Bool("BKPrefHWCheckAutomatically", true) + Str("BKPrefHWCheckEmailWindowSettings", scrambled)));
  DaemonSettings settings;
  EXPECT_EQ(prefs.Read(&settings), 0);
  EXPECT_STREQ(settings.email.mPassword, "s3cret pass");
  // Reading wrote defaults back; the stored form of the password is what it was.
  std::string stored;
  EXPECT_TRUE(prefs.Reloaded().GetString("BKPrefHWCheckEmailWindowSettings", &stored));
  EXPECT_EQ(stored, scrambled);
  EXPECT_EQ(bwtest::ReadFileBytes(prefs.File()).find("s3cret"), std::string::npos);
}

TEST(DaemonPreferencesTest, TextMessageAddress) {
  // Stands in for the application's bundle. The wanted carrier is the second entry of its gateway
  // list, so picking the first one would give the wrong address.
  bwtest::TempDir bundle;
  ASSERT_EQ(system(("mkdir -p '" + bundle.Path() + "/Contents/Resources'").c_str()), 0);
  bwtest::WriteFileBytes(bundle.Path() + "/Contents/Resources/SMSGateways.plist",
                         "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>"
                         "<dict><key>SMSCarrierName</key><string>Other</string><key>SMSGatewayAddress</key><string>other.example</string></dict>"
                         "<dict><key>SMSCarrierName</key><string>Example Mobile</string><key>SMSGatewayAddress</key><string>sms.example.net</string></dict>"
                         "</array></plist>");
  const std::string on = Bool("BKPrefHWCheckAutomatically", true);
  const struct {
    const char* name;
    std::string body;
    // A missing or unknown part merely leaves the address empty with status 0. Only a phone number
    // that is present but has no digits makes the reading fail, with 22.
    int32_t status;
    const char* recipients;
    // In the first case this is 11, the ten digits and the "@", while recipients holds the whole
    // address.
    uint32_t length;
  } cases[] = {
      {"digits and gateway", on + Str("BKPrefHWCheckTextPhoneNumber", "(555) 123-4567") + Str("BKPrefHWCheckTextEmailCarrier", "Example Mobile"),
       0, "5551234567@sms.example.net", 11},
      {"unknown carrier", on + Str("BKPrefHWCheckTextPhoneNumber", "5551234567") + Str("BKPrefHWCheckTextEmailCarrier", "Nobody"), 0, "", 0},
      {"no carrier", on + Str("BKPrefHWCheckTextPhoneNumber", "5551234567"), 0, "", 0},
      {"no phone number", on + Str("BKPrefHWCheckTextEmailCarrier", "Example Mobile"), 0, "", 0},
      {"phone number without digits", on + Str("BKPrefHWCheckTextPhoneNumber", "(---)") + Str("BKPrefHWCheckTextEmailCarrier", "Example Mobile"),
       22, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrefsFixture prefs;
    prefs.Write(Plist(c.body));
    DaemonSettings settings;
    EXPECT_EQ(prefs.Read(&settings, bundle.Path()), c.status);
    EXPECT_STREQ(settings.text.mRecipients, c.recipients);
    EXPECT_EQ(settings.text.mRecipientsLength, c.length);
    // Every body turns automatic checks on, so false here shows that the failed reading switched
    // them off.
    if (c.status != 0) {
      EXPECT_FALSE(settings.automaticChecks);
    }
  }
}

// The file's identity and last change: a file that was neither replaced nor written keeps them.
std::string FileStamp(const std::string& path) {
  struct stat facts {};
  // A vanished file gets a stamp of its own, so deleting the file also counts as a change.
  if (stat(path.c_str(), &facts) != 0) return "missing";
  return std::to_string(facts.st_ino) + "/" + std::to_string(facts.st_size) + "/" + std::to_string(facts.st_mtim.tv_sec) +
         "." + std::to_string(facts.st_mtim.tv_nsec);
}

TEST(DaemonPreferencesTest, UnreadableFilesStayAsTheyAre) {
  // Frequency 9 would be corrected to 1 and written back in a readable file, so these cases would
  // show a write that should not happen.
  const std::string good = Plist(Bool("BKPrefHWCheckAutomatically", true) + Int("BKPrefHWCheckFrequency", 9));
  // parses: a property list the reading refuses though it reads; the daemon then never
  // schedules a run, so nothing writes dates into it either.
  const struct {
    const char* name;
    std::string bytes;
    // Zero leaves the file as written. The large case asks for 50 << 20, which is 52428800 bytes.
    size_t length;  // the file is extended to this many bytes (zeros) when larger
    bool parses;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2), 0, false},
      {"garbage", std::string("\x00\x01garbage\xff", 11), 0, false},
      {"array at the top", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><true/></array></plist>", 0, false},
      {"automatic checks of the wrong type", Plist(Str("BKPrefHWCheckAutomatically", "yes") + Int("BKPrefHWCheckFrequency", 9)), 0, true},
      {"50 MB", good.substr(0, good.size() - 20), size_t(50) << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrefsFixture prefs;
    prefs.Write(c.bytes);
    if (c.length) {
      ASSERT_EQ(truncate(prefs.File().c_str(), off_t(c.length)), 0);
    }
    const std::string before = FileStamp(prefs.File());
    // File times move in coarse steps, so without a pause a rewrite could end up with the same
    // stamp.
    usleep(20000);
    DaemonSettings settings;
    // Set to true beforehand so that false afterwards proves the reading cleared it.
    settings.automaticChecks = true;
    EXPECT_EQ(prefs.Read(&settings), daemonwire::kStatusBadSettings);
    EXPECT_FALSE(settings.automaticChecks);
    EXPECT_EQ(settings.frequency, 0u);
    EXPECT_EQ(FileStamp(prefs.File()), before);
    if (!c.parses) {
      // Saving dates must also be refused once loading has failed, or it would replace the user's
      // damaged file with a nearly empty one.
      PreferenceDomain domain("com.zarvex.Brindlewick", prefs.dir.Path());
      domain.Load();
      EXPECT_FALSE(SaveCheckDates(&domain, kNow, kNow));
      EXPECT_EQ(FileStamp(prefs.File()), before);
    }
    // An extended file no longer equals c.bytes, so there the stamp alone has to do.
    if (!c.length) {
      EXPECT_TRUE(FileHolds(prefs.File(), c.bytes));
    }
  }
}

TEST(DaemonPreferencesTest, LooseFileBecomesOwnerOnly) {
  PrefsFixture prefs;
  prefs.Write(Plist(Bool("BKPrefHWCheckAutomatically", false)), 0644);
  chmod(prefs.dir.Path().c_str(), 0755);
  DaemonSettings settings;
  EXPECT_EQ(prefs.Read(&settings), 0);
  struct stat facts {};
  ASSERT_EQ(stat(prefs.File().c_str(), &facts), 0);
  // The mask drops the file type and keeps the permission bits.
  EXPECT_EQ(facts.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(prefs.dir.Path().c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0700u);
  PreferenceDomain domain("com.zarvex.Brindlewick", prefs.dir.Path());
  domain.Load();
  // Saving must not loosen the mode again, so it is checked once more after this write.
  EXPECT_TRUE(SaveCheckDates(&domain, kNow - 5, kNow - 9));
  ASSERT_EQ(stat(prefs.File().c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0600u);
  int64_t value = 0;
  EXPECT_TRUE(prefs.Reloaded().GetInteger("BKPrefHWCheckLastDateTime", &value));
  EXPECT_EQ(value, kNow - 5);
}

TEST(DaemonPreferencesTest, ConcurrentWritersLoseNoKey) {
  PrefsFixture prefs;
  prefs.Write(Plist(Bool("BKPrefHWCheckAutomatically", true)));
  // Four writers with 25 keys each make 100 different keys, none shared between writers.
  constexpr int kWriters = 4, kKeys = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Every writer read the file before any of them wrote.
      PreferenceDomain domain("com.zarvex.Brindlewick", prefs.dir.Path());
      // Each child works from its own copy in memory, so Synchronize has to keep the keys that
      // others stored in the meantime instead of overwriting the file with that copy.
      domain.Load();
      bool ok = true;
      for (int k = 0; k < kKeys; ++k) {
        domain.SetInteger("Writer" + std::to_string(w) + "Key" + std::to_string(k), k);
        std::string error;
        // Synchronize stands on the left so that it still runs after an earlier failure; the other
        // way round, && would skip it.
        ok = domain.Synchronize(&error) && ok;
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Loaded only after all writers have been waited for, so it shows the final file.
  PreferenceDomain domain = prefs.Reloaded();
  ASSERT_EQ(domain.State(), PreferenceFileState::kRead);
  bool automatic = false;
  EXPECT_TRUE(domain.GetBoolean("BKPrefHWCheckAutomatically", &automatic) && automatic);
  for (int w = 0; w < kWriters; ++w)
    for (int k = 0; k < kKeys; ++k) {
      // Key 0 holds the value 0, so the start value must be something else to tell a missing key
      // apart.
      int64_t value = -1;
      EXPECT_TRUE(domain.GetInteger("Writer" + std::to_string(w) + "Key" + std::to_string(k), &value)) << w << " " << k;
      EXPECT_EQ(value, k);
    }
}

}  // namespace
