/*
 * Adapts a recovery volume so that it starts and offers the maker's application. One group of
 * steps works on the mounted volume through paths: marker files, icons, owners and modes, the
 * Utilities application's lists, preferences and locks. The other takes a kernel device name,
 * looks up catalog IDs in the volume's B-trees and stores them in the Finder words of both volume
 * headers. The steps share no state in memory and report through their returned status.
 * LockInstalledApplication belongs after any step that adds or removes items in the folders it
 * locks, because an immutable folder refuses such changes.
 */
#include "VolumeCustomisation.h"

#include <fcntl.h>
#include <grp.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "ItemCopy.h"
#include "ItemProbes.h"
#include "OutputLines.h"
#include "PlainFileWrite.h"
#include "StringsFile.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "hfs/HFSFormat.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSKeys.h"
#include "hfs/VolumeSignatures.h"
#include "host/AttributeBlocks.h"
#include "host/RemoveTree.h"
#include "volume/VolumeHeaderLocation.h"
#include "volume/VolumeTrees.h"

namespace {

// These codes share their range with errno values, so a logged 9 or 12 does not by itself tell
// which step failed.
constexpr int32_t kNoPropertyList = 12;
constexpr int32_t kNoEntry = 8;
constexpr int32_t kNoMakerBundle = 35;
constexpr int32_t kWriteFailed = 9;
// Largest file the steps read whole: the recovery system's lists and the maker's icons.
constexpr size_t kMaxReadBytes = 16u << 20;

// Tried in this order; the first application holding the wanted file wins. Each path starts with a
// slash, so the mount point is joined without one.
const char* const kUtilitiesApplications[] = {
    "/System/Installation/CDIS/macOS Utilities.app",
    "/System/Installation/CDIS/OS X Utilities.app",
    "/System/Installation/CDIS/Mac OS X Utilities.app",
};

constexpr char kToolStringsTable[] = "ToolLocalizable";
// The English text doubles as the key, so MakerString can fall back to the key itself and the user
// still sees a readable title.
constexpr char kTitleKey[] = "Zarvex Brindlewick";
constexpr char kDescriptionKey[] = "Run Brindlewick for maintenance, repair or recovery.";

// Relative to the installed application, since SetOwnerAndMode refuses a leading slash. Each
// parent stands before the folders inside it.
const char* const kKextFolders[] = {
    "Contents/PlugIns/BrindlewickPreview.kext",
    "Contents/PlugIns/BrindlewickPreview.kext/Contents",
    "Contents/PlugIns/BrindlewickPreview.kext/Contents/MacOS",
    "Contents/PlugIns/BrindlewickPreview.kext/Contents/Resources",
    "Contents/PlugIns/BrindlewickPreview.kext/Contents/Resources/English.lproj",
    "Contents/PlugIns/BrindlewickPreview.kext/Contents/_CodeSignature",
};
// FixPreviewKextPermissions goes by these two lists and does not walk the kext, so an item added
// to the kext needs its own entry here.
const char* const kKextFiles[] = {
    "Contents/PlugIns/BrindlewickPreview.kext/Contents/Info.plist",
    "Contents/PlugIns/BrindlewickPreview.kext/Contents/MacOS/BrindlewickPreview",
    "Contents/PlugIns/BrindlewickPreview.kext/Contents/Resources/Preview.icns",
    "Contents/PlugIns/BrindlewickPreview.kext/Contents/Resources/English.lproj/InfoPlist.strings",
    "Contents/PlugIns/BrindlewickPreview.kext/Contents/_CodeSignature/CodeDirectory",
    "Contents/PlugIns/BrindlewickPreview.kext/Contents/_CodeSignature/CodeRequirements",
    "Contents/PlugIns/BrindlewickPreview.kext/Contents/_CodeSignature/CodeResources",
    "Contents/PlugIns/BrindlewickPreview.kext/Contents/_CodeSignature/CodeSignature",
};

// Creates an empty file (kept when it is there, never through a link) with the mode.
int MakeMarkerFile(const std::string& path, mode_t mode, bool setMode) {
  // There is no O_TRUNC, so an existing file keeps its contents. O_NONBLOCK keeps the open from
  // waiting when the path is a FIFO without a reader.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return errno;
  // The mode given to open is cut by the umask and ignored for an existing file, so a caller that
  // needs exact bits, such as 0555, gets them through fchmod.
  const int status = setMode && fchmod(fd, mode) != 0 ? errno : 0;
  close(fd);
  return status;
}

// Reads a regular file whole, never through a link. 0, EFBIG past kMaxReadBytes, or errno.
int ReadWholeFile(const std::string& path, std::string* bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st {};
  int status = fstat(fd, &st) != 0 ? errno : 0;
  // Checked on the open descriptor, so the item tested is the item read. A folder or a device ends
  // as EINVAL before any byte is read.
  if (status == 0 && !S_ISREG(st.st_mode)) status = EINVAL;
  bytes->clear();
  char chunk[65536];
  while (status == 0) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) status = errno;
    if (n <= 0) break;
    // Counted while reading instead of taken from fstat, so a file that grows meanwhile still
    // meets the limit. Exactly 16 MiB passes; one byte more sets EFBIG, which ends the loop
    // through its condition. After a failure bytes may hold the part read so far.
    if (bytes->size() + static_cast<size_t>(n) > kMaxReadBytes) status = EFBIG;
    else bytes->append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return status;
}

