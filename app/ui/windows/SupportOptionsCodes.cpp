// The Support options' challenge and responses.
#include "SupportOptionsCodes.h"

#include "PreferenceDomain.h"

namespace {

uint32_t RotateLeft(uint32_t value, unsigned bits) { return (value << bits) | (value >> (32 - bits)); }

// Responses of neighbouring options lie this far apart. It is odd, so the eleven responses of
// one base are always different from each other.
constexpr uint32_t kResponseStep = 0x9E3779B1u;

}  // namespace

uint32_t SupportScrambleConstant(const PreferenceDomain& domain) {
  int64_t value = 0;
  if (domain.GetInteger(kSupportScrambleConstantKey, &value) && value >= 0 && value <= int64_t(UINT32_MAX))
    return uint32_t(value);
  return kDefaultSupportScrambleConstant;
}

uint32_t SupportChallengeFromTicks(uint32_t ticks) {
  // Spread the ticks over all 32 bits so that the challenge does not read as a clock.
  uint32_t value = ticks * 0x85EBCA6Bu;
  value ^= value >> 13;
  value *= 0xC2B2AE35u;
  value ^= value >> 16;
  return value;
}

uint32_t SupportBase(uint32_t challenge, uint32_t constant) {
  return (RotateLeft(challenge, 11) & 0x7FFFFFF7u) ^ constant;
}

uint32_t SupportResponse(uint32_t base, int tag) {
  return base + uint32_t(tag - kFirstSupportOptionTag + 1) * kResponseStep;
}

std::optional<int> SupportOptionForResponse(uint32_t base, uint32_t response) {
  for (int tag = kFirstSupportOptionTag; tag <= kLastSupportOptionTag; ++tag) {
    if (SupportResponse(base, tag) == response) return tag;
  }
  return std::nullopt;
}

std::string SupportOptionTitle(int tag) {
  static const char* const kTitles[kSupportOptionCount] = {
      "Ignore Alternate Volume Info",
      "Ignore Main Volume Info",
      "Move Desktop Related Files",
      "Copy Directory To File\u2026",
      "Copy Volume Information To File\u2026",
      "Clear Corrupted Volume Header",
      "Clear Journal File System Flag",
      "Get Volume Info Exclusively from Journal",
      "Modified Rescue Method",
      "GPM Repair",
      "New MBR",
  };
  if (tag < kFirstSupportOptionTag || tag > kLastSupportOptionTag) return std::string();
  return kTitles[tag - kFirstSupportOptionTag];
}
