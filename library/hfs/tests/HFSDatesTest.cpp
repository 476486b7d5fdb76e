// HFS dates now and between UTC and local time, in zones with and without summer time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "hfs/HFSDates.h"

namespace bwtest {
namespace {

// Sets the time zone of the whole process while it lives and puts the former one back, including
// the state of having none.
class TimeZoneScope {
 public:
  explicit TimeZoneScope(const char* zone) {
    const char* old = getenv("TZ");
    mHadOld = old != nullptr;
    // Copied because setenv may invalidate the pointer that getenv returned.
    if (old) mOld = old;
    setenv("TZ", zone, 1);
    // Makes the C library take up the changed variable.
    tzset();
  }
  ~TimeZoneScope() {
    if (mHadOld) {
      setenv("TZ", mOld.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool mHadOld = false;
  std::string mOld;
};

// 2021-01-15 12:00 and 2021-07-15 12:00 UTC as HFS dates.
constexpr uint32_t kWinter = 1610712000u + kHFSDateUnixOffset;
constexpr uint32_t kSummer = 1626350400u + kHFSDateUnixOffset;

struct ZoneCase {
  const char* zone;
  int winterOffset;  // seconds east of UTC
  int summerOffset;
};

TEST(HFSDates, ConvertBetweenUTCAndLocalTimeWithTheZoneOffsetOfTheMoment) {
  // POSIX zone strings count hours west as positive, so EST5 is five hours behind UTC. In the New
  // Zealand row January falls in summer time, hence 13 hours for the winter date.
  const ZoneCase cases[] = {
      {"UTC0", 0, 0},
      {"EST5EDT,M3.2.0,M11.1.0", -5 * 3600, -4 * 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 3600, 2 * 3600},
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", 13 * 3600, 12 * 3600},
      {"<+0530>-5:30", 19800, 19800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    TimeZoneScope zone(c.zone);
    EXPECT_EQ(UTCToLocalHFSDate(kWinter), kWinter + c.winterOffset);
    EXPECT_EQ(UTCToLocalHFSDate(kSummer), kSummer + c.summerOffset);
    EXPECT_EQ(LocalToUTCHFSDate(kWinter + c.winterOffset), kWinter);
    EXPECT_EQ(LocalToUTCHFSDate(kSummer + c.summerOffset), kSummer);
    // Zero stands for no date and is not shifted.
    EXPECT_EQ(UTCToLocalHFSDate(0), 0u);
    EXPECT_EQ(LocalToUTCHFSDate(0), 0u);
  }
}

TEST(HFSDates, NowIsCountedFrom1904InUTCAndInLocalTime) {
  TimeZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // The clock is read before and after, so the date has bounds even if a second passes.
  const time_t before = time(nullptr);
  const uint32_t utc = GetCurrentHFSDate();
  const uint32_t local = GetCurrentLocalHFSDate();
  const time_t after = time(nullptr);
  EXPECT_GE(utc, static_cast<uint32_t>(before + kHFSDateUnixOffset));
  EXPECT_LE(utc, static_cast<uint32_t>(after + kHFSDateUnixOffset));
  struct tm now {};
  localtime_r(&before, &now);
  // The two dates come from separate clock reads, so two seconds of difference are allowed.
  EXPECT_NEAR(static_cast<double>(local) - utc, static_cast<double>(now.tm_gmtoff), 2.0);
  EXPECT_TRUE(now.tm_gmtoff == 3600 || now.tm_gmtoff == 7200);
}

}  // namespace
}  // namespace bwtest
