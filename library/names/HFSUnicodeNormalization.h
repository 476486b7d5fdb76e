// HFS Plus canonical decomposition and composition of UTF-16 units: the decomposition rules of
// Apple's HFS Plus format (Unicode 3.2, with TN1150's undecomposed ranges), Hangul done
// arithmetically, combining classes and the canonical ordering of combining marks.
#pragma once
#include <cstddef>
#include <cstdint>

// The most units one unit decomposes into (Hangul LVT and the deepest table chains).
constexpr size_t kMaxDecompositionUnits = 8;

// Canonical combining class of a unit (0 for a starter).
uint8_t CombiningClass(uint16_t unit);
// True when the unit has an HFS Plus decomposition (Hangul syllables included).
bool IsDecomposable(uint16_t unit);
// True when the unit is a mark that may compose with the unit before it (Hangul vowels and
// trailing consonants included).
bool IsCombinable(uint16_t unit);

// Writes the full decomposition of unit into out (at most kMaxDecompositionUnits) and returns
// how many units it has; a unit without one is written as itself (1).
size_t DecomposeUnit(uint16_t unit, uint16_t* out);
// The composite of base followed by mark, or 0 when there is none.
uint16_t ComposePair(uint16_t base, uint16_t mark);

// Puts every run of combining marks of units[0..count) into canonical order (stable by class).
void OrderCombiningMarks(uint16_t* units, size_t count);

// HFS Plus decomposed form of a run of units: every unit decomposed, marks in canonical order.
// Returns false (with *written units done) when out has room for fewer than all of it.
bool DecomposeHFSUnits(const uint16_t* in, size_t count, uint16_t* out, size_t capacity, size_t* written);
// The composed form of a run of units: each mark composed with the unit before it where a
// composite exists. Never longer than the input.
size_t PrecomposeUnits(const uint16_t* in, size_t count, uint16_t* out);
