// The mount answers the same whatever came before: a folder lists the same entries every time,
// however many of the volume's files (damaged or not) were read in between, and a damaged item
// answers an I/O error for itself alone. And a mount point that is no folder is refused before
// anything is mounted.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Fixtures.h"
#include "HfsFixtureTool.h"
#include "MountSupport.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

// What one listing of a folder through the mount gave: its names (with their inode numbers) and
// the errno value that ended it (0 when it ended at its end).
struct Listing {
  std::map<std::string, uint64_t> entries;
  int error = 0;
  bool operator==(const Listing& o) const { return entries == o.entries && error == o.error; }
};

Listing ListFolder(const std::string& path) {
  Listing listing;
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    listing.error = errno;
    return listing;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry) {
      listing.error = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") listing.entries[name] = entry->d_ino;
  }
  closedir(dir);
  return listing;
}

std::string Show(const Listing& listing) {
  std::string text = "error " + std::to_string(listing.error) + ":";
  for (const auto& [name, inode] : listing.entries) text += " " + name + "#" + std::to_string(inode);
  return text;
}

// Every folder below the mount (the root first) as it lists, following the listings.
std::map<std::string, Listing> ListEveryFolder(const std::string& point) {
  std::map<std::string, Listing> folders;
  std::vector<std::string> pending{""};
  while (!pending.empty() && folders.size() < 10000) {
    const std::string rel = pending.back();
    pending.pop_back();
    const Listing listing = ListFolder(rel.empty() ? point : point + "/" + rel);
    for (const auto& [name, inode] : listing.entries) {
      const std::string child = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      if (lstat((point + "/" + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) pending.push_back(child);
    }
    folders[rel] = listing;
  }
  return folders;
}

// A volume of many folders and files: the catalog spans many leaves, the root's entries more
// than one of them.
std::string MakePopulatedVolume(const TempDir& dir) {
  const std::string image = dir / "base.img";
  VolumeSpec spec;
  spec.kind = VolumeKind::Plain;
  spec.sizeBytes = 16ull << 20;
  spec.blockSize = 4096;
  MakeVolume(image, spec);
  const std::string source = dir / "source";
  for (int f = 0; f < 6; ++f) {
    const std::string folder = source + "/folder" + std::to_string(f);
    std::filesystem::create_directories(folder + "/inner");
    for (int i = 0; i < 25; ++i)
      WriteFileBytes(folder + "/file" + std::to_string(i), std::string(97 * (i + 1), char('A' + f)));
    WriteFileBytes(folder + "/inner/big", std::string(100000, char('0' + f)));
  }
  for (int i = 0; i < 60; ++i)
    WriteFileBytes(source + "/top file with a long name number " + std::to_string(i), std::string(50 + i, 'r'));
  CommandResult r = RunHfsFixture({"populate", image, source});
  if (r.exitCode != 0) throw std::runtime_error("populate failed: " + r.err);
  return image;
}

TEST(HFSMountSteadiness, EveryListingIsTheSameWhateverWasReadBeforeIt) {
  BW_REQUIRE_HFS_MOUNT();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir baseDir;
  const std::string base = MakePopulatedVolume(baseDir);
  // Each of the first leaves of the catalog zeroed in turn (a node number that is no leaf does
  // not apply): those of the root's entries and of the first folders'.
  size_t damagedLeaves = 0;
  for (uint32_t node = 1; node <= 12; ++node) {
    TempDir dir;
    const std::string image = dir / "damaged.img";
    std::filesystem::copy_file(base, image);
    const CommandResult damaged = RunHfsFixture({"damage", image, "zero-leaf", "--node", std::to_string(node)});
    if (damaged.exitCode == 3) continue;
    ASSERT_EQ(damaged.exitCode, 0) << damaged.err;
    ++damagedLeaves;
    SCOPED_TRACE("catalog leaf " + std::to_string(node) + " zeroed");
    HFSMount mount(image, dir);
    if (!mount.Mounted()) {
      EXPECT_EQ(mount.Result().exitCode, 1) << mount.Result().err;
      continue;
    }
    const std::map<std::string, Listing> first = ListEveryFolder(mount.Point());
    // Every file listed read whole, or refused with an I/O error as damaged.
    size_t unreadable = 0;
    for (const auto& [folder, listing] : first) {
      for (const auto& [name, inode] : listing.entries) {
        const std::string path = mount / (folder.empty() ? name : folder + "/" + name);
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
          EXPECT_EQ(errno, EIO) << path;
          ++unreadable;
          continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        std::string bytes;
        const int e = ReadWhole(path, &bytes);
        EXPECT_TRUE(e == 0 || e == EIO) << path << ": " << e;
        if (e != 0) ++unreadable;
      }
    }
    // The same folders list the same again, twice.
    for (int again = 0; again < 2; ++again) {
      const std::map<std::string, Listing> later = ListEveryFolder(mount.Point());
      for (const auto& [folder, listing] : first) {
        auto it = later.find(folder);
        ASSERT_NE(it, later.end()) << "/" << folder << " is no longer listed";
        EXPECT_TRUE(it->second == listing)
            << "/" << folder << "\nfirst: " << Show(listing) << "\nlater: " << Show(it->second);
      }
      EXPECT_EQ(later.size(), first.size());
    }
    // A leaf that cannot be read costs the entries it held, not the rest of a listing.
    for (const auto& [folder, listing] : first) EXPECT_EQ(listing.error, 0) << "/" << folder << ": " << Show(listing);
    EXPECT_TRUE(mount.Unmount());
  }
  EXPECT_GT(damagedLeaves, 2u);
}

TEST(HFSMountSteadiness, AMountPointThatIsNoFolderIsRefused) {
  BW_REQUIRE_HFS_MOUNT();
  TempDir dir;
  const std::string image = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
  LoopDevice loop(image, LoopOptions{true, false, false});
  const std::string file = dir / "plainfile";
  WriteFileBytes(file, "not a folder\n");
  const std::string link = dir / "linktofile";
  std::filesystem::create_symlink(file, link);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* why;
    std::string point;
    const char* message;
  } cases[] = {
      {"a regular file", file, "is not a folder"},
      {"a link to a regular file", link, "is not a folder"},
      {"a named pipe", fifo, "is not a folder"},
      {"nothing at all", dir / "missing", "does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const CommandResult r = RunCommand({HFSMountProgram(), loop.Path(), c.point, "-o", "ro"}, {}, 30);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Nothing was mounted there (and what was is taken down again).
    const bool mounted = ReadFileBytes("/proc/self/mounts").find(" " + dir.Path() + "/") != std::string::npos;
    EXPECT_FALSE(mounted);
    if (mounted) umount2(std::filesystem::canonical(c.point).c_str(), MNT_DETACH);
  }
  EXPECT_EQ(ReadFileBytes(file), "not a folder\n");
}

}  // namespace
}  // namespace bwtest
