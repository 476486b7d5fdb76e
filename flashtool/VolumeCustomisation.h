// Turning a copied recovery system into the product's recovery volume: the marker files that
// keep indexing, event logging and document revisions off it, the volume icons, the preview
// extension's owners and modes, the Utilities window's entry and its Japanese strings, the
// global preferences and the lock on the installed application. Each step works below the
// destination's mount point, logs its own failure and returns 0 or a code.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "Bundle.h"

// Finder flags the steps set.
inline constexpr uint16_t kFinderFlagCustomIcon = 0x0400;
inline constexpr uint16_t kFinderFlagNameLocked = 0x1000;

// The installed application's place on the volume.
inline constexpr const char kInstalledApplicationPath[] = "/Applications/Brindlewick.app";

// The maker's bundle: the folder three levels above the tool's executable (which lies in the
// maker's "Contents/MacOS"). Null, logged, when that is no folder or the path is too short.
BundleRef GetMakerBundle(const std::string& executablePath);

// Creates "/.metadata_never_index" (0555), replaces a "/.Spotlight-V100" folder by a 0555 file,
// makes "/.fseventsd" (0774) with its "no_log" file (0555) and "/.DocumentRevisionsDisabled".
// The errno value of the first step that must work and did not.
int32_t SuppressVolumeMetadata(const std::string& mountPoint);

// Copies the maker's "VolumeIcon.icns" to "/.VolumeIcon.icns", sets the root folder's
// custom-icon flag and copies "Volume Name Icon" into "/System/Library/CoreServices"; writes
// the progress line of each part. 0, or the first failure's code (logged).
int32_t InstallVolumeIcons(const std::string& mountPoint, const BundleRef& maker);

// The ID of the group named exactly name; -1 (leave the group as it is) when the group
// database has no such group; 0 (logged) when the database lists no group at all.
gid_t LookUpGroupID(const char* name);

// Owner root, the group and the mode for base/relative (a relative path without ".."),
// which must be of the kind given and is reached through no link. 0, -1 for a path that cannot
// be built, or the errno value of the look-up, chown or chmod.
int32_t SetOwnerAndMode(const std::string& base, const std::string& relative, gid_t group, uint32_t mode,
                        bool isFolder);

// The preview extension's six folders 0755 and eight files 0644, owner root and group wheel
// (group 0 where no group has that name),
// stopping at the first failure (logged and returned).
int32_t FixPreviewKextPermissions(const std::string& mountPoint);

// Inserts the product's entry at the front of the "Buttons" array of the first recovery
// Utilities application's "Utilities.plist" and writes the list back as XML. 0 too when the
// list has no "Buttons" (unchanged); 2 when no Utilities application has the list; 35 without
// the maker bundle; 12 when the file is no property list; else the errno value.
int32_t AddToUtilitiesList(const std::string& mountPoint, const BundleRef& maker);

// Adds the product's two strings, in the maker's translation, to the language's
// "Localizable.strings" of the first Utilities application that has it (a key already there
// keeps its value) and writes the table back as a binary property list. Codes as above; 9
// when the file cannot be written.
int32_t AddUtilitiesLocalizedStrings(const std::string& mountPoint, const BundleRef& maker, const char* language);

// Copies the maker's "GlobalPreferences.plist" to "/Library/Preferences/.GlobalPreferences.plist"
// when both are there. Always 0.
int32_t CopyGlobalPreferences(const std::string& mountPoint, const BundleRef& maker);

// Sets the name-locked Finder flag and adds the immutable flag to the item's flags, keeping
// the others. The result of setting the flags.
int32_t LockItem(const char* path);

// Mode 0555, owner root and group wheel (group 0 where no group has that name), and the lock
// on the application bundle and on the Applications and Utilities folders (links are left); the bundle is locked only when its mode and owner were
// set. Failures are logged. Always 0.
int32_t LockInstalledApplication(const std::string& application, const std::string& applications,
                                 const std::string& utilities);

// The code FindApplicationsFolderID gives for a volume that is neither HFS Plus nor HFSX.
inline constexpr int32_t kNotHFSPlusVolume = 8888;

// Looks up the root folder's "Applications" in the catalog of the unmounted HFS Plus or HFSX
// volume on bsdName (inside an HFS wrapper too). 0 with its folder ID; 8888 for another kind of
// volume; the B-tree's status (as kBTRecordNotFoundErr when there is no such folder) or 20 when
// the record found is not a folder's.
int32_t FindApplicationsFolderID(const char* bsdName, uint32_t* folderID);

// Makes the Finder open the Applications folder when the unmounted volume on bsdName mounts:
// its ID goes into finderInfo[2] of the primary and then the alternate volume header, nothing
// else changes. 0 and nothing written for a volume that is neither HFS Plus nor HFSX (logged);
// the header read's, the look-up's or the writes' code (logged). folderID (optional) gets the ID.
int32_t WriteOpenFolderToApplications(const char* bsdName, uint32_t* folderID);

// Blesses the unmounted HFS Plus or HFSX volume on bsdName as the recovery system's: the
// catalog IDs of "/System/Library/CoreServices" and of its "boot.efi" go into finderInfo[0] and
// finderInfo[1] of both volume headers. 2 when the folder or the file is missing (nothing
// written), 8888 for another kind of volume, else the look-up's or the writes' code; a failure
// is logged ("Name graphic update failure").
int32_t BlessRecoveryVolume(const char* bsdName);
