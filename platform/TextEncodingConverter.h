// Text Encoding Converter: conversion between a Mac text encoding and UTF-16 (host order).
// Mac OS Roman comes from the project's own table (Apple's published mapping); the other Mac
// encodings that Linux knows go through glibc's iconv, the CJK ones through the nearest
// character set iconv has (Shift-JIS/CP932, Big Five, EUC-KR, GB 2312).
#pragma once
#include <cstddef>
#include <cstdint>

using TextEncoding = uint32_t;
using OSStatus = int32_t;  // 0 or one of the statuses below

constexpr TextEncoding kTextEncodingMacRoman = 0;
constexpr TextEncoding kTextEncodingMacJapanese = 1;
constexpr TextEncoding kTextEncodingMacChineseTrad = 2;
constexpr TextEncoding kTextEncodingMacKorean = 3;
constexpr TextEncoding kTextEncodingMacArabic = 4;
constexpr TextEncoding kTextEncodingMacHebrew = 5;
constexpr TextEncoding kTextEncodingMacGreek = 6;
constexpr TextEncoding kTextEncodingMacCyrillic = 7;
constexpr TextEncoding kTextEncodingMacThai = 21;
constexpr TextEncoding kTextEncodingMacChineseSimp = 25;
constexpr TextEncoding kTextEncodingMacCentralEurRoman = 29;
constexpr TextEncoding kTextEncodingMacIcelandic = 37;
constexpr TextEncoding kTextEncodingMacUnicode = 126;
constexpr TextEncoding kTextEncodingMacFarsi = 140;
constexpr TextEncoding kTextEncodingMacUkrainian = 152;
// The Unicode side of a converter: Unicode 2.0 units, 16-bit form, in host byte order.
constexpr TextEncoding kTextEncodingUnicodeV2_0 = 0x0103;

constexpr OSStatus kTECMemFullErr = -108;               // no memory for a converter
constexpr OSStatus kTextMalformedInputErr = -8739;      // the text is not valid in its encoding
constexpr OSStatus kTECNoConversionPathErr = -8749;     // no converter for that pair of encodings
constexpr OSStatus kTECUnmappableElementErr = -8754;    // a character the output encoding lacks
constexpr OSStatus kTECUsedFallbacksStatus = -8783;     // converted, with fallback characters
constexpr OSStatus kTECOutputBufferFullStatus = -8785;  // converted as much as fits

struct TECObject;
using TECObjectRef = TECObject*;

// Makes a converter from one encoding to the other; one of them must be kTextEncodingUnicodeV2_0.
OSStatus TECCreateConverter(TECObjectRef* converter, TextEncoding inputEncoding, TextEncoding outputEncoding);
// Disposes of a converter (null is allowed).
OSStatus TECDisposeConverter(TECObjectRef converter);
// Unicode to text only: whether a character the encoding lacks becomes "?" (status
// kTECUsedFallbacksStatus) instead of failing with kTECUnmappableElementErr. Off at creation.
void TECSetUseFallbacks(TECObjectRef converter, bool useFallbacks);
// Converts inputLength bytes. Characters are never split: on kTECOutputBufferFullStatus the output
// holds the whole characters that fit and *actualInputLength says how much input they came from.
OSStatus TECConvertText(TECObjectRef converter, const uint8_t* input, size_t inputLength,
                          size_t* actualInputLength, uint8_t* output, size_t outputLength,
                          size_t* actualOutputLength);
