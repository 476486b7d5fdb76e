// The maker's alerts: which message, button and codes each application code gets, and how a
// creation's status turns into the codes of its alert.
#include <gtest/gtest.h>

#include "MakerAlerts.h"
#include "MakerAppTestSupport.h"

namespace {

// Covers two mappings: an AppException to the message, codes, button and style of its alert, and a
// creation's status, with the destination's file node count, to the app and OS codes such an alert
// carries. AppErrorWith makes input for the first by raising through RaiseAppError and handing
// back the caught exception by value, so the tests see the fields as a real raise fills them. Both
// mappings are checked from tables, one row after another, with a trace naming the row's code or
// status.
AppException AppErrorWith(int32_t appCode, int32_t osCode, int32_t line) {
  try {
    RaiseAppError(appCode, osCode, line);
  } catch (const AppException& e) {
    return e;
  }
  // Reached only if RaiseAppError returned without throwing; the empty exception then matches no
  // row of the table, so the test fails.
  return {};
}

TEST(MakerAlerts, EachCodeSaysWhatHappenedWhatToDoAndItsCodes) {
  makertest::EnsureApplication();
  const QString name = "Brindlewick Recovery Maker";
  struct Case {
    int32_t app, os, line;
    const char* messagePart;
    const char* infoPart;  // the codes, or the informative text
    const char* button;
    // In these rows 2 goes with a Quit that ends the program and 0 with Continue; the two must
    // change together.
    int style;
    bool quits;
  };
  // The rows fix how the code text is built. The OS code follows a comma only if it is neither 0
  // nor equal to the app code: 5005 with 2 gives "5005, 2", but 5002 with 5002 gives "5002". A
  // non-zero line follows a colon, as in "5003 : 7". With app code 0 the OS code stands alone,
  // "-36".
  const Case cases[] = {
      {5001, 5001, 0, "Brindlewick Recovery Maker requires OS X version 10.7", "Please run from OS X 10.7", "Quit",
       2, true},
      {5002, 5002, 0, "A required system service is not available.", "error codes 5002.", "Quit", 2, true},
      {5003, 5003, 7, "A required system service is not available.", "error codes 5003 : 7.", "Quit", 2, true},
      {5004, 0, 0, "A required system service is not available.", "error codes 5004.", "Quit", 2, true},
      {5005, 2, 0,
       "The installation of Brindlewick Recovery Maker has been corrupted. Please reinstall Brindlewick Recovery "
       "Maker.",
       "error codes 5005, 2.", "Quit", 2, true},
      {6006, 6006, 0, "has been corrupted", "error codes 6006.", "Quit", 2, true},
      {5006, 6011, 0, "The destination disk is empty", "error codes 5006, 6011.", "Quit", 2, true},
      {5007, 6003, 0, "should be erased using Disk Utility.", "error codes 5007, 6003.", "Quit", 2, true},
      {5008, 5008, 0, "is no longer available.", "error codes 5008.", "Quit", 2, true},
      {6008, 6000, 0, "is located on the destination flash drive.", "error codes 6008, 6000.", "Continue", 0,
       false},
      {5009, 0, 12, "An unexpected error has occurred.", "error codes 5009 : 12.", "Quit", 2, true},
      {0, -36, 0, "An unexpected error has occurred.", "error codes -36.", "Quit", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    const MakerAlert alert = MakerAlertForException(AppErrorWith(c.app, c.os, c.line), name);
    EXPECT_TRUE(alert.message.contains(c.messagePart)) << alert.message.toStdString();
    EXPECT_TRUE(alert.info.contains(c.infoPart)) << alert.info.toStdString();
    EXPECT_EQ(alert.button, c.button);
    EXPECT_EQ(alert.style, c.style);
    EXPECT_EQ(alert.quits, c.quits);
  }
}

TEST(MakerAlerts, AnExceptionWithoutCodesIsUnexpectedWithCodeZero) {
  makertest::EnsureApplication();
  AppException foreign;
  foreign.name = "Exception";
  const MakerAlert alert = MakerAlertForException(foreign, "X");
  EXPECT_EQ(alert.message, "An unexpected error has occurred.");
  EXPECT_EQ(alert.info, "If you report this, please mention the error codes 0.");
  EXPECT_TRUE(alert.quits);
}

TEST(MakerAlerts, CreationStatusBecomesTheAlertsCodes) {
  struct Case {
    StatusCode status;
    // No value means the count is unknown; status 137 then gets 5006, the same as for an erased
    // disk.
    std::optional<uint64_t> fileNodes;
    bool reported;
    int32_t app, os;
  };
  // The first six statuses raise no alert although five of them are not 0. Their app and OS
  // columns are never compared, because the loop moves on when no error comes back.
  const Case cases[] = {
      {0, 5000, false, 0, 0},
      {89, 5000, false, 0, 0},
      {-128, 5000, false, 0, 0},
      {-60006, 5000, false, 0, 0},
      {-60005, 5000, false, 0, 0},
      {-60032, 5000, false, 0, 0},
      {6003, 12, true, 5007, 6003},
      {6006, 12, true, 6006, 0},
      {6008, 12, true, 6008, 6000},
      {5008, 12, true, 5008, 5008},
      // Any other status: an erased destination (at most 99 file nodes) or an unreliable one.
      {6011, 12, true, 5006, 6011},
      {6011, 99, true, 5006, 6011},
      {6011, 100, true, 5007, 6011},
      {28, 5000, true, 5007, 28},
      {137, std::nullopt, true, 5006, 137},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const auto error = CreationStatusError(c.status, c.fileNodes);
    ASSERT_EQ(error.has_value(), c.reported);
    if (!error) continue;
    EXPECT_EQ(error->appCode, c.app);
    EXPECT_EQ(error->osCode, c.os);
  }
}

}  // namespace
