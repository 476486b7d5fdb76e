// The running program's bundle (the ".app" folder holding Contents/Info.plist and
// Contents/Resources): its path, its information dictionary and its resources.
#pragma once
#include <string>

// The bundle's path: the one set by SetMainBundlePath, else the ".app" folder that holds the
// running executable; empty when there is none.
std::string MainBundlePath();
// Makes path the main bundle (tests and tools that run outside a bundle).
void SetMainBundlePath(const std::string& path);
// A string of Contents/Info.plist ("CFBundleName", "CFBundleSignature", ...); empty when the
// file or the key is missing or not a string.
std::string MainBundleInfoString(const char* key);
// The path of the resource name.type in the bundle's resources (language folders searched in
// the user's order); empty when there is none.
std::string MainBundleResourcePath(const char* name, const char* type);
// The bundle's identifier, "com.zarvex.Brindlewick" when the bundle does not say.
std::string MainBundleIdentifier();
// The information dictionary's string under key for the bundle at bundlePath.
std::string BundleInfoString(const std::string& bundlePath, const char* key);
