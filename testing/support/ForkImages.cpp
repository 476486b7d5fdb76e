// Images with resource forks and wrapped volumes, and their forks read back independently.
#include "ForkImages.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "Judges.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace bwtest {
namespace {

uint32_t BE32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint8_t(s[at + 3]);
}
uint16_t BE16(const std::string& s, size_t at) { return uint16_t(uint8_t(s[at]) << 8 | uint8_t(s[at + 1])); }
void PutBE(std::string& s, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = char(value >> (8 * (bytes - 1 - i)));
}

uint16_t MacBinaryCRC(const std::string& bytes, size_t length) {
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc ^= uint16_t(uint8_t(bytes[i])) << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

// A MacBinary II file: 128-byte header, then each fork padded to 128 bytes.
std::string MacBinary(const MacBinaryFile& file) {
  std::string header(128, '\0');
  header[1] = char(file.name.size());
  header.replace(2, std::min<size_t>(file.name.size(), 63), file.name.substr(0, 63));
  header.replace(65, 8, "rsrcRSED");
  PutBE(header, 83, uint32_t(file.data.size()), 4);
  PutBE(header, 87, uint32_t(file.rsrc.size()), 4);
  header[122] = char(129);
  header[123] = char(129);
  PutBE(header, 124, MacBinaryCRC(header, 124), 2);
  auto padded = [](std::string s) {
    s.resize((s.size() + 127) / 128 * 128, '\0');
    return s;
  };
  return header + padded(file.data) + padded(file.rsrc);
}

CommandResult Hfs(const TempDir& home, std::vector<std::string> argv) {
  return RunHfsutils(home.Path(), std::move(argv));
}

void Check(const CommandResult& r, const std::string& what) {
  if (r.exitCode != 0) throw std::runtime_error(what + " failed: " + r.err + r.out);
}

}  // namespace

void MakeClassicHFSWithForks(const std::string& image, uint64_t sizeBytes, const std::vector<MacBinaryFile>& files,
                             bool fragment) {
  CreateSparseFile(image, sizeBytes);
  TempDir home;
  Check(Hfs(home, {"hformat", "-l", "Forks", image}), "hformat");
  Check(Hfs(home, {"hmount", image}), "hmount");
  if (fragment) {
    // Fill the volume with one-block files (hcopy stops when it is full), then free every
    // other one.
    constexpr int kFillers = 4000;
    std::vector<std::string> fill = {"hcopy", "-r"};
    for (int i = 0; i < kFillers; ++i) {
      const std::string host = home / ("fill" + std::to_string(i));
      WriteFileBytes(host, std::string(400, char('a' + i % 26)));
      fill.push_back(host);
    }
    fill.push_back(":");
    Hfs(home, fill);
    std::vector<std::string> remove = {"hdel"};
    for (int i = 0; i < kFillers; i += 2) remove.push_back(":fill" + std::to_string(i));
    Hfs(home, remove);
  }
  for (const MacBinaryFile& file : files) {
    const std::string host = home / "macbinary.bin";
    WriteFileBytes(host, MacBinary(file));
    Check(Hfs(home, {"hcopy", "-m", host, ":" + file.name}), "hcopy -m " + file.name);
  }
  Check(Hfs(home, {"humount"}), "humount");
}

std::string HfsResourceFork(const std::string& image, const std::string& hfsPath) {
  TempDir home;
  Check(Hfs(home, {"hmount", image}), "hmount");
  const CommandResult r = Hfs(home, {"hcopy", "-m", ":" + hfsPath, "-"});
  Hfs(home, {"humount"});
  Check(r, "hcopy -m");
  if (r.out.size() < 128) throw std::runtime_error("short MacBinary output");
  const uint64_t dataLength = BE32(r.out, 83);
  const uint64_t rsrcLength = BE32(r.out, 87);
  const uint64_t rsrcStart = 128 + (dataLength + 127) / 128 * 128;
  if (r.out.size() < rsrcStart + rsrcLength) throw std::runtime_error("truncated MacBinary output");
  return r.out.substr(rsrcStart, rsrcLength);
}

uint64_t EmbedInWrapper(const std::string& wrapper, const std::string& inner) {
  // The wrapper's master directory block at byte 1024: drAlBlkSiz at 20, drAlBlSt at 28, the
  // embedded signature at 124 and the embedded extent {start, count} at 126.
  constexpr size_t kMDB = 1024;
  std::string contents = ReadFileBytes(wrapper);
  const std::string volume = ReadFileBytes(inner);
  if (contents.size() < kMDB + 162 || BE16(contents, kMDB) != 0x4244 || BE16(contents, kMDB + 124) != 0x482B)
    throw std::runtime_error("not an HFS wrapper");
  const uint32_t blockSize = BE32(contents, kMDB + 20);
  const uint64_t start = uint64_t(blockSize / 512) * BE16(contents, kMDB + 126) + BE16(contents, kMDB + 28);
  if (blockSize == 0 || volume.size() % blockSize != 0 || volume.size() / blockSize > BE16(contents, kMDB + 128) ||
      start * 512 + volume.size() > contents.size())
    throw std::runtime_error("the volume does not fit the wrapper");
  contents.replace(start * 512, volume.size(), volume);
  PutBE(contents, kMDB + 128, uint32_t(volume.size() / blockSize), 2);
  WriteFileBytes(wrapper, contents);
  return start;
}

std::string TskDataFork(const std::string& image, uint64_t cnid) {
  const CommandResult r = RunCommand({"icat", image, std::to_string(cnid)});
  if (r.exitCode == 0) return r.out;
  const CommandResult stat = RunCommand({"istat", image, std::to_string(cnid)});
  if (stat.out.find("\nSize:\t0\n") == std::string::npos) throw std::runtime_error("icat failed: " + r.err);
  return {};
}

std::string TskResourceFork(const std::string& image, uint64_t cnid) {
  const CommandResult r = RunCommand({"icat", image, std::to_string(cnid) + "-4353"});
  return r.exitCode == 0 ? r.out : std::string();
}

std::vector<std::pair<std::string, std::string>> TskForks(const std::string& image, const std::vector<uint64_t>& cnids) {
  std::vector<std::string> items;
  for (uint64_t cnid : cnids) {
    items.push_back(std::to_string(cnid));
    items.push_back(std::to_string(cnid) + "-4353");
  }
  std::vector<IcatRead> reads = IcatMany(image, items);
  std::vector<std::pair<std::string, std::string>> forks;
  for (size_t i = 0; i < cnids.size(); ++i) {
    IcatRead& data = reads[2 * i];
    IcatRead& rsrc = reads[2 * i + 1];
    if (!data.ok) {
      const CommandResult stat = RunCommand({"istat", image, std::to_string(cnids[i])});
      if (stat.out.find("\nSize:\t0\n") == std::string::npos) throw std::runtime_error("icat failed: " + data.error);
    }
    forks.emplace_back(data.ok ? std::move(data.bytes) : std::string(), rsrc.ok ? std::move(rsrc.bytes) : std::string());
  }
  return forks;
}

std::string FlsForm(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path.compare(i, 3, "\xE2\x90\x80") == 0) {
      out += '^';
      i += 2;
    } else {
      out += uint8_t(path[i]) < 0x20 ? '^' : path[i];
    }
  }
  return out;
}

}  // namespace bwtest
