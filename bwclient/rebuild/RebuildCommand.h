// `bwclient rebuild TARGET [--examine] [--preview] [--force] [--server PATH]`: rebuilds the directory of
// the volume on a block device or in an image file through the real rebuild server (or the
// server program --server names), showing progress, every report entry and a summary. Exit status 0 only when every step carried 0; 2 for a refused
// command line or target; 130 when interrupted.
#pragma once
#include <string>

// args: the words after "rebuild".
int RunRebuildCommand(int argc, char** argv, const std::string& serverPath, const std::string& bundlePath);