// Reads the source whole before the target is touched, so an unreadable or oversized source leaves
// the target as it was. Only the bytes are carried over, not the owner, times or attributes.
int CopyPlainFile(const std::string& from, const std::string& to) {
  std::string bytes;
  if (int status = ReadWholeFile(from, &bytes)) return status;
  return ReplaceFileContents(to.c_str(), bytes.data(), bytes.size(), 0644);
}

// The first Utilities application of the volume holding the file (relative to the bundle);
// its full path, or empty with *lastTried set to the last path looked at.
std::string LocateUtilitiesFile(const std::string& mountPoint, const std::string& relative, std::string* lastTried) {
  for (const char* application : kUtilitiesApplications) {
    *lastTried = mountPoint + application + relative;
    struct stat st {};
    // With lstat a symbolic link fails the regular-file test, which agrees with ReadWholeFile
    // refusing to open one.
    if (lstat(lastTried->c_str(), &st) == 0 && S_ISREG(st.st_mode)) return *lastTried;
  }
  return {};
}

// Finds the file in the first Utilities application that has it (logging the last path tried
// when none has it: "Error locating the <kind> file") and reads it whole. 0, ENOENT, 35 without
// the maker bundle, or the read's errno value.
int32_t ReadUtilitiesFile(const std::string& mountPoint, const std::string& relative, const BundleRef& maker,
                          const char* kind, std::string* path, std::string* bytes) {
  std::string lastTried;
  *path = LocateUtilitiesFile(mountPoint, relative, &lastTried);
  if (path->empty()) {
    WriteLogMessage("Error locating the %s file: %d (%s)\n", kind, ENOENT, lastTried.c_str());
    return ENOENT;
  }
  // Tested after the search, so a volume without the file gives ENOENT even when the maker bundle
  // is missing too.
  if (!maker) return kNoMakerBundle;
  return ReadWholeFile(*path, bytes);
}

// The maker's text for key: its translation for language first, then its preferred one.
std::string MakerString(const BundleRef& maker, const char* key, const char* language) {
  // For "de" this reads Contents/Resources/de.lproj/ToolLocalizable.strings straight from the
  // bundle, whatever language the running system prefers. An unreadable table or a missing key is
  // no error; the bundle's own lookup below takes over.
  if (language) {
    std::string table;
    std::map<std::string, std::string> entries;
    const std::string path =
        BundleGetPath(maker) + "/Contents/Resources/" + language + ".lproj/" + kToolStringsTable + ".strings";
    if (ReadWholeFile(path, &table) == 0 && ParseStringsFile(table, &entries)) {
      const auto found = entries.find(key);
      if (found != entries.end()) return found->second;
    }
  }
  std::string value;
  if (!BundleCopyLocalizedString(maker, key, kToolStringsTable, &value)) value = key;
  return value;
}

