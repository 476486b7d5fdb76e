// Support of the write-back tests: a rebuild and write-back of a volume through the test
// client and the test server ('RebS', 'VIB1', 'BtrR', 'CpyD', 'RebF', 'QUIT'), what the
// independent readers see on a volume (every item and every file's bytes), and the fields of
// a volume's header as they lie in its image.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ServerProtocol.h"
#include "Subprocess.h"

namespace bwtest {

struct WriteBackOptions {
  std::string volumeName;
  bool journalOverlay = false;   // 'BtrR' reads through the journal
  bool writeBack = true;         // 'CpyD' after 'BtrR'
  uint64_t maxTransfer = 64 * 1024;
  std::string runtimeDir;        // the message ports' folder for this run ("": the process's own)
  // How long the client waits for each step's result: long enough for a loaded machine running
  // the sanitizer build, where one step has taken more than two minutes.
  int timeoutSeconds = 360;
  // When set, the client stops before 'CpyD', makes this path + ".paused" and goes on once
  // this path exists.
  std::string pauseBeforeCopy;
  // An HFS Plus volume inside an HFS wrapper: its first sector and its sectors on the device
  // (0: the volume is the whole device).
  uint64_t embeddedStart = 0;
  uint64_t embeddedCount = 0;
};

struct WriteBackOutcome {
  CommandResult run;
  bool haveBtrD = false;
  RSError btrd{};                // 'BtrD''s result
  bool haveCpDD = false;
  RSError cpdd{};
  int copyPhaseDone = 0;         // 'TLoC' messages
  int reportEntries = 0;         // 'LgSt' messages
  uint32_t trustSubCode = 0;     // the trust level the first entry reports
};

// A rebuild of the volume on device (sectors long: the device's, or the embedded volume's) and,
// with writeBack, its write-back.
WriteBackOutcome RebuildThroughServer(const std::string& device, uint64_t sectors, const WriteBackOptions& options);

// A volume as the independent readers see it: every folder and every file's data (HFS Plus
// through The Sleuth Kit, classic HFS through hfsutils). The special files, and the journal
// whose content the write-back brings to rest, are left out.
struct VolumeContents {
  std::vector<std::string> folders;
  std::map<std::string, std::string> files;
  std::string problem;           // why the volume could not be read; empty when it could
};
VolumeContents ReadContents(const std::string& image, bool classicHFS, uint64_t sectorOffset = 0);

// Fields of the header in the image (big-endian on disk) of the volume at volumeOffset bytes.
struct ImageHeader {
  uint16_t signature = 0;
  uint32_t attributes = 0;       // HFS: drAtrb
  uint32_t lastMounted = 0;
  uint32_t journalInfoBlock = 0;
  uint32_t checkedDate = 0;
};
ImageHeader ReadImageHeader(const std::string& image, uint64_t byteOffset);
// The header at the image's second-to-last sector (or at an explicit byte offset).
ImageHeader ReadAlternateImageHeader(const std::string& image);

uint64_t ImageSize(const std::string& image);
// A digest of the image's bytes, to see whether anything was written.
std::string ImageDigest(const std::string& image);

}  // namespace bwtest

namespace bwtest {

// A volume of a block device held mounted and busy, for a kernel without a driver for the
// device's file system: a FUSE file system of the "fuseblk" type mounted on the device (the
// mount table names the device, and the kernel holds the device as a mounted file system does),
// served by a small thread that shows an empty root folder, which is held open.
class BusyDeviceMount {
 public:
  // Throws when it cannot be set up.
  BusyDeviceMount(const std::string& device, const std::string& mountPoint);
  ~BusyDeviceMount();
  BusyDeviceMount(const BusyDeviceMount&) = delete;
  BusyDeviceMount& operator=(const BusyDeviceMount&) = delete;

  // Whether the mount point still holds the FUSE file system.
  bool Mounted() const;

 private:
  void Serve();
  void Teardown();
  void Reply(uint64_t unique, int error, const void* data, size_t size);

  std::string mMountPoint;
  int mFuse = -1;
  int mBusy = -1;
  std::atomic<bool> mStop{false};
  std::thread mServer;
};

}  // namespace bwtest

namespace bwtest {

enum class VolumeKind;

// An HFS Plus volume image of sizeBytes filled by hfsfixture populate from folders of files of
// many sizes, each file with content and a time of its own (fragment: populate's --fragment).
// fillBlocks: a further file of that many blocks (to leave a volume without free space).
std::string MakePopulatedImage(const std::string& folder, VolumeKind kind, uint64_t sizeBytes, unsigned blockSize,
                               int folders, int filesPerFolder, unsigned fragment = 0, uint64_t fillBlocks = 0);

// Field of the HFS Plus header in the image: the free blocks.
uint32_t ImageFreeBlocks(const std::string& image);

// Runs the functions on up to width threads at a time.
void RunInParallel(const std::vector<std::function<void()>>& work, size_t width);

}  // namespace bwtest
