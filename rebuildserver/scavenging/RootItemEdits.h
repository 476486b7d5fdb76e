// Edits of the root folder's items in the catalog of an unmounted HFS Plus volume, made after the
// write-back: a marker or temporary file of type 'Temp' and creator 'DupR' removed with its thread
// (the root's valence and the header's file count lowered), and a folder given another name with
// its thread.
#pragma once
#include <cstdint>
#include <vector>

#include "OfflineVolume.h"

// Names are UTF-16 in host order with their count first (at most 255 units).
// Removes the root's file of that name when its Finder type is 'Temp' and its creator 'DupR'
// (anything else of that name is left alone); its overflow extent records and attributes go
// with it, and its blocks are added to *released for the bitmap repair. *removed says whether
// it was removed. kParamErr on an HFS volume or for a name that is too long.
StatusCode RemoveRootMarkerFile(OfflineVolumeClass& volume, const uint16_t* name, bool* removed,
                                std::vector<BuilderExtent>* released);
// Renames the root's item `from` to `to` (record and thread) unless an item named `to` exists
// or none is named `from`; *renamed says whether it was renamed.
StatusCode RenameRootItem(OfflineVolumeClass& volume, const uint16_t* from, const uint16_t* to, bool* renamed);
