// Icons and kinds over QFileIconProvider and QMimeDatabase.
#include "FileIcons.h"

#include <QCoreApplication>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "FilePath.h"
#include "LogWindowPresenter.h"

namespace {

constexpr int kIconSide = 64;

QIcon IconForMime(const QMimeType& mime, QFileIconProvider::IconType fallback) {
  // The order of choice is the type's own theme icon, then its generic one, then the provider's
  // icon for the fallback.
  QIcon icon = QIcon::fromTheme(mime.iconName(), QIcon::fromTheme(mime.genericIconName()));
  return icon.isNull() ? QFileIconProvider().icon(fallback) : icon;
}

// Only the last path component counts, so dots in folder names do not matter. "a.tar.gz" gives
// "gz"; "README" and ".profile" give nothing, the latter because its only dot comes first.
QString Extension(const std::string& path) {
  const std::string name = FilePath(path).lastPathComponent();
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? QString() : LogWindowPresenter::DisplayText(name.substr(dot + 1));
}

// By the name alone (no call that takes the whole path).
QIcon IconForLongPath(const std::string& path) {
  const QString extension = Extension(path);
  const bool folder = FilePath::isDirectory(FilePath(path), nullptr);
  QMimeDatabase mimes;
  // A folder named "Tool.app" is drawn as a program and one without an extension as a folder. Any
  // other folder, such as "photos.old", goes on to the lookup by extension with the folder icon as
  // fallback.
  if (folder && extension.isEmpty()) return QFileIconProvider().icon(QFileIconProvider::Folder);
  if (folder && extension == "app") {
    QIcon icon = QIcon::fromTheme("application-x-executable");
    return icon.isNull() ? QFileIconProvider().icon(QFileIconProvider::File) : icon;
  }
  // A made-up short name carries the extension, and MatchExtension keeps the lookup from opening a
  // file, so the long path never reaches it.
  const QMimeType mime = mimes.mimeTypeForFile("name." + extension, QMimeDatabase::MatchExtension);
  return IconForMime(mime, folder ? QFileIconProvider::Folder : QFileIconProvider::File);
}

QIcon WithLinkBadge(const QIcon& icon) {
  QPixmap image = icon.pixmap(kIconSide, kIconSide);
  // There is nothing to paint on in a null pixmap, so the icon goes back without a badge.
  if (image.isNull()) return icon;
  QIcon badgeIcon = QIcon::fromTheme("emblem-symbolic-link");
  QPainter painter(&image);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // The lower-left quarter: for a 64 by 64 pixmap it starts at (0, 32) and is 32 by 32. It is
  // measured from the pixmap itself, which may be smaller than the size asked for.
  const QRect corner(0, image.height() / 2, image.width() / 2, image.height() / 2);
  if (!badgeIcon.isNull()) {
    painter.drawPixmap(corner, badgeIcon.pixmap(corner.size()));
  } else {
    // No theme badge: a curved arrow of our own in the lower-left corner.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::white);
    painter.setPen(QPen(Qt::black, 2));
    painter.drawRect(corner.adjusted(1, 1, -2, -2));
    QPainterPath arrow;
    arrow.moveTo(corner.left() + corner.width() * 0.25, corner.bottom() - corner.height() * 0.2);
    arrow.quadTo(corner.left() + corner.width() * 0.25, corner.top() + corner.height() * 0.3,
                 corner.right() - corner.width() * 0.25, corner.top() + corner.height() * 0.3);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(arrow);
  }
  painter.end();
  return QIcon(image);
}

}  // namespace

QIcon iconForFileAtPath(const std::string& path) {
  // The size is in bytes, so accented letters count more than once in UTF-8. A path of exactly
  // 1,024 still takes the ordinary way.
  if (path.size() > kLongPathCharacters) return IconForLongPath(path);
  const QFileInfo info(QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
  QIcon icon = QFileIconProvider().icon(info);
  if (icon.isNull()) icon = QFileIconProvider().icon(info.isDir() ? QFileIconProvider::Folder : QFileIconProvider::File);
  return info.isSymLink() ? WithLinkBadge(icon) : icon;
}

QString kindOfFileAtPath(const std::string& path) {
  QMimeDatabase mimes;
  const bool folder = FilePath::isDirectory(FilePath(path), nullptr);
  // An "app" folder passes on to the lookup below, where it is judged by its extension alone;
  // looked up by its real path it would be reported as a directory.
  if (folder && Extension(path) != "app") return QCoreApplication::translate("FileIcons", "Folder");
  if (path.size() > kLongPathCharacters || folder)
    return mimes.mimeTypeForFile("name." + Extension(path), QMimeDatabase::MatchExtension).comment();
  const QString name = QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
  // The default match mode may read the file's content when the name does not settle the type.
  return mimes.mimeTypeForFile(name).comment();
}
