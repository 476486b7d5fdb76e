// The Support options' challenge and responses. The challenge is made at run time; each option's
// response is derived from it, so nothing is stored. This is a convenience that lets technical
// support name one option for a user; it guards nothing: the options keep their own
// confirmations and the rebuild server's rights.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

class PreferenceDomain;

// The option items' tags, first to last, and the Support menu's own tag.
inline constexpr int kSupportMenuTag = 9001;
inline constexpr int kFirstSupportOptionTag = 9002;
inline constexpr int kLastSupportOptionTag = 9012;
inline constexpr int kSupportOptionCount = kLastSupportOptionTag - kFirstSupportOptionTag + 1;

// The scrambling constant's default and the preference key that replaces it.
inline constexpr uint32_t kDefaultSupportScrambleConstant = 0x5A3C96E1u;
inline constexpr char kSupportScrambleConstantKey[] = "BKPrefSupportScrambleConstant";

// The constant under the key in domain when it holds a 32-bit number, else the default.
uint32_t SupportScrambleConstant(const PreferenceDomain& domain);

// A challenge made from a tick count.
uint32_t SupportChallengeFromTicks(uint32_t ticks);
// The base of a challenge: rotated, masked and mixed with the constant.
uint32_t SupportBase(uint32_t challenge, uint32_t constant);
// The one response of the option tag (9002-9012) for a base.
uint32_t SupportResponse(uint32_t base, int tag);
// The option a response names for a base, or nothing.
std::optional<int> SupportOptionForResponse(uint32_t base, uint32_t response);
// The option item's title for a tag (9002-9012), empty for any other.
std::string SupportOptionTitle(int tag);
