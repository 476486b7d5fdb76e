// The text encoding hint of an HFS Plus name.
#include "names/EncodingHint.h"

namespace {

#include "tables/CJKEncodingHints.inc"

// Language bits of the CJK state.
constexpr unsigned kCJKJapanese = 1, kCJKKorean = 2, kCJKTradChinese = 4, kCJKSimpChinese = 8;
constexpr unsigned kCJKAll = kCJKJapanese | kCJKKorean | kCJKTradChinese | kCJKSimpChinese;
// Kana adds no support for Traditional Chinese, so it takes that language out of a state holding
// any of the other three.
constexpr unsigned kKanaMask = kCJKJapanese | kCJKKorean | kCJKSimpChinese;
constexpr unsigned kBopomofoMask = kCJKTradChinese | kCJKSimpChinese;

// Encoding of a CJK state: its lowest set bit wins.
constexpr TextEncoding kCJKStateEncodings[16] = {
    kTextEncodingMacUnicode,     kTextEncodingMacJapanese, kTextEncodingMacKorean,  kTextEncodingMacJapanese,
    kTextEncodingMacChineseTrad, kTextEncodingMacJapanese, kTextEncodingMacKorean,  kTextEncodingMacJapanese,
    kTextEncodingMacChineseSimp, kTextEncodingMacJapanese, kTextEncodingMacKorean,  kTextEncodingMacJapanese,
    kTextEncodingMacChineseTrad, kTextEncodingMacJapanese, kTextEncodingMacKorean,  kTextEncodingMacJapanese,
};

constexpr uint16_t kFirstIdeograph = 0x4E00, kLastIdeograph = 0x9FAF;

// Each table byte serves two neighbouring ideographs, the even offset in the low nibble and the
// odd one in the high: 0x4E01 has offset 1 and reads the high nibble of byte 0. The nibble's bits
// are the kCJK language bits. The unit must lie within kFirstIdeograph..kLastIdeograph, since a
// lower one would wrap the unsigned offset.
unsigned IdeographMask(uint16_t unit) {
  const unsigned offset = unit - kFirstIdeograph;
  const uint8_t pair = kCJKEncodingHints[offset >> 1];
  return (offset & 1) ? (pair >> 4) : (pair & 0x0F);
}

// Narrows the state to the languages of mask, when they have one in common with it.
void CombineState(unsigned& state, unsigned mask) {
  if (mask == 0) return;
  if (state == 0) {
    state = mask;
  } else if (state & mask) {
    // A mask with nothing in common is ignored, so a state once set never falls back to 0. State 3
    // met by mask 9 becomes 1, and a later mask 4 leaves it at 1.
    state &= mask;
  }
}

bool InRange(uint16_t u, uint16_t first, uint16_t last) { return u >= first && u <= last; }

}  // namespace

// Some scripts settle the answer at once and return. The others only gather evidence, in state for
// CJK and in guess for the rest, and the scan goes on.
TextEncoding PickTextEncoding(const uint16_t* units, size_t count) {
  unsigned state = 0;
  TextEncoding guess = kTextEncodingMacRoman;
  for (size_t i = 0; i < count; ++i) {
    const uint16_t u = units[i];
    if (u < 0x80) continue;
    if (InRange(u, kFirstIdeograph, kLastIdeograph)) {
      CombineState(state, IdeographMask(u));
    } else if (InRange(u, 0x3041, 0x30FE)) {
      CombineState(state, kKanaMask);
    } else if (InRange(u, 0x1100, 0x11F9) || InRange(u, 0x3131, 0x318E) || InRange(u, 0xF900, 0xFA0B)) {
      return kTextEncodingMacKorean;
    } else if (InRange(u, 0x3105, 0x3129)) {
      CombineState(state, kBopomofoMask);
    } else if (InRange(u, 0xFF01, 0xFFE6)) {
      // These forms fit all four languages, so they only open an empty state; narrowing by all
      // bits would change nothing.
      if (state == 0) state = kCJKAll;
    } else if (InRange(u, 0x0384, 0x03CE)) {
      guess = kTextEncodingMacGreek;
    } else if (InRange(u, 0x0401, 0x0491)) {
      guess = kTextEncodingMacCyrillic;
    } else if (InRange(u, 0x05B0, 0x05EA)) {
      return kTextEncodingMacHebrew;
    } else if (InRange(u, 0x060C, 0x06D5)) {
      return kTextEncodingMacArabic;
    } else if (InRange(u, 0x0E00, 0x0E5B)) {
      return kTextEncodingMacThai;
    } else if ((guess == kTextEncodingMacRoman || guess == kTextEncodingMacUnicode) &&
               (u == 0x2010 || InRange(u, 0x2014, 0x2016))) {
      // Dashes of the Japanese character sets.
      guess = kTextEncodingMacJapanese;
      // Unlike CombineState, this adds Japanese to a state that lacks it: 2 becomes 3, which the
      // table maps to Japanese. A later ideograph can still narrow it away.
      state = (state == 0 || (state & kCJKJapanese)) ? kCJKJapanese : (state | kCJKJapanese);
    } else if (guess == kTextEncodingMacRoman && u > 0x2122) {
      guess = kTextEncodingMacUnicode;
    }
  }
  // CJK evidence outranks guess, even when Greek or Cyrillic letters were seen as well.
  return state != 0 ? kCJKStateEncodings[state] : guess;
}
