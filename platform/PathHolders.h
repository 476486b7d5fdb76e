// The processes that hold a folder or a device: their working or root folder inside the
// folder, or a descriptor open on something inside it or on the device, as /proc shows them.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

struct PathHolder {
  pid_t pid = 0;
  std::string command;  // the command name the kernel keeps
  std::string what;     // how it holds it ("its working folder is /x", "it has /dev/loop3 open")
};

// The holders of the folders (each with everything below it) and of the devices (kernel
// names, "loop3"), this process and the excluded ones left out; at most `limit` of them, each
// process once with the first way it holds one. A FUSE program (one with /dev/fuse open) that
// has a device open serves it or a mount of it and is no holder of it. Processes that end
// while they are looked at are left out.
std::vector<PathHolder> FindPathHolders(const std::vector<std::string>& folders,
                                        const std::vector<std::string>& deviceNames,
                                        const std::vector<pid_t>& excluded = {}, size_t limit = 32);
