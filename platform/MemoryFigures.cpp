// The host's memory use from /proc/meminfo.
#include "MemoryFigures.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Scans the file line by line for four keys and stores each figure, converted from kilobytes to
// bytes, through a table of pointers into the caller's struct. Figures stored before a failure
// stay there.
int ReadHostMemoryFigures(HostMemoryFigures* figures, const std::string& path) {
  if (!figures) return EINVAL;
  *figures = HostMemoryFigures{};
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return errno;
  struct Field {
    const char* key;
    uint64_t* value;
    bool seen;
  } fields[] = {{"Unevictable:", &figures->wired, false},
                {"Active:", &figures->active, false},
                {"Inactive:", &figures->inactive, false},
                {"MemFree:", &figures->free, false}};
  char line[256];
  int lines = 0;
  // /proc/meminfo holds some fifty lines; a longer file is not it.
  while (lines++ < 4096 && fgets(line, sizeof line, f)) {
    for (Field& field : fields) {
      const size_t keyLength = strlen(field.key);
      // The key's colon keeps "Active:" from matching "Active(anon):".
      if (strncmp(line, field.key, keyLength) != 0) continue;
      unsigned long long kb = 0;
      // Checked before multiplying, so the product fits 64 bits; 2048 kB gives 2097152.
      if (sscanf(line + keyLength, "%llu", &kb) != 1 || kb > UINT64_MAX / 1024) {
        fclose(f);
        return EINVAL;
      }
      *field.value = static_cast<uint64_t>(kb) * 1024;
      field.seen = true;
    }
  }
  fclose(f);
  // Starts at 1 because Unevictable may be absent, leaving wired at 0.
  for (size_t i = 1; i < 4; ++i)
    if (!fields[i].seen) return EINVAL;
  return 0;
}
