// FilePath: the component rules, the working-folder lock and the calls made by bare name.
#include "FilePath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "DirectoryIterator.h"
#include "FileProbes.h"
#include "FileUtils.h"
#include "ItemProbes.h"
#include "WorkingFolder.h"
#include "host/AttributeLists.h"

namespace {

constexpr size_t kWorkingFolderBuffer = 10240;
constexpr size_t kEnteredRunBytes = 2048;
constexpr uint32_t kAliasFileType = 0x66647270;  // 'fdrp'

// The working-folder lock: not recursive; the held flag and owner tell who may release it.
struct WorkingFolderLock {
  // Stays locked from a successful locking changeWorkingDirectory until unlockWorkingDirectory, so
  // it outlives the call that took it. The same thread must not ask for it again in between,
  // because a std::mutex cannot be taken twice by one thread.
  std::mutex lock;
  std::mutex guard;  // over held and owner
  bool held = false;
  std::thread::id owner;
};

WorkingFolderLock& TheLock() {
  static WorkingFolderLock state;
  return state;
}

// The main mutex comes first and the guard second: held and owner are written once the lock is
// really ours, so a thread still waiting never appears as the owner.
void TakeLock() {
  WorkingFolderLock& s = TheLock();
  s.lock.lock();
  std::lock_guard<std::mutex> hold(s.guard);
  s.held = true;
  s.owner = std::this_thread::get_id();
}

void SetError(int* error, int value) {
  if (error) *error = value;
}

bool EnterLast(const std::string& last, int* error);

// The thread's trails of entered folders (see FilePath::FolderTrail): a few, so that a copy
// going down a source and a destination side by side keeps both.
constexpr size_t kTrails = 4;

struct Trail {
  // One entry per folder level, in step with ids. While folder is open, ids holds one entry more
  // than names, because ids[0] belongs to "/". For /a/b, names is {a, b} and ids describes /, /a
  // and /a/b.
  std::vector<std::string> names;  // below "/"
  std::vector<std::pair<dev_t, ino_t>> ids;  // ids[i]: the folder after names[0..i)
  Descriptor folder;  // the folder after all of names
  uint64_t lastUse = 0;
  void clear() {
    names.clear();
    ids.clear();
    folder.Close();
  }
};

struct Trails {
  // Number of live FolderTrail objects on this thread. EnterPath uses the trails only while it is
  // above 0, and the kept descriptors are closed when it falls back to 0.
  int holders = 0;
  // A per-thread counter rather than a time: each use of a trail stamps it with the next value, so
  // the smallest lastUse marks the trail left alone longest.
  uint64_t uses = 0;
  Trail trails[kTrails];
};

thread_local Trails tTrails;

// Returns 0 or an errno value. O_PATH gives a descriptor good for openat, fstat and fchdir without
// needing read permission on the folder itself, so folders that may be searched but not listed
// still work.
int OpenTrailFolder(int parent, const char* name, Descriptor* folder, std::pair<dev_t, ino_t>* id) {
  // Links are followed, as chdir follows them; search permission is checked on the way down
  // and by fchdir at the end, as chdir checks it.
  int fd = openat(parent, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  *folder = Descriptor(fd);
  // Device and inode together identify the folder; the way back up compares them to notice that
  // ".." leads somewhere other than the way down did.
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno;
  *id = {st.st_dev, st.st_ino};
  return 0;
}

size_t SharedStart(const Trail& t, const std::vector<const std::string*>& wanted) {
  size_t common = 0;
  while (common < t.names.size() && common < wanted.size() && t.names[common] == *wanted[common]) ++common;
  return common;
}

// Enters the folders of parts[0..count) (parts[0] is "/") along the nearest trail. False when
// no trail can serve the path (it is then entered from "/" as usual); else *status tells.
bool EnterAlongTrail(const std::vector<std::string>& parts, size_t count, int* status) {
  std::vector<const std::string*> wanted;
  for (size_t i = 1; i < count; ++i) {
    if (parts[i].empty()) continue;
    // A trail relies on one name being one level down. "." and ".." break that, and so does a
    // component holding a slash, which addPathComponent would accept, so such paths are left to
    // the run-by-run entry in EnterPath.
    if (parts[i] == "." || parts[i] == ".." || parts[i].find('/') != std::string::npos) return false;
    wanted.push_back(&parts[i]);
  }
  // The trail that needs the fewest steps; one that would cost more than starting from "/"
  // gives way, the one least used lately first.
  Trail* chosen = nullptr;
  // Starting at one more than the cost from "/" means a trail is chosen only if it costs no more
  // than a fresh start. With a trail at /a/b/c/d and /a/b/x/y wanted, two steps up and two down
  // make 4, equal to 4 from "/", so it is kept. With a trail at /a/b/c and /a/x wanted, 2 + 1 = 3
  // exceeds 2, and it is passed over.
  size_t best = wanted.size() + 1;
  for (Trail& candidate : tTrails.trails) {
    if (!candidate.folder.IsOpen()) continue;
    const size_t common = SharedStart(candidate, wanted);
    const size_t steps = (candidate.names.size() - common) + (wanted.size() - common);
    if (steps < best) {
      best = steps;
      chosen = &candidate;
    }
  }
  if (!chosen || best > wanted.size()) {
    chosen = &tTrails.trails[0];
    for (Trail& candidate : tTrails.trails)
      if (!candidate.folder.IsOpen() || candidate.lastUse < chosen->lastUse) chosen = &candidate;
    chosen->clear();
  }
  Trail& t = *chosen;
  t.lastUse = ++tTrails.uses;
  if (t.folder.IsOpen()) {
    // A folder removed since it was kept is not entered: the trail starts again.
    struct stat st {};
    // The open descriptor keeps a deleted folder alive, so fstat still succeeds on it; a link
    // count of 0 is what shows the deletion.
    if (fstat(t.folder.Get(), &st) != 0 || st.st_nlink == 0) t.clear();
  }
  // Computed again here because the checks above may have emptied the trail, in which case nothing
  // is shared.
  const size_t common = SharedStart(t, wanted);
  // Up to the last folder both paths share, each step checked against the way down.
  while (t.folder.IsOpen() && t.names.size() > common) {
    Descriptor up;
    std::pair<dev_t, ino_t> id;
    // The parent of the current folder is ids[names.size() - 1]: with names {a, b} that is ids[1],
    // the identity of /a. A mismatch arises when the folder was moved, or was entered through a
    // symbolic link, whose target's ".." is not the folder holding the link. The trail is then
    // dropped and rebuilt from "/".
    if (OpenTrailFolder(t.folder.Get(), "..", &up, &id) != 0 || id != t.ids[t.names.size() - 1]) {
      t.clear();
      break;
    }
    t.folder = std::move(up);
    // Names and ids shrink together, after the descriptor has moved up, so the three keep
    // describing the same folder.
    t.names.pop_back();
    t.ids.pop_back();
  }
  // Reached with a fresh slot or after a trail was dropped on the way. The leftovers are cleared
  // so that the identity of "/" lands at ids[0].
  if (!t.folder.IsOpen()) {
    t.clear();
    std::pair<dev_t, ino_t> id;
    if (OpenTrailFolder(AT_FDCWD, "/", &t.folder, &id) != 0) {
      t.clear();
      return false;
    }
    t.ids.push_back(id);
  }
  // The trail is extended only after a step has succeeded. If a folder cannot be opened, the trail
  // remains valid at the last folder reached, and the working folder has not moved yet, since
  // fchdir comes last.
  for (size_t i = t.names.size(); i < wanted.size(); ++i) {
    Descriptor down;
    std::pair<dev_t, ino_t> id;
    int s = OpenTrailFolder(t.folder.Get(), wanted[i]->c_str(), &down, &id);
    if (s != 0) {
      *status = s;
      // True with a failing status means the trail could serve the path but a folder on it could
      // not be opened; the caller reports that errno instead of trying again from "/".
      return true;
    }
    t.folder = std::move(down);
    t.names.push_back(*wanted[i]);
    t.ids.push_back(id);
  }
  *status = fchdir(t.folder.Get()) == 0 ? 0 : errno;
  return true;
}

// Enters the path as changeWorkingDirectory describes; the caller holds the lock.
bool EnterPath(const FilePath& given, int* error) {
  // Copied only when a trailing separator has to go: a deep path is long to copy.
  const auto& givenParts = given.pathComponents();
  std::optional<FilePath> trimmed;
  if (givenParts.size() >= 2 && (givenParts.back().empty() || givenParts.back() == given.pathSeparator())) {
    trimmed = given;
    trimmed->removeTrailingPathSeparator();
  }
  const auto& parts = trimmed ? trimmed->pathComponents() : givenParts;
  // This is where the parent of a one-name relative path ends up: removeLastPathComponent leaves
  // it without components, and the answer is EINVAL.
  if (parts.empty()) {
    SetError(error, EINVAL);
    return false;
  }
  int trailStatus = 0;
  // Only absolute paths qualify, because a trail's names are counted from "/". The last component
  // is held back in both ways of entering, since it may be a file, and EnterLast decides that.
  if (tTrails.holders > 0 && parts.size() >= 2 && parts[0] == "/" &&
      EnterAlongTrail(parts, parts.size() - 1, &trailStatus)) {
    if (trailStatus != 0) {
      SetError(error, trailStatus);
      return false;
    }
    return EnterLast(parts.back(), error);
  }
  // The folders on the way are entered a run of components at a time, each run well below
  // PATH_MAX, so that a deep path costs few calls and any depth still works.
  std::string run;
  // Clears the run whatever the outcome. Once a run has been entered, the next one is relative to
  // it, so the text passed to EnterFolder stays short however deep the path is.
  auto enterRun = [&]() {
    if (run.empty()) return 0;
    int status = EnterFolder(run.c_str());
    run.clear();
    return status;
  };
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    int status = 0;
    // The added 1 is the separator to be put in between. With 2040 bytes gathered and a 20-byte
    // name, 2040 + 1 + 20 = 2061 passes 2048, so the run is entered first and the name begins the
    // next one.
    if (!run.empty() && run.size() + 1 + parts[i].size() > kEnteredRunBytes) status = enterRun();
    if (status == 0) {
      // A run that begins with the root already ends in "/", so no second separator is added.
      if (!run.empty() && run.back() != '/') run += '/';
      run += parts[i];
      // Applies to a single name longer than the limit, which cannot share a run and is entered by
      // itself at once.
      if (run.size() > kEnteredRunBytes) status = enterRun();
    }
    if (status != 0) {
      SetError(error, status);
      return false;
    }
  }
  // Enters what is left of the last run; for a path of one component the run is empty and this
  // does nothing.
  if (int status = enterRun(); status != 0) {
    SetError(error, status);
    return false;
  }
  return EnterLast(parts.back(), error);
}

// The last component of an entered path, from the folder that holds it.
bool EnterLast(const std::string& last, int* error) {
  if (last.empty()) return true;
  if (last == "/") {
    int status = EnterFolder("/");
    if (status != 0) SetError(error, status);
    return status == 0;
  }
  // The kind of the last component, links followed (stat: the cheapest look that tells it).
  ItemIdentity identity;
  int status = ReadItemIdentity(last.c_str(), true, &identity);
  if (status != 0) {
    SetError(error, status);
    return false;
  }
  if (identity.isFolder) {
    status = EnterFolder(last.c_str());
    if (status != 0) SetError(error, status);
    return status == 0;
  }
  // A regular file counts as success with no further move: its folder is already the working
  // folder. Anything else, such as a socket or a pipe, gives false with *error untouched, which is
  // why callers replace a zero error with ENOTDIR.
  return identity.isRegular;
}

// The relative call: keep the working folder, enter the item's folder under the lock, call
// with the bare name, come back and release the lock. The call's status, or the failure of
// keeping or entering.
template <class Call>
int Relative(const FilePath& item, Call call) {
  Descriptor saved;
  int status = KeepWorkingFolder(&saved);
  if (status != 0) return status;
  int error = 0;
  // On failure the lock has already been released by changeWorkingDirectory, so there is no unlock
  // here. ENOTDIR stands in when the path was refused without an error number.
  if (!FilePath::changeWorkingDirectory(item.parent(), true, &error)) return error ? error : ENOTDIR;
  // Both halves skip a trailing separator in the same way: for /a/b/ the parent is /a and the name
  // is b.
  const std::string name = item.lastPathComponent();
  status = call(name.c_str());
  // Going back happens while the lock is still held; after the unlock another thread may already
  // have entered a folder of its own.
  ReturnToFolder(saved);
  FilePath::unlockWorkingDirectory();
  return status;
}

// Gives an empty string when the time cannot be converted, or when the text does not fit the
// buffer, since strftime then returns 0.
std::string DateText(time_t seconds) {
  tm local{};
  if (!localtime_r(&seconds, &local)) return {};
  char buffer[256] = {};
  size_t n = strftime(buffer, sizeof buffer, "%a %b %d, %G %l:%M %p", &local);
  return std::string(buffer, n);
}

}  // namespace

