// Work that must run on the main (GUI) thread, requested from any thread.
#pragma once
#include <functional>

// True on the thread that made the application object (false when there is none).
bool IsMainThread();
// Runs work on the main thread and waits until it has returned; on the main thread it runs at
// once. False (nothing run) when there is no application object.
bool PerformOnMainThreadAndWait(const std::function<void()>& work);
