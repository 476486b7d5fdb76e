// The copy log file's lines and how the file is opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "CopyLog.h"
#include "TempDir.h"

using namespace bwtest;

namespace {

// A fixed moment: 2026-12-17 05:07:09 in the local zone.
LogMessage::Clock::time_point Moment() {
  // The tm fields count from their own bases: years from 1900 and months from 0, so 11 is
  // December.
  tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 17;
  local.tm_hour = 5;
  local.tm_min = 7;
  local.tm_sec = 9;
  // A negative value leaves it to mktime to work out whether daylight time applies on that date in
  // the local zone.
  local.tm_isdst = -1;
  return LogMessage::Clock::from_time_t(mktime(&local));
}

}  // namespace

TEST(CopyLogLines, EachEntryIsOneLineWithItsTextPathAndCode) {
  struct Case {
    const char* name;
    LogMessage message;
    std::string expected;
  };
  // The day and the hour are unpadded while minutes and seconds keep two digits. The trailing
  // space parts the date from the text.
  const std::string when = "Dec 17, 2026 at 5:07:09 AM ";
  const Case cases[] = {
      {"error", LogMessage::WithType(3, FilePath("/Volumes/T/a file"), Moment(), std::string("Disk broke."), 5),
       when + "Disk broke. /Volumes/T/a file(5)\n"},
      {"warning without a file", LogMessage::WithType(2, std::nullopt, Moment(), std::string("3 items."), 0),
       when + "3 items. (0)\n"},
      {"no text", LogMessage::WithType(3, FilePath("/x"), Moment(), std::nullopt, -39), when + "- /x(-39)\n"},
      // A name from a damaged volume keeps its own bytes but cannot break the line.
      {"damaged name", LogMessage::WithType(3, FilePath("/v/bad\xff\nname"), Moment(), std::string("t"), 1),
       when + "t /v/bad\xff\\nname(1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogFileLine(c.message), c.expected);
  }
  // 5 o'clock plus 13 hours is 18, which has to come out as 6 PM on the same day.
  EXPECT_EQ(LogFileDateText(Moment() + std::chrono::hours(13)), "Dec 17, 2026 at 6:07:09 PM");
}

TEST(CopyLogFile, AppendsOnlyToARegularFileNeverThroughALink) {
  TempDir dir;
  const std::string log = dir / "BKPreview.log";
  // Created 0644 when missing, then only appended to.
  ASSERT_EQ(AppendLogFileLine(FilePath(log), "one\n"), 0);
  ASSERT_EQ(AppendLogFileLine(FilePath(log), "two\n"), 0);
  EXPECT_EQ(ReadFileBytes(log), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::string victim = dir / "victim";
  WriteFileBytes(victim, "kept");
  // An ASSERT inside one of these lambdas returns from the lambda only, so the loop still goes on
  // to the append check after a failed setup.
  const Case refused[] = {
      {"symbolic link", [&](const std::string& p) { ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0); }},
      {"dangling link", [&](const std::string& p) { ASSERT_EQ(symlink((dir / "made").c_str(), p.c_str()), 0); }},
      {"fifo without a reader", [&](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"folder", [&](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (std::string(c.name) + ".log");
    c.make(path);
    // A blocking open of a fifo for writing waits until a reader comes, so for that case the
    // append has to return an error at once; otherwise the test would hang here.
    EXPECT_NE(AppendLogFileLine(FilePath(path), "line\n"), 0);
  }
  EXPECT_EQ(ReadFileBytes(victim), "kept");
  EXPECT_NE(access((dir / "made").c_str(), F_OK), 0) << "nothing is made through a link";
}
