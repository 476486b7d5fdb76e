// Top-level string values of a property list file.
#include "PropertyListStrings.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

int ReadPropertyListStrings(const char* path, const std::vector<std::string>& keys, size_t maxBytes,
                            std::map<std::string, std::string>* values) {
  if (!path || !values) return EINVAL;
  values->clear();
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return EINVAL;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes || maxBytes > UINT32_MAX) {
    close(fd);
    return EFBIG;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  bytes.resize(done);
  if (bytes.empty()) return EINVAL;

  plist_t root = nullptr;
  const auto length = static_cast<uint32_t>(bytes.size());
  if (plist_is_binary(bytes.data(), length)) {
    plist_from_bin(bytes.data(), length, &root);
  } else {
    plist_from_xml(bytes.data(), length, &root);
  }
  if (!root) return EINVAL;
  if (plist_get_node_type(root) != PLIST_DICT) {
    plist_free(root);
    return EINVAL;
  }
  for (const auto& key : keys) {
    plist_t item = plist_dict_get_item(root, key.c_str());
    if (!item || plist_get_node_type(item) != PLIST_STRING) continue;
    char* text = nullptr;
    plist_get_string_val(item, &text);
    if (text) {
      (*values)[key] = text;
      free(text);
    }
  }
  plist_free(root);
  return 0;
}
