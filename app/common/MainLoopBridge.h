// One loop on the main thread: Qt's event loop serves the run loop's default-mode sources and
// timers, and a turn of the run loop (RunLoopRunInMode) processes Qt's events (painting, input,
// queued calls from other threads) while it waits. A modal window serves no run-loop source.
#pragma once

// Installs both directions once, on the main thread after the application object exists.
void InstallMainLoopBridge();
