// The process table from /proc/<pid>/stat.
#include "ProcessTable.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

bool ReadProcessEntry(pid_t pid, ProcessTableEntry* entry) {
  if (pid <= 0 || !entry) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  std::string stat = s.str();
  // "pid (comm) state ppid ...": the name may itself hold blanks and parentheses, so it
  // runs from the first '(' to the last ')'.
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  char state = 0;
  long parent = 0;
  if (sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return false;
  entry->pid = pid;
  entry->parent = static_cast<pid_t>(parent);
  entry->name = stat.substr(open + 1, close - open - 1);
  return true;
}

bool ReadProcessTable(std::vector<ProcessTableEntry>* processes) {
  if (!processes) return false;
  processes->clear();
  DIR* dir = opendir("/proc");
  if (!dir) return false;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    ProcessTableEntry entry;
    if (ReadProcessEntry(static_cast<pid_t>(pid), &entry)) processes->push_back(std::move(entry));
  }
  closedir(dir);
  return true;
}
