// Giving back a text converter.
#include <gtest/gtest.h>

#include "names/ConverterDisposal.h"

namespace {

// The test owns the converter that TECCreateConverter makes, so disposing of it must give 0; a
// null reference must give kParamErr.
TEST(ConverterDisposal, DisposesAConverterAndRefusesNone) {
  TECObjectRef converter = nullptr;
  ASSERT_EQ(TECCreateConverter(&converter, kTextEncodingMacRoman, kTextEncodingUnicodeV2_0), 0);
  EXPECT_EQ(DisposeConverter(converter), 0);
  EXPECT_EQ(DisposeConverter(nullptr), kParamErr);
}

}  // namespace