FilePath::FilePath(const std::string& text, const std::string& separator) {
  // An empty separator has to be replaced: find would match it at the same place again and again,
  // and the loop below would not end.
  mSeparator = separator.empty() ? "/" : separator;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(mSeparator, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + mSeparator.size();
  }
  // Only a doubled separator at the start folds into the root: "a//b" keeps its empty part.
  if (parts[0].empty()) {
    parts[0] = "/";
    if (parts.size() >= 2 && parts[1].empty()) parts.erase(parts.begin() + 1);
  }
  mComponents = std::move(parts);
}

// Takes the components as given, without the constructor's folding: a leading empty part is not
// turned into "/", so an absolute path must be passed with "/" first.
FilePath FilePath::WithComponents(const std::vector<std::string>& components, const std::string& separator) {
  FilePath p;
  p.mComponents = components;
  p.mSeparator = separator.empty() ? "/" : separator;
  return p;
}

FilePath FilePath::WithParent(const FilePath& parent, const std::string& name) {
  FilePath p = parent;
  // The copy brings the parent's flags along, and they do not describe the new item.
  p.flags = 0;
  p.addPathComponent(name);
  return p;
}

std::optional<FilePath> FilePath::currentWorkingDirectoryFilePath(int* error) {
  std::string text;
  int status = WorkingFolderPath(kWorkingFolderBuffer, &text);
  if (status != 0) {
    SetError(error, status);
    return std::nullopt;
  }
  return FilePath(text);
}

