// Runs a program as a child for its output, within a bound: a fixed argument vector (no
// shell), the environment given (empty by default), standard input and standard error on
// /dev/null, no inherited descriptor but 0-2, a process group of its own, at most a given
// number of output bytes kept. At the deadline the group is sent SIGKILL and the call returns;
// a child that cannot be killed (it runs as another user) is left behind and collected by a
// later ReapLeftChildren.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct BoundedChildResult {
  bool started = false;
  int startError = 0;        // errno of the pipe or fork when not started
  bool exited = false;       // ended by exit(); status then holds its exit status
  int status = -1;
  bool timedOut = false;     // the deadline passed first
  bool truncated = false;    // more output than kept
  std::string output;
};

// Called at least every 50 ms while the child runs; false gives the wait up as at the deadline.
using BoundedChildWaitCheck = std::function<bool()>;

// path is run with argv[0] = path and the arguments after it. deadlineSeconds is real time.
BoundedChildResult RunBoundedChild(const std::string& path, const std::vector<std::string>& arguments,
                                   double deadlineSeconds, size_t maxOutput,
                                   const std::vector<std::string>& environment = {},
                                   const BoundedChildWaitCheck& keepWaiting = {});
// Collects children left behind at their deadline that have ended since; the number left.
size_t ReapLeftChildren();
