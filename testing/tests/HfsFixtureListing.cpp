// Parsing hfsfixture list and comparing list and cat with The Sleuth Kit.
#include "HfsFixtureListing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "ForkImages.h"
#include "HfsFixtureTool.h"
#include "Judges.h"
#include "Subprocess.h"

namespace bwtest {

std::vector<Listed> List(const std::string& image) {
  const CommandResult r = RunHfsFixture({"list", image});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<Listed> out;
  std::istringstream in(r.out);
  std::string line;
  std::string previous;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string f; std::getline(parts, f, '\t');) fields.push_back(f);
    EXPECT_EQ(fields.size(), 5u) << line;
    if (fields.size() != 5) continue;
    Listed item;
    item.kind = fields[0].substr(0, fields[0].find(':'));
    if (fields[0].find(':') != std::string::npos) item.target = std::stoull(fields[0].substr(fields[0].find(':') + 1));
    item.cnid = std::stoull(fields[1]);
    item.data = std::stoull(fields[2]);
    item.rsrc = std::stoull(fields[3]);
    item.path = fields[4];
    EXPECT_LT(previous, item.path) << "lines are sorted by path";
    previous = item.path;
    out.push_back(item);
  }
  return out;
}

// The escapes of list undone.
std::string Unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == 'x') {
      out += char(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else if (text[i] == '\\') {
      out += text[++i];
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

// A listed item as fls -r -p -l shows it: type, the number it shows, path, size.
std::string AsFls(const Listed& item) {
  const std::string type = item.kind == "dir" ? "d/d" : item.kind == "symlink" ? "l/l" : "r/r";
  const uint64_t shown = item.kind == "hardlink" ? item.target : item.cnid;
  return type + " " + std::to_string(shown) + " " + FlsForm(Unescaped(item.path)).substr(1) + " " +
         std::to_string(item.data);
}

// fls -r -p -l without the volume's special files, in the same form.
std::vector<std::string> FlsLong(const std::string& image) {
  const CommandResult r = RunCommand({"fls", "-r", "-p", "-l", image});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string f; std::getline(parts, f, '\t');) fields.push_back(f);
    const FlsEntry e = ParseFlsLine(fields[0] + "\t" + fields[1]);
    if (e.deleted || (e.inode <= 8 && !e.path.empty() && e.path[0] == '$')) continue;
    out.push_back(e.type + " " + std::to_string(e.inode) + " " + e.path + " " + fields[6]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void ExpectListAgreesWithFls(const std::string& image) {
  std::vector<std::string> listed;
  bool root = false;
  for (const Listed& item : List(image)) {
    if (item.path == "/") {
      root = item.kind == "dir" && item.cnid == 2;
      continue;
    }
    listed.push_back(AsFls(item));
  }
  EXPECT_TRUE(root);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, FlsLong(image));
}

// Every fork that holds bytes, and a sample of the empty ones, read by cat and by icat (icat's
// reads of all of them in one batch first).
void ExpectCatAgreesWithIcat(const std::string& image, size_t emptySample) {
  struct Picked {
    const Listed* item;
    size_t data;         // the index of its data fork among the icat items
    size_t rsrc = SIZE_MAX;  // and of its resource fork, when that is read
  };
  const std::vector<Listed> listed = List(image);
  std::vector<Picked> picked;
  std::vector<std::string> forks;
  size_t empties = 0;
  bool emptyResourceRead = false;
  for (const Listed& item : listed) {
    if (item.kind == "dir") continue;
    const uint64_t cnid = item.kind == "hardlink" ? item.target : item.cnid;
    if (item.data == 0 && item.rsrc == 0 && empties++ % emptySample != 0) continue;
    picked.push_back({&item, forks.size()});
    forks.push_back(std::to_string(cnid));
    if (item.rsrc > 0 || !emptyResourceRead) {
      emptyResourceRead = emptyResourceRead || item.rsrc == 0;
      picked.back().rsrc = forks.size();
      forks.push_back(std::to_string(cnid) + "-4353");
    }
  }
  const std::vector<IcatRead> icat = IcatMany(image, forks);
  for (const Picked& p : picked) {
    const Listed& item = *p.item;
    SCOPED_TRACE(item.path);
    const CommandResult data = RunHfsFixture({"cat", image, item.path});
    ASSERT_EQ(data.exitCode, 0) << data.err;
    // icat fails on a data fork without extents: that is an empty fork when istat says so.
    if (icat[p.data].ok) {
      EXPECT_TRUE(data.out == icat[p.data].bytes);
    } else {
      const CommandResult stat = RunCommand({"istat", image, forks[p.data]});
      EXPECT_NE(stat.out.find("\nSize:\t0\n"), std::string::npos) << "icat failed: " << icat[p.data].error;
      EXPECT_EQ(data.out, "");
    }
    EXPECT_EQ(data.out.size(), item.data);
    if (p.rsrc != SIZE_MAX) {
      const CommandResult rsrc = RunHfsFixture({"cat", image, item.path, "--rsrc"});
      ASSERT_EQ(rsrc.exitCode, 0) << rsrc.err;
      EXPECT_TRUE(rsrc.out == (icat[p.rsrc].ok ? icat[p.rsrc].bytes : std::string()));
      EXPECT_EQ(rsrc.out.size(), item.rsrc);
    }
  }
}

}  // namespace bwtest
