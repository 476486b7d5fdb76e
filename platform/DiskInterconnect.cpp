// How a block device is attached, from sysfs.
#include "DiskInterconnect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "RawDevice.h"

namespace {

// The first line of a small sysfs file, without trailing blanks; false when it cannot be read.
bool ReadLine(const std::string& path, std::string* text) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return false;
  // Two bytes beyond PATH_MAX leave room for the newline and the terminator behind a long
  // backing-file path.
  char line[PATH_MAX + 2] = {};
  const bool ok = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!ok) return false;
  std::string value(line);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ' ||
                            value.back() == '\t'))
    value.pop_back();
  *text = value;
  return true;
}

// Accepts decimal digits only. Nineteen of them always fit in 64 bits, so the loop needs no
// overflow check; on failure *value keeps what it had.
bool ReadNumber(const std::string& path, uint64_t* value) {
  std::string text;
  if (!ReadLine(path, &text) || text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The target of a sysfs link, as written; empty when it is no link.
std::string LinkTarget(const std::string& path) {
  std::vector<char> buffer(PATH_MAX + 1);
  // readlink writes no terminator, so the string is built from the returned length.
  const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  return std::string(buffer.data(), static_cast<size_t>(n));
}

// Matches the prefix only where a component begins: "ata" is found in "/devices/ata1/host0" but
// not in "/data/x".
bool HasComponentPrefix(const std::string& path, const char* prefix) {
  const size_t length = strlen(prefix);
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end - start >= length && path.compare(start, length, prefix) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A plain kernel name: not empty, short, no '/', not "." or "..". Whether the device exists is
// what the sysfs tree answers (it may be a test's own).
bool IsPlainKernelName(const char* name) {
  if (!name || name[0] == '\0') return false;
  const size_t length = strnlen(name, kDeviceNameSize);
  // The name is joined into sysfs paths, where a slash or ".." would lead out of the block class
  // folder.
  if (length >= kDeviceNameSize || strchr(name, '/')) return false;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

}  // namespace

// kept moves on only after a whole character has been checked and fits. With maxBytes 2, "a"
// followed by a two-byte character gives "a", since 1 + 2 exceeds 2. A NUL byte ends the text as
// well.
std::string CutUTF8(const std::string& text, size_t maxBytes) {
  size_t kept = 0;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xC3 means 2 and 0xE2 means 3, while a stray continuation
    // byte such as 0x80 gives 0 and ends the text.
    size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || c == 0 || i + length > text.size()) break;
    bool sound = true;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) sound = false;
    if (!sound || i + length > maxBytes) break;
    i += length;
    kept = i;
  }
  return text.substr(0, kept);
}

// The first match wins, so a path with both a usb and an ata component is "USB". A loop component
// counts only when the path also runs through "/virtual/".
std::string InterconnectForDevicePath(const std::string& devicePath) {
  if (HasComponentPrefix(devicePath, "loop") && devicePath.find("/virtual/") != std::string::npos)
    return "Virtual Interface";
  if (HasComponentPrefix(devicePath, "nvme")) return "NVMe";
  if (HasComponentPrefix(devicePath, "usb")) return "USB";
  if (HasComponentPrefix(devicePath, "sbp") || HasComponentPrefix(devicePath, "fw")) return "FireWire";
  if (HasComponentPrefix(devicePath, "ata")) return "SATA";
  return {};
}

// The facts are reset before the name is checked, so a refused call leaves defaults behind. Once
// the disk is found, an attribute that cannot be read keeps its default and is no error.
int ReadDiskHardwareFacts(const char* kernelName, DiskHardwareFacts* facts, const std::string& sysRoot) {
  if (!facts) return EINVAL;
  *facts = DiskHardwareFacts{};
  if (!IsPlainKernelName(kernelName)) return EINVAL;
  const std::string classDir = sysRoot + "/class/block/";
  std::string link = LinkTarget(classDir + kernelName);
  if (link.empty()) return ENOENT;
  std::string disk = kernelName;
  if (Exists(classDir + kernelName + "/partition")) {
    // A partition's folder lies inside its disk's.
    const size_t slash = link.rfind('/');
    if (slash == std::string::npos || slash == 0) return ENOENT;
    // Cutting ".../block/sda/sda2" at its last slash leaves ".../block/sda", whose last component,
    // "sda", is the disk. The shortened link also serves for the interconnect.
    link.resize(slash);
    disk = link.substr(link.rfind('/') + 1);
    if (!IsPlainKernelName(disk.c_str())) return ENOENT;
  }
  const std::string diskDir = classDir + disk;
  facts->isLoop = disk.compare(0, 4, "loop") == 0;
  facts->isRAMDisk = disk.compare(0, 4, "zram") == 0 || disk.compare(0, 3, "ram") == 0;
  facts->interconnect = InterconnectForDevicePath(link);
  uint64_t number = 0;
  if (ReadNumber(diskDir + "/removable", &number)) facts->removable = number != 0;
  if (ReadNumber(diskDir + "/queue/rotational", &number)) {
    facts->rotational = number != 0;
    // Tells a disk that reports no rotation from one whose attribute could not be read, as
    // rotational is false for both.
    facts->rotationalKnown = true;
  }
  if (ReadNumber(diskDir + "/queue/max_sectors_kb", &number) && number <= UINT32_MAX)
    facts->maxSectorsKB = static_cast<uint32_t>(number);
  std::string text;
  if (ReadLine(diskDir + "/device/vendor", &text)) facts->vendor = CutUTF8(text, kDiskHardwareTextMax);
  if (ReadLine(diskDir + "/device/model", &text)) facts->model = CutUTF8(text, kDiskHardwareTextMax);
  // Loop devices are handled first: their "Virtual Interface" is not empty and would otherwise
  // reach the last branch and be called internal or external.
  if (facts->isLoop) {
    if (ReadLine(diskDir + "/loop/backing_file", &text)) facts->location = CutUTF8(text, kDiskBackingFileMax);
  } else if (facts->interconnect == "USB" || facts->interconnect == "FireWire") {
    // These buses count as external whatever the removable flag says; for the others the flag
    // decides, and an unknown bus leaves the location empty.
    facts->location = "External";
  } else if (!facts->interconnect.empty()) {
    facts->location = facts->removable ? "External" : "Internal";
  }
  return 0;
}
