// Test bundles for the maker: application bundles with an Info.plist of their own, and a
// maker bundle whose Flashwright is the scripted stand-in of testing/.
#pragma once
#include <string>
#include <vector>

namespace makertest {

// An Info.plist holding the given string keys (key, value pairs) in XML.
std::string InfoPlist(const std::vector<std::pair<std::string, std::string>>& strings);
// Creates folder/<name> as a bundle whose Info.plist is text; answers its path.
std::string MakeBundle(const std::string& folder, const std::string& name, const std::string& infoPlistText);
// A product application of that version (key "CFBundleVersion").
std::string MakeProductApp(const std::string& folder, const std::string& name, const std::string& version);

}  // namespace makertest
