// The name of the notification the application posts when the disks changed, before it builds
// its drive list again; the views that show disks observe it.
#pragma once
#include <QString>

inline const QString kIORegistryChangedNotification = QStringLiteral("IORegistryChangedNotification");
