// The library's exception: what a throw carries and the single status a catcher makes of it.
#include <gtest/gtest.h>

#include "core/CExceptionCodes.h"

namespace bwtest {
namespace {

TEST(CExceptionCodes, ThrownByValueWithBothCodesTheLineAndNoParameter) {
  struct Case {
    int32_t privateCode;
    int32_t osCode;
    int64_t line;
  };
  // The last row pairs the 16-bit extremes as codes with a line number that needs more than 32
  // bits, so a narrower line field would show up.
  const Case cases[] = {{3001, -36, 120}, {-128, 0, 7}, {0, 5, 1}, {32767, -32768, 1LL << 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.privateCode);
    try {
      ThrowExceptionCode(c.privateCode, c.osCode, c.line);
      FAIL() << "ThrowExceptionCode returned";
    } catch (const CExceptionCodes& e) {
      EXPECT_EQ(e.mPrivateErrCode, c.privateCode);
      EXPECT_EQ(e.mOSErrCode, c.osCode);
      EXPECT_EQ(e.mLineNumber, c.line);
      EXPECT_FALSE(e.mParamString.has_value());
    }
  }
}

TEST(CExceptionCodes, TheMacroRecordsTheLineOfTheThrow) {
  int64_t line = 0;
  try {
    // The assignment and the throw must share one source line: __LINE__ takes the number of the
    // line it is expanded on, so splitting them would make the two values differ.
    line = __LINE__; THROW_EXCEPTION_CODE(2151, 0);
    FAIL() << "THROW_EXCEPTION_CODE did not throw";
  } catch (const CExceptionCodes& e) {
    EXPECT_EQ(e.mLineNumber, line);
    EXPECT_EQ(e.mPrivateErrCode, 2151);
  }
}

TEST(CExceptionCodes, CatcherTakesThePrivateCodeThenTheSystemCodeThenItsDefault) {
  struct Case {
    int16_t privateCode;
    int16_t osCode;
    StatusCode expected;
  };
  // The default 2150 comes out just for the row with both codes 0. With -128 and 5 the private
  // code wins, so a negative one counts as set.
  const Case cases[] = {{3001, -36, 3001}, {0, -36, -36}, {0, 0, 2150}, {-128, 0, -128}, {-128, 5, -128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    try {
      ThrowExceptionCode(c.privateCode, c.osCode, __LINE__);
      FAIL() << "ThrowExceptionCode returned";
    } catch (const CExceptionCodes& e) {
      EXPECT_EQ(e.Status(2150), c.expected);
    }
  }
}

}  // namespace
}  // namespace bwtest
