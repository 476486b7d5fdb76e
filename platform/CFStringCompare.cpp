// Core Foundation string services on ICU.
#include "CFStringCompare.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdint>

std::u16string CFStringCreateWithUTF8(const std::string& text) {
  if (text.size() > size_t(INT32_MAX)) return {};
  std::u16string out(text.size(), u'\0');  // never more units than bytes
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), int32_t(out.size()), &length, text.data(), int32_t(text.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(size_t(length));
  return out;
}

bool CFStringEqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t r = u_strCaseCompare(a.data(), int32_t(a.size()), b.data(), int32_t(b.size()),
                                     U_FOLD_CASE_DEFAULT, &status);
  return U_SUCCESS(status) && r == 0;
}
