// bwfakeflashprogram: a stand-in for the system programs the recovery tool runs. Started as
// <folder>/<name> (a link to this program), it appends its arguments to <name>.log beside it
// (one line per run, arguments separated by tabs) and follows <name>.script line by line:
//   out TEXT     TEXT and a newline on standard output
//   err TEXT     the same on standard error
//   bytes N      N bytes of 'x' on standard output
//   touch N      creates the file its argument N names (1 is the first argument)
//   stop         stops itself (SIGSTOP)
//   hang         waits until it is killed
//   signal N     ends by that signal
//   exit N       ends with that status
// Without a script, or at its end, it exits with 0.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const std::string self = argv[0];
  {
    std::ofstream log(self + ".log", std::ios::app);
    for (int i = 1; i < argc; ++i) log << (i > 1 ? "\t" : "") << argv[i];
    log << "\n";
  }
  std::ifstream script(self + ".script");
  std::string line;
  while (std::getline(script, line)) {
    const size_t blank = line.find(' ');
    const std::string verb = line.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (verb == "out" || verb == "err") {
      FILE* stream = verb == "out" ? stdout : stderr;
      std::fprintf(stream, "%s\n", rest.c_str());
      std::fflush(stream);
    } else if (verb == "bytes") {
      const std::string chunk(4096, 'x');
      for (long left = std::atol(rest.c_str()); left > 0; left -= 4096) {
        std::fwrite(chunk.data(), 1, left < 4096 ? size_t(left) : chunk.size(), stdout);
      }
      std::fflush(stdout);
    } else if (verb == "touch") {
      const int index = std::atoi(rest.c_str());
      if (index >= 1 && index < argc) std::ofstream(argv[index], std::ios::app);
    } else if (verb == "stop") {
      raise(SIGSTOP);
    } else if (verb == "hang") {
      for (;;) pause();
    } else if (verb == "signal") {
      const int number = std::atoi(rest.c_str());
      signal(number, SIG_DFL);
      raise(number);
    } else if (verb == "exit") {
      return std::atoi(rest.c_str());
    }
  }
  return 0;
}
