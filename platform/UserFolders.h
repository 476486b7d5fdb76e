// The current user's own folders and the per-user runtime folder that holds a per-user
// program's message ports. The runtime folder is used only when it is the user's own
// folder with owner-only permissions, so that no other user can reach or replace a socket
// in it.
#pragma once
#include <string>

#include "MessagePort.h"

// $HOME, else the home folder of the user's passwd entry; empty when neither says.
std::string UserHomeFolder();
// $XDG_CONFIG_HOME when it is absolute, else the home folder's ".config".
std::string UserConfigFolder();
// BRINDLEWICK_RUNTIME_DIR when set (tests); else "brindlewick" in $XDG_RUNTIME_DIR when
// that is absolute, else in /run/user/<uid>.
std::string UserRuntimeFolderPath();
// Makes the folder (one level, owner-only) when it is missing, then checks that it is a
// folder (not a link), owned by the process's user and with permissions 0700 exactly.
// False with a description in *error otherwise.
bool PrepareUserRuntimeFolder(const std::string& folder, std::string* error);
// Makes `folder` the folder every message port of this process lives in.
void UseRuntimeFolderForPorts(const std::string& folder);
// True when the peer runs as the same user as this process.
bool PeerIsSameUser(const MessagePortPeer& peer);
