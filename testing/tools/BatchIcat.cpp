// bwicat: The Sleuth Kit's icat for many items of one volume in one process.
//
//   bwicat [-o SECTORS] [-t SECONDS] IMAGE OUTDIR < items
//
// Every line of the standard input names an item as icat takes it ("22", "20-4353"). The volume
// is opened as icat opens it and each item goes through the library call icat makes, with its
// bytes written to OUTDIR/<line number from 0>. The line "open" is written to OUTDIR/status once
// the volume is open, then a line "<number> <0 or 1>" as each item ends (0: read whole; 1: icat
// would have failed), so a reader still knows how far it got when the process was stopped.
// With -t, opening the volume or reading one item for longer than SECONDS stops the process
// (SIGALRM): the caller then counts the volume, or that item, as unreadable.
// Exit: 0 when every item was tried, 2 on a usage error or a volume The Sleuth Kit cannot open.
#include <fcntl.h>
#include <tsk/libtsk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long sectorOffset = 0;
  unsigned seconds = 0;
  int opt;
  while ((opt = getopt(argc, argv, "o:t:")) != -1) {
    char* end = nullptr;
    if (opt == 'o') {
      sectorOffset = strtoull(optarg, &end, 10);
    } else if (opt == 't') {
      seconds = unsigned(strtoul(optarg, &end, 10));
    } else {
      return 2;
    }
    if (!end || *end) {
      std::fprintf(stderr, "bwicat: bad number: %s\n", optarg);
      return 2;
    }
  }
  if (argc - optind != 2) {
    std::fprintf(stderr, "usage: bwicat [-o SECTORS] [-t SECONDS] IMAGE OUTDIR < items\n");
    return 2;
  }
  const std::string image = argv[optind], outDir = argv[optind + 1];
  const int status = open((outDir + "/status").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (status < 0) {
    std::perror("bwicat: status file");
    return 2;
  }
  if (seconds) alarm(seconds);
  TSK_IMG_INFO* img = tsk_img_open_sing(image.c_str(), TSK_IMG_TYPE_DETECT, 0);
  if (!img) {
    std::fprintf(stderr, "bwicat: %s\n", tsk_error_get());
    return 2;
  }
  TSK_FS_INFO* fs = tsk_fs_open_img(img, TSK_OFF_T(sectorOffset) * img->sector_size, TSK_FS_TYPE_DETECT);
  if (!fs) {
    std::fprintf(stderr, "bwicat: %s\n", tsk_error_get());
    tsk_img_close(img);
    return 2;
  }
  alarm(0);
  const int savedOut = dup(STDOUT_FILENO);
  if (savedOut < 0 || !WriteAll(status, "open\n")) return 2;
  std::string line;
  for (unsigned long index = 0; std::getline(std::cin, line); ++index) {
    uint8_t failed = 1;
    TSK_INUM_T inum = 0;
    TSK_FS_ATTR_TYPE_ENUM type = TSK_FS_ATTR_TYPE_DEFAULT;
    uint8_t typeUsed = 0, idUsed = 0;
    uint16_t id = 0;
    tsk_error_reset();
    const std::string path = outDir + "/" + std::to_string(index);
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0 && tsk_fs_parse_inum(line.c_str(), &inum, &type, &typeUsed, &id, &idUsed) == 0) {
      // The library call writes the item's bytes to standard output, as it does for icat.
      std::fflush(stdout);
      if (dup2(out, STDOUT_FILENO) >= 0) {
        if (seconds) alarm(seconds);
        failed = tsk_fs_icat(fs, inum, type, typeUsed, id, idUsed, TSK_FS_FILE_WALK_FLAG_ENUM(0));
        alarm(0);
        if (std::fflush(stdout) != 0) failed = 1;
        dup2(savedOut, STDOUT_FILENO);
      }
    }
    if (out >= 0) close(out);
    if (failed) std::fprintf(stderr, "bwicat: %s: %s\n", line.c_str(), tsk_error_get() ? tsk_error_get() : "failed");
    if (!WriteAll(status, std::to_string(index) + " " + (failed ? "1" : "0") + "\n")) return 2;
  }
  tsk_fs_close(fs);
  tsk_img_close(img);
  return 0;
}
