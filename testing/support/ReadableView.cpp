// Reading a volume with The Sleuth Kit and 7-Zip, and comparing two such views.
#include "ReadableView.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "Judges.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace bwtest {

namespace {

namespace fs = std::filesystem;

uint64_t Digest(const std::string& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

void ReadWithSleuthKit(const std::string& image, ReadableView& view) {
  std::vector<FlsEntry> entries;
  try {
    entries = Fls(image);
  } catch (const std::exception& e) {
    view.notes.push_back(std::string("fls: ") + e.what());
    return;
  }
  for (const FlsEntry& e : entries) {
    // "r/-": a name whose own record The Sleuth Kit cannot read.
    if (e.deleted || e.type.size() != 3 || e.type[2] == '-') continue;
    ReadableItem item;
    item.reader = "tsk";
    item.path = e.path;
    const char meta = e.type[2];
    item.kind = meta == 'd' ? "folder" : meta == 'r' ? "file" : meta == 'l' ? "link" : "other";
    if (item.kind == "file" || item.kind == "link") {
      // A file whose data fork icat cannot read is not readable.
      const CommandResult r = RunCommand({"icat", image, std::to_string(e.inode)}, {}, 120);
      if (r.exitCode != 0) continue;
      item.size = r.out.size();
      item.digest = Digest(r.out);
    }
    view.items.push_back(std::move(item));
  }
}

void ReadWith7Zip(const std::string& image, const std::string& scratch, ReadableView& view) {
  const std::string out = scratch + "/7z";
  std::error_code ec;
  fs::remove_all(out, ec);
  // -y answers every question; nothing is overwritten since the folder is fresh.
  const CommandResult r = RunCommand({"7z", "x", "-y", "-bd", "-o" + out, image}, {}, 300);
  // Paths 7-Zip names in an error line did not read whole.
  std::set<std::string> failed;
  std::istringstream lines(r.out + "\n" + r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ERROR") == std::string::npos && line.find("Error") == std::string::npos) continue;
    const size_t colon = line.rfind(" : ");
    if (colon != std::string::npos) failed.insert(line.substr(colon + 3));
  }
  if (r.exitCode != 0 && r.exitCode != 1 && r.exitCode != 2) {
    view.notes.push_back("7z: exit " + std::to_string(r.exitCode));
    fs::remove_all(out, ec);
    return;
  }
  if (r.exitCode != 0) view.notes.push_back("7z: exit " + std::to_string(r.exitCode));
  if (!fs::is_directory(out, ec)) return;
  for (auto it = fs::recursive_directory_iterator(out, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string full = it->path().string();
    std::string path = full.substr(out.size() + 1);
    // 7-Zip puts everything in a folder named after the volume.
    const size_t slash = path.find('/');
    if (slash == std::string::npos) continue;
    const std::string inArchive = path;
    path = path.substr(slash + 1);
    bool bad = false;
    for (const std::string& f : failed) bad = bad || f == inArchive || f.find(inArchive) != std::string::npos;
    if (bad) continue;
    ReadableItem item;
    item.reader = "7z";
    item.path = path;
    const fs::file_status st = it->symlink_status(ec);
    if (fs::is_symlink(st)) {
      // The link's text, without the extraction folder 7-Zip puts before absolute targets.
      item.kind = "file";
      std::string target = fs::read_symlink(it->path(), ec).string();
      if (target.rfind(out, 0) == 0) target = target.substr(out.size());
      item.size = target.size();
      item.digest = Digest(target);
    } else if (fs::is_directory(st)) {
      item.kind = "folder";
    } else if (fs::is_regular_file(st)) {
      item.kind = "file";
      const std::string bytes = ReadFileBytes(full);
      item.size = bytes.size();
      item.digest = Digest(bytes);
    } else {
      item.kind = "other";
    }
    view.items.push_back(std::move(item));
  }
  fs::remove_all(out, ec);
}

bool LeftOut(const ReadableItem& item) {
  return item.path.empty() || item.path[0] == '$' || item.path.find("HFS+ Private") != std::string::npos ||
         item.path.find('\r') != std::string::npos;
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Whether the path lies beneath one of the folders (a top-level folder of that name).
bool Beneath(const std::string& path, const std::vector<std::string>& folders) {
  for (const std::string& f : folders)
    if (!f.empty() && path.rfind(f + "/", 0) == 0) return true;
  return false;
}

}  // namespace

bool Have7Zip() { return HaveProgram("7z"); }

ReadableView ReadVolumeView(const std::string& image, const std::string& scratch) {
  ReadableView view;
  ReadWithSleuthKit(image, view);
  if (Have7Zip()) ReadWith7Zip(image, scratch, view);
  return view;
}

std::vector<std::string> CompareReadable(const ReadableView& before, const ReadableView& after,
                                         const std::vector<std::string>& rescueFolders,
                                         const std::vector<std::string>& damagedFolders,
                                         const ReadableView* original) {
  std::vector<std::string> problems;
  std::map<std::pair<std::string, std::string>, uint64_t> originalDigest;
  std::set<std::pair<std::string, std::string>> originalPaths, beforePaths;
  if (original)
    for (const ReadableItem& o : original->items) {
      originalPaths.insert({o.reader, o.path});
      if (o.kind == "file") originalDigest[{o.reader, o.path}] = o.digest;
    }
  for (const ReadableItem& b : before.items) beforePaths.insert({b.reader, b.path});
  std::vector<std::string> moved = rescueFolders;
  moved.insert(moved.end(), damagedFolders.begin(), damagedFolders.end());
  std::map<std::pair<std::string, std::string>, const ReadableItem*> byPath;
  std::multimap<std::pair<std::string, std::string>, const ReadableItem*> byName;
  std::multimap<std::pair<std::string, uint64_t>, const ReadableItem*> byDigest;
  for (const ReadableItem& a : after.items) {
    byPath[{a.reader, a.path}] = &a;
    if (!Beneath(a.path, moved)) continue;
    byName.emplace(std::pair{a.reader, NameOf(a.path)}, &a);
    if (a.kind == "file" && a.size > 0) byDigest.emplace(std::pair{a.reader, a.digest}, &a);
  }
  for (const ReadableItem& b : before.items) {
    if (LeftOut(b)) continue;
    const ReadableItem* found = nullptr;
    if (auto it = byPath.find({b.reader, b.path}); it != byPath.end() && it->second->kind == b.kind) found = it->second;
    const ReadableItem* sameName = nullptr;
    const auto [first, last] = byName.equal_range({b.reader, NameOf(b.path)});
    for (auto it = first; it != last && !found; ++it) {
      if (it->second->kind != b.kind) continue;
      if (b.kind != "file" || it->second->digest == b.digest) found = it->second;
      else if (!sameName) sameName = it->second;
    }
    if (!found && b.kind == "file" && b.size > 0) {
      const auto [df, dl] = byDigest.equal_range({b.reader, b.digest});
      if (df != dl) found = df->second;
    }
    if (!found) found = sameName;
    if (!found && original && !originalPaths.count({b.reader, b.path})) {
      // A name the damage made may come back as it was on the undamaged volume (repaired from
      // the item's thread): the same kind and bytes at a path the undamaged volume has and the
      // damaged one does not, as deep as this one.
      const auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
      for (const ReadableItem& a : after.items) {
        if (a.reader != b.reader || a.kind != b.kind || a.digest != b.digest || depth(a.path) != depth(b.path)) continue;
        if (originalPaths.count({a.reader, a.path}) && !beforePaths.count({a.reader, a.path})) {
          found = &a;
          break;
        }
      }
    }
    if (!found && b.kind == "file" && b.size > 0) {
      // A name the rebuild repaired in place (one the damage made invalid): the same kind and
      // bytes in the same folder, at a path the damaged volume did not have.
      const auto folderOf = [](const std::string& p) { return p.substr(0, p.rfind('/') + 1); };
      for (const ReadableItem& a : after.items) {
        if (a.reader != b.reader || a.kind != b.kind || a.digest != b.digest || a.size != b.size) continue;
        if (folderOf(a.path) == folderOf(b.path) && !beforePaths.count({a.reader, a.path})) {
          found = &a;
          break;
        }
      }
    }
    if (!found) {
      problems.push_back(b.reader + ": missing " + b.kind + " " + b.path + " (" + std::to_string(b.size) + " bytes)");
      continue;
    }
    const auto restored = originalDigest.find({b.reader, b.path});
    // Bytes the rebuild restored to those of the undamaged volume, in place or moved by the
    // rescue rules (a damaged link that read empty reads its inode again).
    if (restored != originalDigest.end() && restored->second == found->digest) continue;
    if (b.kind == "file" && found->digest != b.digest && !Beneath(found->path, damagedFolders))
      problems.push_back(b.reader + ": other bytes in " + found->path + " (" + std::to_string(found->size) +
                         " bytes, were " + std::to_string(b.size) + " in " + b.path + ")");
  }
  return problems;
}

}  // namespace bwtest
