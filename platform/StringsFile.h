// The localized string tables of a bundle (".strings" files): the text form
// `"key" = "value";` in UTF-8 or UTF-16 with a byte-order mark, or a property list (XML or
// binary) holding one dictionary of strings.
#pragma once
#include <map>
#include <string>

// Parses a whole file into key → value (UTF-8). False when the contents are not a table;
// a table that breaks off keeps the entries before the break and still fails.
bool ParseStringsFile(const std::string& bytes, std::map<std::string, std::string>* table);
