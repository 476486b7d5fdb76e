// Machine identity from the kernel: uname, the password database, the firmware's DMI table
// in sysfs and the routing table in procfs.
#include "MachineIdentity.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

constexpr int32_t kIdentityUnavailable = 7006;

// The first line of a small sysfs file, without its line end; false when it cannot be read
// or is empty.
bool ReadFirstLine(const std::string& path, std::string* line) {
  std::ifstream in(path);
  if (!in) return false;
  std::string text;
  if (!std::getline(in, text)) return false;
  if (text.size() > 255) text.resize(255);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return false;
  *line = text;
  return true;
}

bool PasswdEntry(std::string* name, std::string* home) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  if (name) {
    if (!found->pw_name || !*found->pw_name) return false;
    *name = found->pw_name;
  }
  if (home) {
    if (!found->pw_dir || !*found->pw_dir) return false;
    *home = found->pw_dir;
  }
  return true;
}

// An interface name as the kernel gives them: short, no path separators.
bool IsInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c <= ' ' || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

bool GetHostNameText(std::string* name) {
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == 0) return false;
  *name = buffer;
  return true;
}

bool GetIdentityUserName(std::string* name) { return PasswdEntry(name, nullptr); }

bool GetIdentityHomeFolder(std::string* home) { return PasswdEntry(nullptr, home); }

bool GetMachineModel(std::string* model, std::string* machineClass) {
  struct utsname names {};
  if (uname(&names) != 0 || names.machine[0] == 0) return false;
  std::string product;
  if (!ReadFirstLine("/sys/class/dmi/id/product_name", &product)) return false;
  *model = product;
  *machineClass = names.machine;
  return true;
}

int32_t GetDefaultRouteMAC(std::string* address, const std::string& sysRoot, const std::string& procRoot) {
  address->clear();
  std::ifstream routes(procRoot + "/net/route");
  if (!routes) return 0;
  std::string line;
  std::string interface;
  // Header line, then one line per route: Iface Destination Gateway Flags ...; the table is
  // read to its end but never past a bound.
  for (int lineNumber = 0; lineNumber < 65536 && std::getline(routes, line); ++lineNumber) {
    if (lineNumber == 0) continue;
    std::istringstream fields(line);
    std::string name, destination, gateway, flags;
    if (!(fields >> name >> destination >> gateway >> flags)) continue;
    unsigned long flagBits = 0;
    try {
      flagBits = std::stoul(flags, nullptr, 16);
    } catch (...) {
      continue;
    }
    // RTF_UP
    if (destination == "00000000" && (flagBits & 1) != 0 && IsInterfaceName(name)) {
      interface = name;
      break;
    }
  }
  if (interface.empty()) return 0;
  std::string text;
  if (!ReadFirstLine(sysRoot + "/class/net/" + interface + "/address", &text)) return kIdentityUnavailable;
  // "aa:bb:cc:dd:ee:ff"
  if (text.size() != 17) return kIdentityUnavailable;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (i % 3 == 2) {
      if (c != ':') return kIdentityUnavailable;
      out += '-';
    } else {
      if (!std::isxdigit(c)) return kIdentityUnavailable;
      out += static_cast<char>(std::toupper(c));
    }
  }
  *address = out;
  return 0;
}

int32_t GetFirmwareSerialNumber(std::string* serial, const std::string& sysRoot) {
  std::string text;
  if (!ReadFirstLine(sysRoot + "/class/dmi/id/product_serial", &text)) return kIdentityUnavailable;
  *serial = text;
  return 0;
}
