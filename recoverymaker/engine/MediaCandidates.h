// The destination flash drives and the recovery sources, found among the machine's media: a
// destination is a mounted, writable volume on a drive whose size and connection the
// configuration admits; a recovery source is a Recovery HD partition (or an APFS recovery
// volume) that carries a usable system image.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "IORegistry.h"
#include "RecoveryContext.h"

// GPT partition types (upper case, as the registry publishes them).
inline constexpr const char kAppleBootPartitionType[] = "426F6F74-0000-11AA-AA11-00306543ECAC";
inline constexpr const char kAPFSVolumeType[] = "41504653-0000-11AA-AA11-00306543ECAC";
inline constexpr const char kAPFSContainerType[] = "7C3457EF-0000-11AA-AA11-00306543ECAC";

// Where a Recovery HD keeps its system, relative to the volume's root.
inline constexpr const char kRecoveryBootVersionPath[] = "/com.apple.recovery.boot/SystemVersion.plist";
inline constexpr const char kRecoveryBootImagePath[] = "/com.apple.recovery.boot/BaseSystem.dmg";

// A BaseSystem image must be larger than the first and smaller than the second.
constexpr uint64_t kBaseSystemMinBytes = 314572800;
constexpr uint64_t kBaseSystemMaxBytes = 838860800;

// The name a loop device's connection is given, as type and as location: only a configuration
// that lists it admits one.
inline constexpr const char kVirtualConnection[] = "Virtual";

using MediaVisitor = std::function<StatusCode(RecoveryContext* context, const RegistryEntryRef& medium, bool* stop)>;

// Calls visit for every medium in the kernel's order until it answers non-zero or sets stop.
// The last status; 3 when the media cannot be listed.
StatusCode forEachMedia(const MediaVisitor& visit, RecoveryContext* context);

// Replace the list with a new one and fill it from every medium.
StatusCode buildFlashDriveList(RecoveryContext* context);
StatusCode buildRecoverySourceList(RecoveryContext* context);

// The tests of one medium; always 0.
StatusCode addFlashDriveCandidate(RecoveryContext* context, const RegistryEntryRef& medium);
StatusCode examineMediaForRecovery(RecoveryContext* context, const RegistryEntryRef& medium);
StatusCode addHFSRecoveryCandidate(RecoveryContext* context, const RegistryEntryRef& medium, uint32_t kind);

// The connection of the disk holding a kernel device, from sysfs below sysRoot: the bus as type
// ("USB", "SATA", "NVMe", "FireWire"; kVirtualConnection for a loop device) and "External" or
// "Internal" as location (kVirtualConnection for a loop device); a disk on another bus answers
// its model and vendor. 0; 6 when nothing can be said; 22 for a refused name.
StatusCode ReadMediumConnection(const char* kernelName, const std::string& sysRoot, std::string* type,
                                std::string* location);

// Whether a destination of this size and connection is admitted (bounds inclusive, texts exact).
bool DestinationAdmitted(const MakerConfiguration& configuration, uint64_t size, const std::string& location,
                         const std::string& type);

struct BaseSystemImage {
  bool found = false;
  std::string version;
  std::string build;
  uint32_t major = 0, minor = 0, bugfix = 0;
  std::string imagePath;  // "/<folder>/BaseSystem.dmg"
};
// The first first-level folder of the mounted volume at mountPoint that holds a BaseSystem image
// of an admitted size and a readable SystemVersion.plist. 0 (found or not).
StatusCode ProbeBaseSystemImageAt(const std::string& mountPoint, BaseSystemImage* image);
// The same for a mounted device; GetMountPoint's status when it has none.
StatusCode probeBaseSystemImage(const char* bsdName, BaseSystemImage* image);

// Reads "Fore.plist": 0, or 2 when it is missing, unreadable, too large, of wrong types, or a
// size is 0 (a parse failure is logged).
StatusCode readConfigurationFile(const std::string& path, MakerConfiguration* configuration);

// The BSD name of the flash drive at index into buffer (cut to length); 22 without such an entry.
StatusCode copyFlashDriveBSDName(const RecoveryContext* context, long index, char* buffer, size_t length);