// nullopt means a path without components. {"/", a, ""} gives "/a/": a writes no separator because
// an empty part follows, and the final empty part writes it. An empty part in the middle yields a
// single separator, so {a, "", b} reads "a/b".
std::optional<std::string> FilePath::string() const {
  if (mComponents.empty()) return std::nullopt;
  std::string text;
  const size_t n = mComponents.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& c = mComponents[i];
    if (c.empty()) {
      if (i + 1 == n && n >= 2) {
        text += mSeparator;
        continue;
      }
      if (i + 1 < n && !mComponents[i + 1].empty()) text += mSeparator;
      continue;
    }
    text += c;
    bool last = i + 1 == n;
    if (!last && c != "/" && c != mSeparator && !mComponents[i + 1].empty()) text += mSeparator;
  }
  return text;
}

std::string FilePath::lastPathComponent() const {
  if (mComponents.empty()) return {};
  if (mComponents.back().empty() && mComponents.size() >= 2) return mComponents[mComponents.size() - 2];
  return mComponents.back();
}

// Takes what follows the last dot: "a.tar.gz" gives "gz" and ".profile" gives "profile". A name
// without a dot or ending in one gives an empty string.
std::string FilePath::pathExtension() const {
  std::string last = lastPathComponent();
  size_t dot = last.find_last_of('.');
  if (dot == std::string::npos || dot + 1 == last.size()) return {};
  return last.substr(dot + 1);
}

