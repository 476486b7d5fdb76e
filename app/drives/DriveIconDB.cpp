// The drive icon cache and the search for a drive's icon.
#include "DriveIconDB.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <filesystem>

#include "DiskQueries.h"
#include "DriveIconNames.h"
#include "DriveInfoClass.h"
#include "DriveList.h"
#include "FileVaultInfoClass.h"
#include "common/FoundationAdditions.h"
#include "host/MountTable.h"

namespace {

// Chooses, draws and caches an icon for a disk or volume, keyed by BSD name. GetDriveIconImage
// walks a chain of fallbacks, and its result goes into the map through AddImage. Build fills the
// map from the drive list, the FileVault list and the whole-drive callback; Update, also run by
// the drive-list notification, reconciles the same three sources in turn. The source bits in an
// entry's flags decide which pass may erase it. The callback sits in a function-local static, so
// it can be set before the cache object exists.
std::function<std::vector<WholeDriveIconSource>()>& WholeDriveSource() {
  static std::function<std::vector<WholeDriveIconSource>()> source;
  return source;
}

constexpr char kFileVaultPrefix[] = "File Vault ";

// A null image is the signal for callers to try their next source. The pixmap can come back
// smaller than the size asked for when the icon has no larger picture.
QImage Sized(const QIcon& icon) {
  if (icon.isNull()) return {};
  return icon.pixmap(kDriveIconSize, kDriveIconSize).toImage();
}

QImage ThemeImage(const char* name) { return Sized(QIcon::fromTheme(QString::fromLatin1(name))); }

// The icons drawn here when the desktop has no icon theme: a drive, or a drive with a lock.
QImage DrawnDriveIcon(bool lock) {
  QImage image(kDriveIconSize, kDriveIconSize, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so without this fill the area around the drive would show
  // leftover memory.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(70, 70, 70), 4));
  painter.setBrush(QColor(200, 200, 205));
  painter.drawRoundedRect(QRectF(10, 40, 108, 56), 10, 10);
  painter.setBrush(QColor(90, 200, 90));
  painter.drawEllipse(QPointF(98, 80), 5, 5);
  if (lock) {
    painter.setBrush(QColor(230, 190, 60));
    painter.drawRect(QRectF(44, 58, 40, 30));
    painter.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, so 180 * 16 is a half circle. The arc's box
    // is centred at y = 57, which puts both ends of the shackle on the lock body's top edge at 58.
    painter.drawArc(QRectF(50, 40, 28, 34), 0, 180 * 16);
  }
  painter.end();
  return image;
}

QImage GenericDocumentImage() { return ThemeImage("text-x-generic"); }

QImage FileIcon(const std::string& path) {
  if (path.empty()) return {};
  static QFileIconProvider provider;
  return Sized(provider.icon(QFileInfo(QString::fromStdString(path))));
}

// Both sides are brought to one pixel format first, because QImage compares images of different
// formats as unequal. A null image equals nothing, so a theme without a document icon causes no
// icon to be discarded.
bool SameImage(const QImage& a, const QImage& b) {
  return !a.isNull() && !b.isNull() && a.convertToFormat(QImage::Format_ARGB32) == b.convertToFormat(QImage::Format_ARGB32);
}

QImage WholeDriveImage(const WholeDriveIconSource& device) {
  QImage image;
  // A missing or undecodable file leaves the image null, so the theme name and then the drawn
  // drive take over.
  if (!device.iconPath.empty()) image = QImage(QString::fromStdString(device.iconPath));
  if (image.isNull() && !device.themeName.empty()) image = ThemeImage(device.themeName.c_str());
  if (image.isNull()) image = DrawnDriveIcon(false);
  return image;
}

}  // namespace

DriveIconDB& DriveIconDB::Shared() {
  // Never deleted, so the destructor does not reach for the notification center while statics are
  // being torn down at exit.
  static DriveIconDB* shared = new DriveIconDB;
  return *shared;
}

void DriveIconDB::SetWholeDriveSource(std::function<std::vector<WholeDriveIconSource>()> source) {
  WholeDriveSource() = std::move(source);
}

QImage DriveIconDB::GetFileVaultIconImage() {
  QImage image = ThemeImage("drive-harddisk-encrypted");
  if (image.isNull()) image = DrawnDriveIcon(true);
  return image;
}

QImage DriveIconDB::GetDriveIconImage(const DriveInfoClass* drive, const QString& bsdName, bool dimIfUnmounted) {
  const QImage generic = GenericDocumentImage();
  const std::string name = bsdName.toStdString();
  QImage icon;
  if (drive != nullptr) {
    icon = FileIcon(drive->MountPath());
    // The plain document icon says nothing about the drive, so it counts as no icon and the more
    // specific sources below get their turn.
    if (SameImage(icon, generic)) icon = QImage();
    if (icon.isNull()) {
      if (const std::optional<std::string> path = drive->CopyIconURL()) icon = QImage(QString::fromStdString(*path));
    }
    // The interface kind always gives one: the theme's, else the drawn drive.
    if (icon.isNull()) icon = ThemeImage(DriveIconThemeName(drive));
    if (icon.isNull()) icon = DrawnDriveIcon(false);
  }
  // With a drive record the icon is already set here, so this and the mount-point look-up serve
  // calls with a name alone. The prefix counts only at position 0.
  if (icon.isNull() && name.rfind(kFileVaultPrefix, 0) == 0) icon = GetFileVaultIconImage();
  if (icon.isNull() && !name.empty()) {
    char mountPoint[1024] = {};
    if (GetMountPointForBSDName(name.c_str(), mountPoint, sizeof mountPoint) == 0 && mountPoint[0] != '\0')
      icon = FileIcon(mountPoint);
  }
  if (icon.isNull()) icon = ThemeImage("drive-harddisk");
  if (icon.isNull()) icon = DrawnDriveIcon(false);
  // An empty name counts as not mounted, so it is dimmed as well when dimming is asked for.
  if (dimIfUnmounted && !icon.isNull() && (name.empty() || !IsVolumeMounted(name.c_str()))) {
    // Scaling keeps the proportions: a 512 by 256 picture becomes 128 by 64.
    icon = icon.scaled(kDriveIconSize, kDriveIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    DimWithGrayscale(icon, 1.0, 0.33, 0.66);
  }
  return icon;
}

DriveIconDB::DriveIconDB() {
  // The callback holds a bare this pointer, so the destructor has to remove the observer before
  // the object goes away.
  mObserver = NotificationCenter::Default().AddObserver(QStringLiteral("DriveListChangedNotification"), nullptr,
                                                        [this](const Notification&) { Update(); });
}

DriveIconDB::~DriveIconDB() { NotificationCenter::Default().RemoveObserver(mObserver); }

// AddImage overwrites, so a name found in several sources ends up with the entry of the last one:
// whole drives over FileVault over the drive list.
void DriveIconDB::Build() {
  mIconDB.clear();
  for (const auto& drive : GetDriveList()) AddUsingDriveInfo(drive.get());
  const QImage fileVault = GetFileVaultIconImage();
  if (!fileVault.isNull())
    for (const auto& record : GetFileVaultList())
      AddImage(fileVault, QString::fromStdString(record->CreateIdentifierString()), kDriveIconFileVault);
  // The first call only tests whether a callback is set; the doubled parentheses below run it.
  // Calling an empty std::function would throw.
  if (WholeDriveSource())
    for (const WholeDriveIconSource& device : WholeDriveSource()())
      AddImage(WholeDriveImage(device), QString::fromStdString(device.bsdName), kDriveIconWholeDrive);
}

void DriveIconDB::Update() {
  // Unforced, so a cached drive icon is made again only when its mount state has changed.
  UpdateDriveInfoDrives(false);
  UpdateFileVaults();
  UpdateWholeDrives();
}

void DriveIconDB::UpdateDriveInfoDrives(bool force) {
  for (const auto& drive : GetDriveList()) {
    const QString name = QString::fromStdString(drive->CreateBSDNameString());
    const auto it = mIconDB.find(name);
    if (it == mIconDB.end()) {
      AddUsingDriveInfo(drive.get());
      continue;
    }
    const bool mounted = IsVolumeMounted(drive->BSDName().c_str()) != 0;
    if (force || mounted != ((it->second.flags & kDriveIconMounted) != 0)) {
      it->second.image = GetDriveIconImage(drive.get(), name, true);
      // Only the mounted bit changes; source bits stay. Flags of 2 become 3 when the volume is
      // mounted and go back to 2 when it is not.
      it->second.flags = (it->second.flags & ~kDriveIconMounted) | (mounted ? kDriveIconMounted : 0);
    }
  }
  for (auto it = mIconDB.begin(); it != mIconDB.end();) {
    // Flags of 0 or 1 carry no source bit and so belong to the drive list. Entries of the other
    // two sources are left to their own passes, since this list may not contain them.
    const bool fromDriveList = (it->second.flags & (kDriveIconWholeDrive | kDriveIconFileVault)) == 0;
    if (fromDriveList && FindDriveByBSDName(it->first.toStdString().c_str()) == nullptr)
      it = mIconDB.erase(it);
    else
      ++it;
  }
}

void DriveIconDB::UpdateFileVaults() {
  const QImage fileVault = GetFileVaultIconImage();
  if (!fileVault.isNull()) {
    for (const auto& record : GetFileVaultList()) {
      const QString name = QString::fromStdString(record->CreateIdentifierString());
      // Names already cached keep their image and flags; only new records are added.
      if (mIconDB.count(name) == 0) AddImage(fileVault, name, kDriveIconFileVault);
    }
  }
  for (auto it = mIconDB.begin(); it != mIconDB.end();) {
    if ((it->second.flags & kDriveIconFileVault) && FindFileVaultByIdentifier(it->first.toStdString().c_str()) == nullptr)
      it = mIconDB.erase(it);
    else
      ++it;
  }
}

void DriveIconDB::UpdateWholeDrives() {
  // Stays empty when no callback is set, and the loop at the end then erases all entries with the
  // whole-drive bit.
  std::vector<WholeDriveIconSource> devices;
  if (WholeDriveSource()) devices = WholeDriveSource()();
  for (const WholeDriveIconSource& device : devices) {
    const QString name = QString::fromStdString(device.bsdName);
    // A whole disk already cached from the drive list keeps that entry without the whole-drive
    // bit, so its removal stays with the drive-list pass.
    if (mIconDB.count(name) == 0) AddImage(WholeDriveImage(device), name, kDriveIconWholeDrive);
  }
  for (auto it = mIconDB.begin(); it != mIconDB.end();) {
    const bool listed = std::any_of(devices.begin(), devices.end(), [&](const WholeDriveIconSource& d) {
      return QString::fromStdString(d.bsdName) == it->first;
    });
    if ((it->second.flags & kDriveIconWholeDrive) && !listed)
      it = mIconDB.erase(it);
    else
      ++it;
  }
}

void DriveIconDB::AddUsingDriveInfo(const DriveInfoClass* drive) {
  if (drive == nullptr) return;
  const QString name = QString::fromStdString(drive->CreateBSDNameString());
  uint8_t mounted = 0, unmountable = 0, hasVolume = 0, unlockable = 0;
  // A failing status counts as not mounted, whatever the outputs hold.
  const bool isMounted = drive->GetMountState(&mounted, &unmountable, &hasVolume, &unlockable) == 0 && mounted;
  const QImage icon = GetDriveIconImage(drive, name, true);
  if (!icon.isNull()) AddImage(icon, name, isMounted ? kDriveIconMounted : 0);
}

void DriveIconDB::AddImage(const QImage& image, const QString& bsdName, uint32_t flags) {
  // Replaces image and flags together, so adding a name again under another source also changes
  // which pass may erase it.
  mIconDB[bsdName] = Entry{bsdName, image, flags};
}

void DriveIconDB::Remove(const QString& bsdName) { mIconDB.erase(bsdName); }

QImage DriveIconDB::GetIconForBSDName(const QString& bsdName) const {
  const auto it = mIconDB.find(bsdName);
  if (it != mIconDB.end() && !it->second.image.isNull()) return it->second.image;
  // No record is passed, so the icon comes from the name alone: the FileVault prefix, then the
  // mount point, then a plain drive.
  return GetDriveIconImage(nullptr, bsdName, true);
}

std::optional<DriveIconDB::Entry> DriveIconDB::EntryFor(const QString& bsdName) const {
  const auto it = mIconDB.find(bsdName);
  if (it == mIconDB.end()) return std::nullopt;
  // The caller gets a copy, so changing it does not alter the cache.
  return it->second;
}
