// Test bundles for the maker.
#include "MakerFixtures.h"

#include <filesystem>

#include "TempDir.h"

namespace makertest {

// Writes minimal application bundles to disk for the maker's tests: the product bundle is a
// general bundle with a fixed identifier, and that in turn is a folder tree around a generated
// property list.
std::string InfoPlist(const std::vector<std::pair<std::string, std::string>>& strings) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n";
  // Keys and values are inserted unescaped, so they must already be valid XML text.
  for (const auto& [key, value] : strings) text += "<key>" + key + "</key><string>" + value + "</string>\n";
  return text + "</dict>\n</plist>\n";
}

std::string MakeBundle(const std::string& folder, const std::string& name, const std::string& infoPlistText) {
  const std::string path = folder + "/" + name;
  // Creates missing parent folders too, so callers may name a folder that does not exist yet.
  std::filesystem::create_directories(path + "/Contents/MacOS");
  bwtest::WriteFileBytes(path + "/Contents/Info.plist", infoPlistText);
  return path;
}

std::string MakeProductApp(const std::string& folder, const std::string& name, const std::string& version) {
  return MakeBundle(folder, name,
                    InfoPlist({{"CFBundleIdentifier", "com.zarvex.Brindlewick"}, {"CFBundleVersion", version}}));
}

}  // namespace makertest
