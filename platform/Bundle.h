// A bundle folder (an application's "Contents" with its "Resources"): the resources it
// holds and its localized string tables, looked up in the preferred language's ".lproj"
// folder first.
#pragma once
#include <memory>
#include <string>
#include <vector>

class Bundle;
using BundleRef = std::shared_ptr<Bundle>;

// A bundle for an existing folder; null when the path is not a folder.
BundleRef BundleCreate(const std::string& folderPath);
// The bundle's folder as given.
std::string BundleGetPath(const BundleRef& bundle);
// The path of the resource `name` (with ".type" appended when type is given) in
// Contents/Resources[/subfolder]: the folder itself first, then the language folders.
// Empty when there is none.
std::string BundleCopyResourcePath(const BundleRef& bundle, const char* name, const char* type = nullptr,
                                   const char* subfolder = nullptr);
// The localized string for `key` from the table `table` ("<table>.strings"), as UTF-8.
// False when no table of that name holds the key.
bool BundleCopyLocalizedString(const BundleRef& bundle, const std::string& key, const char* table,
                               std::string* value);
// The bundle's language folders in the order they are searched: those matching the user's
// preferred languages, then English and Base ("fr.lproj", "en.lproj", "Base.lproj").
std::vector<std::string> BundleLanguageFolders(const BundleRef& bundle);
