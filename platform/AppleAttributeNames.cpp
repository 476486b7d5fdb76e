// The Mac attribute name map over getxattr, setxattr and their descriptor and no-follow forms.
#include "AppleAttributeNames.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr const char* kLinuxSpaces[] = {"trusted.", "security.", "system."};
constexpr char kUserSpace[] = "user.";
constexpr char kOsxSpace[] = "osx.";

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// fd >= 0: the descriptor; else the path, not followed.
ssize_t List(int fd, const char* path, char* buffer, size_t size) {
  return fd >= 0 ? flistxattr(fd, buffer, size) : llistxattr(path, buffer, size);
}
ssize_t Get(int fd, const char* path, const char* name, void* buffer, size_t size) {
  return fd >= 0 ? fgetxattr(fd, name, buffer, size) : lgetxattr(path, name, buffer, size);
}
int Set(int fd, const char* path, const char* name, const void* value, size_t size) {
  return fd >= 0 ? fsetxattr(fd, name, value, size, 0) : lsetxattr(path, name, value, size, 0);
}

// The names of a NUL-separated list of got bytes.
void SplitNames(const char* list, size_t got, std::vector<std::string>* names) {
  size_t at = 0;
  while (at < got) {
    size_t length = strnlen(list + at, got - at);
    if (length > 0) names->emplace_back(list + at, length);
    at += length + 1;
  }
}

// The host names of an item (fd >= 0: the descriptor; else the path, followed only when asked).
// The usual short list is read with one call; a longer one is sized first. ENOTSUP when the
// file system keeps no attributes.
int ListAllHostNames(int fd, const char* path, bool followLinks, std::vector<std::string>* names) {
  names->clear();
  auto list = [&](char* buffer, size_t size) {
    if (fd >= 0 || !followLinks) return List(fd, path, buffer, size);
    return listxattr(path, buffer, size);
  };
  char shortList[1024];
  ssize_t got = list(shortList, sizeof shortList);
  if (got >= 0) {
    SplitNames(shortList, static_cast<size_t>(got), names);
    return 0;
  }
  if (errno != ERANGE) return errno;
  // The list may grow between the two calls: retry a few times, then give up.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = list(nullptr, 0);
    if (size < 0) return errno;
    if (size == 0) return 0;
    std::vector<char> buffer(static_cast<size_t>(size));
    got = list(buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == ERANGE) continue;
      return errno;
    }
    SplitNames(buffer.data(), static_cast<size_t>(got), names);
    return 0;
  }
  return ERANGE;
}
// The same with no attributes at all for a file system that keeps none (a link not followed).
int ListHostNames(int fd, const char* path, std::vector<std::string>* names) {
  const int status = ListAllHostNames(fd, path, false, names);
  return status == ENOTSUP ? 0 : status;
}

int ListMac(int fd, const char* path, std::vector<std::string>* macNames) {
  if (!macNames) return EINVAL;
  std::vector<std::string> hostNames;
  int status = ListHostNames(fd, path, &hostNames);
  macNames->clear();
  if (status != 0) return status;
  for (const auto& host : hostNames) {
    std::string mac = MacAttributeName(host);
    if (std::find(macNames->begin(), macNames->end(), mac) == macNames->end()) macNames->push_back(mac);
  }
  return 0;
}

// The host names worth trying for a Mac attribute: the one the item's list holds (ENODATA when
// it holds none), or every candidate when the list cannot be read.
int FindHost(int fd, const char* path, bool followLinks, const std::string& macName,
             std::vector<std::string>* hosts) {
  hosts->clear();
  std::string host;
  const int status = FindHostAttributeName(fd, path, followLinks, macName, &host);
  if (status == 0) {
    hosts->push_back(host);
  } else if (status != ENODATA) {
    *hosts = HostAttributeCandidates(macName);
  }
  return hosts->empty() ? ENODATA : 0;
}

int GetMac(int fd, const char* path, const std::string& macName, size_t maxSize, std::vector<uint8_t>* value) {
  if (!value) return EINVAL;
  value->clear();
  int last = ENODATA;
  std::vector<std::string> candidates;
  const int found = FindHost(fd, path, false, macName, &candidates);
  if (found == ENODATA) return ENODATA;
  for (const auto& host : candidates) {
    ssize_t size = Get(fd, path, host.c_str(), nullptr, 0);
    if (size < 0) {
      // A name space this file system does not have, or a name it refuses: try the next.
      if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EINVAL) continue;
      last = errno;
      break;
    }
    if (static_cast<size_t>(size) > maxSize) return E2BIG;
    value->resize(static_cast<size_t>(size));
    ssize_t got = Get(fd, path, host.c_str(), value->data(), value->size());
    if (got < 0) {
      value->clear();
      return errno == ERANGE ? E2BIG : errno;
    }
    value->resize(static_cast<size_t>(got));
    return 0;
  }
  return last;
}

