// What independent readers can read on a volume, and whether a rebuilt volume still holds all
// of it. The Sleuth Kit gives every path (fls -r -p) and each regular file's data fork (icat);
// 7-Zip gives every path with its data fork, each resource fork ("NAME:rsrc") and each extended
// attribute ("NAME:ATTRIBUTE") as it extracts them (7z x). An item one reader cannot read is
// simply not in its view: on a damaged volume the view is what is still readable there.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bwtest {

struct ReadableItem {
  std::string reader;  // "tsk" or "7z"
  std::string kind;    // "folder", "file", "link" (The Sleuth Kit's symbolic links), "other"
  std::string path;    // from the volume's root, '/'-separated
  uint64_t size = 0;   // bytes read (folders: 0)
  uint64_t digest = 0; // of the bytes read (folders: 0)
  std::string bytes;   // the bytes read (folders: none)
  uint64_t id = 0;     // The Sleuth Kit's items: the catalog node ID; 0 otherwise
};

// An item with the bytes a reader read (size and digest follow from them).
ReadableItem MakeReadableItem(std::string reader, std::string kind, std::string path, std::string bytes = {});

struct ReadableView {
  std::vector<ReadableItem> items;
  std::vector<std::string> notes;  // what a reader could not do at all ("fls: exit 1 ...")
};

// Both readers' views of the image; scratch is an empty folder the extraction may fill (it is
// emptied again before the call returns).
ReadableView ReadVolumeView(const std::string& image, const std::string& scratch);

// One entry of 7-Zip's listing of a volume (7z l -slt), in the order 7-Zip lists them.
struct SevenZipEntry {
  std::string path;
  bool folder = false;
};

// Where 7-Zip puts the volume's root. Normally everything lies in a folder named after the
// volume, listed first with the root's own items right after it. When the root's record is
// damaged, 7-Zip lists the root's items at the top level, with or without an empty folder
// for the volume first. Items it cannot place in their folder (their folder's record is gone)
// also come at the top level.
struct SevenZipLayout {
  bool volumeFolder = false;  // the first listed item is the folder named after the volume
  std::string first;          // the first listed item's path
  bool skipFirst = false;     // the first listed item is the volume's own item, no item of it
};
SevenZipLayout DetectSevenZipLayout(const std::vector<SevenZipEntry>& listing);
// The path from the volume's root of an item 7-Zip extracted at `path`, or nothing for one that
// is no item of the volume or whose folder 7-Zip does not know.
std::optional<std::string> SevenZipRootPath(const SevenZipLayout& layout, const std::string& path);

// Every item of `before` must be in `after` as the same reader reads it: at its own path with
// its kind and bytes, or moved by the rescue rules beneath one of the rescue folders (by name
// anywhere below one, or, for a file whose name was made up, by its bytes); under a folder of
// `damagedFolders` its bytes may differ. Paths are compared under canonical decomposition: a
// name read composed on the damaged volume and decomposed after the rebuild is the same name.
// The volume's private folders (what hard links point at) and The Sleuth Kit's special files
// ("$...") are left out: they come back through the links and are the rebuild's own. Bytes
// that differ from `before` but are those the same reader read at that path on the undamaged
// volume (`original`, when given) were restored, which is no problem, in place or moved: a
// damaged link that read empty reads its file again. A file the rebuild cut short (at a damaged
// extent) is no loss either when what it reads is the undamaged file's first bytes and at least
// as many of them as the damaged volume read correctly; the damaged volume may have read fewer
// bytes, or wrong ones after the right ones. Likewise an item whose name the damage made may
// come back under the name it had there, and a file whose damaged name the rebuild repaired
// may come back in its folder under the repaired name, with its bytes. An attribute 7-Zip read
// empty on the damaged volume (its record too damaged to read) may come back with its value
// as the disk still holds it, damaged bytes and all, when the rebuild reported an attribute
// repaired for its file or folder (`attributeRepairs`: those IDs as The Sleuth Kit reads them
// after the rebuild) and the undamaged volume holds for that file or folder a value of the
// same size that differs from it in at most kDamagedValueBytes bytes: what was lost was
// nothing, what comes back is no other item's value nor made up, and the user is told. The
// problems, one a line.
constexpr size_t kDamagedValueBytes = 8;
std::vector<std::string> CompareReadable(const ReadableView& before, const ReadableView& after,
                                         const std::vector<std::string>& rescueFolders,
                                         const std::vector<std::string>& damagedFolders,
                                         const ReadableView* original = nullptr,
                                         const std::set<uint64_t>* attributeRepairs = nullptr);

// Whether 7-Zip (7z) is installed.
bool Have7Zip();

}  // namespace bwtest
