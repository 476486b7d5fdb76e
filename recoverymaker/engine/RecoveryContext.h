// The maker's engine: the one process-wide record that holds the three candidate lists (the
// applications to install, the destination flash drives, the recovery sources), the generation
// flags of the application list, and what a running creation reads and drives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/StatusCodes.h"

class ProgressView;

// Room for a BSD name, a mount point and an image path, terminators included.
constexpr size_t kMakerBSDNameSize = 128;
constexpr size_t kMakerMountPointSize = 2048;
constexpr size_t kMakerImagePathSize = 2048;

// The identifier an application must carry to be installed.
inline constexpr const char kProductBundleIdentifier[] = "com.zarvex.Brindlewick";

struct ApplicationCandidate {
  std::string path;
  std::string name;
  std::string version;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t bugfix = 0;
};

struct FlashDriveCandidate {
  char bsdName[kMakerBSDNameSize] = {};
  std::string name;
  std::string interconnectLocation;
  uint64_t size = 0;
};

// Kind bits of a recovery source.
constexpr uint32_t kRecoverySourceHFSPartition = 1u << 0;
constexpr uint32_t kRecoverySourceAPFSVolume = 1u << 1;

struct RecoverySourceCandidate {
  char bsdName[kMakerBSDNameSize] = {};
  std::string displayName;
  std::string version;
  std::string build;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t bugfix = 0;
  uint32_t kind = 0;
  char imagePath[kMakerImagePathSize] = {};
};

// What a destination must be, from "Fore.plist".
struct MakerConfiguration {
  uint64_t minDestSize = 0;
  uint64_t maxDestSize = 0;
  std::vector<std::string> destLocations;
  std::vector<std::string> destTypes;
};

// Where the maker looks. The product's own volumes are mounted at productVolumeRoot,
// productVolumeRoot + " 1", " 2", ...; applications are looked for below applicationsFolder.
// sysRoot stands for "/sys" (tests give a tree of their own).
struct MakerSettings {
  std::string productVolumeRoot = "/Volumes/BK";
  std::string applicationsFolder = "/Applications/";
  std::string sysRoot = "/sys";
};

// The notifications that announce a finished list.
enum class MakerList : uint8_t { kRecoverySources, kApplications, kFlashDrives };
inline constexpr const char kRecoveryListCompleteName[] = "RecoveryHDListComplete";
inline constexpr const char kApplicationListCompleteName[] = "kPlixAppListComplete";
inline constexpr const char kFlashDriveListCompleteName[] = "FlashDriveListComplete";
const char* MakerListNotificationName(MakerList list);

struct RecoveryContext {
  // Records are shared so that one handed out by index outlives a rebuild of its list.
  std::vector<std::shared_ptr<RecoverySourceCandidate>> recoverySources;
  std::vector<std::shared_ptr<FlashDriveCandidate>> flashDrives;
  std::vector<std::shared_ptr<ApplicationCandidate>> applications;  // new entries at the front
  bool sawVersion51 = false;
  bool sawVersion52OrLater = false;
  bool creationRunning = false;
  ProgressView* mainWindow = nullptr;
  uint8_t stage = 0;
  char makerVolume[kMakerBSDNameSize] = {};
  char destination[kMakerBSDNameSize] = {};
  char destinationMountPoint[kMakerMountPointSize] = {};
  double restoreOffset = 0;
  double copyMaximum = 0;
  double verificationMaximum = 0;

  // What the application controller holds and the searches read or set.
  MakerConfiguration configuration;
  bool hasConfiguration = false;
  bool foundAPFSContainer = false;
  bool foundAPFSUserVolume = false;
  bool foundAPFSRecoveryVolume = false;
  MakerSettings settings;
  // Called with each finished list (synchronously, on the caller's thread).
  std::function<void(MakerList list)> listComplete;
};

// The process-wide context (null outside initRecoveryContext .. releaseRecoveryContext).
extern RecoveryContext* gRecoveryContext;

// Zeroes the record (settings and the list callback are kept) and makes it the process-wide one.
void initRecoveryContext(RecoveryContext* context);
// Empties the three lists and clears the process-wide pointer.
void releaseRecoveryContext(RecoveryContext* context);

// Rebuilds the recovery sources (a failure is answered before any notification), then the
// applications, then the flash drives, announcing each list as it is done.
StatusCode rebuildAllLists(RecoveryContext* context);

// -1, 0 or 1 as a (three 16-bit numbers) is below, equal to or above b.
int compareVersions(uint16_t aMajor, uint16_t aMinor, uint16_t aBugfix, uint16_t bMajor, uint16_t bMinor,
                    uint16_t bBugfix);

// The record at an index, or null.
std::shared_ptr<ApplicationCandidate> ApplicationAt(const RecoveryContext* context, long index);
std::shared_ptr<FlashDriveCandidate> FlashDriveAt(const RecoveryContext* context, long index);
std::shared_ptr<RecoverySourceCandidate> RecoverySourceAt(const RecoveryContext* context, long index);

// Whether two texts are equal without regard to ASCII letter case.
bool EqualTextNoCase(const std::string& a, const std::string& b);

// Copies a text into a fixed field, cut to the field, always terminated.
void CopyField(char* field, size_t size, const std::string& text);
