// What the idle watchdog starts the hardware-monitoring daemon with when it has to start it
// again: the settings start-up gave the first link (its environment answers, and for tests
// the program and its environment).
#pragma once
#include "DaemonLink.h"

// Kept for every later restart; without a call the link's own defaults with the controller's
// environment answers.
void SetWatchdogDaemonSettings(const DaemonLinkSettings& settings);
