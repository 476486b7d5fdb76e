// The BrindlewickFileTestsServer program: started as root by the application with
// "-NOAuthArg" and the application's process id, which it does not read (it serves and
// watches its parent).
#include "FileTestsServer.h"

#ifndef BW_PERMISSIONS_TOOL
#define BW_PERMISSIONS_TOOL "/usr/sbin/diskutil"
#endif

int main() {
  FileTestsServerOptions options;
  options.permissionsToolPath = BW_PERMISSIONS_TOOL;
  return FileTestsServerMain(options);
}
