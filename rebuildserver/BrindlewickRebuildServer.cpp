// The BrindlewickRebuildServer program: started as root by the application with its
// process id as the argument, which the server does not read (it watches its parent).
#include "RebuildServer.h"

int main(int argc, char** argv) { RebuildServerMain(argc, argv); }
