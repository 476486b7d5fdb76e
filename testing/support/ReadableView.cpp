// Reading a volume with The Sleuth Kit and 7-Zip, and comparing two such views.
#include "ReadableView.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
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
  const auto kindOf = [](const FlsEntry& e) -> std::string {
    // "r/-": a name whose own record The Sleuth Kit cannot read.
    if (e.deleted || e.type.size() != 3 || e.type[2] == '-') return {};
    const char meta = e.type[2];
    return meta == 'd' ? "folder" : meta == 'r' ? "file" : meta == 'l' ? "link" : "other";
  };
  // The data forks of the files and links, read by icat in one batch.
  std::vector<uint64_t> forks;
  for (const FlsEntry& e : entries) {
    const std::string kind = kindOf(e);
    if (kind == "file" || kind == "link") forks.push_back(e.inode);
  }
  std::vector<IcatRead> reads = IcatMany(image, forks, 0, 120);
  size_t next = 0;
  for (const FlsEntry& e : entries) {
    const std::string kind = kindOf(e);
    if (kind.empty()) continue;
    std::string bytes;
    if (kind == "file" || kind == "link") {
      IcatRead& read = reads[next++];
      // A file whose data fork icat cannot read is not readable.
      if (!read.ok) continue;
      bytes = std::move(read.bytes);
    }
    view.items.push_back(MakeReadableItem("tsk", kind, e.path, std::move(bytes)));
    view.items.back().id = e.inode;
  }
}

// 7-Zip's listing of the image: the type it opened it as and its entries in its order.
struct SevenZipListing {
  std::string type;
  std::vector<SevenZipEntry> entries;
};

SevenZipListing ListWith7Zip(const std::string& image) {
  SevenZipListing listing;
  const CommandResult r = RunCommand({"7z", "l", "-slt", "--", image}, {}, 300);
  std::istringstream lines(r.out);
  bool inItems = false;
  for (std::string line; std::getline(lines, line);) {
    if (!inItems) {
      // The archive's own properties come before the line of dashes that opens the items.
      if (line == "----------") inItems = true;
      else if (listing.type.empty() && line.rfind("Type = ", 0) == 0) listing.type = line.substr(7);
      continue;
    }
    if (line.rfind("Path = ", 0) == 0) listing.entries.push_back({line.substr(7), false});
    else if (line == "Folder = +" && !listing.entries.empty()) listing.entries.back().folder = true;
  }
  return listing;
}

void ReadWith7Zip(const std::string& image, const std::string& scratch, ReadableView& view) {
  const SevenZipListing listing = ListWith7Zip(image);
  // 7-Zip falls back to other formats it finds inside (a compressed file's stream): what it
  // extracts then is no item of the volume.
  if (listing.type != "HFS") {
    view.notes.push_back("7z: not read as an HFS volume" + (listing.type.empty() ? "" : " (" + listing.type + ")"));
    return;
  }
  const SevenZipLayout layout = DetectSevenZipLayout(listing.entries);
  const std::string out = scratch + "/7z";
  std::error_code ec;
  fs::remove_all(out, ec);
  // -y answers every question; nothing is overwritten since the folder is fresh.
  const CommandResult r = RunCommand({"7z", "x", "-y", "-bd", "-o" + out, "--", image}, {}, 300);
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
    const std::string inArchive = full.substr(out.size() + 1);
    const std::optional<std::string> path = SevenZipRootPath(layout, inArchive);
    if (!path) continue;
    bool bad = false;
    for (const std::string& f : failed) bad = bad || f == inArchive || f.find(inArchive) != std::string::npos;
    if (bad) continue;
    const fs::file_status st = it->symlink_status(ec);
    if (fs::is_symlink(st)) {
      // The link's text, without the extraction folder 7-Zip puts before absolute targets.
      std::string target = fs::read_symlink(it->path(), ec).string();
      if (target.rfind(out, 0) == 0) target = target.substr(out.size());
      view.items.push_back(MakeReadableItem("7z", "file", *path, std::move(target)));
    } else if (fs::is_directory(st)) {
      view.items.push_back(MakeReadableItem("7z", "folder", *path));
    } else if (fs::is_regular_file(st)) {
      view.items.push_back(MakeReadableItem("7z", "file", *path, ReadFileBytes(full)));
    } else {
      view.items.push_back(MakeReadableItem("7z", "other", *path));
    }
  }
  fs::remove_all(out, ec);
}

