// The first-launch defaults of the hardware checks: written once, when the user has no
// preferences file, and never again.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "PreferenceDomain.h"
#include "ScopedVariable.h"
#include "TempDir.h"
#include "app/core/PlixAppController.h"
#include "host/PreferenceKeys.h"

namespace {

constexpr char kDomain[] = "com.zarvex.Brindlewick";

TEST(StartupDefaultsTest, FirstLaunchWritesTheSixDefaultsOnce) {
  bwtest::TempDir dir;
  bwtest::ScopedVariable config("XDG_CONFIG_HOME", dir.Path().c_str());

  PlixAppController::Initialize();
  {
    PreferenceDomain domain(kDomain);
    ASSERT_EQ(domain.Load(), PreferenceFileState::kRead);
    struct Expected {
      const char* key;
      bool value;
    };
    for (const Expected& expected : {Expected{prefkeys::kHWCheckAutomatically, true},
                                     Expected{prefkeys::kHWCheckNotifyByAlert, true},
                                     Expected{prefkeys::kHWCheckNotifyByEmail, false},
                                     Expected{prefkeys::kHWCheckNotifyByAppleScript, false},
                                     Expected{prefkeys::kHWCheckNotifyByTextMessage, false}}) {
      bool value = !expected.value;
      EXPECT_TRUE(domain.GetBoolean(expected.key, &value)) << expected.key;
      EXPECT_EQ(value, expected.value) << expected.key;
    }
    int64_t frequency = 0;
    EXPECT_TRUE(domain.GetInteger(prefkeys::kHWCheckFrequency, &frequency));
    EXPECT_EQ(frequency, 2);

    // The user turns automatic checks off by removing the key.
    domain.RemoveValue(prefkeys::kHWCheckAutomatically);
    std::string error;
    ASSERT_TRUE(domain.Synchronize(&error)) << error;
  }

  // A later launch finds the file and leaves it alone, the removed key included.
  PlixAppController::Initialize();
  PreferenceDomain domain(kDomain);
  ASSERT_EQ(domain.Load(), PreferenceFileState::kRead);
  bool automatic = false;
  EXPECT_FALSE(domain.GetBoolean(prefkeys::kHWCheckAutomatically, &automatic));
}

}  // namespace
