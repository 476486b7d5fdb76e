// Plain C-string helpers that clean up names read from devices, a list lookup, bit rotations
// and the scramble codec that stores a short secret (the mail account's password) as a text
// of decimal numbers.
#pragma once
#include <cstdint>

#include "core/QFList.h"

// Most bytes a secret is scrambled from or decoded to: a longer input is refused.
inline constexpr int32_t kScrambleMaxTextBytes = 63;
// The output room the codec needs: four characters per input byte and the terminator.
inline constexpr int32_t kScrambledTextSize = 256;
// The rotation every program of the product uses for stored passwords.
inline constexpr int32_t kPasswordScrambleRotation = 5;

// Copies at most `maximum` characters of source into destination[1...] and their number into
// destination[0] (maximum is cut to 255; a negative maximum copies nothing).
void CStringToPascalString(const char* source, uint8_t* destination, int32_t maximum);
// 1 when each of the length bytes is printable or white space in the C locale; 0 otherwise and
// for null data or a length of 0 or less.
int32_t IsPrintableText(const char* data, int32_t length);
// Removes trailing white space in place; a text of white space only stays as it is.
void TrimTrailingSpaces(char* text);
// Drops leading white space and keeps one character of every inner run of white space; texts
// of white space only or of 128 characters or more stay as they are.
void CollapseSpaces(char* text);
// Makes the node holding item the list's cursor: 1; 0 when no node holds it (cursor kept).
int32_t SeekToItem(QFList* list, void* item);

uint32_t RotateLeft32(uint32_t value, uint32_t count);
uint32_t RotateRight32(uint32_t value, uint32_t count);

// Scrambles text (at most kScrambleMaxTextBytes bytes) into output, which holds at least
// kScrambledTextSize bytes: decimal numbers separated by single blanks. Null for null
// arguments, an empty text or one too long.
char* EncodeScrambledText(const char* text, char* output, int32_t rotation);
// The inverse: reads at most kScrambleMaxTextBytes numbers from the scrambled text (a stored
// value, so untrusted) into output (kScrambledTextSize bytes); a number that no byte scrambles
// to adds nothing. Null for null arguments, an empty text or a text longer than an encoding of
// kScrambleMaxTextBytes bytes can be.
char* DecodeScrambledText(const char* scrambledText, char* output, int32_t rotation);
