// The home-image scan: system volumes from the mount table, the users folder and each user's
// folder read without following links, and the list's wire form.
#include "HomeImageScan.h"

#include <cstdio>

#include "DiskArbitration.h"
#include "FolderItems.h"
#include "RawDevice.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "host/AttributeLists.h"
#include "protocol/ServerProtocol.h"

namespace {

// Bounds of the scan: entries looked at in one users folder, and folder depth inside a bundle.
constexpr size_t kMaxUserFolders = 100000;
constexpr int kMaxBundleDepth = 16;

// The text goes out as a 4-byte length and then its bytes with no terminator, so "anna" takes 8
// bytes and an empty string still takes 4.
void AppendString(MessageBytes* out, const std::string& text) {
  uint8_t length[4];
  StoreU32(length, static_cast<uint32_t>(text.size()));
  out->insert(out->end(), length, length + 4);
  out->insert(out->end(), text.begin(), text.end());
}

}  // namespace

bool IsSystemVolume(const std::string& mountPoint) {
  // An empty mount point would make the path below lead to the root's own CoreServices folder, so
  // it is refused like "/" itself.
  if (mountPoint.empty() || mountPoint == "/") return false;
  FolderItem item;
  return LookUpItemNoLinks(mountPoint + "/System/Library/CoreServices", &item) == 0 &&
         item.kind == FolderItemKind::kFolder;
}

// The list is both output and input: entries already in it are compared by path, so the caller
// passes the same list and counter for each volume. If the users folder can't be read, both stay
// as they were.
void ScanVolumeForHomeImages(const std::string& mountPoint, std::vector<FileVaultImageEntry>* list, int* counter) {
  const std::string usersFolder = mountPoint + "/Users";
  std::vector<FolderItem> users;
  if (ReadFolderItems(usersFolder, &users, kMaxUserFolders) != 0) return;
  char volumeName[1024] = {};
  if (GetVolumeName(mountPoint.c_str(), volumeName, sizeof volumeName) != 0) volumeName[0] = 0;
  for (const auto& user : users) {
    // Only real folders: a link could lead anywhere, root-only places included.
    if (user.kind != FolderItemKind::kFolder || user.name == "Deleted Users" || user.name == "Shared") continue;
    // A leading dot is dropped for the image name only: the folder ".anna" is searched for
    // "anna.sparseimage", while its home path stays "/Users/.anna".
    const std::string userName = user.name[0] == '.' ? user.name.substr(1) : user.name;
    if (userName.empty()) continue;
    const std::string folder = usersFolder + "/" + user.name;
    FileVaultImageEntry entry;
    FolderItem image;
    const int sparse = LookUpItemNoLinks(folder + "/" + userName + ".sparseimage", &image);
    if (sparse == 0 && image.kind == FolderItemKind::kFile) {
      entry.mKind = kSparseImageKind;
      entry.mImageName = userName + ".sparseimage";
      entry.mSize = image.allocatedBytes;
    } else if (sparse == 0) {
      continue;  // a link or something else in the image's place
    } else if (LookUpItemNoLinks(folder + "/" + userName + ".sparsebundle", &image) == 0 &&
               image.kind == FolderItemKind::kFolder) {
      entry.mKind = kSparseBundleKind;
      entry.mImageName = userName + ".sparsebundle";
    } else {
      continue;
    }
    entry.mUserName = userName;
    entry.mHomePath = "/Users/" + user.name;
    // For a bundle this is the time of the bundle folder itself, not of the files within it.
    entry.mModTime = static_cast<uint32_t>(image.modTime);
    entry.mVolumeName = volumeName;
    entry.mImagePath = folder + "/" + entry.mImageName;
    bool listed = false;
    // A mount point that appears twice in the mount table gives the same paths again; the check
    // comes before the bundle is sized, so a repeat costs no second folder walk.
    for (const auto& other : *list) listed = listed || other.mImagePath == entry.mImagePath;
    if (listed) continue;
    if (entry.mKind == kSparseBundleKind) entry.mSize = FolderFileBytes(entry.mImagePath, kMaxBundleDepth);
    char display[152];
    // The number is taken before the counter moves on, and skipped folders use none: two images on
    // the first volume become 0 and 1, and the next volume starts at 2.
    snprintf(display, sizeof display, "File Vault %d", *counter);
    entry.mDisplayName = display;
    ++*counter;
    list->push_back(std::move(entry));
  }
}

int ScanFileVaultImages(std::vector<FileVaultImageEntry>* list) {
  list->clear();
  std::vector<MountTableEntry> mounts;
  if (int error = ReadMountTable(&mounts)) return error;
  int counter = 0;
  for (const auto& m : mounts) {
    // Local: mounted from a kernel block device.
    std::string device;
    if (KernelNameForDevice(m.device, &device) != 0) continue;
    if (!IsSystemVolume(m.target)) continue;
    ScanVolumeForHomeImages(m.target, list, &counter);
  }
  return 0;
}

// After the 4-byte count, each entry has 18 fixed bytes (4 + 4 + 8 + 2) and six strings, without
// padding. The strings carry no tags, so a reader knows them by position alone and their order
// must not change.
MessageBytes SerializeFileVaultImages(const std::vector<FileVaultImageEntry>& list) {
  MessageBytes out;
  if (list.empty()) return out;
  uint8_t bytes[8];
  StoreU32(bytes, static_cast<uint32_t>(list.size()));
  out.insert(out.end(), bytes, bytes + 4);
  for (const auto& e : list) {
    StoreU32(bytes, e.mFlags);
    out.insert(out.end(), bytes, bytes + 4);
    StoreU32(bytes, e.mModTime);
    out.insert(out.end(), bytes, bytes + 4);
    StoreU64(bytes, e.mSize);
    out.insert(out.end(), bytes, bytes + 8);
    StoreU16(bytes, e.mKind);
    out.insert(out.end(), bytes, bytes + 2);
    for (const std::string* text : {&e.mUserName, &e.mImageName, &e.mVolumeName, &e.mHomePath, &e.mImagePath,
                                    &e.mDisplayName})
      AppendString(&out, *text);
  }
  return out;
}

std::optional<MessageBytes> ListFileVaultImagesCommand() {
  std::vector<FileVaultImageEntry> list;
  const int status = ScanFileVaultImages(&list);
  if (status != 0) return EncodeStatus(status);
  // A filled list takes at least 46 bytes (4 + 18 + six lengths of 4), so its size can't be
  // mistaken for that of a 4-byte status.
  if (list.empty()) return std::nullopt;
  return SerializeFileVaultImages(list);
}
