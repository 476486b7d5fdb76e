// Pairs of populated volume images for the compare tests: both made from one formatted volume
// with the same fixed times, so that they differ only where a test makes them differ, and
// in-place edits of catalog records (a name, a field of a file or folder record).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "TempDir.h"

namespace comparetest {

// Writes a file of the text with the fixed time as its modification time.
void FixedFile(const std::string& path, const std::string& text);
void FixedFolder(const std::string& path);
// Gives every item under root (root too) the fixed time, deepest first.
void FixTimes(const std::string& root);

// Two images "a.img" and "b.img" in dir, populated from the trees fillA and fillB make (the
// volume's header dates of b copied from a).
void MakePair(const bwtest::TempDir& dir, const std::function<void(const std::string&)>& fillA,
              const std::function<void(const std::string&)>& fillB, std::string* a, std::string* b);

// Replaces every catalog occurrence of a name (a key and its thread) by another of the same
// length; the count of places changed.
int RenameInCatalog(const std::string& image, const std::string& from, const std::string& to);
// The byte offset in the image of the file or folder record whose key names name (the first
// record found whose type is a file or folder); 0 when none.
uint64_t RecordOffset(const std::string& image, const std::string& name);
// Big-endian fields of that record.
uint32_t RecordField(const std::string& image, const std::string& name, size_t offset, int width);
void SetRecordField(const std::string& image, const std::string& name, size_t offset, int width, uint32_t value);

}  // namespace comparetest
