// Byte-count texts.
#include "host/ByteCountFormat.h"

#include <clocale>
#include <cmath>
#include <cstdio>

#include "host/SystemVersion.h"

// Builds the text in stages: digits with a plain '.', then the locale's separators if wanted, then
// the unit from this table. The locale stage finds the fraction by searching for that '.', so the
// order of the stages matters. The signed form sends the magnitude down the same path and puts the
// sign in front afterwards.
char gByteCountUnits[kByteCountUnitCount][kByteCountUnitSize] = {"Bytes", "K", "MB", "GB", "TB"};

void FormatByteCount(uint64_t value, std::string* text, bool localize, bool scale, bool binary) {
  if (!text) return;
  char number[64] = {};
  int unit = 0;
  if (!scale) {
    snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(value));
  } else {
    int order = 0;
    // A failed version comparison selects decimal units too.
    const bool decimal = !binary && (CompareOSVersion(10, 6, 0, &order) != kNoErr || order >= 0);
    const uint64_t base = decimal ? 1000 : 1024;
    uint64_t divisor = 1;
    // 1536 with base 1024 stops at unit 1 and divisor 1024, giving 150 hundredths, "1.50" and
    // finally "1.5 K". The bound on unit keeps larger values in TB.
    while (unit < kByteCountUnitCount - 1 && value / divisor >= base) {
      divisor *= base;
      ++unit;
    }
    // Two decimals with a '.', whatever the locale says (printf would take its separator).
    const long double hundredths =
        roundl(static_cast<long double>(value) * 100.0L / static_cast<long double>(divisor));
    const auto scaled = static_cast<unsigned long long>(hundredths);
    snprintf(number, sizeof number, "%llu.%02llu", scaled / 100, scaled % 100);
    std::string trimmed(number);
    // Two decimals are present at this point, so cutting at most two zeros cannot reach those of
    // the whole number: "100.00" becomes "100".
    if (!trimmed.empty() && trimmed.back() == '0') {
      trimmed.pop_back();
      if (!trimmed.empty() && trimmed.back() == '0') {
        trimmed.pop_back();
        if (!trimmed.empty() && trimmed.back() == '.') trimmed.pop_back();
      }
    }
    snprintf(number, sizeof number, "%s", trimmed.c_str());
  }

  std::string result(number);
  // Up to 999 there is neither a fraction nor a group to separate, in either base.
  if (localize && value > 999) {
    char decimalSeparator = '.';
    char groupSeparator = ',';
    if (const lconv* conventions = localeconv()) {
      if (conventions->decimal_point && conventions->decimal_point[0]) decimalSeparator = conventions->decimal_point[0];
      if (conventions->thousands_sep && conventions->thousands_sep[0]) groupSeparator = conventions->thousands_sep[0];
    }
    size_t point = result.find('.');
    std::string whole = result.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : result.substr(point + 1);
    std::string grouped;
    for (size_t i = 0; i < whole.size(); ++i) {
      // A separator goes in where a multiple of three digits remains: 1234567 gets one at i = 1
      // and i = 4, giving 1,234,567 with a comma.
      if (i > 0 && (whole.size() - i) % 3 == 0) grouped += groupSeparator;
      grouped += whole[i];
    }
    result = grouped;
    if (point != std::string::npos) result += decimalSeparator + fraction;
  }
  if (scale) {
    result += ' ';
    result += gByteCountUnits[unit];
  }
  *text = result;
}

void FormatSignedByteCount(int64_t value, std::string* text, bool localize, bool scale, bool binary) {
  if (!text) return;
  // The magnitude of the most negative value does not fit an int64_t: take it unsigned.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits;
  FormatByteCount(magnitude, &digits, localize, scale, binary);
  *text = value < 0 ? "-" + digits : digits;
}