bool FilePath::hasTrailingPathSeparator() const { return !mComponents.empty() && mComponents.back().empty(); }

// Removes one trailing separator per call. Requiring two components keeps a bare root intact.
bool FilePath::removeTrailingPathSeparator() {
  if (mComponents.size() >= 2 && (mComponents.back().empty() || mComponents.back() == mSeparator)) {
    mComponents.pop_back();
    return true;
  }
  return false;
}

// The root is its own parent and stays. A single relative name leaves no components at all.
void FilePath::removeLastPathComponent() {
  if (mComponents.empty()) return;
  if (mComponents.size() == 1) {
    if (mComponents[0] != mSeparator && mComponents[0] != "/") mComponents.clear();
    return;
  }
  // The empty part of a trailing separator goes first, so that /a/b/ becomes /a and not /a/b. If
  // only the root is left after that, it is kept.
  if (mComponents.back().empty()) mComponents.pop_back();
  if (mComponents.size() == 1 && (mComponents[0] == mSeparator || mComponents[0] == "/")) return;
  mComponents.pop_back();
}

// Replaces a trailing separator rather than adding after it: /a/ plus b is {"/", a, b}. The name
// is not split, so a separator inside it stays part of one component.
void FilePath::addPathComponent(const std::string& name) {
  if (!mComponents.empty() && mComponents.back().empty()) mComponents.pop_back();
  mComponents.push_back(name);
}

void FilePath::addPathComponents(const std::vector<std::string>& names) {
  for (const auto& n : names) addPathComponent(n);
}

