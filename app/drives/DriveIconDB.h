// The icon every window shows for a disk or volume, kept per BSD name in one process-wide
// cache: built once at start-up, brought up to date when the drive list changes, refreshed by
// force after a rebuild and after disk changes. The icon of a volume that is not mounted is
// dimmed. Main thread only.
#pragma once
#include <QImage>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/NotificationCenter.h"

class DriveInfoClass;

// Entry flags.
inline constexpr uint32_t kDriveIconMounted = 1;    // the volume was mounted when the icon was made
inline constexpr uint32_t kDriveIconWholeDrive = 2; // from the whole-drive device list
inline constexpr uint32_t kDriveIconFileVault = 4;  // a user FileVault image of the encrypted-volume list

// The side of every icon made here.
inline constexpr int kDriveIconSize = 128;

// One whole drive of the device list: its whole-disk BSD name and its icon (an image file, else
// an icon-theme name).
struct WholeDriveIconSource {
  std::string bsdName;
  std::string iconPath;
  std::string themeName;
};

class DriveIconDB {
 public:
  struct Entry {
    QString bsdName;
    QImage image;
    uint32_t flags = 0;
  };

  static DriveIconDB& Shared();
  // Where the whole drives come from (the device list registers itself); none until set.
  static void SetWholeDriveSource(std::function<std::vector<WholeDriveIconSource>()> source);

  // The FileVault icon: the theme's, else the bundled one.
  static QImage GetFileVaultIconImage();
  // Computes an icon (never cached by itself): a null image only when nothing gives one.
  static QImage GetDriveIconImage(const DriveInfoClass* drive, const QString& bsdName, bool dimIfUnmounted);

  DriveIconDB();
  ~DriveIconDB();
  DriveIconDB(const DriveIconDB&) = delete;
  DriveIconDB& operator=(const DriveIconDB&) = delete;

  void Build();
  void Update();
  void UpdateDriveInfoDrives(bool force);
  void UpdateFileVaults();
  void UpdateWholeDrives();
  void AddUsingDriveInfo(const DriveInfoClass* drive);
  void AddImage(const QImage& image, const QString& bsdName, uint32_t flags);
  void Remove(const QString& bsdName);
  // The cached icon; else one computed afresh (dimmed when not mounted), not stored.
  QImage GetIconForBSDName(const QString& bsdName) const;
  std::optional<Entry> EntryFor(const QString& bsdName) const;

 private:
  std::map<QString, Entry> mIconDB;
  NotificationCenter::Token mObserver = 0;
};
