#include "PreferenceDomain.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "UserFolders.h"

namespace {

plist_t ToPlist(const PropertyListNode& node) {
  switch (node.kind) {
    case PropertyListNode::kString:
      return plist_new_string(node.text.c_str());
    case PropertyListNode::kInteger:
      return plist_new_uint(static_cast<uint64_t>(node.integer));
    case PropertyListNode::kReal:
      return plist_new_real(node.real);
    case PropertyListNode::kBoolean:
      return plist_new_bool(node.boolean ? 1 : 0);
    case PropertyListNode::kDate: {
      // libplist counts dates from 2001-01-01.
      double since2001 = node.real - 978307200.0;
      double whole = std::floor(since2001);
      return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>((since2001 - whole) * 1e6));
    }
    case PropertyListNode::kData:
      return plist_new_data(node.text.data(), node.text.size());
    case PropertyListNode::kArray: {
      plist_t array = plist_new_array();
      for (const PropertyListNode& item : node.array) plist_array_append_item(array, ToPlist(item));
      return array;
    }
    case PropertyListNode::kDictionary: {
      plist_t dictionary = plist_new_dict();
      for (const PropertyListEntry& entry : node.dictionary)
        plist_dict_set_item(dictionary, entry.first.c_str(), ToPlist(entry.second));
      return dictionary;
    }
  }
  return plist_new_string("");
}

// Sets the key's value, or removes the key when there is no value.
void SetEntry(PropertyListNode* dictionary, const std::string& key, const std::optional<PropertyListNode>& value) {
  auto& entries = dictionary->dictionary;
  if (!value) {
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const PropertyListEntry& e) { return e.first == key; }),
                  entries.end());
    return;
  }
  for (PropertyListEntry& entry : entries) {
    if (entry.first == key) {
      entry.second = *value;
      return;
    }
  }
  entries.push_back({key, *value});
}

PropertyListNode EmptyDictionary() {
  PropertyListNode node;
  node.kind = PropertyListNode::kDictionary;
  return node;
}

// Reads the file into *values: kMissing, kRead or kUnreadable.
PreferenceFileState ReadFile(const std::string& path, PropertyListNode* values, bool* tightened) {
  *values = EmptyDictionary();
  struct stat facts {};
  if (lstat(path.c_str(), &facts) != 0) return errno == ENOENT ? PreferenceFileState::kMissing : PreferenceFileState::kUnreadable;
  if (!S_ISREG(facts.st_mode)) return PreferenceFileState::kUnreadable;
  if ((facts.st_mode & 077) != 0 && facts.st_uid == geteuid()) {
    if (chmod(path.c_str(), 0600) == 0 && tightened) *tightened = true;
  }
  PropertyListNode root;
  if (ReadPropertyListTree(path.c_str(), kPreferenceFileMaxBytes, &root, nullptr) != 0) return PreferenceFileState::kUnreadable;
  if (root.kind != PropertyListNode::kDictionary) return PreferenceFileState::kUnreadable;
  *values = std::move(root);
  return PreferenceFileState::kRead;
}

bool WriteAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t done = write(fd, bytes, length);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += done;
    length -= size_t(done);
  }
  return true;
}

}  // namespace

PreferenceDomain::PreferenceDomain(std::string domain, std::string folder)
    : mDomain(std::move(domain)), mFolder(std::move(folder)) {
  if (mFolder.empty()) {
    std::string config = UserConfigFolder();
    mFolder = config.empty() ? std::string() : config + "/brindlewick";
  }
  mPath = mFolder + "/" + mDomain + ".plist";
  mValues = EmptyDictionary();
}