// The text under canonical decomposition, so that composed and decomposed spellings of one name
// compare equal. Text that is not UTF-8 stays as it is and is compared byte for byte.
std::string Decomposed(const std::string& text) {
  if (text.size() > size_t(INT32_MAX)) return text;
  const auto length = int32_t(text.size());
  bool ascii = true;
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0) return text;
    ascii = ascii && c < 0x80;
  }
  if (ascii) return text;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || !nfd) throw std::runtime_error(std::string("ICU NFD: ") + u_errorName(status));
  const icu::UnicodeString decomposed = nfd->normalize(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU NFD: ") + u_errorName(status));
  std::string result;
  decomposed.toUTF8String(result);
  return result;
}

// An item as the comparison sees it: the path it is known by is decomposed.
struct Keyed {
  const ReadableItem* item = nullptr;
  std::string path;
};

std::vector<Keyed> KeyedItems(const ReadableView& view) {
  std::vector<Keyed> keyed;
  keyed.reserve(view.items.size());
  for (const ReadableItem& item : view.items) keyed.push_back({&item, Decomposed(item.path)});
  return keyed;
}

bool LeftOut(const std::string& path) {
  return path.empty() || path[0] == '$' || path.find("HFS+ Private") != std::string::npos ||
         path.find('\r') != std::string::npos;
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Whether the path lies beneath one of the folders (a top-level folder of that name).
bool Beneath(const std::string& path, const std::vector<std::string>& folders) {
  for (const std::string& f : folders)
    if (!f.empty() && path.rfind(f + "/", 0) == 0) return true;
  return false;
}

// Whether `now` is the leading part of `original`, cut no shorter than what `damaged` read
// correctly (the bytes it read before its first wrong one).
bool CutShortOf(const std::string& now, const std::string& damaged, const std::string& original) {
  if (now.size() > original.size() || original.compare(0, now.size(), now) != 0) return false;
  const size_t common = std::min(damaged.size(), original.size());
  const size_t correct = size_t(std::mismatch(damaged.begin(), damaged.begin() + ptrdiff_t(common), original.begin()).first -
                                damaged.begin());
  return now.size() >= correct;
}

}  // namespace

ReadableItem MakeReadableItem(std::string reader, std::string kind, std::string path, std::string bytes) {
  ReadableItem item;
  item.reader = std::move(reader);
  item.kind = std::move(kind);
  item.path = std::move(path);
  item.size = bytes.size();
  item.digest = bytes.empty() && item.kind == "folder" ? 0 : Digest(bytes);
  item.bytes = std::move(bytes);
  return item;
}

SevenZipLayout DetectSevenZipLayout(const std::vector<SevenZipEntry>& listing) {
  SevenZipLayout layout;
  if (listing.empty()) return layout;
  const SevenZipEntry& first = listing.front();
  layout.first = first.path;
  if (!first.path.empty() && first.path.find('/') != std::string::npos) {
    // 7-Zip lists in the order it finds the records: on a volume whose records are out of
    // order an item may come before its folders. When every item then lies in one top-level
    // folder that is itself listed, that folder is the volume's.
    const std::string top = first.path.substr(0, first.path.find('/'));
    const std::string prefix = top + "/";
    bool listed = false;
    const bool allBeneath = std::all_of(listing.begin(), listing.end(), [&](const SevenZipEntry& e) {
      if (e.path == top) listed = listed || e.folder;
      return e.path == top || e.path.rfind(prefix, 0) == 0;
    });
    if (allBeneath && listed) {
      layout.volumeFolder = true;
      layout.first = top;
    }
    return layout;
  }
  if (!first.folder || first.path.empty()) return layout;
  // The root's own items follow the volume's folder; when the root's record is damaged they
  // follow at the top level, after an empty folder for the volume or with none.
  const std::string prefix = first.path + "/";
  if (listing.size() == 1 || listing[1].path.rfind(prefix, 0) == 0) {
    layout.volumeFolder = true;
    return layout;
  }
  layout.skipFirst = std::none_of(listing.begin() + 1, listing.end(),
                                  [&](const SevenZipEntry& e) { return e.path.rfind(prefix, 0) == 0; });
  return layout;
}

