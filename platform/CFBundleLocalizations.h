// Bundle localization services: a bundle is a folder whose Contents/Resources holds one
// "<localization>.lproj" folder per localization; the user's preferred languages come from the
// locale environment (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG).
#pragma once
#include <string>
#include <vector>

// The localizations of the bundle, sorted by name; empty when it has none or is no bundle.
std::vector<std::string> CFBundleCopyBundleLocalizations(const std::string& bundlePath);
// The user's preferred languages, most preferred first, as "ll" or "ll_RR".
std::vector<std::string> CFLocaleCopyPreferredLanguages();
// The localizations of the list that match the first preferred language that any of them
// matches, best first: the same language and region, then the language alone, then the
// language in another region. Legacy names ("English", "French", ...) count as their language.
std::vector<std::string> CFBundleCopyLocalizationsForPreferences(const std::vector<std::string>& localizations,
                                                                 const std::vector<std::string>& preferred);
// Path of the resource file (no type, no subfolder) in the localization's folder, or empty when
// there is no such regular file. Names holding "/" or naming "." or ".." are refused.
std::string CFBundleCopyResourcePathForLocalization(const std::string& bundlePath, const std::string& resourceName,
                                                    const std::string& localization);
