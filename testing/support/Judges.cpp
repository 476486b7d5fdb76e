// Running the independent judges and parsing what they print.
#include "Judges.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "Subprocess.h"
#include "TempDir.h"

namespace bwtest {

// Runs outside file system tools on a volume and turns their exit codes and output into values a
// test can compare. Listings and single reads throw runtime_error when the tool fails, while the
// fsck and fshfsinfo wrappers hand the exit code back, and the batch read records failure per
// item. Classic HFS goes through hfsutils, mounted before and unmounted after the work, with one
// temporary home shared by the calls in between.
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
  // The type ends at the first space and the path starts after the first tab, so spaces in a path
  // do no harm. A tab before the space would make the length taken for the middle part wrap
  // around.
  if (sp == std::string::npos || tab == std::string::npos || tab < sp)
    throw std::runtime_error("unexpected fls line: " + line);
  e.type = line.substr(0, sp);
  std::string middle = line.substr(sp + 1, tab - sp - 1);  // "* 12:" or "12:" or "12(realloc):"
  if (!middle.empty() && middle[0] == '*') {
    e.deleted = true;
    middle = middle.substr(middle.find_first_not_of("* "));
  }
  // stoull stops at the first character that is not a digit, so "12:" and "12(realloc):" both give
  // 12. The star has to be gone by now, as it would make the conversion throw.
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

std::vector<IcatRead> IcatMany(const std::string& image, const std::vector<std::string>& items,
                               uint64_t sectorOffset, int timeoutSeconds) {
  // Sized up front so that results are stored by item index; an entry stays not ok until a round
  // reads it.
  std::vector<IcatRead> out(items.size());
  if (timeoutSeconds < 1) timeoutSeconds = 1;
  // Each round reads the items from `next` on; a round stopped at an item (its time ran out or
  // the process died) counts that item as unread and the next round starts after it, so the
  // rounds are at most as many as the items.
  size_t next = 0;
  while (next < items.size()) {
    // A new folder for each round, because the tool numbers its files from 0 every time and an
    // earlier round's files would be taken for this one's.
    TempDir dir;
    std::string input;
    for (size_t i = next; i < items.size(); ++i) {
      // A name with a line break would shift every later item: refuse it and all after it.
      if (items[i].find('\n') != std::string::npos) {
        for (size_t j = i; j < items.size(); ++j) out[j].error = "an item with a line break";
        break;
      }
      input += items[i] + "\n";
    }
    // Each accepted item adds exactly one line break. Zero means the item at next was refused, and
    // everything after it is already marked.
    const size_t asked = std::count(input.begin(), input.end(), '\n');
    if (asked == 0) break;
    std::vector<std::string> argv = {BW_ICAT_TOOL, "-t", std::to_string(timeoutSeconds)};
    if (sectorOffset) argv.insert(argv.end(), {"-o", std::to_string(sectorOffset)});
    argv.push_back(image);
    argv.push_back(dir.Path());
    // Every item at its limit, and the volume's opening.
    const int bound = int(std::min<uint64_t>(uint64_t(timeoutSeconds) * (asked + 1), 86400));
    const CommandResult r = RunCommand(argv, input, bound);
    size_t done = 0;
    std::string status;
    // If the status cannot be read it stays empty, which the check for "open" below treats as a
    // volume that did not open.
    try {
      status = ReadFileBytes(dir / "status");
    } catch (const std::exception&) {
    }
    std::istringstream lines(status);
    std::string opened;
    if (!std::getline(lines, opened) || opened != "open") {
      // The Sleuth Kit could not open the volume, or not in time: icat fails for every item.
      for (size_t i = next; i < next + asked; ++i)
        out[i].error = "the volume did not open (exit " + std::to_string(r.exitCode) + "): " + r.err;
      // Another round would meet the same volume, so the remaining items are not tried.
      break;
    }
    for (std::string line; std::getline(lines, line) && done < asked;) {
      std::istringstream fields(line);
      size_t index = 0;
      int failed = 1;
      // Indexes count from the start of the round and must come without gaps: with next at 5,
      // index 2 fills out[7]. A line that is cut short or out of order ends the reading, and its
      // item counts as unread.
      if (!(fields >> index >> failed) || index != done) break;
      IcatRead& read = out[next + index];
      read.ok = failed == 0;
      if (read.ok) read.bytes = ReadFileBytes(dir / std::to_string(index));
      else read.error = r.err;
      ++done;
    }
    if (done == asked) {
      next += asked;
      continue;
    }
    // If 5 items were asked and 2 reported, out[2] gets the error and the next round starts at
    // item 3. Moving past the stopped item is what makes the loop end.
    out[next + done].error = "stopped while reading it (exit " + std::to_string(r.exitCode) + "): " + r.err;
    next += done + 1;
  }
  return out;
}

std::vector<IcatRead> IcatMany(const std::string& image, const std::vector<uint64_t>& cnids, uint64_t sectorOffset,
                               int timeoutSeconds) {
  std::vector<std::string> items;
  items.reserve(cnids.size());
  for (uint64_t cnid : cnids) items.push_back(std::to_string(cnid));
  return IcatMany(image, items, sectorOffset, timeoutSeconds);
}

namespace {

// hfsutils remembers its current volume in a file in the home folder, so hmount and the commands
// after it must be given the same home.
CommandResult Hfs(const TempDir& home, std::vector<std::string> argv) {
  return RunHfsutils(home.Path(), std::move(argv));
}

// Adds each folder before its contents, depth first. Inside folder "A", the name "B:" is stored as
// "A:B:" and the recursion then lists ":A:B".
void ListFolder(const TempDir& home, const std::string& folder, std::vector<std::string>& out) {
  // hls -1 -a -F: one name a line, folders marked with a trailing ':'.
  CommandResult r = Hfs(home, {"hls", "-1", "-a", "-F", folder.empty() ? ":" : ":" + folder});
  if (r.exitCode != 0) throw std::runtime_error("hls failed: " + r.err);
  std::istringstream in(r.out);
  std::string name;
  while (std::getline(in, name)) {
    if (name.empty()) continue;
    // An HFS name cannot contain a colon, so a trailing one can only be the folder mark.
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
  // The -r option copies the data fork raw, without translating text, and "-" sends it to standard
  // output.
  CommandResult r = Hfs(home, {"hcopy", "-r", ":" + hfsPath, "-"});
  // Unmounts before the copy's exit code is looked at, so a failed copy does not skip it.
  Hfs(home, {"humount"});
  if (r.exitCode != 0) throw std::runtime_error("hcopy failed: " + r.err);
  return r.out;
}

FshfsResult FshfsInfo(const std::string& image) {
  CommandResult r = RunCommand({"fshfsinfo", image});
  return {r.exitCode, r.out + r.err};
}

}  // namespace bwtest