FilePath FilePath::parent() const {
  FilePath p = *this;
  p.removeLastPathComponent();
  return p;
}

std::optional<std::string> FilePath::stringByDeletingLastPathComponent() const { return parent().string(); }

std::string FilePath::stringByAppendingPathComponent(const std::string& name) const {
  std::string text = string().value_or("");
  // The length is tested first because the subtraction in compare would wrap around for a text
  // shorter than the separator.
  if (text.size() < mSeparator.size() || text.compare(text.size() - mSeparator.size(), mSeparator.size(), mSeparator) != 0)
    text += mSeparator;
  return text + name;
}

bool FilePath::isAbsolutePath() const { return !mComponents.empty() && mComponents[0] == "/"; }

// Compares the joined texts, not the components: "a//b" equals "a/b", while "/a/" and "/a" differ.
bool FilePath::isEqualToFilePath(const FilePath& other) const { return string() == other.string(); }

std::string FilePath::description() const {
  std::string list = "(";
  for (size_t i = 0; i < mComponents.size(); ++i) list += (i ? ", \"" : "\"") + mComponents[i] + "\"";
  list += ")";
  return "path:" + string().value_or("(null)") + "\ncomponents:" + list + "\nseparator:" + mSeparator;
}

std::optional<FilePath> FilePath::volume() const {
  if (!isAbsolutePath()) return std::nullopt;
  // Dereferencing is allowed here because an absolute path has at least one component, and
  // string() is nullopt only without any.
  auto mount = FileUtils::volumeSubstringOfPath(*string());
  if (!mount) return std::nullopt;
  return FilePath(*mount);
}

std::optional<std::string> FilePath::volumeName() const {
  auto mount = volume();
  if (!mount) return std::nullopt;
  char name[256] = {};
  if (getVolumeName(mount->string()->c_str(), name, sizeof name) != 0) return std::nullopt;
  return std::string(name);
}

bool FilePath::deviceIDAndItemID(uint32_t* device, uint32_t* item, int* error) const {
  if (device) *device = 0;
  if (item) *item = 0;
  if (!isAbsolutePath()) {
    SetError(error, EINVAL);
    return false;
  }
  int status = 0;
  if (!changeWorkingDirectory(parent(), true, &status)) {
    SetError(error, status ? status : ENOTDIR);
    return false;
  }
  ItemIdentity identity;
  // Follows links, so a link yields the numbers of the item it points to; itemID below passes
  // false and yields the link's own.
  status = ReadItemIdentity(lastPathComponent().c_str(), true, &identity);
  unlockWorkingDirectory();
  if (status != 0) {
    SetError(error, status);
    return false;
  }
  if (device) *device = static_cast<uint32_t>(identity.device);
  if (item) *item = static_cast<uint32_t>(identity.inode);
  return true;
}

uint32_t FilePath::itemID() const {
  if (!isAbsolutePath()) return 0;
  int status = 0;
  if (!changeWorkingDirectory(parent(), true, &status)) return 0;
  ItemIdentity identity;
  status = ReadItemIdentity(lastPathComponent().c_str(), false, &identity);
  unlockWorkingDirectory();
  return status == 0 ? static_cast<uint32_t>(identity.inode) : 0;
}

uint32_t FilePath::deviceID() const {
  uint32_t device = 0;
  return deviceIDAndItemID(&device, nullptr, nullptr) ? device : 0;
}

bool FilePath::changeWorkingDirectory(const FilePath& path, int* error) { return EnterPath(path, error); }

// Holders may be nested, as only the count matters. The count is thread-local, so an object has to
// be destroyed on the thread that created it.
FilePath::FolderTrail::FolderTrail() { tTrails.holders += 1; }

FilePath::FolderTrail::~FolderTrail() {
  if (--tTrails.holders != 0) return;
  for (Trail& t : tTrails.trails) t.clear();
}

// With lock set, success leaves the lock held and the caller must call unlockWorkingDirectory;
// failure has already released it. Without it, the lock covers just the change itself.
bool FilePath::changeWorkingDirectory(const FilePath& path, bool lock, int* error) {
  if (lock) {
    TakeLock();
    if (EnterPath(path, error)) return true;
    unlockWorkingDirectory();
    return false;
  }
  // Gives up a lock this thread may still hold from an earlier call; taking the same mutex again
  // below would otherwise block the thread on itself.
  unlockWorkingDirectory();
  std::lock_guard<std::mutex> hold(TheLock().lock);
  return EnterPath(path, error);
}