PreferenceFileState PreferenceDomain::Load(bool* tightened) {
  if (tightened) *tightened = false;
  // The folder is owner-only as well; one of ours that is not is made so.
  struct stat folder {};
  if (!mFolder.empty() && lstat(mFolder.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && folder.st_uid == geteuid() &&
      (folder.st_mode & 077) != 0 && chmod(mFolder.c_str(), 0700) == 0 && tightened)
    *tightened = true;
  mState = ReadFile(mPath, &mValues, tightened);
  for (const auto& [key, value] : mPending) SetEntry(&mValues, key, value);
  return mState;
}

const PropertyListNode* PreferenceDomain::Value(const std::string& key) const { return mValues.Find(key); }

bool PreferenceDomain::GetBoolean(const std::string& key, bool* value) const {
  const PropertyListNode* node = Value(key);
  if (!node) return false;
  if (node->kind == PropertyListNode::kBoolean) {
    *value = node->boolean;
    return true;
  }
  if (node->kind == PropertyListNode::kInteger) {
    *value = node->integer != 0;
    return true;
  }
  if (node->kind == PropertyListNode::kReal) {
    *value = node->real != 0;
    return true;
  }
  return false;
}

bool PreferenceDomain::GetInteger(const std::string& key, int64_t* value) const {
  const PropertyListNode* node = Value(key);
  if (!node) return false;
  switch (node->kind) {
    case PropertyListNode::kInteger:
      *value = node->integer;
      return true;
    case PropertyListNode::kBoolean:
      *value = node->boolean ? 1 : 0;
      return true;
    case PropertyListNode::kReal:
      if (!std::isfinite(node->real) || std::fabs(node->real) > 9.0e18) return false;
      *value = static_cast<int64_t>(node->real);
      return true;
    default:
      return false;
  }
}

bool PreferenceDomain::GetString(const std::string& key, std::string* value) const {
  const PropertyListNode* node = Value(key);
  if (!node || node->kind != PropertyListNode::kString) return false;
  *value = node->text;
  return true;
}

void PreferenceDomain::SetValue(const std::string& key, PropertyListNode value) {
  SetEntry(&mValues, key, value);
  mPending[key] = std::move(value);
}

void PreferenceDomain::RemoveValue(const std::string& key) {
  SetEntry(&mValues, key, std::nullopt);
  mPending[key] = std::nullopt;
}

void PreferenceDomain::SetInteger(const std::string& key, int64_t value) {
  PropertyListNode node;
  node.kind = PropertyListNode::kInteger;
  node.integer = value;
  SetValue(key, std::move(node));
}

void PreferenceDomain::SetBoolean(const std::string& key, bool value) {
  PropertyListNode node;
  node.kind = PropertyListNode::kBoolean;
  node.boolean = value;
  SetValue(key, std::move(node));
}

void PreferenceDomain::SetString(const std::string& key, const std::string& value) {
  PropertyListNode node;
  node.kind = PropertyListNode::kString;
  node.text = value;
  SetValue(key, std::move(node));
}

bool PreferenceDomain::Synchronize(std::string* error) {
  if (mPending.empty()) return true;
  if (mFolder.empty()) {
    *error = "no configuration folder";
    return false;
  }
  if (mkdir(mFolder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make " + mFolder + ": " + strerror(errno);
    return false;
  }
  std::string lockPath = mPath + ".lock";
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) {
    *error = "cannot open " + lockPath + ": " + strerror(errno);
    return false;
  }
  while (flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      *error = "cannot lock " + lockPath + ": " + strerror(errno);
      close(lockFd);
      return false;
    }
  }
  bool ok = false;
  PropertyListNode current;
  PreferenceFileState state = ReadFile(mPath, &current, nullptr);
  if (state == PreferenceFileState::kUnreadable) {
    *error = mPath + " is no preferences file; it is left as it is";
  } else {
    for (const auto& [key, value] : mPending) SetEntry(&current, key, value);
    plist_t root = ToPlist(current);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    plist_free(root);
    std::string temporary = mPath + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    int fd = xml ? mkostemp(name.data(), O_CLOEXEC) : -1;
    if (fd < 0) {
      *error = "cannot make a new preferences file: " + std::string(strerror(errno));
    } else {
      bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, xml, length) && fsync(fd) == 0;
      written = (close(fd) == 0) && written;
      if (written && rename(name.data(), mPath.c_str()) == 0) {
        ok = true;
        mState = PreferenceFileState::kRead;
        mValues = std::move(current);
        mPending.clear();
      } else {
        *error = "cannot write " + mPath + ": " + strerror(errno);
        unlink(name.data());
      }
    }
    if (xml) plist_to_xml_free(xml);
  }
  close(lockFd);
  return ok;
}
