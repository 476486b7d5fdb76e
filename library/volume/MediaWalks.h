// Walks over the media registry: every medium in turn, and the leaf media under one entry that
// can hold a volume of interest.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "IORegistry.h"
#include "core/StatusCodes.h"

// Called for each medium; setting *stop or answering non-zero ends the walk.
using MediaClientProc = std::function<StatusCode(void* context, const RegistryEntryRef& media, bool* stop)>;

// Calls callback with context for every medium of the registry, in the kernel's order, until
// one answers non-zero or sets the stop flag. The last answer (0 when there are no media); 3
// when the registry cannot be read; kParamErr without a callback.
StatusCode ForEachMediaBSDClient(const MediaClientProc& callback, void* context);

// Appends to names the BSD name of every leaf medium at or below entry (a whole disk and its
// partitions) whose content can hold HFS or another known file system (ClassifyPartition). 0;
// 22 without an entry or an output; 2 when none was found.
StatusCode ListLeafMediaNames(const RegistryEntryRef& entry, std::vector<std::string>* names);
