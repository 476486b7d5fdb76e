/*
 * Lists the disks under a sysfs root by walking its block folder: each entry's name is tested
 * first, then the model and serial files below its device folder are read with a size limit,
 * cleaned and cut to 127 bytes. NVMe serials come from a text file, SCSI ones out of a binary
 * page. An entry that lacks either text is dropped, and the remaining ones are sorted by name.
 */
#include "SmartDiskScan.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Reads at most `limit` bytes of a sysfs attribute; false when it cannot be read.
bool ReadAttribute(const std::filesystem::path& path, size_t limit, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign(limit, '\0');
  in.read(text->data(), std::streamsize(limit));
  text->resize(size_t(in.gcount()));
  // A file shorter than the limit ends the read with eof and fail set, which is normal here; only
  // a bad stream counts as failure.
  return !in.bad();
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The unit serial number of a SCSI VPD page 0x80: byte 1 the page code, bytes 2-3 the length.
std::string SerialFromVpd80(const std::string& page) {
  if (page.size() < 4 || uint8_t(page[1]) != 0x80) return {};
  size_t length = (size_t(uint8_t(page[2])) << 8) | uint8_t(page[3]);
  // The page may be cut short or claim too much: a stated length of 300 in a 260-byte page gives
  // 256.
  length = std::min(length, page.size() - 4);
  return page.substr(4, length);
}

}  // namespace

bool IsSmartDiskName(const std::string& name) {
  auto digits = [](const std::string& text, size_t from, size_t to) {
    if (to <= from || to - from > 3) return false;
    return std::all_of(text.begin() + long(from), text.begin() + long(to), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (name.size() >= 3 && name.size() <= 5 && name.compare(0, 2, "sd") == 0)
    return std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  // "nvme0n1" splits at the second n into 0 and 1; in "nvme0n1p2" the second part is "1p2" and the
  // digit test refuses it.
  if (name.compare(0, 4, "nvme") == 0) {
    size_t n = name.find('n', 4);
    return n != std::string::npos && digits(name, 4, n) && digits(name, n + 1, name.size());
  }
  return false;
}

std::string CleanDeviceText(const std::string& text) {
  std::string out;
  bool pendingBlank = false;
  char blank = ' ';
  for (char c : text) {
    if (c == '\0') break;
    if (uint8_t(c) < 0x20 || c == 0x7f) c = IsBlank(c) ? c : ' ';
    if (IsBlank(c)) {
      if (!pendingBlank) blank = c;
      pendingBlank = true;
      continue;
    }
    // A run of blanks is written only when text stands on both sides of it, so " ab \t c " becomes
    // "ab c".
    if (pendingBlank && !out.empty()) out.push_back(blank);
    pendingBlank = false;
    out.push_back(c);
  }
  return out;
}

std::vector<SmartDisk> ScanSmartDisks(const std::string& sysRoot) {
  namespace fs = std::filesystem;
  std::vector<SmartDisk> disks;
  std::error_code error;
  fs::directory_iterator it(fs::path(sysRoot) / "block", error);
  if (error) return disks;
  constexpr size_t kMaxDisks = 4096;
  // seen counts the entries visited, skipped ones too, not the disks accepted.
  for (size_t seen = 0; it != fs::directory_iterator() && seen < kMaxDisks; it.increment(error), ++seen) {
    if (error) break;
    std::string name = it->path().filename().string();
    if (!IsSmartDiskName(name)) continue;
    SmartDisk disk;
    disk.name = name;
    disk.nvme = name.compare(0, 4, "nvme") == 0;
    fs::path device = it->path() / "device";
    std::string model, serial;
    if (!ReadAttribute(device / "model", 256, &model)) continue;
    if (disk.nvme) {
      if (!ReadAttribute(device / "serial", 256, &serial)) continue;
    } else {
      std::string page;
      if (ReadAttribute(device / "vpd_pg80", 260, &page)) serial = SerialFromVpd80(page);
    }
    disk.model = CleanDeviceText(model).substr(0, 127);
    disk.serial = CleanDeviceText(serial).substr(0, 127);
    if (disk.model.empty() || disk.serial.empty()) continue;
    disks.push_back(std::move(disk));
  }
  // Plain string order: "sdaa" comes before "sdb".
  std::sort(disks.begin(), disks.end(), [](const SmartDisk& a, const SmartDisk& b) { return a.name < b.name; });
  return disks;
}
