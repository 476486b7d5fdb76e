// The daemon's conversion of the legacy preferences file when it finds no preferences.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "DaemonFixture.h"
#include "DaemonPreferences.h"
#include "LegacyPrefsBytes.h"
#include "TempDir.h"
#include "common/TextUtils.h"

namespace {

using bwtest::LegacyPrefsBytes;
namespace L = bwtest::legacy3;

// A fixed current time, later than the last check and last report in the legacy files, so the
// readings do not depend on the clock.
constexpr int64_t kNow = 1800000000;

// A complete version 3 file as a builder. Tests chain one more setter to change a single field, as
// in Version3().U8(L::kTemperature, 0), and take the bytes.
LegacyPrefsBytes Version3() {
  LegacyPrefsBytes b(3);
  b.U8(L::kAutomatic, 1).U8(L::kAtLogin, 1).U8(L::kAlwaysNotify, 1).U8(L::kTemperature, 50);
  b.U32(L::kFrequency, 3).U32(L::kMethod, 2).U32(L::kLastCheck, 1700000000).U32(L::kLastReport, 1700000500);
  b.U8(L::kDelivery, 1).U8(L::kUseAuth, 1).Subject(u"Alarm").Text(L::kSender, "me@example.org");
  b.Text(L::kServer, "smtp.example.org").Text(L::kAccount, "me").Password(L::kPassword, "s3cret!");
  b.Text(L::kRecipients, "you@example.org").U32(L::kPort, 587).Text(L::kScript, "file:///home/me/alert.sh");
  b.U8(L::kSpareBlocks, 1);
  return b;
}

// Version 1: the same settings at the old places, a C-string subject, no port.
LegacyPrefsBytes Version1() {
  LegacyPrefsBytes b(1);
  b.U8(L::kAutomatic, 1).U8(L::kAtLogin, 1).U8(L::kAlwaysNotify, 1).U8(L::kTemperature, 50);
  b.U32(L::kFrequency, 3).U32(L::kMethod, 2).U32(L::kLastCheck, 1700000000).U32(L::kLastReport, 1700000500);
  b.U8(L::kDelivery, 1).U8(L::kUseAuth, 1).U8(L::kUseSSL, 1).Text(32, "Alarm").Text(288, "me@example.org");
  b.Text(544, "smtp.example.org").Text(800, "me").Password(1056, "s3cret!").U32(1312, 15);
  b.Text(1316, "you@example.org").Text(2340, "file:///home/me/alert.sh");
  return b;
}

// One temporary folder holds both the legacy file and the new preferences. folders is initialised
// from dir, so dir has to be declared before it.
struct Fixture {
  bwtest::TempDir dir;
  LegacyPrefsFolders folders{dir.Path(), ""};
  std::string Legacy() const { return dir / kLegacyPrefsFileName; }
  std::string Plist() const { return dir / "com.zarvex.Brindlewick.plist"; }
  int32_t Read(DaemonSettings* settings, bool* converted) {
    // A new domain for each call, so a second Read sees what the first one left in the folder and
    // not values still held in memory.
    PreferenceDomain domain("com.zarvex.Brindlewick", dir.Path());
    return ReadDaemonPreferences(&domain, false, "/nonexistent", kNow, settings, folders, converted);
  }
};

bool Exists(const std::string& path) {
  struct stat facts {};
  // lstat looks at the entry itself, so even a symbolic link whose target is gone counts as
  // existing.
  return lstat(path.c_str(), &facts) == 0;
}

// Each row is read twice. The first Read converts and removes the legacy file; the second finds
// the stored preferences and must return the same settings. The values are checked after the
// second, so they have been through the new file as well.
TEST(DaemonLegacyPrefsTest, ConvertedThenReadAsPreferences) {
  const struct {
    const char* name;
    std::string bytes;
    std::function<void(const DaemonSettings&)> check;
  } cases[] = {
      {"version 3", Version3().bytes,
       [](const DaemonSettings& s) {
         EXPECT_EQ(s.temperatureThreshold, 50);
         EXPECT_EQ(s.email.mPort, 587u);
       }},
      {"version 1, field by field", Version1().bytes,
       [](const DaemonSettings& s) {
         EXPECT_EQ(s.temperatureThreshold, 50);
         EXPECT_EQ(s.email.mPort, 25u) << "no port in version 1: the reading's default";
       }},
      {"temperature 0 reads as 55", Version3().U8(L::kTemperature, 0).bytes,
       [](const DaemonSettings& s) { EXPECT_EQ(s.temperatureThreshold, 55); }},
      {"spare byte 255 turns the check off", Version3().U8(L::kSpareBlocks, 0xFF).bytes,
       [](const DaemonSettings& s) { EXPECT_FALSE(s.checkSpareBlocks); }},
      {"spare byte 0 reads as on", Version3().U8(L::kSpareBlocks, 0).bytes,
       [](const DaemonSettings& s) { EXPECT_TRUE(s.checkSpareBlocks); }},
      {"method 3 notifies by script alone", Version3().U32(L::kMethod, 3).bytes,
       [](const DaemonSettings& s) {
         EXPECT_TRUE(s.notifyByScript);
         EXPECT_FALSE(s.notifyByEmail);
         EXPECT_FALSE(s.notifyByAlert);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    bwtest::WriteFileBytes(f.Legacy(), c.bytes);
    DaemonSettings settings;
    bool converted = false;
    ASSERT_EQ(f.Read(&settings, &converted), 0);
    EXPECT_TRUE(converted);
    EXPECT_FALSE(Exists(f.Legacy()));
    ASSERT_EQ(f.Read(&settings, &converted), 0);
    // The flag is still true from the first Read, so this shows that the second one cleared it.
    EXPECT_FALSE(converted);
    EXPECT_TRUE(settings.automaticChecks);
    EXPECT_TRUE(settings.checkAtLogin);
    EXPECT_FALSE(settings.checkAtLogout);
    EXPECT_TRUE(settings.alwaysNotify);
    // The stored numbers differ by one: a legacy frequency of 3 is 2 in the settings.
    EXPECT_EQ(settings.frequency, 2u);
    EXPECT_EQ(settings.lastCheckTime, 1700000000);
    EXPECT_EQ(settings.lastReportTime, 1700000500);
    EXPECT_STREQ(settings.email.mPassword, "s3cret!");
    EXPECT_STREQ(settings.email.mSender, "me@example.org");
    EXPECT_STREQ(settings.email.mServer, "smtp.example.org");
    EXPECT_STREQ(settings.email.mAccount, "me");
    EXPECT_STREQ(settings.email.mRecipients, "you@example.org");
    EXPECT_STREQ(settings.email.mScriptPath, "/home/me/alert.sh");
    EXPECT_EQ(settings.email.mUseAuthentication, 1);
    // Expected to be off in every row, even for the version 1 file, which sets its SSL byte to 1.
    EXPECT_EQ(settings.email.mUseSSL, 0);
    // "Alarm" is 5 units, whether it came from the version 3 subject field or from version 1's C
    // string.
    EXPECT_EQ(settings.email.mSubjectLength, 5u);
    const std::string stored = bwtest::ReadFileBytes(f.Plist());
    EXPECT_EQ(stored.find("s3cret"), std::string::npos) << "the password is kept only scrambled";
    c.check(settings);
  }
  {
    // Checked apart from the table because the notification flags depend on the method, and the
    // table also has a row with method 3.
    SCOPED_TRACE("email by method 2");
    Fixture f;
    bwtest::WriteFileBytes(f.Legacy(), Version3().bytes);
    DaemonSettings settings;
    bool converted = false;
    ASSERT_EQ(f.Read(&settings, &converted), 0);
    ASSERT_EQ(f.Read(&settings, &converted), 0);
    EXPECT_TRUE(settings.notifyByEmail);
    EXPECT_FALSE(settings.notifyByAlert);
    EXPECT_FALSE(settings.notifyByText);
  }
}

TEST(DaemonLegacyPrefsTest, NothingToConvertOrNothingReadable) {
  {
    SCOPED_TRACE("no legacy file: converted, nothing written");
    Fixture f;
    DaemonSettings settings;
    bool converted = false;
    EXPECT_EQ(f.Read(&settings, &converted), 0);
    // Having nothing to convert counts as done: the status is 0 and the flag is set, although no
    // preferences file is created.
    EXPECT_TRUE(converted);
    EXPECT_FALSE(Exists(f.Plist()));
  }
  // The first file ends too early for a version 3 layout. The second has its full length, but the
  // word at offset 0, the version, is changed to 9.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"5,000 bytes", Version3().bytes.substr(0, 5000)},
      {"version 9", Version3().U32(0, 9).bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    bwtest::WriteFileBytes(f.Legacy(), c.bytes);
    DaemonSettings settings;
    // Starts as true, so the check below proves that a failed conversion clears it.
    bool converted = true;
    EXPECT_EQ(f.Read(&settings, &converted), kLegacyPrefsBadFile);
    EXPECT_FALSE(converted);
    // An unreadable legacy file stays byte for byte as it was, and no preferences file appears
    // beside it.
    EXPECT_EQ(bwtest::ReadFileBytes(f.Legacy()), c.bytes);
    EXPECT_FALSE(Exists(f.Plist()));
  }
}

TEST(DaemonLegacyPrefsTest, DaemonConvertsAtStart) {
  daemontest::DaemonFixture daemon({});
  // The fixture's constructor has already made this folder, which lies under the daemon's
  // XDG_CONFIG_HOME.
  const std::string legacy = daemon.dir / (std::string("config/brindlewick/") + kLegacyPrefsFileName);
  // Automatic checks are off here, unlike in the shared version 3 file, so the value read back
  // below must come from this file.
  bwtest::WriteFileBytes(legacy, Version3().U8(L::kAutomatic, 0).bytes);
  daemon.Start({std::to_string(getpid())});
  ASSERT_TRUE(daemon.WaitForPort());
  // The port may appear before the conversion is finished, so the test waits for the legacy file
  // to go before it reads the preferences.
  ASSERT_TRUE(daemon.WaitUntil(10, [&] { return !Exists(legacy); })) << bwtest::ReadFileBytes(daemon.ErrorLog());
  PreferenceDomain domain("com.zarvex.Brindlewick", daemon.dir / "config/brindlewick");
  domain.Load();
  bool flag = true;
  EXPECT_TRUE(domain.GetBoolean("BKPrefConvertedOldPrefs", &flag) && flag);
  // flag is still true from the line above, so this passes only if the call stores false in it.
  EXPECT_TRUE(domain.GetBoolean("BKPrefHWCheckAutomatically", &flag) && !flag);
  std::string text;
  EXPECT_TRUE(domain.GetString("BKPrefHWCheckEmailSMTPServer", &text));
  EXPECT_EQ(text, "smtp.example.org");
  daemontest::PortClient client(daemon.RuntimeFolder());
  ASSERT_TRUE(client.port);
  EXPECT_EQ(client.SendOneWay(daemonwire::kQuit), 0);
  // Exit status 0 means that the daemon ended by itself on the quit message; a death by signal
  // would give 128 or more.
  EXPECT_EQ(daemon.WaitForExit(10), 0);
}

}  // namespace
