// Files of the daemon's notifications: a private scratch folder per mail, its files made
// exclusively and readable by the user alone, the user's notification script checked before
// it runs, and the fixed environment it runs in.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// The user's runtime folder for the daemon: $BRINDLEWICK_RUNTIME_DIR when set, else
// $XDG_RUNTIME_DIR/brindlewick, else /run/user/<uid>/brindlewick.
std::string MailScratchParentFolder();

// Makes a new folder, readable only by the user, inside parent (mkdtemp). 0 with its path, or
// the errno value.
int CreateScratchFolder(const std::string& parent, std::string* folder);
// Removes the folder and the files directly in it (never following a link out of it).
void RemoveScratchFolder(const std::string& folder);
// Creates path exclusively (no link followed), mode 0600, and writes bytes whole. 0 or errno.
int WritePrivateFile(const std::string& path, const std::string& bytes);
// Reads a regular file (no link followed) of at most maxBytes: 0 with its bytes; EFBIG when it
// is larger; another errno when it cannot be read.
int ReadPrivateFile(const std::string& path, size_t maxBytes, std::string* bytes);

enum class ScriptRefusal {
  kNone,
  kRelative,
  kMissing,
  kNotRegular,
  kNotExecutable,
  kWritableByOthers,
  kForeignOwner,
};
// Whether the file at path may run as the user's notification script: an absolute path to a
// regular file the user (or root) owns, that the user can execute and that neither its group
// nor others can write.
ScriptRefusal CheckUserScript(const std::string& path);
const char* ScriptRefusalText(ScriptRefusal refusal);

// The whole environment the user's script and the mail programs get: a fixed search path,
// the user's home and name from the password database, and a UTF-8 locale.
std::vector<std::string> NotifierChildEnvironment();
