// The icon and the kind the panes show for an item, from the desktop's icon theme and MIME
// database. A path longer than 1,024 characters is judged by its name alone.
#pragma once

#include <QIcon>
#include <QString>
#include <string>

inline constexpr size_t kLongPathCharacters = 1024;

// The item's icon; a symbolic link's carries the link badge.
QIcon iconForFileAtPath(const std::string& path);
// The item's kind in words ("Folder", "Plain text document", ...).
QString kindOfFileAtPath(const std::string& path);
