// Runs a program as a real child process (no shell) and collects its output.
#pragma once
#include <string>
#include <vector>

namespace bwtest {

struct CommandResult {
  int exitCode = -1;      // exit status, or 128 + signal number, or -1 when it could not start
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
};

// argv[0] is looked up in PATH. stdinData is written to the child's standard input.
// The child is killed when it runs longer than timeoutSeconds.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& stdinData = {},
                         int timeoutSeconds = 300);

// Like RunCommand, but standard output goes straight into the file at outPath.
CommandResult RunCommandToFile(const std::vector<std::string>& argv, const std::string& outPath,
                               int timeoutSeconds = 300);

// Runs an hfsutils program with its home folder at home: hfsutils keeps the current volume of
// a session in $HOME/.hcwd, so sessions running side by side need homes of their own.
CommandResult RunHfsutils(const std::string& home, std::vector<std::string> argv);

// True when the program can be found in PATH (or in /sbin and /usr/sbin).
bool HaveProgram(const std::string& name);

}  // namespace bwtest
