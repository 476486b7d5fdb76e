// The pane's listing, naming and routing rules.
#include "BrowserPaneRules.h"

#include <QCollator>
#include <QCoreApplication>
#include <QLocale>
#include <algorithm>

#include "BrowserTexts.h"
#include "DirectoryIterator.h"
#include "FileUtils.h"
#include "common/FoundationAdditions.h"

namespace BrowserPaneRules {

namespace {

// Decides what a pane shows from names, sizes and paths alone, and keeps no state between calls.
// Names stay raw bytes through listing and sorting, so they still match the disk; NameText and
// DisplayName turn them into text only for showing. The path rules work on whole components or
// hand the volume work to FileUtils.
QString Text(const char* key) { return QCoreApplication::translate(BrowserTexts::kContext, key); }

// Avoids a doubled separator: "/" and "bin" give "/bin", "/mnt" and "bin" give "/mnt/bin".
std::string Joined(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

std::vector<std::string> ListedNames(const std::string& folder, const std::vector<std::string>& names,
                                     bool showHidden) {
  std::vector<std::string> listed;
  listed.reserve(names.size());
  for (const auto& name : names) {
    // The cheap tests stand first, so with showHidden on no item is looked up on disk.
    if (showHidden || name == "Library" || !FileUtils::isHiddenAtPath(Joined(folder, name))) listed.push_back(name);
  }
  return listed;
}

QString NameText(const std::string& name) { return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())); }

void SortForDisplay(std::vector<std::string>& names) {
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  collator.setNumericMode(false);
  // Each name's collation key is made once (a folder may hold hundreds of thousands); the sort
  // moves indexes.
  std::vector<QCollatorSortKey> keys;
  keys.reserve(names.size());
  // Folded first: the C locale's collation compares code points and would set "Zeta" before
  // "alpha"; in other locales folding only decides nothing the collation had not.
  for (const auto& name : names) keys.push_back(collator.sortKey(NameText(name).toCaseFolded()));
  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    int c = keys[a].compare(keys[b]);
    if (c != 0) return c < 0;
    // Names such as "A" and "a" compare equal as folded text; their bytes then decide, so the
    // order does not depend on how the folder returned them.
    return names[a] < names[b];
  });
  std::vector<std::string> sorted;
  sorted.reserve(names.size());
  // Each index occurs once, so each name is moved out once. The sort must be over by now, as its
  // comparison still reads names.
  for (size_t i : order) sorted.push_back(std::move(names[i]));
  names = std::move(sorted);
}

QString DisplayName(const std::string& name, bool isFolder, bool showExtensions) {
  if (name.empty()) return Text(BrowserTexts::kMissingFile);
  if (showExtensions) return NameText(name);
  const size_t dot = name.find_last_of('.');
  // A leading dot starts a name, not an extension.
  if (dot == std::string::npos || dot == 0) return NameText(name);
  // The attributes are left empty, so the name alone has to tell a package.
  if (isFolder && !DirectoryIterator::IsPackageFolder(name, FullDirectoryAttrs{})) return NameText(name);
  // A dot byte is never part of a longer UTF-8 character, so the cut splits none. "archive.tar.gz"
  // loses only ".gz".
  return NameText(name.substr(0, dot));
}

QString SizeText(uint64_t bytes) {
  if (bytes < 1000) return Text(BrowserTexts::kBytes).arg(QLocale().toString(static_cast<qulonglong>(bytes)));
  return Text(BrowserTexts::kSizeWithBytes)
      .arg(CreateFormattedByteString(bytes), FormattedStringWithUnsignedLongLong(bytes));
}

QString VolumeFigureText(uint64_t bytes) {
  return Text(BrowserTexts::kVolumeFigure).arg(CreateFormattedByteString(bytes, 1), CreateFormattedByteString(bytes, 0));
}

bool UpButtonEnabled(const std::optional<std::string>& folder, const std::optional<std::string>& mountPoint) {
  if (!folder || !mountPoint || mountPoint->empty()) return false;
  std::string mount = *mountPoint;
  while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
  // The length test also guarantees a character after the prefix. For "/mnt/ab" and mount "/mnt/a"
  // the prefix matches, but the next character is "b", not a separator, so the answer is false.
  if (folder->size() <= mount.size() || folder->compare(0, mount.size(), mount) != 0) return false;
  // The mount point "/" is followed by a name; any other by the separator.
  return mount == "/" || (*folder)[mount.size()] == '/';
}

std::optional<std::string> LinkedFolder(const std::optional<std::string>& announcedFolder,
                                        const std::optional<std::string>& otherFolder) {
  if (!announcedFolder || !otherFolder) return std::nullopt;
  return FileUtils::pathByReplacingVolume(*announcedFolder, *otherFolder);
}

RevealPanes RevealTargets(const std::string& itemBSDName, const std::string& leftBSDName,
                          const std::string& rightBSDName) {
  RevealPanes panes;
  // Two empty names are no match: an item of unknown volume must not pair with a pane that has
  // chosen none.
  panes.left = !itemBSDName.empty() && itemBSDName == leftBSDName;
  panes.right = !itemBSDName.empty() && itemBSDName == rightBSDName;
  if (!panes.left && !panes.right) panes.left = true;
  return panes;
}

}  // namespace BrowserPaneRules