void FilePath::unlockWorkingDirectory() {
  WorkingFolderLock& s = TheLock();
  {
    std::lock_guard<std::mutex> hold(s.guard);
    // A call from a thread that does not hold the lock does nothing, so an extra unlock cannot
    // release another thread's hold.
    if (!s.held || s.owner != std::this_thread::get_id()) return;
    // The record is cleared before the mutex is released. Done afterwards, it could wipe out the
    // entry of a thread that had just taken the lock.
    s.held = false;
    s.owner = std::thread::id();
  }
  s.lock.unlock();
}

bool FilePath::fileExists(const FilePath& path, int* error) {
  ItemIdentity identity;
  // Follows links, so a link whose target is gone does not exist by this test, and the error says
  // why.
  int status = Relative(path, [&](const char* name) { return ReadItemIdentity(name, true, &identity); });
  if (status != 0) SetError(error, status);
  return status == 0;
}

bool FilePath::isDirectory(const FilePath& path, int* error) {
  ItemIdentity identity;
  // Looks at the item itself: a link to a folder is not a directory here, unlike in
  // changeWorkingDirectory, which enters it.
  int status = Relative(path, [&](const char* name) { return ReadItemIdentity(name, false, &identity); });
  if (status != 0) SetError(error, status);
  return status == 0 && identity.isFolder;
}

bool FilePath::isSymbolicLink(const FilePath& path, int* error) {
  ItemIdentity identity;
  int status = Relative(path, [&](const char* name) { return ReadItemIdentity(name, false, &identity); });
  if (status != 0) SetError(error, status);
  return status == 0 && identity.isLink;
}

bool FilePath::isAlias(const FilePath& path, int* error) {
  bool alias = false;
  int status = Relative(path, [&](const char* name) {
    ItemIdentity identity;
    int s = ReadItemIdentity(name, false, &identity);
    // Folders and links return status 0 with alias still false: a plain no, without an error.
    if (s != 0 || !identity.isRegular) return s;
    uint8_t info[32] = {};
    s = GetFinderInfoAttribute(name, info);
    if (s == 0) {
      uint32_t type = 0;
      memcpy(&type, info, sizeof type);
      alias = type == kAliasFileType;
    }
    return s;
  });
  if (status != 0) SetError(error, status);
  return status == 0 && alias;
}

static bool HasAccess(const FilePath& path, bool followLink, uint32_t bit, int* error) {
  // Root is granted access without a look at the item, so true does not prove that the path
  // exists.
  if (IsEffectiveRoot()) return true;
  uint32_t bits = 0;
  int status = Relative(path, [&](const char* name) { return getUserAccess(name, &bits, followLink); });
  if (status != 0) SetError(error, status);
  return status == 0 && (bits & bit);
}

bool FilePath::hasReadPermission(const FilePath& path, bool followLink, int* error) {
  return HasAccess(path, followLink, 4, error);
}

bool FilePath::hasWritePermission(const FilePath& path, bool followLink, int* error) {
  return HasAccess(path, followLink, 2, error);
}

bool FilePath::sizeOfFileAtFilePath(const FilePath& path, uint64_t* size, int* error) {
  if (size) *size = 0;
  bool folder = false;
  uint64_t total = 0;
  int status = Relative(path, [&](const char* name) {
    ItemIdentity identity;
    int s = ReadItemIdentity(name, false, &identity);
    if (s != 0) return s;
    if (identity.isFolder) {
      folder = true;
      return 0;
    }
    FileSizeAttrs sizes;
    s = getFileSizes(name, &sizes);
    if (s == 0) total = static_cast<uint64_t>(sizes.dataLength) + static_cast<uint64_t>(sizes.resourceLength);
    return s;
  });
  if (status != 0) {
    SetError(error, status);
    return false;
  }
  // A folder gives false with *size at 0 and *error untouched, which sets it apart from a failed
  // read.
  if (folder) return false;
  if (size) *size = total;
  return true;
}

namespace {

// The times are copied out even when the attribute call failed, so callers must test the status
// before using them. Links are not followed and take the file branch.
int ReadTimes(const FilePath& path, timespec* creation, timespec* modification) {
  return Relative(path, [&](const char* name) {
    ItemIdentity identity;
    int s = ReadItemIdentity(name, false, &identity);
    if (s != 0) return s;
    if (identity.isFolder) {
      FullDirectoryAttrs attrs;
      s = getFullDirectoryAttrs(name, &attrs);
      *creation = attrs.creationTime;
      *modification = attrs.modificationTime;
    } else {
      FullFileAttrs attrs;
      s = getFullFileAttrs(name, &attrs);
      *creation = attrs.creationTime;
      *modification = attrs.modificationTime;
    }
    return s;
  });
}

}  // namespace

