// bwrestore: writes an HFS Plus volume image onto a block device and verifies the copy.
#include <cstdio>
#include <string>

#include "BlockRestore.h"

int main(int argc, char** argv) {
  RestoreRequest request;
  std::string why;
  if (!ParseRestoreArguments(argc, argv, &request, &why)) {
    std::fprintf(stderr,
                 "bwrestore: %s\nUsage: bwrestore restore --source IMAGE --target /dev/NAME [--erase] "
                 "[--format HFS+] [--noprompt] [--puppetstrings]\n",
                 why.c_str());
    return kRestoreUsage;
  }
  return RunBlockRestore(request);
}
