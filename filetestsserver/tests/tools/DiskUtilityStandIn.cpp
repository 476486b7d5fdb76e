// The disk utility's stand-in for the permissions run's tests. Called as
// "diskutil VERB VOLUME", it reads VOLUME/.standin (lines "bytes N", "exit S", "sleep N",
// "hang") and
// writes "VERB VOLUME\n" followed by N bytes of numbered text to its standard output, then
// sleeps N seconds, waits to be killed when told to hang, else ends with status S.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  long bytes = 0;
  int status = 0;
  bool hang = false;
  unsigned pause = 0;
  std::string config = std::string(argv[2]) + "/.standin";
  if (FILE* f = std::fopen(config.c_str(), "r")) {
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "bytes ", 6) == 0) bytes = std::strtol(line + 6, nullptr, 10);
      else if (std::strncmp(line, "exit ", 5) == 0) status = static_cast<int>(std::strtol(line + 5, nullptr, 10));
      else if (std::strncmp(line, "hang", 4) == 0) hang = true;
      else if (std::strncmp(line, "sleep ", 6) == 0) pause = static_cast<unsigned>(std::strtoul(line + 6, nullptr, 10));
    }
    std::fclose(f);
  }
  std::string out = std::string(argv[1]) + " " + argv[2] + "\n";
  for (long i = 0; static_cast<long>(out.size()) < bytes + static_cast<long>(std::strlen(argv[1]) + std::strlen(argv[2]) + 2); ++i)
    out += std::to_string(i % 10);
  out.resize(std::strlen(argv[1]) + std::strlen(argv[2]) + 2 + static_cast<size_t>(bytes));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = write(STDOUT_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) return 74;
    done += static_cast<size_t>(n);
  }
  if (pause) sleep(pause);
  if (hang)
    for (int i = 0; i < 600; ++i) sleep(1);
  return status;
}
