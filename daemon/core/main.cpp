// BrindlewickDaemon: the per-user hardware-monitoring daemon.
#include "DaemonMain.h"

int main(int argc, char** argv) { return DaemonMain(argc, argv); }
