// The tool's six arguments and the signature file it leaves on every volume it touches.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "RecoverySignature.h"
#include "TempDir.h"
#include "ToolArguments.h"

namespace bwtest {
namespace {

// A block device this machine has, for arguments that must name one.
std::string SomeBlockDevice() {
  // A name counts if /dev holds it as a block device node and /sys/class/block lists it too; the
  // first such name wins.
  for (const char* name : {"loop0", "loop1", "sda", "vda", "nvme0n1"}) {
    struct stat st {};
    if (stat((std::string("/dev/") + name).c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
        std::filesystem::exists(std::string("/sys/class/block/") + name))
      return name;
  }
  // The caller skips its test on an empty name.
  return {};
}

// Runs each row through ParseToolArguments. An accepted row must give back its destination,
// application and description unchanged; a refused one must leave destination and application
// empty.
TEST(ToolArguments, RefusesMissingCutAndForeignArguments) {
  const std::string device = SomeBlockDevice();
  if (device.empty()) GTEST_SKIP() << "needs-block-device: this machine lists none";
  const std::string longPath(2048, 'p');       // one byte more than a path field holds
  // A slash and 2046 letters make 2047 characters, or 2048 bytes with the ending zero; longPath is
  // one character longer.
  const std::string fittingPath = "/" + std::string(2046, 'p');
  // The length of arguments becomes the count passed to the parser, so a shorter row tests missing
  // arguments.
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int32_t expected;
  };
  const std::string d = device;
  // Arguments stand in the order destination, source, image, application, resources, description;
  // the image and the description may be empty.
  const Case cases[] = {
      {"all six", {d, d, "/BaseSystem.dmg", "/Apps/B.app", "/Res", " made today"}, 0},
      {"optional ones empty", {d, d, "", "/Apps/B.app", "/Res", ""}, 0},
      {"five arguments", {d, d, "/i", "/Apps/B.app", "/Res"}, 0},
      {"four arguments", {d, d, "/i", "/Apps/B.app"}, kFlashBadArguments},
      {"empty destination", {"", d, "/i", "/a", "/r", ""}, kFlashBadArguments},
      {"empty source", {d, "", "/i", "/a", "/r", ""}, kFlashBadArguments},
      {"empty application", {d, d, "/i", "", "/r", ""}, kFlashBadArguments},
      {"empty resources", {d, d, "/i", "/a", "", ""}, kFlashBadArguments},
      {"a 128-byte name", {std::string(128, 'l'), d, "/i", "/a", "/r", ""}, kFlashBadArguments},
      {"a path one byte too long", {d, d, longPath, "/a", "/r", ""}, kFlashBadArguments},
      {"an application path one byte too long", {d, d, "/i", longPath, "/r", ""}, kFlashBadArguments},
      {"a description one byte too long", {d, d, "/i", "/a", "/r", longPath}, kFlashBadArguments},
      {"the longest path that fits", {d, d, fittingPath, fittingPath, fittingPath, fittingPath}, 0},
      {"a device path, not a name", {"/dev/" + d, d, "/i", "/a", "/r", ""}, kFlashBadArguments},
      {"a name leading out", {"../" + d, d, "/i", "/a", "/r", ""}, kFlashBadArguments},
      {"no such device", {"nosuchdisk9", d, "/i", "/a", "/r", ""}, kFlashBadArguments},
      {"a source that is no device", {d, "null", "/i", "/a", "/r", ""}, kFlashBadArguments},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv;
    // The pointers borrow from the row's own strings, which outlive the call. No program name goes
    // in front.
    for (const std::string& a : c.arguments) argv.push_back(a.c_str());
    ToolArguments parsed;
    EXPECT_EQ(ParseToolArguments(static_cast<int>(argv.size()), argv.data(), &parsed), c.expected) << c.what;
    if (c.expected == 0) {
      EXPECT_EQ(std::string(parsed.destination), c.arguments[0]) << c.what;
      EXPECT_EQ(std::string(parsed.applicationPath), c.arguments[3]) << c.what;
      EXPECT_EQ(std::string(parsed.description), c.arguments.size() > 5 ? c.arguments[5] : "") << c.what;
    } else {
      // This holds for a late refusal too: in the row with the overlong description the
      // destination itself is good, yet it must come back empty.
      EXPECT_EQ(parsed.destination[0], '\0') << c.what << ": a refusal leaves nothing to act on";
      EXPECT_EQ(parsed.applicationPath[0], '\0') << c.what;
    }
  }
}

// Runs the body with TZ set, restoring the zone afterwards.
class TimeZoneScope {
 public:
  explicit TimeZoneScope(const char* zone) {
    // The old value is copied because setenv may invalidate the pointer getenv returned; mHad
    // tells a variable that was unset from one set to nothing.
    if (const char* old = getenv("TZ")) mOld = old, mHad = true;
    setenv("TZ", zone, 1);
    // The C library takes up the changed TZ here, and again in the destructor.
    tzset();
  }
  ~TimeZoneScope() {
    if (mHad) {
      setenv("TZ", mOld.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string mOld;
  bool mHad = false;
};

TEST(RecoverySignature, HoldsTheTimeAndDescriptionAndNothingOlder) {
  // The signature's text shows local time and the zone's name, so the expected strings hold in a
  // fixed zone only.
  TimeZoneScope utc("UTC");
  TempDir volume;
  const std::string file = volume / kRecoverySignatureName;
  const time_t when = 1797487262;  // Thu Dec 17 06:01:02 UTC 2026
  const std::string longText = " Made by the recovery maker 1.0 on a long afternoon";
  // Under this mask a file merely created with mode 0644 would end up 0600.
  const mode_t oldMask = umask(077);
  ASSERT_EQ(WriteSignatureFile(volume.Path().c_str(), longText.c_str(), when), 0);
  umask(oldMask);
  EXPECT_EQ(ReadFileBytes(file), "Thu Dec 17 06:01:02 UTC 2026" + longText);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "made readable by all whatever the umask";

  // Written again shorter (a single-digit day pads with a blank): no tail of the old text.
  ASSERT_EQ(WriteSignatureFile((volume.Path() + "/").c_str(), " v2", 1796112000), 0);
  // The first text was 79 bytes (28 of date, 51 of description) and this one is 31, so without
  // truncation 48 old bytes would remain.
  EXPECT_EQ(ReadFileBytes(file), "Tue Dec  1 08:00:00 UTC 2026 v2");
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  // A null description leaves the date alone, and the mode set just above must survive the
  // rewrite.
  ASSERT_EQ(WriteSignatureFile(volume.Path().c_str(), nullptr, when), 0);
  EXPECT_EQ(ReadFileBytes(file), "Thu Dec 17 06:01:02 UTC 2026");
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "an existing file keeps its mode";
}

TEST(RecoverySignature, NeverWritesThroughALinkOrIntoAFolder) {
  TempDir volume;
  TempDir elsewhere;
  const std::string target = elsewhere / "victim";
  WriteFileBytes(target, "precious");
  std::filesystem::create_symlink(target, volume / kRecoverySignatureName);
  // The link itself is refused with ELOOP; following it would have overwritten the file in the
  // other folder.
  EXPECT_EQ(WriteSignatureFile(volume.Path().c_str(), " x", 0), ELOOP);
  EXPECT_EQ(ReadFileBytes(target), "precious");

  TempDir other;
  std::filesystem::create_directory(other / kRecoverySignatureName);
  EXPECT_NE(WriteSignatureFile(other.Path().c_str(), " x", 0), 0);
  EXPECT_TRUE(std::filesystem::is_directory(other / kRecoverySignatureName));

  EXPECT_NE(WriteSignatureFile((volume / "missing-folder").c_str(), " x", 0), 0);
  EXPECT_NE(WriteSignatureFile("", " x", 0), 0);
}

}  // namespace
}  // namespace bwtest
