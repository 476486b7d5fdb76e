// Running hfsfixture damage and reading its report.
#include "DamageTool.h"

#include <sstream>
#include <stdexcept>

#include "HfsFixtureTool.h"

namespace bwtest {
namespace {

// A blank line gives an empty vector: ParseDamageOutput rejects it, DamageKindNames skips it.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

uint64_t Number(const std::string& text, const std::string& line) {
  // std::stoull alone would skip leading blanks, accept a sign and stop at the first odd
  // character, so "12x" would read as 12; checking for digits first refuses all of these.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    throw std::runtime_error("not a number in the damage report line: " + line);
  return std::stoull(text);
}

// "A..B"
void Range(const std::string& text, const std::string& line, uint64_t* first, uint64_t* last) {
  const size_t dots = text.find("..");
  if (dots == std::string::npos) throw std::runtime_error("not a range in the damage report line: " + line);
  *first = Number(text.substr(0, dots), line);
  *last = Number(text.substr(dots + 2), line);
  // Both ends are inclusive, so "7..7" is one byte and passes; only a last below the first is
  // refused.
  if (*last < *first) throw std::runtime_error("an empty range in the damage report line: " + line);
}

// Walks the words with i, where w[0] is "changed". A volume-header line has no node pair, so node
// keeps its -1 there; at() throws when a line ends early.
DamageChange ParseChange(const std::vector<std::string>& w, const std::string& line) {
  DamageChange c;
  size_t i = 1;
  c.file = w.at(i++);
  if (c.file != "volume-header") {
    if (w.at(i++) != "node") throw std::runtime_error("bad damage report line: " + line);
    c.node = int64_t(Number(w.at(i++), line));
  }
  uint64_t a = 0, b = 0;
  if (w.at(i++) != "bytes") throw std::runtime_error("bad damage report line: " + line);
  Range(w.at(i++), line, &a, &b);
  c.first = uint32_t(a), c.last = uint32_t(b);
  if (w.at(i++) != "image") throw std::runtime_error("bad damage report line: " + line);
  Range(w.at(i++), line, &c.imageFirst, &c.imageLast);
  // Leftover words are refused, and both ranges must span the same number of bytes: 0..4095
  // against 1052672..1056767 gives 4095 on each side.
  if (i != w.size() || c.imageLast - c.imageFirst != c.last - c.first)
    throw std::runtime_error("bad damage report line: " + line);
  return c;
}

// "cnid 34 file" gives cnid 34 and what "file"; "extents cnid 21 fork data start 8" gives what
// "extents" and cnid 21, its remaining words kept only in line.
DestroyedRecord ParseDestroyed(const std::vector<std::string>& w, const std::string& line) {
  DestroyedRecord d;
  d.line = line.substr(std::string("destroyed ").size());
  if (w.at(1) == "cnid" && w.size() == 4) {
    d.cnid = uint32_t(Number(w[2], line));
    d.what = w[3];
  } else if ((w.at(1) == "extents" || w.at(1) == "attribute") && w.at(2) == "cnid") {
    d.what = w[1];
    d.cnid = uint32_t(Number(w.at(3), line));
  } else if (w.at(1) == "record") {
    d.what = "record";
  } else {
    throw std::runtime_error("bad damage report line: " + line);
  }
  return d;
}

// Filters by what, so CNID 21 from an extents line does not count as a destroyed item; repeated
// IDs collapse into one.
std::set<uint32_t> CNIDsOf(const std::vector<DestroyedRecord>& records, const std::set<std::string>& kinds) {
  std::set<uint32_t> ids;
  for (const DestroyedRecord& d : records)
    if (kinds.count(d.what)) ids.insert(d.cnid);
  return ids;
}

}  // namespace

std::set<uint32_t> DamageReport::DestroyedItems() const { return CNIDsOf(destroyed, {"folder", "file"}); }
std::set<uint32_t> DamageReport::DestroyedThreads() const {
  return CNIDsOf(destroyed, {"folder-thread", "file-thread"});
}

DamageReport ParseDamageOutput(const std::string& out) {
  DamageReport report;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> w = Words(line);
    if (w.size() == 2 && w[0] == "damage") {
      report.kind = w[1];
    } else if (w.size() >= 2 && w[0] == "changed") {
      report.changes.push_back(ParseChange(w, line));
    } else if (w.size() >= 2 && w[0] == "destroyed") {
      report.destroyed.push_back(ParseDestroyed(w, line));
    } else {
      // Unknown lines, blank ones included, stop the parse, so a change reported in another format
      // is not silently dropped.
      throw std::runtime_error("bad damage report line: " + line);
    }
  }
  if (report.kind.empty()) throw std::runtime_error("the damage report names no kind");
  return report;
}

DamageReport DamageImage(const std::string& image, const std::string& kind, const DamageOptions& options) {
  std::vector<std::string> args = {"damage", image, kind, "--seed", std::to_string(options.seed)};
  if (options.node) args.insert(args.end(), {"--node", std::to_string(*options.node)});
  if (!options.tree.empty()) args.insert(args.end(), {"--tree", options.tree});
  const CommandResult run = RunHfsFixture(args);
  DamageReport report;
  // Parsing replaces the whole report, so exitCode and err are filled in afterwards. On another
  // status even kind stays empty.
  if (run.exitCode == 0) report = ParseDamageOutput(run.out);
  report.exitCode = run.exitCode;
  report.err = run.err;
  return report;
}

std::vector<std::string> DamageKindNames() {
  const CommandResult help = RunHfsFixture({"damage", "--help"});
  std::istringstream in(help.err);
  std::vector<std::string> kinds;
  bool listing = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "Kinds:") {
      listing = true;
    } else if (listing) {
      // The kind is the first word of each line after "Kinds:", so the usage text must give every
      // kind a single line and put nothing else below the list.
      const std::vector<std::string> w = Words(line);
      if (!w.empty()) kinds.push_back(w[0]);
    }
  }
  return kinds;
}

}  // namespace bwtest
