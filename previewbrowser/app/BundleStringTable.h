// The program's string table: the bundle's "Localizable.strings" (its language folders searched
// in the user's order), read once when the program starts. Installed as the application's
// translator, it answers every text the program looks up; a key the table does not hold (or
// holds with an empty value) shows as its English wording, which is the key itself.
#pragma once
#include <QTranslator>
#include <map>
#include <string>

// The table's name: "<name>.strings" in the bundle's resources.
inline constexpr char kBrowserStringTableName[] = "Localizable";

class BundleStringTable : public QTranslator {
 public:
  // Reads the table file at path. A file that cannot be read or parsed leaves the table with
  // what could be read (possibly nothing); the problem is logged.
  explicit BundleStringTable(const std::string& path, QObject* parent = nullptr);

  // The value for sourceText whatever the context; a null string when there is none.
  QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                    int n = -1) const override;
  bool isEmpty() const override { return mTable.empty(); }

  // The path of the main bundle's table; empty when the bundle has none.
  static std::string MainBundleTablePath();

 private:
  std::map<std::string, std::string> mTable;  // not changed after construction: any thread reads it
};
