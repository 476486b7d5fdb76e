// The icon a drive record is shown with: a name of the desktop's icon theme, chosen by what the
// record is (disk image, network volume, optical medium, USB or FireWire disk, removable or
// external medium, internal disk). Drives carry no icon files of their own here.
#pragma once

#include "DriveInfoClass.h"

// The icon-theme name for the record; "drive-harddisk" for a null record.
const char* DriveIconThemeName(const DriveInfoClass* record);