// Parses a property list (XML or binary), or a text strings table when languageTable is set.
plist_t ParseList(const std::string& bytes, bool languageTable) {
  plist_t root = nullptr;
  if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  // A text table is rebuilt as a dictionary of strings, so the caller edits the same kind of node
  // whichever form the file had.
  if (!root && languageTable) {
    std::map<std::string, std::string> entries;
    if (!ParseStringsFile(bytes, &entries)) return nullptr;
    root = plist_new_dict();
    for (const auto& [key, value] : entries) plist_dict_set_item(root, key.c_str(), plist_new_string(value.c_str()));
  }
  return root;
}

// Owns a parsed list for one scope and frees it whichever status path is taken. Nodes added below
// the root go with it, so they must not be freed separately.
struct PlistHolder {
  explicit PlistHolder(plist_t p) : node(p) {}
  ~PlistHolder() {
    if (node) plist_free(node);
  }
  plist_t node;
};

// Replaces the file's contents by the list in XML or binary form (its mode kept). 0, 9 when
// the list cannot be turned into bytes, or the write's errno value.
int32_t WriteList(plist_t list, const std::string& path, bool binary) {
  // Stays null when libplist cannot convert the list; the file is then left alone and kWriteFailed
  // returned.
  char* bytes = nullptr;
  uint32_t length = 0;
  if (binary) plist_to_bin(list, &bytes, &length);
  else plist_to_xml(list, &bytes, &length);
  const int32_t status = bytes ? ReplaceFileContents(path.c_str(), bytes, length, 0644) : kWriteFailed;
  // libplist has a release call for each form, so the buffer goes back through the one that
  // matches how it was made.
  if (bytes && binary) plist_to_bin_free(bytes);
  else if (bytes) plist_to_xml_free(bytes);
  return status;
}

// Sets a Finder flag of the item. 0 or the code of the failing call.
int SetFinderFlag(const char* path, uint16_t flag) {
  struct stat st {};
  if (lstat(path, &st) != 0) return errno;
  // Everything but a folder counts as a file, links included, since lstat does not follow them.
  const bool isFile = !S_ISDIR(st.st_mode);
  CommonAttributeBlock block;
  if (StatusCode status = GetCommonAttributeBlock(path, &block, isFile)) return status;
  uint16_t flags = 0;
  // The Finder flags sit at byte 8 for files and folders alike, behind type and creator or the
  // window bounds. Reading them first keeps those already set: 0x0001 with the flag 0x0400 gives
  // 0x0401.
  memcpy(&flags, block.finderInfo + 8, sizeof flags);
  flags |= flag;
  memcpy(block.finderInfo + 8, &flags, sizeof flags);
  FinderInfoReply reply;
  reply.length = sizeof reply.finderInfo;
  memcpy(reply.finderInfo, block.finderInfo, sizeof reply.finderInfo);
  return SetFinderInfoAttribute(path, &reply, isFile);
}

// The group the installed items are given: "wheel" where a group has that name, else group 0,
// which is the wheel group of the recovery system and is named "root" here.
gid_t AdministratorGroup() {
  const gid_t group = LookUpGroupID("wheel");
  return group == static_cast<gid_t>(-1) ? 0 : group;
}

// chmod and chown of an item that is not a link (a link in a copied system is never followed).
int SetModeAndOwner(const std::string& path, mode_t mode, gid_t group, bool* modeSet) {
  struct stat st {};
  // This return and the link's leave *modeSet untouched, so a caller that reads it must give it a
  // value beforehand.
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  *modeSet = chmod(path.c_str(), mode) == 0;
  // A true *modeSet beside a nonzero result means that the owner change failed, not the mode;
  // LockInstalledApplication picks its log text by this.
  if (!*modeSet) return errno;
  return lchown(path.c_str(), 0, group) != 0 ? errno : 0;
}

}  // namespace