std::optional<std::string> SevenZipRootPath(const SevenZipLayout& layout, const std::string& path) {
  if (path.empty()) return std::nullopt;
  if (!layout.volumeFolder) {
    if (layout.skipFirst && path == layout.first) return std::nullopt;
    return path;
  }
  // Beside the volume's folder lie only items whose folder 7-Zip could not find: where they
  // belong is not known.
  const std::string prefix = layout.first + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return path.substr(prefix.size());
}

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
                                         const ReadableView* original,
                                         const std::set<uint64_t>* attributeRepairs) {
  std::vector<std::string> problems;
  const std::vector<Keyed> was = original ? KeyedItems(*original) : std::vector<Keyed>{};
  const std::vector<Keyed> then = KeyedItems(before), now = KeyedItems(after);
  std::vector<std::string> damaged;
  for (const std::string& f : damagedFolders) damaged.push_back(Decomposed(f));
  std::vector<std::string> moved;
  for (const std::string& f : rescueFolders) moved.push_back(Decomposed(f));
  moved.insert(moved.end(), damaged.begin(), damaged.end());

  std::map<std::pair<std::string, std::string>, const ReadableItem*> originalAt;
  for (const Keyed& o : was) originalAt.emplace(std::pair{o.item->reader, o.path}, o.item);
  std::set<std::pair<std::string, std::string>> beforePaths;
  for (const Keyed& b : then) beforePaths.insert({b.item->reader, b.path});
  // Paths as read first: two names a volume keeps apart may still be canonically equivalent
  // (characters its decomposition leaves alone).
  std::map<std::pair<std::string, std::string>, const Keyed*> byPath, byPathAsRead;
  std::multimap<std::pair<std::string, std::string>, const Keyed*> byName;
  std::multimap<std::pair<std::string, uint64_t>, const Keyed*> byDigest;
  for (const Keyed& a : now) {
    byPathAsRead.emplace(std::pair{a.item->reader, a.item->path}, &a);
    byPath.emplace(std::pair{a.item->reader, a.path}, &a);
    if (!Beneath(a.path, moved)) continue;
    byName.emplace(std::pair{a.item->reader, NameOf(a.path)}, &a);
    if (a.item->kind == "file" && a.item->size > 0) byDigest.emplace(std::pair{a.item->reader, a.item->digest}, &a);
  }
  const auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  const auto folderOf = [](const std::string& p) { return p.substr(0, p.rfind('/') + 1); };
  // What an item belongs to: the file of an attribute or fork ("file:stream"), else the folder.
  const auto ownerOf = [&](const std::string& p) {
    const size_t stream = p.find(':', p.rfind('/') + 1);
    return stream != std::string::npos ? p.substr(0, stream) : folderOf(p);
  };
  std::set<std::tuple<std::string, std::string, uint64_t>> originalBytesOfOwner;
  for (const Keyed& o : was)
    if (o.item->kind == "file" && o.item->size > 0)
      originalBytesOfOwner.insert({o.item->reader, ownerOf(o.path), o.item->digest});
  // The ID of the file or folder an attribute belongs to, read by The Sleuth Kit after the
  // rebuild; 0 for an item that is no attribute or whose owner it does not read.
  std::map<std::string, uint64_t> idAfter;
  for (const Keyed& a : now)
    if (a.item->reader == "tsk") idAfter.emplace(a.path, a.item->id);
  const auto repairReported = [&](const std::string& path) {
    const size_t stream = path.find(':', path.rfind('/') + 1);
    if (!attributeRepairs || stream == std::string::npos) return false;
    const auto it = idAfter.find(path.substr(0, stream));
    return it != idAfter.end() && it->second != 0 && attributeRepairs->count(it->second) != 0;
  };
  // A value of the undamaged volume, of the same reader and owner, that `bytes` equals but for
  // at most kDamagedValueBytes bytes.
  const auto damagedCopyOfOriginal = [&](const std::string& reader, const std::string& path,
                                         const std::string& bytes) {
    for (const Keyed& o : was) {
      if (o.item->reader != reader || o.item->kind != "file" || o.item->size != bytes.size() ||
          ownerOf(o.path) != ownerOf(path))
        continue;
      size_t differ = 0;
      for (size_t i = 0; i < bytes.size() && differ <= kDamagedValueBytes; ++i)
        differ += bytes[i] != o.item->bytes[i];
      if (differ <= kDamagedValueBytes) return true;
    }
    return false;
  };

  for (const Keyed& kb : then) {
    const ReadableItem& b = *kb.item;
    if (LeftOut(kb.path)) continue;
    const Keyed* found = nullptr;
    if (auto it = byPathAsRead.find({b.reader, b.path}); it != byPathAsRead.end() && it->second->item->kind == b.kind)
      found = it->second;
    else if (auto at = byPath.find({b.reader, kb.path}); at != byPath.end() && at->second->item->kind == b.kind)
      found = at->second;
    const Keyed* sameName = nullptr;
    const auto [first, last] = byName.equal_range({b.reader, NameOf(kb.path)});
    for (auto it = first; it != last && !found; ++it) {
      if (it->second->item->kind != b.kind) continue;
      if (b.kind != "file" || it->second->item->digest == b.digest) found = it->second;
      else if (!sameName) sameName = it->second;
    }
    if (!found && b.kind == "file" && b.size > 0) {
      const auto [df, dl] = byDigest.equal_range({b.reader, b.digest});
      if (df != dl) found = df->second;
    }
    if (!found) found = sameName;
    if (!found && original && !originalAt.count({b.reader, kb.path})) {
      // A name the damage made may come back as it was on the undamaged volume (repaired from
      // the item's thread): the same kind and bytes at a path the undamaged volume has and the
      // damaged one does not, as deep as this one.
      for (const Keyed& a : now) {
        const ReadableItem& ai = *a.item;
        if (ai.reader != b.reader || ai.kind != b.kind || ai.digest != b.digest || depth(a.path) != depth(kb.path))
          continue;
        if (originalAt.count({ai.reader, a.path}) && !beforePaths.count({ai.reader, a.path})) {
          found = &a;
          break;
        }
      }
    }
    if (!found && b.kind == "file") {
      // A name the rebuild repaired in place (one the damage made invalid): the same kind and
      // bytes in the same folder, at a path the damaged volume did not have. Empty files all
      // read alike: one only when it is the folder's one such newcomer.
      std::vector<const Keyed*> candidates;
      for (const Keyed& a : now) {
        const ReadableItem& ai = *a.item;
        if (ai.reader != b.reader || ai.kind != b.kind || ai.digest != b.digest || ai.size != b.size) continue;
        if (folderOf(a.path) == folderOf(kb.path) && !beforePaths.count({ai.reader, a.path})) candidates.push_back(&a);
      }
      if (!candidates.empty() && (b.size > 0 || candidates.size() == 1)) found = candidates.front();
    }
    if (!found) {
      problems.push_back(b.reader + ": missing " + b.kind + " " + b.path + " (" + std::to_string(b.size) + " bytes)");
      continue;
    }
    const ReadableItem& f = *found->item;
    const auto at = originalAt.find({b.reader, kb.path});
    const ReadableItem* originalFile = at != originalAt.end() && at->second->kind == "file" ? at->second : nullptr;
    // Bytes the rebuild restored to those of the undamaged volume, in place or moved by the
    // rescue rules (a damaged link that read empty reads its inode again).
    if (originalFile && originalFile->digest == f.digest) continue;
    if (b.kind != "file" || f.digest == b.digest || Beneath(found->path, damaged)) continue;
    // A file cut short at a damaged extent: the undamaged file's first bytes, as many as the
    // damaged volume read correctly or more.
    if (originalFile && CutShortOf(f.bytes, b.bytes, originalFile->bytes)) continue;
    // Read empty on the damaged volume (its name damaged too, so the undamaged volume has
    // nothing at that path), and given back with the bytes of an item of the same file or
    // folder of the undamaged volume: nothing readable was lost, and nothing was made up.
    if (b.size == 0 && originalBytesOfOwner.count({b.reader, ownerOf(kb.path), f.digest})) continue;
    // Read empty on the damaged volume, an attribute comes back with its value as the disk held
    // it, a few bytes damaged, and the rebuild said it repaired the attribute.
    if (b.size == 0 && f.size > 0 && repairReported(found->path) &&
        damagedCopyOfOriginal(b.reader, found->path, f.bytes))
      continue;
    problems.push_back(b.reader + ": other bytes in " + f.path + " (" + std::to_string(f.size) + " bytes, were " +
                       std::to_string(b.size) + " in " + b.path + ")");
  }
  return problems;
}

}  // namespace bwtest
