// Running the independent judges and parsing what they print.
#include "Judges.h"

#include <sstream>
#include <stdexcept>
#include <utility>

#include "Subprocess.h"
#include "TempDir.h"

namespace bwtest {

FsckVerdict Fsck(const std::string& imageOrDevice) {
  CommandResult r = RunCommand({"fsck.hfsplus", "-fn", imageOrDevice});
  FsckVerdict v;
  v.exitCode = r.exitCode;
  v.output = r.out + r.err;
  v.ok = r.exitCode == 0 && v.output.find("appears to be OK") != std::string::npos;
  return v;
}

std::vector<std::string> FlsLines(const std::string& image, uint64_t sectorOffset) {
  std::vector<std::string> argv = {"fls", "-r", "-p"};
  if (sectorOffset) argv.insert(argv.end(), {"-o", std::to_string(sectorOffset)});
  argv.push_back(image);
  CommandResult r = RunCommand(argv);
  if (r.exitCode != 0) throw std::runtime_error("fls failed: " + r.err);
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

FlsEntry ParseFlsLine(const std::string& line) {
  FlsEntry e;
  size_t sp = line.find(' ');
  size_t tab = line.find('\t');
  if (sp == std::string::npos || tab == std::string::npos || tab < sp)
    throw std::runtime_error("unexpected fls line: " + line);
  e.type = line.substr(0, sp);
  std::string middle = line.substr(sp + 1, tab - sp - 1);  // "* 12:" or "12:" or "12(realloc):"
  if (!middle.empty() && middle[0] == '*') {
    e.deleted = true;
    middle = middle.substr(middle.find_first_not_of("* "));
  }
  e.inode = std::stoull(middle);
  e.path = line.substr(tab + 1);
  return e;
}

std::vector<FlsEntry> Fls(const std::string& image, uint64_t sectorOffset) {
  std::vector<FlsEntry> out;
  for (const auto& l : FlsLines(image, sectorOffset)) out.push_back(ParseFlsLine(l));
  return out;
}

std::string Icat(const std::string& image, uint64_t cnid, uint64_t sectorOffset) {
  std::vector<std::string> argv = {"icat"};
  if (sectorOffset) argv.insert(argv.end(), {"-o", std::to_string(sectorOffset)});
  argv.push_back(image);
  argv.push_back(std::to_string(cnid));
  CommandResult r = RunCommand(argv);
  if (r.exitCode != 0) throw std::runtime_error("icat failed: " + r.err);
  return r.out;
}

namespace {

CommandResult Hfs(const TempDir& home, std::vector<std::string> argv) {
  return RunHfsutils(home.Path(), std::move(argv));
}

void ListFolder(const TempDir& home, const std::string& folder, std::vector<std::string>& out) {
  // hls -1 -a -F: one name a line, folders marked with a trailing ':'.
  CommandResult r = Hfs(home, {"hls", "-1", "-a", "-F", folder.empty() ? ":" : ":" + folder});
  if (r.exitCode != 0) throw std::runtime_error("hls failed: " + r.err);
  std::istringstream in(r.out);
  std::string name;
  while (std::getline(in, name)) {
    if (name.empty()) continue;
    bool isFolder = name.back() == ':';
    std::string bare = isFolder ? name.substr(0, name.size() - 1) : name;
    std::string path = folder.empty() ? bare : folder + ":" + bare;
    out.push_back(isFolder ? path + ":" : path);
    if (isFolder) ListFolder(home, path, out);
  }
}

}  // namespace

std::vector<std::string> HfsList(const std::string& image) {
  TempDir home;
  CommandResult m = Hfs(home, {"hmount", image});
  if (m.exitCode != 0) throw std::runtime_error("hmount failed: " + m.err);
  std::vector<std::string> out;
  ListFolder(home, "", out);
  Hfs(home, {"humount"});
  return out;
}

std::string HfsCat(const std::string& image, const std::string& hfsPath) {
  TempDir home;
  CommandResult m = Hfs(home, {"hmount", image});
  if (m.exitCode != 0) throw std::runtime_error("hmount failed: " + m.err);
  CommandResult r = Hfs(home, {"hcopy", "-r", ":" + hfsPath, "-"});
  Hfs(home, {"humount"});
  if (r.exitCode != 0) throw std::runtime_error("hcopy failed: " + r.err);
  return r.out;
}

FshfsResult FshfsInfo(const std::string& image) {
  CommandResult r = RunCommand({"fshfsinfo", image});
  return {r.exitCode, r.out + r.err};
}

}  // namespace bwtest