// Strips three path parts from the executable to reach its bundle:
// "/Apps/X.app/Contents/MacOS/tool" becomes ".../MacOS", then ".../Contents", then "/Apps/X.app".
// A path with too few parts, such as "/a/b/c", ends empty and gives a null bundle, as does a
// failed BundleCreate. Both are logged, and callers have to test the result.
BundleRef GetMakerBundle(const std::string& executablePath) {
  std::string folder = executablePath;
  for (int level = 0; level < 3 && !folder.empty(); ++level) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const size_t slash = folder.rfind('/');
    folder = slash == std::string::npos || slash == 0 ? std::string() : folder.substr(0, slash);
  }
  BundleRef bundle = folder.empty() ? nullptr : BundleCreate(folder);
  if (!bundle) WriteLogMessage("FAILED to get application bundle reference.\n");
  return bundle;
}

// Leaves markers at the volume's root against indexing and event logging. A failure of the first
// marker, the events folder, the creation of no_log or the last marker ends the function with its
// errno value; the steps in between ignore theirs.
int32_t SuppressVolumeMetadata(const std::string& mountPoint) {
  if (int status = MakeMarkerFile(mountPoint + "/.metadata_never_index", 0555, true)) return status;

  const std::string spotlight = mountPoint + "/.Spotlight-V100";
  struct stat st {};
  // An existing index folder gives way to an empty file of the same name, which keeps a folder
  // from being made there again. Without such a folder nothing is created. Both results are
  // dropped, so an index that cannot be removed does not stop the later markers.
  if (lstat(spotlight.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    RemoveTree(spotlight.c_str());
    MakeMarkerFile(spotlight, 0555, true);
  }

  const std::string events = mountPoint + "/.fseventsd";
  if (mkdir(events.c_str(), 0774) != 0 && errno != EEXIST) return errno;
  chmod(events.c_str(), 0774);  // mkdir's mode passes through the umask
  const std::string noLog = events + "/no_log";
  // O_EXCL leaves an existing no_log alone, its mode included, and EEXIST counts as done. Only a
  // file made here gets the fchmod.
  const int fd = open(noLog.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0555);
  if (fd < 0 && errno != EEXIST) return errno;
  if (fd >= 0) {
    fchmod(fd, 0555);
    close(fd);
  }

  return MakeMarkerFile(mountPoint + "/.DocumentRevisionsDisabled", 0644, false);
}

// Each step runs only while status is 0. The custom icon flag is set after .VolumeIcon.icns is in
// place, since the flag alone would announce an icon that is not there. A resource missing from
// the maker bundle gives ENOENT, and steps already done are not undone.
int32_t InstallVolumeIcons(const std::string& mountPoint, const BundleRef& maker) {
  int32_t status = kNoMakerBundle;
  if (maker) {
    WriteProgressLine(flashline::kCopyingIconFile);
    const std::string icon = BundleCopyResourcePath(maker, "VolumeIcon", "icns");
    status = icon.empty() ? ENOENT : CopyPlainFile(icon, mountPoint + "/.VolumeIcon.icns");
    if (status == 0) {
      WriteProgressLine(flashline::kSettingIconFlag);
      status = SetFinderFlag(mountPoint.c_str(), kFinderFlagCustomIcon);
    }
    if (status == 0) {
      WriteProgressLine(flashline::kCopyingOldIcon);
      const std::string nameIcon = BundleCopyResourcePath(maker, "Volume Name Icon");
      status = nameIcon.empty()
                   ? ENOENT
                   : CopyPlainFile(nameIcon, mountPoint + "/System/Library/CoreServices/Volume Name Icon");
    }
  }
  if (status != 0) WriteLogMessage("Icon update failure (%d)\n", status);
  return status;
}

// Walks the group database instead of asking by name, which tells two cases apart: an empty
// database gives 0 and a log line, a database without the name gives (gid_t)-1. A null name
// matches nothing. setgrent and getgrent share one cursor in the process, so no other code may
// walk the groups at the same time.
gid_t LookUpGroupID(const char* name) {
  bool anyGroup = false;
  gid_t found = static_cast<gid_t>(-1);
  setgrent();
  while (struct group* entry = getgrent()) {
    anyGroup = true;
    if (name && entry->gr_name && strcmp(entry->gr_name, name) == 0) {
      found = entry->gr_gid;
      break;
    }
  }
  endgrent();
  if (!anyGroup) {
    WriteLogMessage("Unable to look up variable group IDs.\n");
    return 0;
  }
  return found;
}

// Returns -1 before touching anything when relative could lead out of base. The ".." test is on
// plain text, so a name like "a..b" is refused as well. Trailing slashes of base are dropped:
// "/V/App//" becomes "/V/App", while "/" stays.
int32_t SetOwnerAndMode(const std::string& base, const std::string& relative, gid_t group, uint32_t mode,
                        bool isFolder) {
  if (base.empty() || relative.empty() || relative.front() == '/' || relative.find("..") != std::string::npos)
    return -1;
  std::string folder = base;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return SetItemOwnerAndMode(folder, relative, group, mode, isFolder);
}

// An empty mount point starts status at -1, and both loops skip their entries once status is not
// 0. The first failure therefore stops all further changes and is the code logged, while entries
// handled before it keep their new owner and mode.
int32_t FixPreviewKextPermissions(const std::string& mountPoint) {
  int32_t status = mountPoint.empty() ? -1 : 0;
  const std::string base = mountPoint + kInstalledApplicationPath;
  const gid_t group = AdministratorGroup();
  for (const char* folder : kKextFolders) {
    if (status == 0) status = SetOwnerAndMode(base, folder, group, 0755, true);
  }
  for (const char* file : kKextFiles) {
    if (status == 0) status = SetOwnerAndMode(base, file, group, 0644, false);
  }
  if (status != 0) WriteLogMessage("Permissions update failure (%d)\n", status);
  return status;
}

// Puts the maker's application first among the Utilities buttons and writes the list back as XML.
// A list without a "Buttons" array is left unwritten and counts as success. Earlier entries are
// not looked for, so each call adds one more.
int32_t AddToUtilitiesList(const std::string& mountPoint, const BundleRef& maker) {
  std::string path, bytes;
  int32_t status = ReadUtilitiesFile(mountPoint, "/Contents/Resources/Utilities.plist", maker, "Plist", &path, &bytes);
  if (status == 0) {
    PlistHolder root(ParseList(bytes, false));
    plist_t buttons = root.node && plist_get_node_type(root.node) == PLIST_DICT
                          ? plist_dict_get_item(root.node, "Buttons")
                          : nullptr;
    if (!root.node) {
      status = kNoPropertyList;
    } else if (buttons && plist_get_node_type(buttons) == PLIST_ARRAY) {
      plist_t entry = plist_new_dict();
      if (!entry) {
        status = kNoEntry;
      } else {
        const std::string application = kInstalledApplicationPath;
        plist_dict_set_item(entry, "TitleKey", plist_new_string(MakerString(maker, kTitleKey, nullptr).c_str()));
        plist_dict_set_item(entry, "BundlePath", plist_new_string(application.c_str()));
        plist_dict_set_item(entry, "Path",
                            plist_new_string((application + "/Contents/MacOS/Brindlewick").c_str()));
        plist_dict_set_item(entry, "DescriptionKey",
                            plist_new_string(MakerString(maker, kDescriptionKey, nullptr).c_str()));
        // The array takes over entry here, and the holder of root frees it with the rest.
        plist_array_insert_item(buttons, entry, 0);
        status = WriteList(root.node, path, false);
      }
    }
  }
  if (status != 0) WriteLogMessage("Boot application list update failure (%d)\n", status);
  return status;
}

// Adds the title and description for one language to the Utilities application's table, so that
// the keys used by AddToUtilitiesList can be translated. Keys already present keep their text. The
// table may be text or a property list when read, and is written back in binary form either way.
int32_t AddUtilitiesLocalizedStrings(const std::string& mountPoint, const BundleRef& maker, const char* language) {
  const std::string relative = std::string("/Contents/Resources/") + (language ? language : "") +
                               ".lproj/Localizable.strings";
  std::string path, bytes;
  int32_t status = ReadUtilitiesFile(mountPoint, relative, maker, "BPlist", &path, &bytes);
  if (status == 0) {
    PlistHolder table(ParseList(bytes, true));
    if (!table.node || plist_get_node_type(table.node) != PLIST_DICT) {
      status = kNoPropertyList;
    } else {
      for (const char* key : {kTitleKey, kDescriptionKey}) {
        if (!plist_dict_get_item(table.node, key))
          plist_dict_set_item(table.node, key, plist_new_string(MakerString(maker, key, language).c_str()));
      }
      status = WriteList(table.node, path, true);
    }
  }
  if (status != 0) WriteLogMessage("Boot application binary list update failure (%d)\n", status);
  return status;
}

// The preferences are optional: a missing bundle, a missing resource and a failed copy all return
// 0. The progress line appears only when there is a file to copy.
int32_t CopyGlobalPreferences(const std::string& mountPoint, const BundleRef& maker) {
  if (!maker) return 0;
  const std::string preferences = BundleCopyResourcePath(maker, "GlobalPreferences", "plist");
  if (preferences.empty()) return 0;
  WriteProgressLine(flashline::kCopyingGlobalPrefs);
  CopyPlainFile(preferences, mountPoint + "/Library/Preferences/.GlobalPreferences.plist");
  return 0;
}

// The Finder flag goes first, while the item can still be changed, and its failure is ignored; the
// result comes from the BSD flags alone. Those are read before they are written so that the ones
// already set survive.
int32_t LockItem(const char* path) {
  SetFinderFlag(path, kFinderFlagNameLocked);
  uint32_t flags = 0;
  if (int status = ReadItemFlags(path, &flags)) return status;
  return WriteItemFlags(path, flags | kBSDFlagUserImmutable);
}

// Returns 0 whatever happens; failures show only in the log. Mode and owner come before LockItem
// because an immutable item refuses both changes. When they fail, the application is left
// unlocked, but the two folders are still handled.
int32_t LockInstalledApplication(const std::string& application, const std::string& applications,
                                 const std::string& utilities) {
  const gid_t group = AdministratorGroup();
  bool modeSet = false;
  int status = SetModeAndOwner(application, 0555, group, &modeSet);
  if (status != 0) {
    WriteLogMessage(modeSet ? "Error %d settings ownership. (D)\n" : "Error %d settings perms. (D)\n", status);
  } else if ((status = LockItem(application.c_str())) != 0) {
    WriteLogMessage("Error %d settings locks. (D)\n", status);
  }
  const std::pair<const std::string*, const char*> folders[] = {{&applications, "1"}, {&utilities, "U"}};
  for (const auto& [folder, mark] : folders) {
    // The result is dropped, so a folder whose mode or owner could not be set is locked all the
    // same. The log mark, "1" or "U", tells which folder failed to lock.
    SetModeAndOwner(*folder, 0555, group, &modeSet);
    if ((status = LockItem(folder->c_str())) != 0) WriteLogMessage("Error %d settings locks. (%s)\n", status, mark);
  }
  return 0;
}

namespace {

// The catalog ID of the item named name (ASCII) in the folder parent, and whether it is a
// folder. 0, the B-tree's status, or 20 for a record that is neither a folder's nor a file's.
StatusCode LookUpCatalogChild(VolumeTrees& trees, uint32_t parent, const char* name, uint32_t* id, bool* isFolder) {
  const size_t length = strlen(name);
  if (length > hfskey::kMaxHFSPlusNameLength) return kParamErr;
  // Names are stored as 16-bit units, hence two bytes for each character. The length check above
  // keeps the loop below inside this array.
  alignas(4) uint8_t key[hfskey::kPlusCatName + 2 * hfskey::kMaxHFSPlusNameLength] = {};
  // The key length leaves out its own field and grows with the name: "System" adds 2 x 6 = 12
  // bytes to the length for an empty name.
  StoreU16(key + hfskey::kPlusCatKeyLength, uint16_t(hfskey::kPlusCatKeyMinLength + 2 * length));
  StoreU32(key + hfskey::kPlusCatParentID, parent);
  StoreU16(key + hfskey::kPlusCatNameLength, uint16_t(length));
  // An ASCII character has the same value as a UTF-16 unit, so widening is enough; a name with
  // other characters would need a real conversion.
  for (size_t i = 0; i < length; ++i) StoreU16(key + hfskey::kPlusCatName + 2 * i, uint8_t(name[i]));
  alignas(4) uint8_t record[hfspluscat::kFileRecordSize] = {};
  uint16_t size = 0;
  StatusCode status = trees.Catalog()->SearchRecord(key, 0, nullptr, record, sizeof record, &size, nullptr, nullptr);
  if (status != kNoErr) return status;
  const int16_t type = static_cast<int16_t>(LoadU16(record + hfspluscat::kRecordType));
  *isFolder = type == hfspluscat::kFolderRecord;
  // The record must be long enough for its kind before the ID is taken from it. Thread records,
  // which the catalog also holds, fail the type test.
  if (*isFolder ? size < hfspluscat::kFolderRecordSize
                : (type != hfspluscat::kFileRecord || size < hfspluscat::kFileRecordSize))
    return 20;
  *id = LoadU32(record + (*isFolder ? hfspluscat::kFolderID : hfspluscat::kFileID));
  return kNoErr;
}

// Opens the HFS Plus or HFSX volume's trees: 0, 8888 for another kind, or the open's status.
StatusCode OpenPlusTrees(const char* bsdName, VolumeTrees* trees) {
  if (!bsdName) return kParamErr;
  const StatusCode status = trees->Open(bsdName, VolumeKindWanted::HFSPlus);
  return status == kVolumeVersionErr ? kNotHFSPlusVolume : status;
}

}  // namespace

// Gives 20 when "Applications" is a file. *folderID is written only after a successful lookup,
// though a failed close can still turn the result into an error. The lookup's status goes before
// the close's, so the first cause is reported.
int32_t FindApplicationsFolderID(const char* bsdName, uint32_t* folderID) {
  if (!folderID) return kParamErr;
  VolumeTrees trees;
  StatusCode status = OpenPlusTrees(bsdName, &trees);
  if (status != kNoErr) return status;
  bool isFolder = false;
  uint32_t id = 0;
  status = LookUpCatalogChild(trees, hfsid::kRootFolderID, "Applications", &id, &isFolder);
  if (status == kNoErr && !isFolder) status = 20;
  if (status == kNoErr) *folderID = id;
  const StatusCode closed = trees.Close();
  return status != kNoErr ? status : closed;
}

// Makes the Applications folder the one named in finderInfo[2], the window the Finder opens for
// the volume. The header and its two locations are read first, so the signature is known before
// the catalog is searched.
int32_t WriteOpenFolderToApplications(const char* bsdName, uint32_t* folderID) {
  VolumeInfoBlock header{};
  uint64_t primary = 0, alternate = 0;
  StatusCode status = ReadVolumeHeaderAndLocations(bsdName, &header, nullptr, &primary, &alternate);
  if (status != kNoErr) {
    WriteLogMessage("Could not read vol info fo %s - (%d)\n", bsdName ? bsdName : "", status);
    return status;
  }
  const uint16_t signature = VolumeInfoSignature(header);
  if (signature != kSignatureHFSPlus && signature != kSignatureHFSX) {
    WriteLogMessage("Bad volume format for %s, non-HFS+ disk (0x%04X)\n", bsdName, signature);
    // Another format is passed over, not failed: no header is written and *folderID stays as it
    // was.
    return 0;
  }
  uint32_t applications = 0;
  status = FindApplicationsFolderID(bsdName, &applications);
  if (status != kNoErr) {
    WriteLogMessage("Could not get Applications ID. (%d)\n", status);
    return status;
  }
  // Handed out before the writes, so the caller has the ID even when a header write fails.
  if (folderID) *folderID = applications;
  // Only finderInfo[0] is turned to host order by the header read; the other words keep the
  // disk's big-endian order in the block.
  StoreU32(header.bytes + vhdr::kFinderInfo + 2 * sizeof(uint32_t), HostToBE32(applications));
  status = WritePrimaryHeaderFor(primary, bsdName, &header, nullptr);
  // Written only after the primary header succeeded; a failed first write leaves the alternate
  // header with its former contents.
  if (status == kNoErr) status = WriteAlternateHeaderFor(alternate, bsdName, &header, nullptr);
  if (status != kNoErr) WriteLogMessage("Finder window update failue (%d)\n", status);
  return status;
}

// Finds /System/Library/CoreServices and its boot.efi by catalog ID and records both in the volume
// headers, which marks the folder and file to start from. Each step needs status to be kNoErr,
// beginning with the open, so the first failure skips the rest and neither header is touched
// unless the whole path was found.
int32_t BlessRecoveryVolume(const char* bsdName) {
  VolumeTrees trees;
  StatusCode status = OpenPlusTrees(bsdName, &trees);
  uint32_t folder = hfsid::kRootFolderID, bootFile = 0;
  bool isFolder = false;
  for (const char* name : {"System", "Library", "CoreServices"}) {
    // The parent is passed by value, so folder can be both the folder searched and the place for
    // the child's ID. With System as 20, Library as 21 and CoreServices as 22, it goes from the
    // root's ID through 20 and 21 to 22.
    if (status == kNoErr) status = LookUpCatalogChild(trees, folder, name, &folder, &isFolder);
    if (status == kNoErr && !isFolder) status = ENOENT;
  }
  if (status == kNoErr) status = LookUpCatalogChild(trees, folder, "boot.efi", &bootFile, &isFolder);
  if (status == kNoErr && isFolder) status = ENOENT;
  // A missing part of the path is reported like a part of the wrong kind, as ENOENT.
  if (status == kBTRecordNotFoundErr) status = ENOENT;
  // The trees are not open when OpenPlusTrees failed. A failed close counts as well, and then the
  // header is neither read nor written.
  const StatusCode closed = trees.IsOpen() ? trees.Close() : kNoErr;
  if (status == kNoErr) status = closed;

  VolumeInfoBlock header{};
  uint64_t primary = 0, alternate = 0;
  if (status == kNoErr) status = ReadVolumeHeaderAndLocations(bsdName, &header, nullptr, &primary, &alternate);
  if (status == kNoErr) {
    // finderInfo[0] is in host order after the read, finderInfo[1] as on disk.
    StoreU32(header.bytes + vhdr::kFinderInfo, folder);
    StoreU32(header.bytes + vhdr::kFinderInfo + sizeof(uint32_t), HostToBE32(bootFile));
    status = WritePrimaryHeaderFor(primary, bsdName, &header, nullptr);
    if (status == kNoErr) status = WriteAlternateHeaderFor(alternate, bsdName, &header, nullptr);
  }
  if (status != kNoErr) WriteLogMessage("Name graphic update failure (%d)\n", status);
  return status;
}