int SetMac(int fd, const char* path, const std::string& macName, const void* value, size_t size) {
  std::vector<std::string> candidates;
  for (const char* space : kLinuxSpaces) {
    if (StartsWith(macName, space)) candidates.push_back(macName);
  }
  if (StartsWith(macName, kUserSpace)) candidates.push_back(macName);
  if (candidates.empty()) {
    candidates.push_back(kUserSpace + macName);
    candidates.push_back(kOsxSpace + macName);
  }
  int last = ENOTSUP;
  for (const auto& host : candidates) {
    if (Set(fd, path, host.c_str(), value, size) == 0) return 0;
    last = errno;
    if (last != ENOTSUP && last != EOPNOTSUPP) return last;
  }
  return last;
}

}  // namespace

std::string MacAttributeName(const std::string& hostName) {
  for (const char* space : kLinuxSpaces) {
    if (StartsWith(hostName, space)) return hostName;
  }
  if (StartsWith(hostName, kOsxSpace)) return hostName.substr(strlen(kOsxSpace));
  if (StartsWith(hostName, kUserSpace)) {
    std::string rest = hostName.substr(strlen(kUserSpace));
    // Only the Mac's own names come back without their space: a plain user attribute keeps it.
    if (StartsWith(rest, "com.apple.")) return rest;
    return hostName;
  }
  return hostName;
}

std::vector<std::string> HostAttributeCandidates(const std::string& macName) {
  for (const char* space : kLinuxSpaces) {
    if (StartsWith(macName, space)) return {macName};
  }
  if (StartsWith(macName, kUserSpace)) return {macName};
  return {macName, kOsxSpace + macName, kUserSpace + macName};
}

int ListMacAttributes(int fd, std::vector<std::string>* macNames) {
  if (fd < 0) return EBADF;
  return ListMac(fd, nullptr, macNames);
}

int ListMacAttributesAtPath(const char* path, std::vector<std::string>* macNames) {
  if (!path) return EINVAL;
  return ListMac(-1, path, macNames);
}

int GetMacAttribute(int fd, const std::string& macName, size_t maxSize, std::vector<uint8_t>* value) {
  if (fd < 0) return EBADF;
  return GetMac(fd, nullptr, macName, maxSize, value);
}

int GetMacAttributeAtPath(const char* path, const std::string& macName, size_t maxSize,
                          std::vector<uint8_t>* value) {
  if (!path) return EINVAL;
  return GetMac(-1, path, macName, maxSize, value);
}

int SetMacAttribute(int fd, const std::string& macName, const void* value, size_t size) {
  if (fd < 0) return EBADF;
  return SetMac(fd, nullptr, macName, value, size);
}

int SetMacAttributeAtPath(const char* path, const std::string& macName, const void* value, size_t size) {
  if (!path) return EINVAL;
  return SetMac(-1, path, macName, value, size);
}

int RemoveMacAttributes(int fd) {
  if (fd < 0) return EBADF;
  std::vector<std::string> hostNames;
  int status = ListHostNames(fd, nullptr, &hostNames);
  if (status != 0) return status;
  for (const auto& host : hostNames) {
    bool linuxSpace = false;
    for (const char* space : kLinuxSpaces) linuxSpace = linuxSpace || StartsWith(host, space);
    if (linuxSpace) continue;  // ACLs, security labels and the like are not the Mac's
    if (fremovexattr(fd, host.c_str()) != 0 && errno != ENODATA) return errno;
  }
  return 0;
}

int MacAttributeLengthAtPath(const char* path, const std::string& macName, uint64_t* length) {
  if (!path || !length) return EINVAL;
  *length = 0;
  std::vector<std::string> candidates;
  if (FindHost(-1, path, false, macName, &candidates) == ENODATA) return ENODATA;
  for (const auto& host : candidates) {
    ssize_t size = lgetxattr(path, host.c_str(), nullptr, 0);
    if (size >= 0) {
      *length = static_cast<uint64_t>(size);
      return 0;
    }
    if (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EINVAL) return errno;
  }
  return ENODATA;
}

int FindHostAttributeName(int fd, const char* path, bool followLinks, const std::string& macName,
                          std::string* hostName) {
  if ((fd < 0 && !path) || !hostName) return EINVAL;
  hostName->clear();
  std::vector<std::string> listed;
  // A file system that cannot list (ENOTSUP) may still answer a name: the caller tries them.
  const int status = ListHostAttributeNames(fd, path, followLinks, &listed);
  if (status != 0) return status;
  return HostAttributeNameIn(listed, macName, hostName);
}

int ListHostAttributeNames(int fd, const char* path, bool followLinks, std::vector<std::string>* hostNames) {
  if ((fd < 0 && !path) || !hostNames) return EINVAL;
  const int status = ListAllHostNames(fd, path, followLinks, hostNames);
  return status == ENODATA ? EIO : status;
}

int HostAttributeNameIn(const std::vector<std::string>& listed, const std::string& macName, std::string* hostName) {
  if (!hostName) return EINVAL;
  hostName->clear();
  for (const auto& host : HostAttributeCandidates(macName)) {
    if (std::find(listed.begin(), listed.end(), host) != listed.end()) {
      *hostName = host;
      return 0;
    }
  }
  return ENODATA;
}
