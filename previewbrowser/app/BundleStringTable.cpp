#include "BundleStringTable.h"

#include <fstream>
#include <iterator>

#include "StringsFile.h"
#include "common/MainBundle.h"
#include "core/Log.h"

namespace {

// A string table larger than this is not the bundle's own: it is not read.
constexpr std::streamoff kMaxTableBytes = 4 << 20;

}  // namespace

BundleStringTable::BundleStringTable(const std::string& path, QObject* parent) : QTranslator(parent) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) {
    WriteLogMessage("The string table %s could not be opened: texts show in English.\n",
                    EscapeLogText(path.c_str()).c_str());
    return;
  }
  const std::streamoff size = file.tellg();
  if (size < 0 || size > kMaxTableBytes) {
    WriteLogMessage("The string table %s is too large to be one: texts show in English.\n",
                    EscapeLogText(path.c_str()).c_str());
    return;
  }
  file.seekg(0);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!ParseStringsFile(bytes, &mTable))
    WriteLogMessage("The string table %s is damaged: texts after the damage show in English.\n",
                    EscapeLogText(path.c_str()).c_str());
}

QString BundleStringTable::translate(const char*, const char* sourceText, const char*, int) const {
  if (!sourceText) return {};
  const auto found = mTable.find(sourceText);
  if (found == mTable.end() || found->second.empty()) return {};
  return QString::fromStdString(found->second);
}

std::string BundleStringTable::MainBundleTablePath() {
  return MainBundleResourcePath(kBrowserStringTableName, "strings");
}
