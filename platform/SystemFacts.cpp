// Reading the system information's facts from sysfs, procfs and os-release.
#include "SystemFacts.h"

#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "MachineIdentity.h"

namespace {

// At most this many bytes of a small text file are read.
constexpr std::streamsize kMaxFactFileBytes = 1 << 20;

bool ReadSmallFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string bytes(size_t(kMaxFactFileBytes), '\0');
  in.read(bytes.data(), kMaxFactFileBytes);
  bytes.resize(size_t(in.gcount()));
  *text = std::move(bytes);
  return true;
}

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && std::isspace(uint8_t(line.back()))) line.pop_back();
  return line;
}

bool ParseUnsigned(const std::string& text, int base, uint64_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || end == text.c_str()) return false;
  *value = parsed;
  return true;
}

// The value of "key" in a file of "key value" lines (/proc/meminfo, /proc/vmstat).
std::optional<uint64_t> KeyValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, number;
    fields >> name >> number;
    if (!name.empty() && name.back() == ':') name.pop_back();
    uint64_t value = 0;
    if (name == key && ParseUnsigned(number, 10, &value)) return value;
  }
  return std::nullopt;
}

// Online memory blocks × the block size; absent when sysfs does not say.
std::optional<uint64_t> OnlineMemory(const std::string& root) {
  const std::string folder = root + "/sys/devices/system/memory";
  std::string text;
  uint64_t blockSize = 0;
  if (!ReadSmallFile(folder + "/block_size_bytes", &text) || !ParseUnsigned(FirstLine(text), 16, &blockSize) ||
      blockSize == 0)
    return std::nullopt;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return std::nullopt;
  uint64_t online = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("memory", 0) != 0 || name.size() == 6 || !std::isdigit(uint8_t(name[6]))) continue;
    if (ReadSmallFile(folder + "/" + name + "/online", &text) && FirstLine(text) == "1") ++online;
  }
  closedir(dir);
  if (online == 0 || online > UINT64_MAX / blockSize) return std::nullopt;
  return online * blockSize;
}

// The file system type of the root mount of the mount table (the last one mounted on "/").
std::optional<std::string> RootFileSystemType(const std::string& mountinfo) {
  std::istringstream lines(mountinfo);
  std::string line;
  std::optional<std::string> type;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    std::string part;
    while (fields >> part) parts.push_back(part);
    if (parts.size() < 7 || parts[4] != "/") continue;
    for (size_t i = 6; i + 1 < parts.size(); ++i)
      if (parts[i] == "-") {
        type = parts[i + 1];
        break;
      }
  }
  return type;
}

std::string OsReleaseName(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

}  // namespace

SystemFacts ReadSystemFacts(const std::string& root) {
  SystemFacts facts;
  std::string text;
  if (ReadSmallFile(root + "/proc/meminfo", &text)) {
    if (auto total = KeyValue(text, "MemTotal")) facts.userMemory = *total * 1024;
    if (auto free = KeyValue(text, "MemFree")) facts.freeMemory = *free * 1024;
  }
  facts.installedMemory = OnlineMemory(root);
  if (!facts.installedMemory) facts.installedMemory = facts.userMemory;
  if (ReadSmallFile(root + "/proc/vmstat", &text)) {
    facts.pageIns = KeyValue(text, "pgpgin");
    facts.pageOuts = KeyValue(text, "pgpgout");
  }
  facts.runningAsRoot = geteuid() == 0;
  if (ReadSmallFile(root + "/proc/self/mountinfo", &text))
    if (auto type = RootFileSystemType(text)) facts.networkBoot = *type == "nfs" || *type == "nfs4";
  if (ReadSmallFile(root + "/proc/version", &text)) {
    std::string version;
    for (char c : text) version += (c == '\n' || c == '\r') ? ' ' : c;
    while (!version.empty() && std::isspace(uint8_t(version.back()))) version.pop_back();
    facts.kernelVersion = version;
  } else if (root.empty()) {
    utsname name{};
    if (uname(&name) == 0) facts.kernelVersion = std::string(name.sysname) + " " + name.release + " " + name.version;
  }
  if (ReadSmallFile(root + "/etc/os-release", &text) || ReadSmallFile(root + "/usr/lib/os-release", &text))
    facts.systemVersion = OsReleaseName(text);
  if (ReadSmallFile(root + "/sys/class/dmi/id/product_name", &text)) facts.model = FirstLine(text);
  std::string serial;
  if (GetFirmwareSerialNumber(&serial, root + "/sys") == 0) facts.serialNumber = serial;
  return facts;
}
