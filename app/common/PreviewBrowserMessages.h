// The messages between the application and its preview browser: the session-bus notifications
// the browser takes, their keys, and the browser's signature with the events addressed to it and
// their keywords. Both sides spell them only from here.
#pragma once
#include <cstdint>

#include "common/DistributedNotifications.h"

// Notifications the browser takes.
inline constexpr char kSetBrowserVolumeNotification[] = "ZPSetBrowserVolumeNotification";
inline constexpr char kSetMenuItemStateNotification[] = "ZPSetMenuItemStateNotification";
inline constexpr char kWindowConfigNotification[] = "kZPWindowConfigNotification";
inline constexpr char kEnvironmentInfoNotification[] = "ZPEnvironmentInfoNotification";
inline constexpr char kRevealItemNotification[] = "ZPRevealItemNotification";
inline constexpr char kQuitRunningNotification[] = "ZPQuitRunningNotification";
// Their keys.
inline constexpr char kVolumeBSDNameKey[] = "ZPVolumeBSDNameKey";
inline constexpr char kBrowserIDKey[] = "ZPBrowserIDKey";
inline constexpr char kVolumeTypeKey[] = "ZPVolumeTypeKey";
inline constexpr char kEjectableKey[] = "ZPEjectableKey";
inline constexpr char kMenuItemTagKey[] = "ZPMenuItemTagKey";
inline constexpr char kMenuItemStateKey[] = "ZPMenuItemStateKey";
inline constexpr char kDualBrowserStateKey[] = "ZPDualBrowserStateKey";
inline constexpr char kWindowTitleKey[] = "ZPWindowTitleKey";
inline constexpr char kBootDiskLockedKey[] = "ZPBootDiskLockedKey";
inline constexpr char kRevealItemPathKey[] = "ZPRevealItemPathKey";

// The browser's signature, the event class and the events with their keywords.
inline constexpr uint32_t kPreviewBrowserSignature = FourCharCode("Pelo");
inline constexpr uint32_t kPreviewBrowserEventClass = FourCharCode("ZPCl");
inline constexpr uint32_t kQuitEventID = FourCharCode("ZPQt");
inline constexpr uint32_t kSetBrowserVolumeEventID = FourCharCode("BVol");
inline constexpr uint32_t kSetCommandStatusEventID = FourCharCode("SCmS");
inline constexpr uint32_t kWindowConfigEventID = FourCharCode("WnCf");
inline constexpr uint32_t kEnvironmentInfoEventID = FourCharCode("Envi");
inline constexpr char kSendQuitNotificationKeyword[] = "SndN";
inline constexpr char kBrowserIDKeyword[] = "brID";
inline constexpr char kVolumeTypeKeyword[] = "vtyp";
inline constexpr char kBSDNameKeyword[] = "bsdn";
inline constexpr char kEjectableKeyword[] = "Ejec";
inline constexpr char kCommandIDKeyword[] = "CmID";
inline constexpr char kCommandStateKeyword[] = "CmSt";
inline constexpr char kDualBrowserStateKeyword[] = "dbst";
inline constexpr char kWindowTitleKeyword[] = "wntl";
inline constexpr char kBootDiskLockedKeyword[] = "BtLk";
