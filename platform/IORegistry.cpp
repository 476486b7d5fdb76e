// Media registry entries from sysfs, libudev and libblkid.
#include "IORegistry.h"

#include <dirent.h>
#include <libudev.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "MediaProbe.h"
#include "RawDevice.h"

namespace {

// A small sysfs attribute: its first line, or empty when it cannot be read.
std::string ReadAttribute(const std::string& path) {
  // The "e" in the mode opens the file close-on-exec, so a program started meanwhile does not
  // inherit the descriptor.
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return {};
  char line[PATH_MAX + 1] = {};
  bool ok = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!ok) return {};
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Writes *value only on success, so callers can preset a default and ignore the result, as
// ForKernelName does for "ro" and "removable".
bool ReadNumberAttribute(const std::string& path, uint64_t* value) {
  std::string text = ReadAttribute(path);
  // strtoull would accept leading blanks and a minus sign, and turn "-1" into a huge number;
  // requiring a digit first rules both out.
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), &end, 10);
  // Overflow (ERANGE) and trailing text both fail, so "512 kB" is refused rather than read as 512.
  if (errno != 0 || (end && *end != '\0')) return false;
  *value = v;
  return true;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The kernel name of the disk that holds the partition whose sysfs folder is dir (a
// partition's folder sits inside its disk's folder); empty when it cannot be resolved.
std::string DiskNameOfPartition(const std::string& dir) {
  char resolved[PATH_MAX] = {};
  // Entries in /sys/class/block are symbolic links, so the link has to be resolved before the
  // disk's folder shows up in the path.
  if (!realpath(dir.c_str(), resolved)) return {};
  std::string path(resolved);
  // Drops the partition's own folder, then takes the last one left: ".../block/loop3/loop3p1"
  // becomes ".../block/loop3", which gives "loop3".
  path = path.substr(0, path.rfind('/'));
  return path.substr(path.rfind('/') + 1);
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

struct MBRTypeName {
  unsigned type;
  const char* name;
};

// The names a partition of these MBR types is published under.
constexpr MBRTypeName kMBRTypeNames[] = {
    {0x01, "DOS_FAT_12"},   {0x04, "DOS_FAT_16"},   {0x06, "DOS_FAT_16"},   {0x07, "Windows_NTFS"},
    {0x0B, "DOS_FAT_32"},   {0x0C, "DOS_FAT_32"},   {0x0E, "DOS_FAT_16"},   {0x82, "Linux_Swap"},
    {0x83, "Linux"},        {0xA5, "FreeBSD"},      {0xA6, "OpenBSD"},      {0xA9, "NetBSD"},
    {0xAB, "Apple_Boot"},   {0xAF, "Apple_HFS"},    {0xEB, "BeOS"},
};

}  // namespace

RegistryValue RegistryValue::String(std::string text) {
  RegistryValue v;
  v.type = RegistryType::String;
  v.string = std::move(text);
  return v;
}

RegistryValue RegistryValue::Data(std::vector<uint8_t> bytes) {
  RegistryValue v;
  v.type = RegistryType::Data;
  v.data = std::move(bytes);
  return v;
}

// The width is only recorded beside the number; a value too large for it is not cut down.
RegistryValue RegistryValue::Number(uint64_t value, uint8_t bytes) {
  RegistryValue v;
  v.type = RegistryType::Number;
  v.number = value;
  v.numberBytes = bytes;
  return v;
}

RegistryValue RegistryValue::Boolean(bool value) {
  RegistryValue v;
  v.type = RegistryType::Boolean;
  v.boolean = value;
  return v;
}

std::string ContentNameForScheme(const std::string& scheme) {
  if (scheme == "gpt") return "GUID_partition_scheme";
  if (scheme == "dos") return "FDisk_partition_scheme";
  if (scheme == "mac") return "Apple_partition_scheme";
  return {};
}

// Falls back to the type text as given when the scheme has no table or the table lacks the type,
// so an unknown MBR type such as "0x05" is published as "0x05".
std::string ContentNameForPartitionType(const std::string& scheme, const std::string& type) {
  if (scheme == "gpt") return Upper(type);
  if (scheme == "dos") {
    char* end = nullptr;
    // Base 16 takes the text with or without "0x": "0x0c" and "c" both give 12, which the table
    // names DOS_FAT_32.
    unsigned long value = strtoul(type.c_str(), &end, 16);
    if (end && *end == '\0' && !type.empty()) {
      for (const auto& entry : kMBRTypeNames)
        if (entry.type == value) return entry.name;
    }
    return type;
  }
  return type;
}

// Takes a snapshot of sysfs: size, flags and partition state are read once here and do not follow
// later changes to the device. Only the content properties wait, until Property asks for them.
RegistryEntryRef RegistryEntry::ForKernelName(const char* name) {
  // The name becomes part of a sysfs path below, so it has to pass this check before anything is
  // read.
  if (CheckKernelDeviceName(name, nullptr) != 0) return nullptr;
  const std::string dir = std::string("/sys/class/block/") + name;
  uint64_t sectors = 0;
  if (!ReadNumberAttribute(dir + "/size", &sectors) || sectors == 0) return nullptr;

  // The constructor is private, which std::make_shared cannot reach, hence the plain new inside a
  // member function.
  std::shared_ptr<RegistryEntry> entry(new RegistryEntry);
  entry->mKernelName = name;
  entry->mIsPartition = Exists(dir + "/partition");

  std::string diskDir = dir;
  if (entry->mIsPartition) {
    entry->mParentName = DiskNameOfPartition(dir);
    if (entry->mParentName.empty()) return nullptr;
    // The queue folder and the removable flag belong to the disk, so for a partition they are read
    // there, while "size" and "ro" come from the partition's own folder.
    diskDir = std::string("/sys/class/block/") + entry->mParentName;
  }
  uint64_t blockSize = 0;
  if (!ReadNumberAttribute(diskDir + "/queue/logical_block_size", &blockSize)) blockSize = 0;
  // These zeros are the defaults when an attribute cannot be read: the entry then counts as
  // writable and not removable.
  uint64_t readOnly = 0, removable = 0, partitionNumber = 0;
  ReadNumberAttribute(dir + "/ro", &readOnly);
  ReadNumberAttribute(diskDir + "/removable", &removable);

  bool hasPartitions = false;
  if (!entry->mIsPartition) {
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // Only a partition's folder holds a file called "partition", which tells it from other
        // subfolders of the disk such as "queue". One match is enough to settle "Leaf".
        if (Exists(dir + "/" + e->d_name + "/partition")) {
          hasPartitions = true;
          break;
        }
      }
      closedir(d);
    }
  }

  auto& p = entry->mProperties;
  p["BSD Name"] = RegistryValue::String(name);
  // The factor stays 512 even on a disk with 4096-byte logical blocks: a size of 2048 is always
  // 1048576 bytes.
  p["Size"] = RegistryValue::Number(sectors * 512, 8);  // sysfs counts 512-byte units
  if (blockSize != 0) p["Preferred Block Size"] = RegistryValue::Number(blockSize, 8);
  p["Whole"] = RegistryValue::Boolean(!entry->mIsPartition);
  p["Leaf"] = RegistryValue::Boolean(entry->mIsPartition || !hasPartitions);
  p["Writable"] = RegistryValue::Boolean(readOnly == 0);
  p["Removable"] = RegistryValue::Boolean(removable != 0);
  if (entry->mIsPartition && ReadNumberAttribute(dir + "/partition", &partitionNumber))
    p["Partition ID"] = RegistryValue::Number(partitionNumber, 4);
  if (!entry->mIsPartition) {
    std::string backing = ReadAttribute(dir + "/loop/backing_file");
    // The path is stored as raw bytes without a terminating zero, so readers must go by the length
    // of the data.
    if (!backing.empty()) p["image-path"] = RegistryValue::Data({backing.begin(), backing.end()});
  }
  return entry;
}

