// The text encoding to record with an HFS Plus name that carries no hint of its own: the Mac
// encoding whose script the name's characters point to (CJK languages told apart by which
// character sets hold the name's ideographs), Mac Roman for plain Latin text, Unicode otherwise.
#pragma once
#include <cstddef>
#include <cstdint>

#include "TextEncodingConverter.h"

TextEncoding PickTextEncoding(const uint16_t* units, size_t count);
