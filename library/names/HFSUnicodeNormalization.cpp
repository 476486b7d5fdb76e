// HFS Plus canonical decomposition and composition of UTF-16 units.
#include "names/HFSUnicodeNormalization.h"

#include <algorithm>
#include <iterator>

namespace {

#include "tables/HFSUnicodeTables.inc"

constexpr uint16_t kHangulFirst = 0xAC00;
constexpr uint16_t kHangulLast = 0xD7A3;
constexpr uint16_t kLeadFirst = 0x1100, kLeadLast = 0x1112;
constexpr uint16_t kVowelFirst = 0x1161, kVowelLast = 0x1175;
// kTrailBase lies one below the first trailing consonant, so that trail index 0 can mean a
// syllable without one.
constexpr uint16_t kTrailBase = 0x11A7, kTrailFirst = 0x11A8, kTrailLast = 0x11C2;
constexpr unsigned kVowelCount = 21, kTrailCount = 28, kSyllablesPerLead = kVowelCount * kTrailCount;

// An index entry of 0 means no unit of the 256-unit block is in the set and 255 means all are;
// other values are 1-based bitmap numbers. Bits run from the high end of each byte: low byte 0x0A
// tests mask 0x20 of byte 1.
bool InSet(const uint8_t (&index)[256], const uint8_t (*bitmaps)[32], uint16_t unit) {
  const uint8_t entry = index[unit >> 8];
  if (entry == 0) return false;
  if (entry == 255) return true;
  const uint8_t lo = unit & 0xFF;
  return (bitmaps[entry - 1][lo >> 3] & (0x80 >> (lo & 7))) != 0;
}

// The decomposition table value of unit, or 0 when it has none.
uint16_t DecompositionValue(uint16_t unit) {
  const auto* begin = std::begin(kDecompositionEntries);
  const auto* end = std::end(kDecompositionEntries);
  // The binary search relies on the entries being sorted by unit in ascending order.
  const auto* it = std::lower_bound(begin, end, unit, [](const uint16_t (&e)[2], uint16_t u) { return e[0] < u; });
  return (it != end && (*it)[0] == unit) ? (*it)[1] : 0;
}

// Appends the decomposition of unit to out[*count..), recursing into a marked first unit.
void AppendDecomposition(uint16_t unit, uint16_t* out, size_t* count, int depth) {
  // At depth 4 the unit is written as it stands, which bounds the recursion whatever the table
  // holds.
  const uint16_t value = (depth < 4) ? DecompositionValue(unit) : 0;
  if (value == 0) {
    if (*count < kMaxDecompositionUnits) out[(*count)++] = unit;
    return;
  }
  // Bit 15 marks a first unit that decomposes further, bits 12 to 14 hold the length, and the low
  // 12 bits hold the unit itself for length 1 or else an index into kDecompositionUnits. For
  // example, 0x2005 means the two units at indexes 5 and 6.
  const unsigned length = (value >> 12) & 7;
  const unsigned low = value & 0x0FFF;
  const bool firstDecomposes = (value & 0x8000) != 0;
  for (unsigned i = 0; i < length; ++i) {
    const uint16_t u = (length == 1) ? uint16_t(low) : kDecompositionUnits[low + i];
    if (i == 0 && firstDecomposes)
      AppendDecomposition(u, out, count, depth + 1);
    else if (*count < kMaxDecompositionUnits)
      out[(*count)++] = u;
  }
}

}  // namespace

uint8_t CombiningClass(uint16_t unit) {
  const uint8_t block = kCombiningClassIndex[unit >> 8];
  // Block numbers are 1-based, so 0 can stand for a block made up of starters only.
  return block ? kCombiningClassBlocks[block - 1][unit & 0xFF] : 0;
}

bool IsDecomposable(uint16_t unit) { return InSet(kDecomposableIndex, kDecomposableBitmaps, unit); }

bool IsCombinable(uint16_t unit) { return InSet(kCombinableIndex, kCombinableBitmaps, unit); }

size_t DecomposeUnit(uint16_t unit, uint16_t* out) {
  // No ASCII character has a decomposition.
  if (unit < 0x80) {
    out[0] = unit;
    return 1;
  }
  if (unit >= kHangulFirst && unit <= kHangulLast) {
    // Worked example: 0xD55C gives s = 10588, so lead 18 (0x1112), vowel 0 (0x1161) and trail 4
    // (0x11AB).
    const unsigned s = unit - kHangulFirst;
    out[0] = uint16_t(kLeadFirst + s / kSyllablesPerLead);
    out[1] = uint16_t(kVowelFirst + (s % kSyllablesPerLead) / kTrailCount);
    if (s % kTrailCount == 0) return 2;
    out[2] = uint16_t(kTrailBase + s % kTrailCount);
    return 3;
  }
  size_t count = 0;
  AppendDecomposition(unit, out, &count, 0);
  return count;
}

