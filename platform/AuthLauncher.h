// The root launcher that polkit runs for the application: it starts one of the product's two
// privileged servers from its own folder, in place (the server keeps the application as its
// parent), with an empty environment, and only when every folder on the way to the server and
// the server itself are root's and writable by no one else.
#pragma once
#include <string>
#include <vector>

// The programs the launcher starts, and the argument that only asks whether rights are granted.
inline constexpr const char kLauncherRebuildServer[] = "BrindlewickRebuildServer";
inline constexpr const char kLauncherFileTestsServer[] = "BrindlewickFileTestsServer";
inline constexpr const char kLauncherCheckArgument[] = "--check";

// Exit statuses of a refusal.
inline constexpr int kLauncherUsage = 2;      // no name, an unknown name or a path
inline constexpr int kLauncherUnsafe = 3;     // the server is missing or fails the ownership check
inline constexpr int kLauncherExecFailed = 4; // the server could not be executed
inline constexpr int kLauncherNotRoot = 5;    // not running as root

// Whether path (absolute, no "." or ".." components) and every folder above it are owned by
// root and writable by neither group nor others (a root-owned sticky folder may be), without
// following symbolic links; the last component must be a regular executable file. The reason
// for a refusal goes to reason.
bool IsRootOwnedProgramPath(const std::string& path, std::string* reason);

// The launcher's whole work: with "--check" exits 0; with a server's name and its arguments
// replaces the process with the server (returns only on failure). Answers the exit status;
// every refusal writes one line to standard error.
int RunAuthLauncher(const std::vector<std::string>& arguments);