void RegistryEntry::ProbeContent() const {
  // The flag is set before the probe runs, so a failed probe is not repeated for this entry; a
  // fresh attempt needs a new entry from ForKernelName. Filling the map just once also keeps
  // pointers handed out by Property valid.
  if (mProbed) return;
  mProbed = true;
  MediaProbeResult probe;
  // A failed probe is reset to empty fields, which makes "Content" an empty string instead of
  // leaving it out.
  if (ProbeMediaPreferringDatabase(mKernelName.c_str(), &probe) != 0) probe = {};
  std::string content;
  if (mIsPartition) {
    content = ContentNameForPartitionType(probe.partitionEntryScheme, probe.partitionType);
    mProbedProperties["Content Hint"] = RegistryValue::String(content);
    // Unlike the content keys, "UUID" is left out when there is none, so Property returns null for
    // it and not an empty value.
    if (!probe.partitionUUID.empty())
      mProbedProperties["UUID"] = RegistryValue::String(Upper(probe.partitionUUID));
  } else {
    content = ContentNameForScheme(probe.partitionScheme);
  }
  mProbedProperties["Content"] = RegistryValue::String(content);
}

// The pointer returned for a stored property points into the entry's own maps, so the caller must
// hold its reference to the entry for as long as it uses the value.
const RegistryValue* RegistryEntry::Property(const std::string& key) const {
  auto it = mProperties.find(key);
  if (it != mProperties.end()) return &it->second;
  // A whole disk has an empty content hint and no partition UUID: only its partition scheme
  // ("Content") needs the medium read.
  if (!mIsPartition && (key == "Content Hint" || key == "UUID")) {
    // Static because its address is returned and must outlive the call.
    static const RegistryValue kEmpty = RegistryValue::String("");
    return key == "UUID" ? nullptr : &kEmpty;
  }
  if (key == "Content Hint" || key == "Content" || key == "UUID") {
    ProbeContent();
    auto probed = mProbedProperties.find(key);
    if (probed != mProbedProperties.end()) return &probed->second;
  }
  return nullptr;
}

