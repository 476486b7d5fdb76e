// What the read-only FUSE servers of this layer share: the answers to every request that would
// change something, and setting up a mounted session. For the FUSE code of this folder only.
#pragma once
#define FUSE_USE_VERSION 34
#include <fuse3/fuse_lowlevel.h>

#include <string>

// A mount option value that cannot add options of its own: not empty, no ',', '\\', '=' or
// control characters.
bool SafeFuseOptionValue(const std::string& value);

// Fills the callbacks of every request that would change the file system with one that answers
// "read-only file system".
void SetReadOnlyOperations(fuse_lowlevel_ops* ops);

// A libfuse session with options (the text after "-o") and ops, mounted at mountPoint. nullptr on
// failure, with *error the errno value and *message the step that failed.
fuse_session* NewMountedFuseSession(const std::string& options, const fuse_lowlevel_ops& ops, void* userdata,
                                    const std::string& mountPoint, int* error, std::string* message);
