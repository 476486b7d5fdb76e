// Bytes of a legacy preferences file as the old versions wrote it, for tests: every value set
// at its offset in the file, integers and subject units big-endian, the password transformed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/LegacyPrefsFile.h"

namespace bwtest {

// Offsets of the version-3 file.
namespace legacy3 {
inline constexpr size_t kDefaultReport = 4, kAutomatic = 5, kAtLogin = 6, kAtLogout = 7, kAlwaysNotify = 8,
                        kFileTestReport = 10, kTemperature = 11, kFrequency = 12, kMethod = 16, kLastCheck = 20,
                        kLastReport = 24, kDelivery = 28, kUseAuth = 30, kUseSSL = 31, kSubjectLength = 32,
                        kSubject = 36, kSender = 548, kServer = 804, kAccount = 1060, kPassword = 1316,
                        kRecipientsLength = 1572, kRecipients = 1576, kPort = 2600, kScript = 2604,
                        kSecondText = 3628, kSpareBlocks = 4652;
}  // namespace legacy3

class LegacyPrefsBytes {
 public:
  explicit LegacyPrefsBytes(uint32_t version, size_t size = kLegacyPrefsRecordSize) : bytes(size, '\0') {
    U32(0, version);
  }
  LegacyPrefsBytes& U8(size_t at, uint8_t value) {
    bytes.at(at) = char(value);
    return *this;
  }
  LegacyPrefsBytes& U32(size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.at(at + size_t(i)) = char(value >> (24 - 8 * i));
    return *this;
  }
  LegacyPrefsBytes& Text(size_t at, const std::string& text) {
    bytes.replace(at, text.size(), text);
    return *this;
  }
  // The password as the file keeps it.
  LegacyPrefsBytes& Password(size_t at, const std::string& clear) {
    for (size_t i = 0; i < clear.size(); ++i) U8(at + i, uint8_t(kLegacyPasswordConstant - uint8_t(clear[i])));
    return *this;
  }
  // A subject of UTF-16 units (version 2 and 3 files).
  LegacyPrefsBytes& Subject(const std::u16string& units) {
    U32(legacy3::kSubjectLength, uint32_t(units.size()));
    for (size_t i = 0; i < units.size(); ++i) {
      U8(legacy3::kSubject + 2 * i, uint8_t(units[i] >> 8));
      U8(legacy3::kSubject + 2 * i + 1, uint8_t(units[i]));
    }
    return *this;
  }
  uint32_t ReadU32(size_t at) const {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | uint8_t(bytes.at(at + size_t(i)));
    return value;
  }

  std::string bytes;
};

}  // namespace bwtest
