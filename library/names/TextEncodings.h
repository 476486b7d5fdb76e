// Mac text encodings of HFS names: the process-wide current encoding with its converter pair,
// the script index of an encoding, and the conversions between HFS Pascal names and HFS Plus
// Unicode names (decomposed as HFS Plus stores them), including the shortening of a name that
// does not fit or does not convert with an "#" and the item's CNID.
//
// Unicode names here are arrays of u16 whose first element is the unit count (at most 255
// units follow); Pascal names are a length byte followed by the bytes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/StatusCodes.h"
#include "TextEncodingConverter.h"

// Script index of a text encoding: 0-47 and 126 are themselves, 140 is 49, 152 is 48, any
// other is 0. It is also the bit of a volume header's encodingsBitmap.
uint32_t TextEncodingToScript(TextEncoding encoding);

// The system's text encoding: always Mac Roman (0); returns 0.
StatusCode GetSystemTextEncoding(TextEncoding* encoding);

// Makes encoding the current one with a new converter pair, unless its script index is the
// current one already. Returns the converter's status; on failure no converter is left.
StatusCode SetTextEncoding(TextEncoding encoding);

// True when Mac Roman is the current encoding and its converter pair exists. A name of ASCII
// units other than the colon then goes to Mac Roman and back unchanged, and neither way
// changes the current encoding.
bool MacRomanIsCurrent();

// Converts a Pascal name in the current encoding to a Unicode name (unicodeName holds 256
// elements). Mac Roman needs no switch: when no converter exists yet, the current encoding's
// pair is made first, and an encoding without a converter is an error, never an empty success.
StatusCode ConvertPascalToUnicode(const uint8_t* pascalName, uint16_t* unicodeName);

// Converts a Unicode name to an HFS name in the given encoding (hfsName holds 256 bytes, or 32
// with limitLength). With limitLength the name is held to 31 characters (27 for CNID 2, the
// volume name). A name that does not fit, needs fallback characters or holds ":" where colons
// are not allowed is shortened and given the suffix "#" and the CNID in hexadecimal, keeping a
// short file-name extension.
StatusCode ConvertUnicodeToHFSName(const uint16_t* unicodeName, TextEncoding encoding, uint32_t cnid,
                                   uint8_t* hfsName, bool limitLength, bool allowColons);
