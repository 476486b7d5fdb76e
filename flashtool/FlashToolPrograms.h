// The one table of the programs Flashwright runs, by the name its runners know them under:
// absolute paths fixed when the tool is built. A test tool may load another table from a file
// (one "name /absolute/path" per line); the tool itself never does.
#pragma once
#include <string>

namespace flashprogram {
inline constexpr const char kEraser[] = "mkfs.hfsplus";  // erase: makes an HFS Plus volume
inline constexpr const char kCopier[] = "cp";
inline constexpr const char kComparer[] = "diff";
}  // namespace flashprogram

// The program's path; empty when the table has none under that name (the runner then ends with
// the missing-program code).
std::string FlashToolProgram(const char* name);

// Replaces the table with the file's entries. 0; an errno value when the file cannot be read;
// 22 (nothing replaced) when a line is not a name and an absolute path.
int LoadFlashToolProgramTable(const char* path);
// Back to the table fixed at build time.
void ResetFlashToolPrograms();
