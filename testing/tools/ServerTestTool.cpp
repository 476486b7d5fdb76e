// bwservertesttool: the one tool the test server program lets 'RTlW' and its tests run
// besides the fixed ones. What it does is chosen by its first argument:
//   print BYTES            writes BYTES bytes of 'x' to standard output, exits 0
//   exit CODE              exits with CODE
//   forever PIDFILE        writes its pid to PIDFILE, then sleeps until killed
//   grandchild PIDFILE     starts a child that holds standard output open and sleeps (its pid
//                          goes to PIDFILE), then exits 0 at once
//   describe FILE          writes to FILE: its argument count, environment count, working
//                          folder and the descriptors it holds open, one per line
//   signal                 ends itself with SIGTERM
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

// Tests poll for the pid file and read it as soon as it exists, so it appears whole: written
// under another name and renamed into place.
static bool WritePidFile(const char* path, pid_t pid) {
  const std::string partial = std::string(path) + ".partial";
  FILE* f = fopen(partial.c_str(), "w");
  if (!f) return false;
  const bool written = fprintf(f, "%d\n", static_cast<int>(pid)) > 0;
  if (fclose(f) != 0 || !written) return false;
  return rename(partial.c_str(), path) == 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string what = argv[1];
  if (what == "print" && argc >= 3) {
    long remaining = strtol(argv[2], nullptr, 10);
    char chunk[4096];
    memset(chunk, 'x', sizeof chunk);
    while (remaining > 0) {
      ssize_t n = write(STDOUT_FILENO, chunk, remaining < 4096 ? static_cast<size_t>(remaining) : sizeof chunk);
      if (n <= 0) return 4;
      remaining -= n;
    }
    return 0;
  }
  if (what == "exit" && argc >= 3) return atoi(argv[2]);
  if (what == "forever" && argc >= 3) {
    if (!WritePidFile(argv[2], getpid())) return 5;
    for (;;) pause();
  }
  if (what == "grandchild" && argc >= 3) {
    pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    if (!WritePidFile(argv[2], pid)) return 5;
    return 0;
  }
  if (what == "describe" && argc >= 3) {
    FILE* f = fopen(argv[2], "w");
    if (!f) return 5;
    int environment = 0;
    for (char** e = environ; e && *e; ++e) ++environment;
    char folder[4096] = {};
    if (!getcwd(folder, sizeof folder)) folder[0] = 0;
    fprintf(f, "arguments %d\nenvironment %d\nfolder %s\n", argc, environment, folder);
    const int own = fileno(f);
    if (DIR* d = opendir("/proc/self/fd")) {
      const int listing = dirfd(d);
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        if (fd != own && fd != listing) fprintf(f, "fd %d\n", fd);
      }
      closedir(d);
    }
    for (int i = 0; i < argc; ++i) fprintf(f, "argument %s\n", argv[i]);
    fclose(f);
    return 0;
  }
  if (what == "signal") {
    raise(SIGTERM);
    return 0;
  }
  return 2;
}
