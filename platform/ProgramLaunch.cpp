// fork and execve with an exact argument vector and environment.
#include "ProgramLaunch.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

int LaunchProgramExactly(const std::string& path, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, int32_t* pid) {
  // Everything the child needs is made before the fork: after it only async-signal-safe calls.
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return errno != 0 ? errno : EAGAIN;
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the run loop's blocked signals are not the program's
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(0);
  }
  *pid = child;
  return 0;
}
