// `bwclient rebuild`'s own run of the rebuild operation (the same steps in the same order, the
// same summary and exit status) in this process with a server of this process, whose session
// works on the image file itself: no loop device and no child process. For the tests whose subject is
// the rebuild of a volume rather than the block device, the client program or the server
// process; the server's requests still take kernel device names only, the image being handed
// to the server object by this code.
#pragma once
#include <string>
#include <vector>

#include "Subprocess.h"

namespace bwtest {

// The rebuild of the image with the rebuild command's options in extra ("--examine",
// "--force"). out: what the command prints; err: what the server logged; exitCode: the
// command's exit status.
CommandResult RebuildImageInProcess(const std::string& image, const std::vector<std::string>& extra = {});

}  // namespace bwtest
