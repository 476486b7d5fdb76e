// An application's preferences for the current user: one property list file per domain,
// "<domain>.plist" in the user's configuration folder's "brindlewick" folder. The file is
// owner-only (0600) in an owner-only folder. Every program that writes the domain takes the
// lock file "<domain>.plist.lock" beside it (flock, exclusive) for the whole of a write: the
// write reads the file again under the lock, changes only the keys this process set, and
// replaces the file by renaming a new one over it, so that writers never lose each other's
// keys and a reader never sees half a file.
#pragma once
#include <map>
#include <optional>
#include <string>

#include "PropertyListTree.h"

// Largest preferences file read; a longer one counts as unreadable.
inline constexpr size_t kPreferenceFileMaxBytes = size_t(4) << 20;

enum class PreferenceFileState { kMissing, kRead, kUnreadable };

class PreferenceDomain {
 public:
  // folder: where the file lives; empty for the user's configuration folder's "brindlewick".
  explicit PreferenceDomain(std::string domain, std::string folder = "");

  const std::string& FilePath() const { return mPath; }
  // Reads the file again. A file or folder of this user open to others is first made
  // owner-only (*tightened set). An unreadable file (no property list, no dictionary at its top, too
  // long) keeps its state until it reads well: Synchronize then refuses to write over it.
  PreferenceFileState Load(bool* tightened = nullptr);
  PreferenceFileState State() const { return mState; }

  // The value under key as last read or set; null when there is none.
  const PropertyListNode* Value(const std::string& key) const;
  // A Boolean, or a number read as true when not 0. False when missing or of another type.
  bool GetBoolean(const std::string& key, bool* value) const;
  // An integer, a Boolean (0 or 1) or a whole real number.
  bool GetInteger(const std::string& key, int64_t* value) const;
  bool GetString(const std::string& key, std::string* value) const;

  // Sets a value; it reaches the file at the next Synchronize.
  void SetValue(const std::string& key, PropertyListNode value);
  void SetInteger(const std::string& key, int64_t value);
  void SetBoolean(const std::string& key, bool value);
  void SetString(const std::string& key, const std::string& value);
  // Removes the key; the file loses it at the next Synchronize.
  void RemoveValue(const std::string& key);
  bool HasPendingChanges() const { return !mPending.empty(); }

  // Writes the values set since the last Synchronize into the file, under the lock, keeping
  // every other key the file holds then. False, with *error, when the file is unreadable
  // (it is left as it is) or cannot be written; the changes stay pending then.
  bool Synchronize(std::string* error);

 private:
  std::string mDomain;
  std::string mFolder;
  std::string mPath;
  PreferenceFileState mState = PreferenceFileState::kMissing;
  PropertyListNode mValues;
  std::map<std::string, std::optional<PropertyListNode>> mPending;  // no value: removed
};
