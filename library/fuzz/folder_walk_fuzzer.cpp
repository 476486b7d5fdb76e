// Fuzz target of the folder reader over a damaged catalog on a real volume. The input overlays
// the catalog file of a Mac-made volume from its start (the rest keeps the volume's own bytes);
// the volume sits on a loop device, so the reader opens and reads it as a disk. Every folder
// reachable from the root is listed (in pieces, resumed from the positions handed out), and
// each entry is fetched by CNID, looked up by name, given a path, read (both forks, symbolic
// links) and asked for its extended attributes. All of it must end with a status: never a
// crash, an overrun or an endless walk.
//
// The volume comes from the environment as FuzzVolumeImage.h says.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzVolumeImage.h"
#include "volume/FolderReader.h"

namespace {

constexpr const char* kTarget = "folder walk fuzzer";
// Enough to reach every item of the seed volumes while keeping an input's run short.
constexpr size_t kMaxEntries = 400;
constexpr size_t kMaxFolders = 64;

fuzzimage::FuzzVolume* gVolume = nullptr;

void Examine(FolderReader& reader, const FolderReaderItem& entry) {
  FolderReaderItem item;
  reader.GetItem(entry.cnid, &item);
  reader.GetItem(entry.entryCNID, &item);
  reader.LookUp(entry.parentCNID, entry.name, &item);
  std::string path;
  reader.GetPath(entry.entryCNID, &path);
  std::vector<uint8_t> buffer(8192);
  size_t got = 0;
  reader.ReadFork(entry.cnid, FolderReaderFork::Data, 0, buffer.size(), buffer.data(), &got);
  reader.ReadFork(entry.cnid, FolderReaderFork::Data, 70000, buffer.size(), buffer.data(), &got);
  reader.ReadFork(entry.cnid, FolderReaderFork::Resource, 0, buffer.size(), buffer.data(), &got);
  std::string target;
  reader.ReadSymlink(entry.cnid, &target);
  std::vector<std::string> names;
  if (reader.ListExtendedAttributes(entry.cnid, &names) != kNoErr) return;
  for (size_t i = 0; i < names.size() && i < 8; ++i) {
    std::vector<uint8_t> value;
    uint64_t full = 0;
    reader.GetExtendedAttribute(entry.cnid, names[i], 4096, &value, &full);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gVolume = new fuzzimage::FuzzVolume(kTarget);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  fuzzimage::OverlaySpecialFile(gVolume->image, gVolume->catalog, data, size);

  FolderReader reader;
  if (reader.Open(gVolume->device.c_str()) != kNoErr) return 0;
  FolderReaderVolumeInfo info;
  reader.GetVolumeInfo(&info);

  std::vector<uint32_t> folders = {kFolderReaderRootCNID};
  size_t entries = 0;
  for (size_t f = 0; f < folders.size() && f < kMaxFolders && entries < kMaxEntries; ++f) {
    std::vector<FolderReaderItem> listed;
    uint64_t position = 0;
    for (int piece = 0; piece < 64; ++piece) {
      size_t got = 0;
      uint64_t next = position;
      const StatusCode err = reader.ListFolder(folders[f], position, true, [&](const FolderReaderItem& e, uint64_t after) {
        listed.push_back(e);
        next = after;
        return ++got < 7 && listed.size() < kMaxEntries;
      });
      if (err != kNoErr || got < 7 || listed.size() >= kMaxEntries) break;
      position = next;
    }
    for (const FolderReaderItem& entry : listed) {
      if (++entries > kMaxEntries) break;
      Examine(reader, entry);
      if (entry.kind == FolderReaderItemKind::Folder && !entry.damaged) folders.push_back(entry.cnid);
    }
  }
  reader.Close();
  return 0;
}