// Hangul is composed in two steps, lead with vowel and then that syllable with a trailing
// consonant: 0x1112 and 0x1161 give 0xD558, which with 0x11AB gives 0xD55C. Other pairs are looked
// up first by mark, then by base.
uint16_t ComposePair(uint16_t base, uint16_t mark) {
  if (base >= kLeadFirst && base <= kLeadLast && mark >= kVowelFirst && mark <= kVowelLast)
    return uint16_t(kHangulFirst + ((base - kLeadFirst) * kVowelCount + (mark - kVowelFirst)) * kTrailCount);
  // Only a syllable without a trailing consonant, at a multiple of 28, may take one; adding to any
  // other would yield an unrelated syllable.
  if (base >= kHangulFirst && base <= kHangulLast && (base - kHangulFirst) % kTrailCount == 0 &&
      mark >= kTrailFirst && mark <= kTrailLast)
    return uint16_t(base + (mark - kTrailBase));

  const auto* end = std::end(kCompositionEntries);
  const auto* entry = std::lower_bound(std::begin(kCompositionEntries), end, uint32_t(mark),
                                       [](const uint32_t (&e)[2], uint32_t m) { return e[0] < m; });
  if (entry == end || (*entry)[0] != mark) return 0;
  // The entry's low half is the index of the mark's first pair and its high half the number of
  // pairs: 0x00030010 means three pairs from index 16. Those pairs must be sorted by base for the
  // search below.
  const auto* first = kCompositionPairs + ((*entry)[1] & 0xFFFF);
  const auto* last = first + ((*entry)[1] >> 16);
  const auto* pair = std::lower_bound(first, last, base, [](const uint16_t (&p)[2], uint16_t b) { return p[0] < b; });
  return (pair != last && (*pair)[0] == base) ? (*pair)[1] : 0;
}

void OrderCombiningMarks(uint16_t* units, size_t count) {
  size_t i = 0;
  while (i < count) {
    if (CombiningClass(units[i]) == 0) {
      ++i;
      continue;
    }
    // A run ends at the next starter, so marks never move across one to another base.
    size_t runEnd = i;
    while (runEnd < count && CombiningClass(units[runEnd]) != 0) ++runEnd;
    if (runEnd - i > 1)
      std::stable_sort(units + i, units + runEnd,
                       [](uint16_t a, uint16_t b) { return CombiningClass(a) < CombiningClass(b); });
    i = runEnd;
  }
}

bool DecomposeHFSUnits(const uint16_t* in, size_t count, uint16_t* out, size_t capacity, size_t* written) {
  // Plain ASCII (most names) neither decomposes nor carries combining marks: it is copied as
  // far as it fits.
  bool ascii = true;
  for (size_t i = 0; ascii && i < count; ++i) ascii = in[i] < 0x80;
  if (ascii) {
    const size_t n = std::min(count, capacity);
    std::copy(in, in + n, out);
    *written = n;
    return n == count;
  }
  size_t n = 0;
  bool complete = true;
  for (size_t i = 0; i < count; ++i) {
    uint16_t parts[kMaxDecompositionUnits];
    const size_t k = DecomposeUnit(in[i], parts);
    // A decomposition goes in whole or not at all, so a full buffer never ends partway through one
    // unit's parts. As n never exceeds capacity, the subtraction cannot wrap.
    if (capacity - n < k) {
      complete = false;
      break;
    }
    std::copy(parts, parts + k, out + n);
    n += k;
  }
  // Ordering waits until all units are appended because a run of marks can span the decompositions
  // of several input units.
  OrderCombiningMarks(out, n);
  *written = n;
  return complete;
}

size_t PrecomposeUnits(const uint16_t* in, size_t count, uint16_t* out) {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint16_t unit = in[i];
    if (n > 0 && IsCombinable(unit)) {
      if (uint16_t composite = ComposePair(out[n - 1], unit)) {
        // The composite replaces its base in place, so the next mark is tried against it; this is
        // how a Hangul lead, vowel and trail shrink to one unit. A mark that does not compose is
        // kept and becomes the unit the next one is tried against.
        out[n - 1] = composite;
        continue;
      }
    }
    out[n++] = unit;
  }
  return n;
}
