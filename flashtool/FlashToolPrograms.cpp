/*
 * Maps program names to absolute paths through one table shared by the whole process, which starts
 * out with the paths compiled in. Lookups read it, a load swaps in a complete replacement, and a
 * reset brings the compiled-in paths back.
 */
#include "FlashToolPrograms.h"

#include <map>
#include <sstream>
#include <vector>

#include "FileAccess.h"
#include "ImageCopyMethods.h"

namespace {

constexpr int kBadTable = 22;
constexpr size_t kMaxTableBytes = 64 * 1024;

std::map<std::string, std::string> BuiltInTable() {
  return {
      {flashprogram::kEraser, BW_FLASHTOOL_MKFS_HFSPLUS},
      {flashprogram::kCopier, BW_FLASHTOOL_CP},
      {flashprogram::kComparer, BW_FLASHTOOL_DIFF},
      {flashprogram::kRestorer, BW_FLASHTOOL_RESTORE},
  };
}

// Filled on first use, so a lookup made while other static objects are still being built finds it
// ready.
std::map<std::string, std::string>& Table() {
  static std::map<std::string, std::string> table = BuiltInTable();
  return table;
}

}  // namespace

std::string FlashToolProgram(const char* name) {
  if (!name) return {};
  auto found = Table().find(name);
  return found == Table().end() ? std::string() : found->second;
}

int LoadFlashToolProgramTable(const char* path) {
  std::vector<uint8_t> bytes;
  const int status = ReadFileInChunks(path, &bytes);
  if (status != 0) return status;
  if (bytes.size() > kMaxTableBytes) return kBadTable;
  std::map<std::string, std::string> table;
  std::istringstream lines(std::string(bytes.begin(), bytes.end()));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.find(' ');
    // The first blank splits the line: "cp /bin/cp" gives cp and /bin/cp. Later blanks belong to
    // the path.
    if (blank == std::string::npos || blank == 0) return kBadTable;
    std::string program = line.substr(blank + 1);
    if (program.empty() || program[0] != '/') return kBadTable;
    table[line.substr(0, blank)] = program;
  }
  // Reached only when every line was accepted, so a bad one leaves the old table in force. Names
  // the file omits are gone afterwards.
  Table() = table;
  return 0;
}

void ResetFlashToolPrograms() { Table() = BuiltInTable(); }
