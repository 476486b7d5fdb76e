// Conversion of file names between UTF-8 (paths handed to the operating system) and UTF-16 (HFS
// Plus names): optional HFS Plus decomposition or composition, canonical ordering of combining
// marks, an alternate character standing in for "/", "%XX" escapes for bad UTF-8, and the
// Services-for-Macintosh mapping of the characters that Windows file systems forbid.
#pragma once
#include <string>
#include <cstddef>
#include <cstdint>

#include "core/StatusCodes.h"

// Option flags.
constexpr uint32_t kUTFReverseByteOrder = 0x01;  // the UTF-16 side is byte-swapped
constexpr uint32_t kUTFNoNullTerm = 0x02;        // no NUL after UTF-8 output
constexpr uint32_t kUTFDecomposed = 0x04;        // decompose (HFS Plus rules)
constexpr uint32_t kUTFPrecomposed = 0x08;       // compose marks with the unit before them
constexpr uint32_t kUTFEscapeIllegal = 0x10;     // write bad UTF-8 as "%XX" (decoding only)
constexpr uint32_t kUTFSFMConversions = 0x20;    // Services-for-Macintosh mapping

// Statuses besides 0: kInvalidArgumentErr for bad UTF-8, U+FFFE/U+FFFF, or "/" without an
// alternate, and this one.
constexpr StatusCode kUTFNameTooLong = 63;      // the output buffer is too small

// Decodes UTF-8 up to byteCount bytes or a NUL byte into UTF-16 units (bufferSize in bytes).
// *bytesWritten is the number of UTF-16 bytes written, also on failure.
StatusCode UTF8ToUnicode(const uint8_t* utf8, size_t byteCount, uint16_t* ucs, size_t* bytesWritten,
                         size_t bufferSize, uint16_t altChar, uint32_t flags);

// Encodes byteCount bytes of UTF-16 units as UTF-8 into a buffer of bufferSize bytes,
// NUL-terminated unless kUTFNoNullTerm (the terminator needs room but is not counted in
// *bytesWritten).
StatusCode UnicodeToUTF8(const uint16_t* ucs, size_t byteCount, uint8_t* utf8, size_t* bytesWritten,
                         size_t bufferSize, uint16_t altChar, uint32_t flags);

// UTF-16 code units (host order) as UTF-8 text, every unit kept: a pair of surrogates is one
// character, a lone surrogate becomes U+FFFD, and NUL, U+FFFE and U+FFFF are written as they are.
std::string UTF16ToUTF8(const uint16_t* units, size_t count);
