// Core Foundation string services the library needs: UTF-16 strings from UTF-8 text and the
// case-insensitive equality of strings (full Unicode case folding).
#pragma once
#include <string>
#include <string_view>

// The UTF-16 form of UTF-8 text; an ill-formed sequence becomes U+FFFD.
std::u16string CFStringCreateWithUTF8(const std::string& text);
// True when the two strings are equal ignoring case.
bool CFStringEqualIgnoringCase(std::u16string_view a, std::u16string_view b);
