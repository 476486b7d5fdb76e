// One map between the Mac's names of extended attributes ("com.apple.FinderInfo",
// "com.apple.ResourceFork", any other name a Mac volume carries) and the names Linux file
// systems hold them under: the FUSE mount of HFS volumes shows them bare, the kernel's hfsplus
// driver under "osx.", and ext4 and the other Linux file systems keep them as "user.".
// Names already in a Linux name space ("user.", "trusted.", "security.", "system.") are their
// own Mac name. Results are 0 or errno values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr char kMacFinderInfoAttribute[] = "com.apple.FinderInfo";
inline constexpr char kMacResourceForkAttribute[] = "com.apple.ResourceFork";

// The Mac name of an attribute name as a Linux file system lists it.
std::string MacAttributeName(const std::string& hostName);

// The host names under which a Mac attribute may be found, in the order they are tried.
std::vector<std::string> HostAttributeCandidates(const std::string& macName);

// The host name a Mac attribute is held under on an open file (fd >= 0) or a path (followed
// only when asked), found in one listing of the item's attributes: ENODATA when the list holds
// none of its names; the listing's errno (ENOTSUP among them) when the list cannot be read, and
// then only trying each name tells.
int FindHostAttributeName(int fd, const char* path, bool followLinks, const std::string& macName,
                          std::string* hostName);

// The host names of an item's attributes in one listing (fd >= 0: the open file; else the path,
// followed only when asked), for several look-ups without listing again. The listing's errno
// (ENOTSUP among them) when it cannot be read.
int ListHostAttributeNames(int fd, const char* path, bool followLinks, std::vector<std::string>* hostNames);
// The host name a Mac attribute is held under in such a listing: the first of its candidates
// listed; ENODATA when the listing holds none of them.
int HostAttributeNameIn(const std::vector<std::string>& listed, const std::string& macName, std::string* hostName);
// The Mac names of the attributes of an open file (fd) or of a path (the path itself when it
// is a link: never followed), each once.
int ListMacAttributes(int fd, std::vector<std::string>* macNames);
int ListMacAttributesAtPath(const char* path, std::vector<std::string>* macNames);

// The value of a Mac attribute of an open file or a path (links never followed); ENODATA when
// absent under every host name, E2BIG when it is longer than maxSize.
int GetMacAttribute(int fd, const std::string& macName, size_t maxSize, std::vector<uint8_t>* value);
int GetMacAttributeAtPath(const char* path, const std::string& macName, size_t maxSize,
                          std::vector<uint8_t>* value);

// Sets a Mac attribute on an open file or a path (links never followed): under "user." on the
// file systems that take it, else under "osx." (the kernel's hfsplus). The errno value of the
// last try otherwise (E2BIG or ENOSPC when the value is larger than the file system takes).
int SetMacAttribute(int fd, const std::string& macName, const void* value, size_t size);
int SetMacAttributeAtPath(const char* path, const std::string& macName, const void* value, size_t size);

// Removes every attribute of an open file that a Mac attribute could be held under (the
// "user." and "osx." names and the bare ones). 0 or the errno value of the first failure.
int RemoveMacAttributes(int fd);

// The length of a Mac attribute of a path (not followed); ENODATA when absent.
int MacAttributeLengthAtPath(const char* path, const std::string& macName, uint64_t* length);