RegistryEntryRef RegistryEntry::Parent() const {
  if (mParentName.empty()) return nullptr;
  // Builds a new entry on each call, so two calls give different objects, and the result is null
  // if the disk can no longer be read.
  return ForKernelName(mParentName.c_str());
}

int CopyMediaEntries(std::vector<RegistryEntryRef>* entries) {
  if (!entries) return EINVAL;
  entries->clear();
  udev* context = udev_new();
  if (!context) return 3;
  udev_enumerate* enumerate = udev_enumerate_new(context);
  int status = 0;
  if (!enumerate || udev_enumerate_add_match_subsystem(enumerate, "block") < 0 ||
      udev_enumerate_scan_devices(enumerate) < 0) {
    status = 3;
  } else {
    udev_list_entry* item = nullptr;
    // The list and its strings belong to the enumerator, so it is released only after the loop;
    // each entry keeps its own copy of the name.
    udev_list_entry_foreach(item, udev_enumerate_get_list_entry(enumerate)) {
      const char* syspath = udev_list_entry_get_name(item);
      if (!syspath) continue;
      const char* slash = strrchr(syspath, '/');
      const char* name = slash ? slash + 1 : syspath;
      // Devices without a medium, such as an unattached loop device of size 0, give null here and
      // are skipped without failing the whole listing.
      if (RegistryEntryRef entry = RegistryEntry::ForKernelName(name)) entries->push_back(entry);
    }
  }
  if (enumerate) udev_enumerate_unref(enumerate);
  udev_unref(context);
  return status;
}

// Both outputs stay untouched when EINVAL is returned. A disk folder that cannot be opened is not
// an error: the list is then empty and the result 0.
int WholeDiskAndPartitions(const char* name, std::string* wholeDisk, std::vector<std::string>* partitions) {
  if (!wholeDisk || !partitions) return EINVAL;
  if (CheckKernelDeviceName(name, nullptr) != 0) return EINVAL;
  std::string dir = std::string("/sys/class/block/") + name;
  std::string disk = name;
  if (Exists(dir + "/partition")) {
    disk = DiskNameOfPartition(dir);
    if (disk.empty()) return EINVAL;
  }
  partitions->clear();
  std::string diskDir = std::string("/sys/class/block/") + disk;
  if (DIR* d = opendir(diskDir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (Exists(diskDir + "/" + e->d_name + "/partition")) partitions->push_back(e->d_name);
    }
    closedir(d);
  }
  // In partition order: "loop3p2" before "loop3p10".
  std::sort(partitions->begin(), partitions->end(), [](const std::string& a, const std::string& b) {
    // The names share the disk's name as prefix, so a shorter one has the lower number; plain text
    // order would put "loop3p10" before "loop3p2".
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  *wholeDisk = disk;
  return 0;
}