std::optional<time_t> FilePath::modificationDate(const FilePath& path) {
  timespec creation{}, modification{};
  if (ReadTimes(path, &creation, &modification) != 0) return std::nullopt;
  return modification.tv_sec;
}

bool FilePath::dateStringsForFilePath(const FilePath& path, std::string* creation, std::string* modification,
                                      int* error) {
  timespec created{}, modified{};
  int status = ReadTimes(path, &created, &modified);
  if (status != 0) {
    SetError(error, status);
    return false;
  }
  if (creation) *creation = DateText(created.tv_sec);
  if (modification) *modification = DateText(modified.tv_sec);
  return true;
}

std::optional<std::vector<std::string>> FilePath::contentsOfDirectory(const FilePath& path, int* error) {
  // A link to a folder is refused here, as isDirectory does not follow it.
  if (!isDirectory(path, error)) return std::nullopt;
  Descriptor saved;
  int status = KeepWorkingFolder(&saved);
  if (status != 0) {
    SetError(error, status);
    return std::nullopt;
  }
  if (!changeWorkingDirectory(path, true, error)) return std::nullopt;
  std::vector<std::string> names;
  const bool lowNumbersHidden = HidesLowFileNumbers(path.string().value_or("").c_str());
  FolderStream stream;
  // The folder itself, not its parent, is the working folder now, so "." opens it however long its
  // path is.
  if (stream.Open(".") == 0) {
    FolderEntry entry;
    // A folder of a damaged volume may list without end: the listing stops at a bound.
    for (size_t i = 0; i < (1u << 24) && stream.Next(&entry) == 0; ++i) {
      if (entry.name == "." || entry.name == ".." || entry.name == "Deleted Users") continue;
      if (lowNumbersHidden && entry.inode < 16) continue;
      if (entry.kind != EntryKind::kFolder && entry.kind != EntryKind::kRegular && entry.kind != EntryKind::kLink)
        continue;
      names.push_back(entry.name);
    }
  }
  stream.Close();
  ReturnToFolder(saved);
  unlockWorkingDirectory();
  // A folder with nothing to list also gives nullopt, so the result is never an empty vector, and
  // a missing result alone does not mean an error.
  if (names.empty()) return std::nullopt;
  return names;
}

bool FilePath::unlockItem(const FilePath& path, int* error) {
  int status = Relative(path, [](const char* name) {
    uint32_t flags = 0;
    int s = getFileFlags(name, &flags);
    // An item without lock flags is left unwritten and counts as success. Otherwise only the lock
    // bits are cleared and the other flags are written back as read.
    if (s != 0 || !(flags & kLockFlags)) return s;
    return setFileFlags(name, flags & ~kLockFlags);
  });
  if (status != 0) SetError(error, status);
  return status == 0;
}

bool FilePath::lockItem(const FilePath& path, uint32_t lockFlags, int* error) {
  int status = Relative(path, [&](const char* name) {
    uint32_t flags = 0;
    int s = getFileFlags(name, &flags);
    if (s != 0) return s;
    // Adds the caller's bits to the flags already set, so a lock of another kind on the item stays
    // in place.
    return setFileFlags(name, flags | lockFlags);
  });
  if (status != 0) SetError(error, status);
  return status == 0;
}

bool FilePath::checkLock(const FilePath& path, bool* itemLocked, bool* volumeLocked, uint32_t* lockFlags,
                         int* error) {
  if (itemLocked) *itemLocked = false;
  if (volumeLocked) *volumeLocked = false;
  Descriptor saved;
  int status = KeepWorkingFolder(&saved);
  if (status != 0) {
    SetError(error, status);
    return true;
  }
  int entering = 0;
  if (!changeWorkingDirectory(path.parent(), true, &entering)) {
    // The folder cannot be entered: reported as not locked, the failure in the error.
    SetError(error, entering ? entering : ENOTDIR);
    return true;
  }
  const std::string name = path.lastPathComponent();
  bool ok = true;
  // Each question is asked only when its pointer is given; *lockFlags is written only when
  // itemLocked is given too and the item is locked.
  if (itemLocked) {
    uint32_t flags = 0;
    status = getFileFlags(name.c_str(), &flags);
    if (status != 0) {
      SetError(error, status);
      ok = false;
    } else if (flags & kLockFlags) {
      *itemLocked = true;
      if (lockFlags) *lockFlags = flags & kLockFlags;
    }
  }
  // Skipped after a failed flag read, so that the first failure stays in *error.
  if (volumeLocked && ok) {
    char bsdName[128] = {};
    status = bsdNameForPath(name.c_str(), bsdName);
    if (status != 0) {
      SetError(error, status);
      ok = false;
    } else {
      bool writable = true;
      // A failed media query is not an error but falls through to the volume's own state. That
      // branch also finds writable media mounted read-only.
      if (mediaIsWritable(bsdName, &writable) == 0 && !writable) {
        *volumeLocked = true;
      } else {
        VolumeSpace space;
        status = ReadVolumeSpace(name.c_str(), &space);
        if (status != 0) {
          SetError(error, status);
          ok = false;
        } else {
          *volumeLocked = space.readOnly;
        }
      }
    }
  }
  ReturnToFolder(saved);
  unlockWorkingDirectory();
  return ok;
}

namespace {

struct BlockCountContext {
  uint32_t blockSize = 0;
  uint64_t count = 0;
  int32_t error = 0;
};

// Rounds up to whole blocks; blockSize must not be 0. With 4096-byte blocks, 4096 bytes give 8191
// / 4096 = 1 and 4097 give 8192 / 4096 = 2. A zero or negative length takes no block.
uint64_t BlocksFor(int64_t length, uint32_t blockSize) {
  if (length <= 0) return 0;
  return (static_cast<uint64_t>(length) + blockSize - 1) / blockSize;
}

class BlockCounter : public DirectoryIteratorDelegate {
 public:
  bool directoryIterator(const FilePath&, uint64_t, const FullFSItemAttrs& attrs, bool isDir, const char*,
                         void* userInfo, int32_t) override {
    if (isDir) return false;
    auto* context = static_cast<BlockCountContext*>(userInfo);
    // The two lengths are rounded separately, since each occupies blocks of its own: 100 data
    // bytes and 100 resource bytes need 2 blocks, not 1.
    context->count +=
        BlocksFor(attrs.file.dataLength, context->blockSize) + BlocksFor(attrs.file.resourceLength, context->blockSize);
    return false;
  }
};

}  // namespace

bool FilePath::blockCount(uint32_t* count, uint32_t* blockSize, int* error) const {
  uint64_t wide = 0;
  if (count) *count = 0;
  if (!blockCount(&wide, blockSize, error)) return false;
  // Keeps the low 32 bits; a count that may reach 2^32 needs the 64-bit overload.
  if (count) *count = static_cast<uint32_t>(wide);
  return true;
}

bool FilePath::blockCount(uint64_t* count, uint32_t* blockSize, int* error) const {
  if (count) *count = 0;
  uint32_t size = 0;
  if (!FileUtils::volumeBlockInfo(string().value_or(""), &size, nullptr, nullptr, error)) return false;
  // Set before anything is counted, so the block size is filled in even if the count then fails.
  if (blockSize) *blockSize = size;
  BlockCountContext context;
  context.blockSize = size;
  bool folder = false;
  int status = Relative(*this, [&](const char* name) {
    ItemIdentity identity;
    int s = ReadItemIdentity(name, false, &identity);
    if (s != 0 || identity.isFolder) {
      // A folder is only noted here. Its walk starts after Relative has gone back and released the
      // lock, which is not recursive.
      folder = identity.isFolder;
      return s;
    }
    FileSizeAttrs sizes;
    s = getFileSizes(name, &sizes);
    if (s == 0) context.count = BlocksFor(sizes.dataLength, size) + BlocksFor(sizes.resourceLength, size);
    return s;
  });
  if (status == 0 && folder) {
    BlockCounter counter;
    int walkError = 0;
    if (!DirectoryIterator::iterateDirectory(*this, 0, true, true, false, &counter, &context, 0, &walkError))
      status = walkError;
    else if (context.error != 0)
      status = context.error;
  }
  if (status != 0) {
    SetError(error, status);
    return false;
  }
  // Reached only when everything was counted; after a failure the caller sees the 0 set at the
  // start, not a partial sum.
  if (count) *count = context.count;
  return true;
}
